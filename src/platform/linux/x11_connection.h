// X server connections for the platform layer.
//
// Xlib's default handlers end the process: an I/O error (server gone) calls
// exit(), a protocol error (e.g. BadWindow for a window that closed between two
// requests) prints and exits. Neither may take the program down, so every
// connection opened here installs handlers that only record the failure: a
// broken connection then ends the loop or the query that used it, and the
// caller opens a new one later. The I/O exit handler is per display (Xlib 1.8
// XSetIOErrorExitHandler); the protocol error handler is process-wide and makes
// the failing request return its error status instead.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

// Xlib's own type, declared here so that this header does not bring in
// Xlib's macros (it defines `Status`, which clashes with ours).
struct _XDisplay;
using Display = _XDisplay;

namespace velm::platform::x11 {

class Connection {
 public:
  // Nullptr when DISPLAY is unset or the server cannot be reached.
  static std::unique_ptr<Connection> open();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* display() const { return dpy_; }
  // True once Xlib reported an I/O error: every later request is void.
  bool broken() const { return broken_.load(std::memory_order_acquire); }

 private:
  explicit Connection(Display* dpy);
  static void on_io_error_exit(Display*, void* self);
  Display* dpy_;
  std::atomic<bool> broken_{false};
};

// Runs `f` with the process's shared query connection (opened on first use and
// again after it broke), one caller at a time. False when there is no display.
bool with_query_display(const std::function<void(Display*)>& f);

}  // namespace velm::platform::x11
