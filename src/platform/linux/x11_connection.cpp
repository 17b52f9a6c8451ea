#include <X11/Xlib.h>
#undef Status

#include "platform/linux/x11_connection.h"

#include <cstdlib>
#include <mutex>
#include <string>

namespace velm::platform::x11 {
namespace {

int ignore_protocol_error(Display*, XErrorEvent*) { return 0; }
// Called before the per-display exit handler; returning lets that one decide.
int ignore_io_error(Display*) { return 0; }

void init_xlib_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(ignore_protocol_error);
    XSetIOErrorHandler(ignore_io_error);
  });
}

}  // namespace

std::unique_ptr<Connection> Connection::open() {
  init_xlib_once();
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return nullptr;
  return std::unique_ptr<Connection>(new Connection(dpy));
}

Connection::Connection(Display* dpy) : dpy_(dpy) { XSetIOErrorExitHandler(dpy_, &Connection::on_io_error_exit, this); }

Connection::~Connection() {
  // On a broken connection XCloseDisplay skips the round trip and frees the
  // client-side structures only.
  XCloseDisplay(dpy_);
}

void Connection::on_io_error_exit(Display*, void* self) {
  static_cast<Connection*>(self)->broken_.store(true, std::memory_order_release);
}

bool with_query_display(const std::function<void(Display*)>& f) {
  static std::mutex mu;
  static std::unique_ptr<Connection> conn;
  static std::string conn_display;
  std::lock_guard l(mu);
  const char* env = std::getenv("DISPLAY");
  std::string wanted = env ? env : "";
  // A connection to a display that is no longer the configured one is stale.
  if (conn && (conn->broken() || conn_display != wanted)) conn.reset();
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool fresh = !conn;
    if (!conn) {
      conn = Connection::open();
      conn_display = wanted;
    }
    if (!conn) return false;
    f(conn->display());
    if (!conn->broken()) return true;
    conn.reset();
    // A kept connection may have died with an earlier server: try one new one.
    if (fresh) return false;
  }
  return false;
}

}  // namespace velm::platform::x11
