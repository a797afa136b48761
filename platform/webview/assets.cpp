/*
 * Answers page requests from assets held Brotli-compressed in the application's configuration.
 * serve_asset drops the query and fragment, looks the path up by exact match and unpacks the body
 * again for each request, as nothing is cached here. The extension then decides the content type,
 * while a body that fails to unpack becomes a 500 and an unmatched path a 404. Errors carry the
 * same policy header as pages, because the headers are filled in before the lookup.
 */
#include "platform/webview/assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <cstdint>

#include "common/text.hpp"

namespace platform::webview {

std::expected<std::string, std::string> brotli_decompress(std::string_view compressed, std::size_t max_bytes) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::unexpected(std::string("out of memory"));
  std::string out;
  std::array<std::uint8_t, 64 * 1024> buffer;
  std::size_t in_left = compressed.size();
  const std::uint8_t* in = reinterpret_cast<const std::uint8_t*>(compressed.data());
  // Starting from "needs more output" makes the loop run at least once, so empty input still
  // reaches the decoder and ends as "cut short".
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::string error;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t out_left = buffer.size();
    std::uint8_t* next = buffer.data();
    result = BrotliDecoderDecompressStream(state, &in_left, &in, &out_left, &next, nullptr);
    std::size_t produced = buffer.size() - out_left;
    // Checked before the append, so out does not grow past max_bytes however far a small input
    // expands.
    if (out.size() + produced > max_bytes) {
      error = "the asset is larger than allowed";
      break;
    }
    out.append(reinterpret_cast<const char*>(buffer.data()), produced);
  }
  if (error.empty()) {
    if (result == BROTLI_DECODER_RESULT_ERROR)
      error = BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state));
    else if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT)
      error = "the compressed asset is cut short";
    else if (in_left != 0)
      error = "the compressed asset has trailing bytes";
  }
  // The break above leads here too. The error text has to be taken from the state before this call
  // frees it.
  BrotliDecoderDestroyInstance(state);
  if (!error.empty()) return std::unexpected(error);
  return out;
}

std::string content_type_for(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  // The dot is sought in the last path segment: "/lib.v2/readme" has no extension, and neither has
  // ".html", whose dot comes first.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string ext = common::ascii_lower(name.substr(dot + 1));
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"txt", "text/plain; charset=utf-8"},
      {"wasm", "application/wasm"},
  };
  for (const auto& [e, type] : types)
    if (e == ext) return std::string(type);
  return "application/octet-stream";
}

std::string completed_csp(const AppConfig& config) {
  if (config.script_hashes.empty()) return config.csp;
  std::string hashes;
  for (const std::string& h : config.script_hashes) hashes += " '" + h + "'";
  // Add to an existing script-src directive, else append one that keeps the default 'self'.
  std::string csp = config.csp;
  // Walks the directives between semicolons. With "default-src 'none'; script-src 'self'; img-src
  // *" the second one matches and the hashes go in just before its semicolon. The space in
  // "script-src " keeps "script-src-elem" from matching.
  std::size_t pos = 0;
  while (pos < csp.size()) {
    std::size_t end = csp.find(';', pos);
    if (end == std::string::npos) end = csp.size();
    std::string_view directive = std::string_view(csp).substr(pos, end - pos);
    std::size_t lead = directive.find_first_not_of(' ');
    if (lead != std::string_view::npos && directive.substr(lead).starts_with("script-src ")) {
      // The insertion invalidates the directive view, so the function returns without touching it
      // again.
      csp.insert(end, hashes);
      return csp;
    }
    pos = end + 1;
  }
  while (!csp.empty() && (csp.back() == ' ' || csp.back() == ';')) csp.pop_back();
  // Trailing separators are gone by now, so "default-src 'self';" continues as "default-src
  // 'self'; script-src ..." without an empty directive.
  if (!csp.empty()) csp += "; ";
  csp += "script-src 'self'" + hashes;
  return csp;
}

AssetResponse serve_asset(const AppConfig& config, std::string_view path) {
  std::size_t cut = path.find_first_of("?#");
  if (cut != std::string_view::npos) path = path.substr(0, cut);
  std::string wanted = path.empty() || path == "/" ? std::string("/index.html") : std::string(path);
  AssetResponse response;
  response.headers.emplace_back("Content-Security-Policy", completed_csp(config));
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  for (const Asset& asset : config.assets) {
    // Case-sensitive, and the first of several assets with the same path wins.
    if (asset.path != wanted) continue;
    auto body = brotli_decompress(asset.brotli);
    if (!body) {
      response.status = 500;
      response.content_type = "text/plain; charset=utf-8";
      response.body = "damaged asset: " + body.error();
      return response;
    }
    response.content_type = content_type_for(wanted);
    response.body = std::move(*body);
    return response;
  }
  response.status = 404;
  response.content_type = "text/plain; charset=utf-8";
  response.body = "not found";
  return response;
}

}  // namespace platform::webview
