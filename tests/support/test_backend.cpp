/*
 * Runs a loopback HTTP or self-signed HTTPS server for tests on its own thread, with a pool of
 * workers. Every request goes through handle, which records it under mu_, takes the next reply for
 * its path and builds any presign body. Queued replies come first, then the set reply, then the
 * defaults. The reply is acted out outside the lock, so a hanging answer does not block other
 * requests. Hangs wait on cv_ until release_hangs bumps a generation, the destructor sets
 * stopping_, or the time limit passes.
 */
#include "support/test_backend.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace velm::testing {
namespace {

// This upper bound on any hang means a test that never releases one still finishes.
constexpr auto kHangLimit = std::chrono::seconds(30);

bool iequals(std::string_view a, std::string_view b) {
  // Casting to unsigned char keeps tolower defined for bytes above 127.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

int port_of(const sockaddr_storage& a) {
  // Ports are stored in network byte order. Other address families give -1, which matches no real
  // port.
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

// The server's socket of one connection, found by its two ports: the library
// does not hand it to request handlers, and dropping a connection before any
// answer byte needs it.
int connection_fd(int local_port, int remote_port) {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  int found = -1;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    // Entries that are not plain numbers, such as . and .., are skipped.
    if (end == e->d_name || *end) continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    // Descriptors that are not sockets fail getsockname and are skipped.
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (port_of(local) != local_port) continue;
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    // Both ports must match, because other connections share the local port; the listening socket
    // has no peer and fails getpeername.
    if (port_of(peer) != remote_port) continue;
    found = static_cast<int>(fd);
    break;
  }
  closedir(d);
  return found;
}

// A TLS server with a throw-away self-signed certificate for 127.0.0.1.
std::unique_ptr<httplib::Server> self_signed_server() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (!key || !cert) throw std::runtime_error("test backend: cannot make a test certificate");
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Validity runs from 60 seconds before now to an hour after.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                             0);
  // Setting the issuer to the subject, then signing with the certificate's own key, makes it
  // self-signed.
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  auto server = std::make_unique<httplib::SSLServer>(cert, key);  // the context keeps its own references
  X509_free(cert);
  EVP_PKEY_free(key);
  return server;
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  // An absent header and an empty one both give ""; has_header tells them apart.
  return "";
}

bool RecordedRequest::has_header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.first, name)) return true;
  return false;
}

Reply Reply::answer(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}
Reply Reply::html(int status) {
  return answer(status, "<!DOCTYPE html><html><head><title>Sign in</title></head><body>Portal</body></html>",
                "text/html");
}
Reply Reply::presign() {
  Reply r;
  r.kind = Kind::Presign;
  return r;
}
Reply Reply::hang() {
  Reply r;
  r.kind = Kind::Hang;
  return r;
}
Reply Reply::hang_body(int status) {
  Reply r;
  r.kind = Kind::HangBody;
  r.status = status;
  return r;
}
Reply Reply::drop() {
  Reply r;
  r.kind = Kind::Drop;
  return r;
}
Reply Reply::garbage() {
  Reply r;
  r.kind = Kind::Garbage;
  return r;
}
Reply Reply::huge_body(uint64_t bytes, int status) {
  Reply r;
  r.kind = Kind::HugeBody;
  r.status = status;
  r.huge_bytes = bytes;
  return r;
}
Reply Reply::redirect(std::string location, int status) {
  Reply r;
  r.kind = Kind::Redirect;
  r.status = status;
  r.location = std::move(location);
  return r;
}

TestBackend::TestBackend(Transport transport)
    : server_(transport == Transport::SelfSignedTls ? self_signed_server() : std::make_unique<httplib::Server>()),
      tls_(transport == Transport::SelfSignedTls) {
  // Up to 16 requests are handled at once, so one hanging reply still leaves workers free for
  // other requests.
  server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
  server_->set_keep_alive_timeout(1);
  server_->set_tcp_nodelay(true);
  auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server_->Get(R"(.*)", h);
  server_->Post(R"(.*)", h);
  server_->Put(R"(.*)", h);
  server_->Delete(R"(.*)", h);
  // A free port chosen by the system lets several backends run side by side.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test backend: cannot bind a loopback port");
  // Connections made before the accept loop runs wait in the listen backlog.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing before the accept loop has started, so wait for it.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestBackend::~TestBackend() {
  {
    std::lock_guard l(mu_);
    // stopping_ is set under mu_ before the notify, so a hang cannot check it and then sleep past
    // the wake-up.
    stopping_ = true;
  }
  cv_.notify_all();
  // Waking the hangs first lets their workers finish, so stop and join do not wait out the hang
  // limit.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string TestBackend::origin() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

void TestBackend::set_reply(const std::string& path, Reply reply) {
  std::lock_guard l(mu_);
  replies_[path] = std::move(reply);
}

void TestBackend::queue_replies(const std::string& path, std::vector<Reply> replies) {
  std::lock_guard l(mu_);
  auto& q = queued_[path];
  // This appends, so replies queued by successive calls are used in call order.
  q.insert(q.end(), std::make_move_iterator(replies.begin()), std::make_move_iterator(replies.end()));
}

void TestBackend::reset() {
  std::lock_guard l(mu_);
  // With replies_ and queued_ cleared, next_reply falls back to its built-in defaults;
  // presign_count_ is kept, so presign numbers keep counting up across a reset.
  replies_.clear();
  queued_.clear();
  requests_.clear();
}

std::vector<RecordedRequest> TestBackend::requests() const {
  std::lock_guard l(mu_);
  return requests_;
}

std::vector<RecordedRequest> TestBackend::requests(const std::string& path) const {
  std::lock_guard l(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_)
    if (r.path == path) out.push_back(r);
  return out;
}

size_t TestBackend::count(const std::string& path) const {
  std::lock_guard l(mu_);
  return std::count_if(requests_.begin(), requests_.end(), [&](const RecordedRequest& r) { return r.path == path; });
}

void TestBackend::set_keep_bodies(bool keep) {
  std::lock_guard l(mu_);
  keep_bodies_ = keep;
}

void TestBackend::set_recording(bool on) {
  std::lock_guard l(mu_);
  recording_ = on;
}

void TestBackend::release_hangs() {
  {
    std::lock_guard l(mu_);
    // A new generation releases every hang waiting now; hangs that start later wait for the next
    // call.
    ++release_generation_;
  }
  cv_.notify_all();
}

// This is called with mu_ held, from handle. A queued reply is used once and removed, while a set
// reply is copied and stays.
Reply TestBackend::next_reply(const std::string& path) {
  auto q = queued_.find(path);
  if (q != queued_.end() && !q->second.empty()) {
    Reply r = std::move(q->second.front());
    q->second.erase(q->second.begin());
    return r;
  }
  auto it = replies_.find(path);
  if (it != replies_.end()) return it->second;
  if (path == "/screenshots/presign") return Reply::presign();
  return Reply::answer(200);
}

void TestBackend::wait_released() {
  std::unique_lock l(mu_);
  // The generation is taken at entry, so a release that happened earlier does not end this wait.
  uint64_t generation = release_generation_;
  // The predicate guards against spurious wake-ups, and mu_ is released while waiting. After 30
  // seconds the wait simply ends.
  cv_.wait_for(l, kHangLimit, [&] { return stopping_ || release_generation_ != generation; });
}

void TestBackend::handle(const httplib::Request& req, httplib::Response& res) {
  Reply reply;
  std::string presign_body;
  {
    std::lock_guard l(mu_);
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    auto q = req.target.find('?');
    // The query is cut from the raw target: /upload?n=3 gives the library's path /upload and the
    // query n=3.
    if (q != std::string::npos) rec.query = req.target.substr(q + 1);
    rec.headers.assign(req.headers.begin(), req.headers.end());
    rec.body_size = req.body.size();
    if (keep_bodies_) rec.body = req.body;
    // With recording off the request is still answered, with the same choice of reply; body_size
    // is recorded even when bodies are not kept.
    if (recording_) requests_.push_back(std::move(rec));
    reply = next_reply(req.path);
    if (reply.kind == Reply::Kind::Presign) {
      // Numbering starts at 1 and counts every presign this backend has answered. The second gives
      // r2Key shots/2 and the uploadUrl <origin>/upload?n=2, which this same server answers.
      uint64_t n = ++presign_count_;
      presign_body = R"({"r2Key":"shots/)" + std::to_string(n) + R"(","uploadUrl":")" + origin() + "/upload?n=" +
                     std::to_string(n) + R"("})";
    }
  }

  switch (reply.kind) {
    case Reply::Kind::Answer:
      res.status = reply.status;
      res.set_content(reply.body, reply.content_type.c_str());
      return;
    case Reply::Kind::Presign:
      res.status = 200;
      res.set_content(presign_body, "application/json");
      return;
    case Reply::Kind::Hang:
      // This blocks the worker thread without holding mu_, then answers 200 with {}.
      wait_released();
      res.status = 200;
      res.set_content("{}", "application/json");
      return;
    case Reply::Kind::HangBody:
      res.status = reply.status;
      res.set_chunked_content_provider("application/json", [this](size_t offset, httplib::DataSink& sink) {
        // Only the first call writes: two bytes of an unfinished JSON object, then a wait for
        // release.
        if (offset > 0) return false;
        sink.write("{\"", 2);
        wait_released();
        return false;  // the body never completes
      });
      return;
    case Reply::Kind::Drop:
    case Reply::Kind::Garbage: {
      // The library gives handlers the two ports but not the socket, so the descriptor is looked
      // up. If none is found, the handler only sets 500.
      int fd = connection_fd(req.local_port, req.remote_port);
      if (fd >= 0) {
        if (reply.kind == Reply::Kind::Garbage) {
          static const char junk[] = "\x16\x03\x01 this is not HTTP at all\r\n\r\n";
          (void)::send(fd, junk, sizeof junk - 1, MSG_NOSIGNAL);
        }
        ::shutdown(fd, SHUT_RDWR);  // the library's own answer then goes nowhere
      }
      // This is the status for the library's own answer, which goes to the shut-down socket when
      // the descriptor was found.
      res.status = 500;
      return;
    }
    case Reply::Kind::HugeBody: {
      res.status = reply.status;
      uint64_t total = reply.huge_bytes;
      // The full length is announced up front. Each call writes at most length bytes from one
      // shared 64 KiB chunk of x characters, so the body is never held in memory; the 4 GiB
      // default needs at least 65536 calls.
      res.set_content_provider(total, "application/json", [](size_t offset, size_t length, httplib::DataSink& sink) {
        static const std::string chunk(64 * 1024, 'x');
        size_t n = std::min(length, chunk.size());
        (void)offset;
        return sink.write(chunk.data(), n);
      });
      return;
    }
    case Reply::Kind::Redirect:
      res.status = reply.status;
      // The Location header carries the target; the small HTML body is there for clients that show
      // it.
      res.set_header("Location", reply.location);
      res.set_content("<html><body>Moved</body></html>", "text/html");
      return;
  }
}

}  // namespace velm::testing
