#include "sync/http_client.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdio>
#include <limits>
#include <mutex>

namespace velm::sync {
namespace {

std::atomic<int64_t> g_ms_per_second{1000};

using Clock = std::chrono::steady_clock;

// What the callbacks of one transfer see and report.
struct Transfer {
  bool read_body = false;
  long status = 0;
  bool headers_done = false;
  Clock::time_point started;
  Clock::time_point headers_at;
  std::chrono::milliseconds timeout{0};
  bool timed_out = false;
  bool too_large = false;
  std::string body;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t len = size * count;
  std::string_view line(data, len);
  if (line.substr(0, 5) == "HTTP/") {
    // "HTTP/1.1 200 OK": the code follows the first blank.
    size_t sp = line.find(' ');
    long code = 0;
    if (sp != std::string_view::npos)
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) code = code * 10 + (line[i] - '0');
    t.status = code;
  } else if (line == "\r\n" || line == "\n") {
    if (t.status >= 200) {  // the end of an interim (1xx) block is not the answer
      t.headers_done = true;
      t.headers_at = Clock::now();
      if (!t.read_body) return 0;  // the body is not wanted: stop here
    }
  }
  return len;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t len = size * count;
  if (!t.read_body) return 0;
  if (t.body.size() + len > kMaxAnswerBodyBytes) {
    t.too_large = true;
    return 0;
  }
  t.body.append(data, len);
  return len;
}

// Enforces the two waits: until the headers, then again for the body.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  auto now = Clock::now();
  auto from = t.headers_done ? t.headers_at : t.started;
  if (now - from > t.timeout) {
    t.timed_out = true;
    return 1;
  }
  return 0;
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// One line, and never the token (a library message could quote a header).
std::string clean_description(std::string text, const std::string& token) {
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  if (token.size() >= 8)  // a shorter "token" is no secret, and would garble the text
    for (size_t at; (at = text.find(token)) != std::string::npos;) text.replace(at, token.size(), "[redacted]");
  return text;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

struct HttpClient::Handle {
  CURL* curl = nullptr;
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

HttpClient::HttpClient(std::unique_ptr<Handle> handle, std::chrono::milliseconds timeout)
    : handle_(std::move(handle)), timeout_(timeout) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> HttpClient::create(int64_t timeout_secs) {
  static std::once_flag global_init;
  static bool global_ok = false;
  std::call_once(global_init, [] { global_ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  if (!global_ok) return make_error("http client");
  auto handle = std::make_unique<Handle>();
  handle->curl = curl_easy_init();
  if (!handle->curl) return make_error("http client");
  int64_t unit = g_ms_per_second.load();
  int64_t ms = 1;
  if (timeout_secs > 0 && !__builtin_mul_overflow(timeout_secs, unit, &ms)) {
    if (ms < 1) ms = 1;
  } else if (timeout_secs > 0) {
    ms = std::numeric_limits<int32_t>::max();
  }
  return HttpClient(std::move(handle), std::chrono::milliseconds(ms));
}

Result<HttpResponse> HttpClient::send(const HttpRequest& req) {
  CURL* c = handle_->curl;
  curl_easy_reset(c);  // keeps the connection cache, drops every option

  if (has_line_break(req.bearer_token) || has_line_break(req.content_type))
    return make_error("request header holds a line break");
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& h) {
    curl_slist* l = curl_slist_append(headers.get(), h.c_str());
    if (l) {
      (void)headers.release();
      headers.reset(l);
    }
    return l != nullptr;
  };
  bool headers_ok = true;
  if (!req.content_type.empty()) headers_ok &= add_header("Content-Type: " + req.content_type);
  if (!req.bearer_token.empty()) headers_ok &= add_header("Authorization: Bearer " + req.bearer_token);
  headers_ok &= add_header("Expect:");  // no 100-continue round trip before a body
  if (!headers_ok) return make_error("out of memory building the request");

  Transfer t;
  t.read_body = req.read_body;
  t.timeout = timeout_;
  t.started = Clock::now();
  long timeout_ms = static_cast<long>(timeout_.count());
  // Without a body the whole transfer ends at the headers; with one, the
  // headers and the body each get the time-out (the callback enforces both).
  long total_ms = req.read_body ? (timeout_ms > std::numeric_limits<long>::max() / 2 ? timeout_ms : 2 * timeout_ms)
                                : timeout_ms;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, total_ms);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.empty() ? "" : req.body.data());
  if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, std::string(req.method).c_str());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  CURLcode rc = curl_easy_perform(c);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);

  if (rc == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return HttpResponse{status, std::move(t.body)};
  }
  if (rc == CURLE_WRITE_ERROR && t.headers_done && !t.read_body) return HttpResponse{t.status, {}};
  std::string why;
  if (t.too_large) {
    why = "answer body larger than " + std::to_string(kMaxAnswerBodyBytes) + " bytes";
  } else if (t.timed_out) {
    why = std::string(t.headers_done ? "answer body not complete" : "no answer") + " within " +
          std::to_string(timeout_.count()) + " ms";
  } else {
    why = curl_easy_strerror(rc);
    if (errbuf[0]) why += std::string(": ") + errbuf;
  }
  return make_error(clean_description(std::move(why), req.bearer_token));
}

std::string_view canonical_reason(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

void set_timeout_ms_per_second(int64_t ms) { g_ms_per_second.store(ms > 0 ? ms : 1000); }
int64_t timeout_ms_per_second() { return g_ms_per_second.load(); }

}  // namespace velm::sync
