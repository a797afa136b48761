// Serving the embedded assets: decompression, content types, the policy header and refusals.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "platform/webview/assets.hpp"

namespace wv = platform::webview;

namespace {
// The buffer starts at the encoder's worst-case size. The variable size goes in as that capacity
// and comes back as the bytes written, so the resize leaves only the stream, without padding after
// it.
std::string compress(const std::string& text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(9, 22, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}
}  // namespace

TEST(Assets, ServesDecompressedWithTypeAndPolicy) {
  // 300000 equal characters pack into a tiny stream, so serving the script has to grow the output
  // far beyond its input.
  std::string page = "<!doctype html><p>hi</p>", script = std::string(300000, 'x');
  std::string page_br = compress(page), script_br = compress(script);
  wv::AppConfig config;
  config.csp = "default-src 'self'; img-src 'self' data: blob:";
  // The policy above has no script-src, so one is added at its end: 'self' first, then each hash
  // in quotes, in this order.
  config.script_hashes = {"sha256-AAA=", "sha256-BBB="};
  config.assets = {{"/index.html", page_br}, {"/assets/index-D12OeeWc.js", script_br}};

  auto root = wv::serve_asset(config, "/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, page);
  EXPECT_EQ(root.content_type, "text/html; charset=utf-8");
  ASSERT_FALSE(root.headers.empty());
  EXPECT_EQ(root.headers[0],
            (std::pair<std::string, std::string>{
                "Content-Security-Policy",
                "default-src 'self'; img-src 'self' data: blob:; script-src 'self' 'sha256-AAA=' 'sha256-BBB='"}));
  // The query is dropped before the lookup, so ?v=1 still finds the asset.
  auto js = wv::serve_asset(config, "/assets/index-D12OeeWc.js?v=1");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.body, script);
  EXPECT_EQ(js.content_type, "text/javascript; charset=utf-8");
  // Paths match by exact case, unlike the file extensions in the ContentTypes test.
  EXPECT_EQ(wv::serve_asset(config, "/assets/INDEX-D12OeeWc.js").status, 404);
  // The path is not normalised to /index.html, which does exist here.
  EXPECT_EQ(wv::serve_asset(config, "/../index.html").status, 404);
}

TEST(Assets, PolicyCompletion) {
  wv::AppConfig c;
  // With a script-src already present, the hash joins that directive in the middle of the policy.
  // Browsers ignore a repeated directive.
  c.csp = "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'";
  EXPECT_EQ(wv::completed_csp(c), c.csp);  // no hashes: unchanged
  c.script_hashes = {"sha256-Z="};
  EXPECT_EQ(wv::completed_csp(c),
            "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' 'sha256-Z='; style-src 'self' 'unsafe-inline'");
}

TEST(Assets, ContentTypes) {
  EXPECT_EQ(wv::content_type_for("/assets/bg-DBe3z3jM.webp"), "image/webp");
  EXPECT_EQ(wv::content_type_for("/a/STYLE.CSS"), "text/css; charset=utf-8");
  // A name that only starts with a dot has no extension.
  EXPECT_EQ(wv::content_type_for("/a/.hidden"), "application/octet-stream");
  EXPECT_EQ(wv::content_type_for("/a/file"), "application/octet-stream");
}

TEST(Assets, DamagedOrOversizedAssetsAreRefused) {
  std::string good = compress(std::string(5000, 'a'));
  EXPECT_FALSE(wv::brotli_decompress(good.substr(0, good.size() / 2)));
  EXPECT_FALSE(wv::brotli_decompress(good + "junk"));
  EXPECT_FALSE(wv::brotli_decompress("\xff\xff\xff\xff"));
  // The limit is inclusive: 5000 bytes fail at 4096 and pass at 5000.
  EXPECT_FALSE(wv::brotli_decompress(good, 4096));
  EXPECT_EQ(wv::brotli_decompress(good, 5000).value(), std::string(5000, 'a'));
  wv::AppConfig config;
  // The asset exists but does not decompress, hence 500 and not 404.
  config.assets = {{"/index.html", "\x01\x02"}};
  EXPECT_EQ(wv::serve_asset(config, "/index.html").status, 500);
}
