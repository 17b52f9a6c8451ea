// A real HTTP backend on loopback for tests: it listens on a free port of
// 127.0.0.1, records every request (method, path, query, headers, body) and
// answers each path as the test tells it: a status with a body, a presign
// answer whose upload URL points back at this server, a hang past any
// time-out, a stalled body, a dropped connection, bytes that are not HTTP, a
// redirect, or a body of gigabytes (streamed, never held in memory).
//
// Defaults: POST /screenshots/presign answers a presign; every other request
// answers 200 with "{}".
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace velm::testing {

struct RecordedRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // after "?", or empty
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // empty when bodies are not kept
  size_t body_size = 0;

  // Case-insensitive; "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

struct Reply {
  enum class Kind { Answer, Presign, Hang, HangBody, Drop, Garbage, HugeBody, Redirect };
  Kind kind = Kind::Answer;
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  std::string location;
  uint64_t huge_bytes = 0;

  static Reply answer(int status, std::string body = "{}", std::string content_type = "application/json");
  static Reply html(int status = 200);
  // {"r2Key":"shots/<n>","uploadUrl":"<origin>/upload?n=<n>"}
  static Reply presign();
  // No answer until release_hangs(), the backend stops or 30 s pass.
  static Reply hang();
  // Status and headers at once, then the body stalls like hang().
  static Reply hang_body(int status = 200);
  // The connection is closed before any byte of an answer.
  static Reply drop();
  // Bytes that are not an HTTP answer, then the connection closes.
  static Reply garbage();
  static Reply huge_body(uint64_t bytes = uint64_t{4} << 30, int status = 200);
  static Reply redirect(std::string location, int status = 302);
};

class TestBackend {
 public:
  // SelfSignedTls serves https with a fresh certificate no client trusts.
  enum class Transport { Http, SelfSignedTls };
  explicit TestBackend(Transport transport = Transport::Http);
  ~TestBackend();
  TestBackend(const TestBackend&) = delete;
  TestBackend& operator=(const TestBackend&) = delete;

  // "http://127.0.0.1:<port>" ("https://" with TLS)
  std::string origin() const;
  int port() const { return port_; }

  // Every later request to `path` gets `reply`.
  void set_reply(const std::string& path, Reply reply);
  // The next requests to `path` get these, in order, before set_reply's.
  void queue_replies(const std::string& path, std::vector<Reply> replies);
  // Back to the defaults; the recorded requests are forgotten too.
  void reset();

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(const std::string& path) const;
  size_t count(const std::string& path) const;
  // Off: bodies are counted but not kept (benchmarks with many images).
  void set_keep_bodies(bool keep);
  // Off: requests are answered but not recorded at all (long benchmarks).
  void set_recording(bool on);
  // Lets every hanging answer go.
  void release_hangs();

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  Reply next_reply(const std::string& path);
  void wait_released();

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool tls_ = false;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  uint64_t release_generation_ = 0;
  bool keep_bodies_ = true;
  bool recording_ = true;
  uint64_t presign_count_ = 0;
  std::map<std::string, Reply> replies_;
  std::map<std::string, std::vector<Reply>> queued_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace velm::testing
