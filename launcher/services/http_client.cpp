/*
 * Performs blocking HTTPS GET requests with libcurl and passes the answer to the caller's handlers
 * piece by piece. http_get creates one curl handle per call and shares a Transfer on its stack
 * with the two callbacks, which record the status and why a transfer ended early. A status of 400
 * or more ends the request at its headers, so an error page does not reach the chunk handler.
 * http_get_text builds on this and collects a small answer in memory up to a limit.
 */
#include "launcher/services/http_client.hpp"

#include <curl/curl.h>

#include <mutex>

#include <fmt/format.h>

namespace launcher {

namespace {

// curl_global_init has to run before other libcurl use and is not thread-safe in every build, so
// the first request does it once and requests on other threads wait for it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the callbacks leave behind for http_get. libcurl reports a refused header or chunk merely
// as a write error, so the real reason has to be kept here.
struct Transfer {
  HttpHandlers* handlers = nullptr;
  CURL* curl = nullptr;
  bool started = false;
  bool stopped = false;  // the caller's handlers said no
  long status = 0;
  std::optional<HttpError> failure;
};

// A header line; at the blank line that ends the headers of the final answer the start handler runs.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  // libcurl passes header lines without a terminating zero, so the length has to come from the
  // arguments.
  std::string_view line(data, n);
  if (line != "\r\n" && line != "\n") return n;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  // Redirects and interim answers have their own blank lines; only the answer whose body we get counts.
  if ((status >= 300 && status < 400) || status == 100) {
    char* location = nullptr;
    curl_easy_getinfo(t->curl, CURLINFO_REDIRECT_URL, &location);
    if (location || status == 100) return n;
  }
  t->status = status;
  t->started = true;
  if (status >= 400) {
    t->failure = HttpError{HttpError::Kind::status, fmt::format("http status: {}", status), status};
    // Returning fewer bytes than were given makes libcurl abort the transfer; the failure stored
    // above is what the caller gets to see.
    return 0;
  }
  // The length stays -1 when the server does not announce one, and the start handler then gets no
  // value instead of a false size.
  curl_off_t length = -1;
  curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  HttpStart start{status, length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)) : std::nullopt};
  if (t->handlers->start && !t->handlers->start(start)) {
    t->stopped = true;
    return 0;
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  // Without a chunk handler the body is read and dropped, and the transfer still succeeds.
  if (t->handlers->chunk &&
      !t->handlers->chunk(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), n))) {
    t->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

}  // namespace

std::expected<long, HttpError> http_get(const std::string& url, const HttpSettings& s, HttpHandlers handlers) {
  global_init();
  CURL* curl = curl_easy_init();
  if (!curl) return std::unexpected(HttpError{HttpError::Kind::other, "the HTTP client could not be set up"});
  Transfer t{&handlers, curl};
  curl_slist* connect_to = nullptr;
  // curl_slist_append copies the text, but the option keeps a pointer to the list, so both lists
  // must live until the transfer is over.
  for (const std::string& rule : s.connect_to) connect_to = curl_slist_append(connect_to, rule.c_str());
  curl_slist* headers = nullptr;
  for (const std::string& h : s.headers) headers = curl_slist_append(headers, h.c_str());
  // Starts out empty so that an untouched buffer can be recognised below, where the general text
  // for the error code takes its place.
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  // The limit to https is set for redirects separately, so an answer cannot lead the request to
  // another protocol.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, s.max_redirects);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for its timeouts, which is needed when requests run on
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024);  // fewer, larger chunks for big downloads
  curl_easy_setopt(curl, CURLOPT_USERAGENT, s.user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, s.connect_timeout_seconds);
  // Zero or less sets no limit on the whole transfer, so a large download may take as long as it
  // needs.
  if (s.total_timeout_seconds > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT, s.total_timeout_seconds);
  if (!s.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, s.ca_file.c_str());
  if (connect_to) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  CURLcode code = curl_easy_perform(curl);
  if (code == CURLE_OK && !t.started) {
    // An answer without a body separator (a 3xx that was not followed ends here too).
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.status);
  }
  curl_easy_cleanup(curl);
  curl_slist_free_all(connect_to);
  curl_slist_free_all(headers);
  // The recorded reasons come before the curl code, because an aborted callback also sets that
  // code and would hide them behind a write error.
  if (t.failure) return std::unexpected(*t.failure);
  if (t.stopped) return std::unexpected(HttpError{HttpError::Kind::other, "the transfer was stopped"});
  if (code != CURLE_OK)
    return std::unexpected(HttpError{HttpError::Kind::client, *error ? std::string(error) : curl_easy_strerror(code)});
  return t.status;
}

std::expected<HttpBody, HttpError> http_get_text(const std::string& url, const HttpSettings& settings,
                                                 std::uint64_t max_bytes) {
  HttpBody out;
  bool too_long = false;
  auto status = http_get(url, settings,
                         HttpHandlers{nullptr, [&](std::span<const std::uint8_t> chunk) {
                                        // Checked before appending, so the text never exceeds the
                                        // limit. With a limit of 10 and 8 bytes held, a chunk of 2
                                        // is taken and one of 3 ends the transfer.
                                        if (out.body.size() + chunk.size() > max_bytes) {
                                          too_long = true;
                                          return false;
                                        }
                                        out.body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
                                        return true;
                                      }});
  // Comes before the status check because http_get knows this case just as a stopped transfer.
  if (too_long)
    return std::unexpected(HttpError{HttpError::Kind::client, fmt::format("the answer is larger than {} bytes", max_bytes)});
  if (!status) return std::unexpected(status.error());
  out.status = *status;
  return out;
}

}  // namespace launcher
