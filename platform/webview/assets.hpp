#pragma once
// Serving the embedded assets: lookup by request path, Brotli decompression, content types and the page's
// content security policy.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webview/webview.hpp"

namespace platform::webview {

// Largest decompressed asset; a larger one is treated as damaged.
inline constexpr std::size_t max_asset_bytes = 64u << 20;

struct AssetResponse {
  int status = 200;  // 200, 404 or 500
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

std::expected<std::string, std::string> brotli_decompress(std::string_view compressed,
                                                          std::size_t max_bytes = max_asset_bytes);
// Content type by the path's extension (ASCII case-insensitive); "application/octet-stream" otherwise.
std::string content_type_for(std::string_view path);
// The configured policy with the script hashes added to its script-src (or a new script-src after 'self').
std::string completed_csp(const AppConfig& config);
// The response for a request of "qor://localhost<path>" (query and fragment ignored; "/" is /index.html).
AssetResponse serve_asset(const AppConfig& config, std::string_view path);

}  // namespace platform::webview
