#pragma once
// The launcher's HTTPS client (libcurl): peers are always verified against the system's certificates,
// redirects are followed but only to https (and, when the caller gives an allow-list, only to the addresses it
// accepts), and the launcher's user agent goes with every request. A GET streams its body to a callback so
// large downloads never sit in memory whole. A transfer that moves less than a floor of bytes a second for a
// while ends as a failure, so a server that holds the connection without sending cannot hold the job with it.
//
// Two options exist for tests only: another CA file, and connect-to rules that send a host name to a local
// address, so tests use the real host names and certificates made for them while peer checks stay on.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

struct HttpSettings {
  std::string user_agent;
  long connect_timeout_seconds = 20;
  long total_timeout_seconds = 0;  // 0: none
  long max_redirects = 10;
  // Less than low_speed_bytes a second for low_speed_seconds ends the transfer (0 seconds: no floor).
  long low_speed_bytes = 1024;
  long low_speed_seconds = 30;
  std::vector<std::string> headers;  // extra request headers, "Name: value"
  // When set, the first address and every redirect target must pass it.
  std::function<bool(std::string_view)> allow_url;
  // Tests only (and the low-speed window above, which tests shorten).
  std::string ca_file;
  std::vector<std::string> connect_to;  // "HOST:PORT:CONNECT-HOST:CONNECT-PORT"
};

struct HttpError {
  enum class Kind {
    client,  // connection, name resolution, time-out, a stalled transfer, TLS, a broken transfer, too many
             // redirects, a redirect away from https
    status,  // an answer with a status of 400 or more
    other,   // the caller stopped the transfer, an address the allow-list refused, or no client
  };
  Kind kind = Kind::other;
  std::string text;
  long status = 0;
};

struct HttpStart {
  long status = 0;
  std::optional<std::uint64_t> content_length;  // what the answer announces
};

// Called once when the answer's headers are in (false stops the transfer), then for every chunk of the body
// (false stops it too). Statuses of 400 or more end the request with an error of kind status whose text is
// "http status: N" before any body is handed on.
struct HttpHandlers {
  std::function<bool(const HttpStart&)> start;
  std::function<bool(std::span<const std::uint8_t>)> chunk;
};

// GET url; answers the final status (after redirects) or the failure. Only the final answer reaches the
// handlers; a 3xx without a usable Location is a final answer too.
std::expected<long, HttpError> http_get(const std::string& url, const HttpSettings& settings, HttpHandlers handlers);

// GET url with a body of at most max_bytes, gathered in memory; a longer answer fails with "the answer is larger
// than N bytes". `start`, when given, sees the answer's headers first (as in HttpHandlers).
struct HttpBody {
  long status = 0;
  std::string body;
};
std::expected<HttpBody, HttpError> http_get_text(const std::string& url, const HttpSettings& settings,
                                                 std::uint64_t max_bytes,
                                                 std::function<bool(const HttpStart&)> start = nullptr);

// Whether text parses as an absolute URL; the URL parser's message when it does not.
std::expected<void, std::string> check_absolute_url(std::string_view text);

}  // namespace launcher
