// The one HTTP client every request of the native side goes through: blocking
// libcurl calls on the calling thread with a per-request time-out that bounds
// the wait for the answer's status and headers and, separately, the reading of
// a body. Only http and https URLs are used, redirects are never followed (a
// presigned URL or a backend must not bounce us to another host), TLS is
// verified, a body is read only when asked for and only up to a size cap, and
// the bearer token never appears in a description of a failure.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velm::sync {

inline constexpr size_t kMaxAnswerBodyBytes = 256 * 1024;

struct HttpRequest {
  std::string_view method;  // "POST" or "PUT"
  std::string url;
  std::string bearer_token;  // empty: no Authorization header
  std::string content_type;
  std::string_view body;   // not copied: must outlive send()
  bool read_body = false;  // false: the answer ends at its headers
};

struct HttpResponse {
  long status = 0;
  std::string body;  // only when read_body was asked for
};

class HttpClient {
 public:
  // Fails with "http client" when no client can be made.
  static Result<HttpClient> create(int64_t timeout_secs);

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // The answer's status (and body when asked for), or a one-line description
  // of why there is none (connection, TLS, time-out, unusable URL, a body
  // above kMaxAnswerBodyBytes).
  Result<HttpResponse> send(const HttpRequest& request);

  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  struct Handle;
  HttpClient(std::unique_ptr<Handle> handle, std::chrono::milliseconds timeout);
  std::unique_ptr<Handle> handle_;
  std::chrono::milliseconds timeout_;
};

// The canonical reason phrase of an HTTP status code, "<unknown status code>"
// for a code without one.
std::string_view canonical_reason(long status);

// Tests shorten every request time-out: one nominal second of a time-out lasts
// this many milliseconds. 1000 (the default) is real time.
void set_timeout_ms_per_second(int64_t ms);
int64_t timeout_ms_per_second();

}  // namespace velm::sync
