#pragma once
// The launcher's HTTPS client (libcurl): peers are always verified against the system's certificates,
// redirects are followed but only to https, and the launcher's user agent goes with every request. A GET
// streams its body to a callback so large downloads never sit in memory whole.
//
// Two options exist for tests only: another CA file, and connect-to rules that send a host name to a local
// address, so tests use the real host names and certificates made for them while peer checks stay on.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace launcher {

struct HttpSettings {
  std::string user_agent;
  long connect_timeout_seconds = 20;
  long total_timeout_seconds = 0;  // 0: none
  long max_redirects = 10;
  std::vector<std::string> headers;  // extra request headers, "Name: value"
  // Tests only.
  std::string ca_file;
  std::vector<std::string> connect_to;  // "HOST:PORT:CONNECT-HOST:CONNECT-PORT"
};

struct HttpError {
  enum class Kind {
    client,  // connection, name resolution, time-out, TLS, a broken transfer, too many redirects
    status,  // an answer with a status of 400 or more
    other,   // the caller stopped the transfer, or the client could not be set up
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

// GET url; answers the final status (after redirects) or the failure.
std::expected<long, HttpError> http_get(const std::string& url, const HttpSettings& settings, HttpHandlers handlers);

// GET url with a body of at most max_bytes, gathered in memory.
struct HttpBody {
  long status = 0;
  std::string body;
};
std::expected<HttpBody, HttpError> http_get_text(const std::string& url, const HttpSettings& settings,
                                                 std::uint64_t max_bytes);

}  // namespace launcher
