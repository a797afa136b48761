/*
 * Performs HTTPS GET requests with libcurl, following redirects in its own loop so that each
 * target is checked before it is contacted. http_get calls get_once for one address at a time.
 * During the transfer on_header and on_body record what they see in a Transfer on get_once's
 * stack, and get_once turns that record and libcurl's result code into a Hop or an HttpError.
 * http_get_text sits on top of http_get and gathers the body in memory up to a limit. The caller's
 * handlers run on the calling thread, before http_get returns.
 */
#include "launcher/online/http_client.hpp"

#include <curl/curl.h>
#include <curl/header.h>

#include <mutex>

#include <fmt/format.h>

#include "common/bytes.hpp"

namespace launcher {

namespace {

void global_init() {
  // Two threads may make their first request at once; call_once lets one of them initialise
  // libcurl while the other waits, and later calls pass straight through.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A Location value resolved against the address it answered, as a browser would; none when it does not parse.
std::optional<std::string> resolve_location(const std::string& base, const char* location) {
  CURLU* url = curl_url();
  if (!url) return std::nullopt;
  std::optional<std::string> out;
  char* text = nullptr;
  // Setting a URL over one already held resolves it relative to the held one.
  if (curl_url_set(url, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(url, CURLUPART_URL, location, 0) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_URL, &text, 0) == CURLUE_OK)
    out = text;
  // Reached on failure too: curl_free accepts null, and on success the text has already been
  // copied into out. With a base path of /a/b, a Location of "c" gives /a/c.
  curl_free(text);
  curl_url_cleanup(url);
  return out;
}

// What the callbacks of one request share with get_once. The pointers are borrowed, so handlers,
// handle and address must outlive curl_easy_perform.
struct Transfer {
  HttpHandlers* handlers = nullptr;
  CURL* curl = nullptr;
  const std::string* url = nullptr;
  bool started = false;
  bool stopped = false;  // the caller's handlers said no
  long status = 0;
  std::optional<std::string> redirect;  // where a 3xx answer sends us
  // Set by on_header for a status of 400 or more. It has to be kept here because libcurl itself
  // reports only a write error when a callback aborts.
  std::optional<HttpError> failure;
};

// A header line; at the blank line that ends the headers of an answer the start handler runs, unless the
// answer is an interim one or a redirect (followed here, one request at a time, so that every target can be
// checked before anything is sent to it).
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  // libcurl passes one complete header line per call, the closing blank line included. Returning n
  // accepts the line; any other count aborts the transfer.
  if (line != "\r\n" && line != "\n") return n;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  // An interim answer such as 103 is followed by another set of headers for the same request, so
  // the start handler must wait for that one.
  if (status >= 100 && status < 200) return n;
  if (status >= 300 && status < 400) {
    // Request -1 means the last one made on this handle. When Location is absent, empty or
    // unparsable, control falls through and the 3xx is treated as a final answer, as with a 304.
    curl_header* location = nullptr;
    if (curl_easy_header(t->curl, "Location", 0, CURLH_HEADER, -1, &location) == CURLHE_OK && location->value &&
        *location->value) {
      if (auto target = resolve_location(*t->url, location->value)) {
        t->redirect = std::move(*target);
        return n;
      }
    }
  }
  t->status = status;
  t->started = true;
  if (status >= 400) {
    t->failure = HttpError{HttpError::Kind::status, fmt::format("http status: {}", status), status};
    return 0;
  }
  // The length stays -1 when the server announces none, as with a chunked answer, and becomes
  // nullopt; an announced length of 0 is passed on as 0.
  curl_off_t length = -1;
  curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  HttpStart start{status,
                  length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)) : std::nullopt};
  if (t->handlers->start && !t->handlers->start(start)) {
    t->stopped = true;
    return 0;
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  // The abort makes libcurl end with CURLE_WRITE_ERROR, which get_once accepts when a redirect is
  // recorded.
  if (t->redirect) return CURL_WRITEFUNC_ERROR;  // a redirect's own body is not wanted
  if (t->handlers->chunk &&
      !t->handlers->chunk(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), n))) {
    t->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// What one request gave: a final status, or a redirect target.
struct Hop {
  long status = 0;
  std::optional<std::string> redirect;
};

// Makes one request without following redirects. The caller's handlers are taken by reference
// because http_get reuses the same set for each hop.
std::expected<Hop, HttpError> get_once(const std::string& url, const HttpSettings& s, HttpHandlers& handlers) {
  CURL* curl = curl_easy_init();
  if (!curl) return std::unexpected(HttpError{HttpError::Kind::other, "the HTTP client could not be set up"});
  Transfer t{&handlers, curl, &url};
  curl_slist* connect_to = nullptr;
  for (const std::string& rule : s.connect_to) connect_to = curl_slist_append(connect_to, rule.c_str());
  curl_slist* headers = nullptr;
  for (const std::string& h : s.headers) headers = curl_slist_append(headers, h.c_str());
  // Starts out empty so that the code below can tell whether libcurl wrote a message; if not,
  // curl_easy_strerror supplies the text.
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  // libcurl must not follow redirects itself, or a target would be contacted before http_get had
  // applied allow_url to it.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for its time-outs, which would be unsuitable in a process
  // with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024);  // fewer, larger chunks for big downloads
  curl_easy_setopt(curl, CURLOPT_USERAGENT, s.user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, s.connect_timeout_seconds);
  if (s.total_timeout_seconds > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT, s.total_timeout_seconds);
  if (s.low_speed_seconds > 0) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, s.low_speed_bytes);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, s.low_speed_seconds);
  }
  if (!s.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, s.ca_file.c_str());
  if (connect_to) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  CURLcode code = curl_easy_perform(curl);
  if (code == CURLE_OK && !t.started && !t.redirect) {
    // An answer without a body separator.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.status);
  }
  // The handle refers to both lists, so it goes first and they are freed after it. The error
  // buffer is on the stack and can still be read below.
  curl_easy_cleanup(curl);
  curl_slist_free_all(connect_to);
  curl_slist_free_all(headers);
  // The callbacks' own findings are examined before the result code, since an abort by a callback
  // also appears as CURLE_WRITE_ERROR and would hide the real reason.
  if (t.failure) return std::unexpected(*t.failure);
  if (t.stopped) return std::unexpected(HttpError{HttpError::Kind::other, "the transfer was stopped"});
  if (t.redirect && (code == CURLE_OK || code == CURLE_WRITE_ERROR)) return Hop{0, std::move(t.redirect)};
  // Connect, total and low-speed time-outs share one result code; only the message tells a stalled
  // transfer from the others.
  if (code == CURLE_OPERATION_TIMEDOUT && std::string_view(error).starts_with("Operation too slow"))
    return std::unexpected(
        HttpError{HttpError::Kind::client, fmt::format("the transfer stalled: less than {} bytes a second for {} s",
                                                       s.low_speed_bytes, s.low_speed_seconds)});
  if (code != CURLE_OK)
    return std::unexpected(HttpError{HttpError::Kind::client, *error ? std::string(error) : curl_easy_strerror(code)});
  return Hop{t.status, std::nullopt};
}

}  // namespace

std::expected<long, HttpError> http_get(const std::string& url, const HttpSettings& s, HttpHandlers handlers) {
  global_init();
  std::string at = url;
  // The counter holds the redirects already followed. With max_redirects at 10, up to 11 requests
  // are made and a redirect from the eleventh is the failure; with 0 the first redirect fails.
  for (long redirects = 0;; ++redirects) {
    // At the top of the loop, so it covers the first address as well as later targets, before any
    // connection is opened.
    if (s.allow_url && !s.allow_url(at))
      return std::unexpected(HttpError{HttpError::Kind::other, "refusing to fetch " + at});
    auto hop = get_once(at, s, handlers);
    if (!hop) return std::unexpected(hop.error());
    if (!hop->redirect) return hop->status;
    if (redirects >= s.max_redirects)
      return std::unexpected(
          HttpError{HttpError::Kind::client, fmt::format("more than {} redirects", s.max_redirects)});
    if (!hop->redirect->starts_with("https://"))
      return std::unexpected(HttpError{HttpError::Kind::client, "refusing to follow a redirect to " + *hop->redirect});
    at = std::move(*hop->redirect);
  }
}

std::expected<HttpBody, HttpError> http_get_text(const std::string& url, const HttpSettings& settings,
                                                 std::uint64_t max_bytes, std::function<bool(const HttpStart&)> start) {
  HttpBody out;
  bool too_long = false;
  auto status = http_get(url, settings, HttpHandlers{std::move(start), [&](std::span<const std::uint8_t> chunk) {
                                                       if (common::append_within(out.body, chunk, max_bytes))
                                                         return true;
                                                       too_long = true;
                                                       return false;
                                                     }});
  // Must come before the status check: the refusal of a chunk stops the transfer, and http_get
  // would report that only as "the transfer was stopped".
  if (too_long)
    return std::unexpected(
        HttpError{HttpError::Kind::client, fmt::format("the answer is larger than {} bytes", max_bytes)});
  if (!status) return std::unexpected(status.error());
  out.status = *status;
  return out;
}

std::expected<void, std::string> check_absolute_url(std::string_view text) {
  // The parser takes a C string and would stop at a NUL, judging only the part before it.
  if (text.find('\0') != std::string_view::npos) return std::unexpected(std::string("the address holds a NUL"));
  CURLU* url = curl_url();
  if (!url) return std::unexpected(std::string("the URL parser could not be set up"));
  // With no base address and no flags for a default or guessed scheme, text without a scheme is
  // rejected. Plain http still passes here, although get_once permits https alone.
  CURLUcode code = curl_url_set(url, CURLUPART_URL, std::string(text).c_str(), 0);
  curl_url_cleanup(url);
  if (code != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(code)));
  return {};
}

}  // namespace launcher
