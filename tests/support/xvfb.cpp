/*
 * Starts private Xvfb display servers for tests and drives them through an Xlib helper connection.
 * start tries up to eight display numbers from a per-process range, skipping any number that has a
 * lock file. start_on forks Xvfb, reads the display number that Xvfb writes to a pipe, then
 * connects the helper. The helper adds and removes RandR monitors and paints the root window, and
 * kill_server closes the helper before stopping the server. ScopedEnv sets or unsets an
 * environment variable and puts back the old value when it goes out of scope.
 */
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#undef Status

#include "support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace velm::testing {

namespace {

// Display numbers are handed out per process from a range of their own and
// never reused: with first-free numbering, a test that killed its server could
// find another test's new server on the same number, which under a parallel
// run makes "the server is gone" checks flaky.
int next_display_candidate() {
  static std::atomic<int> counter{0};
  // Each process gets a block of 20 numbers from its pid: pid 1234 gives 100 + 34 * 20 = 780, so
  // the block runs from 780 to 799.
  static const int base = 100 + static_cast<int>(getpid() % 400) * 20;
  // fetch_add is atomic, so threads in one process get distinct numbers, and the modulo keeps each
  // number inside the 20-number block.
  return base + counter.fetch_add(1) % 20;
}

}  // namespace

std::unique_ptr<XvfbServer> XvfbServer::start(const std::string& geometry, std::string* why,
                                              const std::vector<std::string>& extra_args) {
  std::string last_why;
  for (int attempt = 0; attempt < 8; ++attempt) {
    int n = next_display_candidate();
    // A lock file for the number means another server may hold it, so this attempt is spent and
    // the loop moves to the next number.
    if (access(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), F_OK) == 0) continue;
    if (auto server = start_on(n, geometry, &last_why, extra_args)) return server;
  }
  // The last start_on error is reported. When every attempt hit a lock file there is no such
  // error, so a generic message is used.
  if (why) *why = last_why.empty() ? "no free display number for Xvfb" : last_why;
  return nullptr;
}

std::unique_ptr<XvfbServer> XvfbServer::start_on(int display_number, const std::string& geometry, std::string* why,
                                                 const std::vector<std::string>& extra_args) {
  auto fail = [&](std::string reason) -> std::unique_ptr<XvfbServer> {
    if (why) *why = std::move(reason);
    return nullptr;
  };
  // The child keeps the write end; through -displayfd, Xvfb writes its display number there once
  // it is ready to accept connections.
  int fds[2];
  if (pipe(fds) != 0) return fail("pipe failed");
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return fail("fork failed");
  }
  if (pid == 0) {
    close(fds[0]);
    // The child's standard streams go to /dev/null, so Xvfb's output does not mix with test
    // output.
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    // -nolisten tcp keeps the server on local sockets, -noreset keeps it running when its last
    // client leaves, and RANDR is needed for the monitor calls below.
    std::vector<std::string> args = {"Xvfb", ":" + std::to_string(display_number), "-displayfd", std::to_string(fds[1]), "-screen", "0", geometry,
                                     "-nolisten", "tcp",        "-noreset",              "+extension", "RANDR"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("Xvfb", argv.data());
    // _exit is used so the child does not run the parent's atexit handlers or flush its copied
    // stdio buffers; 127 marks a failed exec.
    _exit(127);
  }
  // The parent closes its copy of the write end, so read sees end of file if the child exits
  // before writing.
  close(fds[1]);
  // The object owns the pid from here on, so any failure return below kills the child through the
  // destructor.
  auto server = std::unique_ptr<XvfbServer>(new XvfbServer());
  server->pid_ = pid;
  std::string number;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                       .count());
    // A time-out or poll error ends the wait. left is clamped to 0, so a passed deadline polls
    // once without blocking.
    if (poll(&p, 1, left > 0 ? left : 0) <= 0) break;
    char c;
    ssize_t n = read(fds[0], &c, 1);
    if (n <= 0) break;
    // The number is read one byte at a time up to the newline: "105\n" gives display :105.
    if (c == '\n') break;
    number.push_back(c);
  }
  close(fds[0]);
  // An empty number means Xvfb did not come up within 15 seconds, or it exited first.
  if (number.empty()) return fail("Xvfb did not start (is the xvfb package installed?)");
  server->display_ = ":" + number;
  // There are up to 50 tries, 100 ms apart, which is about 5 seconds, before connecting is given
  // up.
  for (int i = 0; i < 50 && !server->helper_; ++i) {
    server->helper_ = XOpenDisplay(server->display_.c_str());
    if (!server->helper_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!server->helper_) return fail("cannot connect to Xvfb on " + server->display_);
  return server;
}

XvfbServer::~XvfbServer() { kill_server(); }

void XvfbServer::kill_server() {
  // The helper goes first: Xlib ends the process when a connection's server dies.
  if (helper_) XCloseDisplay(helper_);
  helper_ = nullptr;
  // pid_ is -1 after a kill, so a second call, such as the destructor's, only closes the helper.
  if (pid_ <= 0) return;
  // SIGTERM comes first, followed by up to 100 polls 20 ms apart (about 2 seconds). After that
  // comes SIGKILL and a blocking wait, so the child is reaped either way.
  kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool XvfbServer::add_monitor(const std::string& name, int x, int y, unsigned w, unsigned h) {
  if (!helper_) return false;
  XRRMonitorInfo* m = XRRAllocateMonitor(helper_, 0);
  if (!m) return false;
  // The monitor is named by an atom interned from its name, so remove_monitor finds it again from
  // the same string.
  m->name = XInternAtom(helper_, name.c_str(), False);
  m->primary = False;
  m->automatic = False;
  m->x = x;
  m->y = y;
  m->width = int(w);
  m->height = int(h);
  m->mwidth = int(w / 4);  // any plausible physical size
  m->mheight = int(h / 4);
  XRRSetMonitor(helper_, DefaultRootWindow(helper_), m);
  XFree(m);
  // XSync waits until the server has processed the request, so the monitor exists when this
  // returns.
  XSync(helper_, False);
  return true;
}

bool XvfbServer::remove_monitor(const std::string& name) {
  if (!helper_) return false;
  XRRDeleteMonitor(helper_, DefaultRootWindow(helper_), XInternAtom(helper_, name.c_str(), False));
  XSync(helper_, False);
  return true;
}

void XvfbServer::fill_rect(int x, int y, unsigned w, unsigned h, uint8_t r, uint8_t g, uint8_t b) {
  if (!helper_) return;
  Visual* v = DefaultVisual(helper_, DefaultScreen(helper_));
  auto place = [](unsigned long mask, uint8_t value) -> unsigned long {
    if (!mask) return 0;
    int shift = std::countr_zero(mask);
    unsigned long max = mask >> shift;
    // This scales an 8-bit value to the channel's width with rounding, then shifts it into place.
    // For mask 0xF800 the shift is 11 and max is 31, so 255 gives 31 << 11 and 128 gives (128 * 31
    // + 127) / 255 = 16.
    return ((value * max + 127) / 255) << shift;
  };
  unsigned long pixel = place(v->red_mask, r) | place(v->green_mask, g) | place(v->blue_mask, b);
  Window root = DefaultRootWindow(helper_);
  GC gc = XCreateGC(helper_, root, 0, nullptr);
  XSetForeground(helper_, gc, pixel);
  // IncludeInferiors makes the fill draw over child windows too, not only over the bare root.
  XSetSubwindowMode(helper_, gc, IncludeInferiors);
  XFillRectangle(helper_, root, gc, x, y, w, h);
  XFreeGC(helper_, gc);
  XSync(helper_, False);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  // The old value is saved before any change, so the destructor can restore it, or unset the
  // variable if it was absent.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  // No value means the variable is unset for the scope.
  if (value)
    setenv(name_.c_str(), value->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    setenv(name_.c_str(), old_->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

}  // namespace velm::testing
