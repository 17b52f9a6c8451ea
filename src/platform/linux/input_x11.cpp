// Desktop-wide input through XInput2 raw events, and the last-input time from
// the XScreenSaver extension.
//
// Raw events are the only X events that report every key, button and motion of
// every device to a passive listener, whatever window has focus and even during
// grabs, without interfering with delivery. Pitfalls: the client must announce
// XI 2.2 with XIQueryVersion before selecting, or raw events lack a source device
// and are lost during grabs; they are selected on the root window only and
// arrive as GenericEvent cookies that must be fetched and freed; with
// XIAllMasterDevices `deviceid` is the master and `sourceid` the slave that
// produced the event, which is what tells software input (the "... XTEST
// pointer/keyboard" slaves that XTest, and so xdotool, drive) from hardware;
// slave ids are looked up by name, and again when the hierarchy changes; an
// absolute pointer warp produces no raw motion at all.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/scrnsaver.h>
#undef Status  // Xlib's macro; the project's Status is a type
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/input.h"
#include "platform/linux/x11_connection.h"
#include "platform/slot.h"

namespace velm::platform {
namespace {

// Message loops that can be ended from another thread, by thread id.
std::mutex g_loops_mu;
std::map<uint32_t, int> g_loops;  // thread id -> eventfd

uint32_t gettid_u32() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

// Everything one hook thread owns; hooks are per thread like the system's.
struct HookThread {
  std::unique_ptr<x11::Connection> conn;
  int wake_fd = -1;
  int xi_opcode = 0;
  uint32_t tid = 0;
  std::vector<int> xtest_ids;
  KeyboardHookProc keyboard = nullptr;
  MouseHookProc mouse = nullptr;
  HookHandle keyboard_handle = 0;
  HookHandle mouse_handle = 0;

  void find_xtest_devices() {
    xtest_ids.clear();
    int n = 0;
    XIDeviceInfo* devs = XIQueryDevice(conn->display(), XIAllDevices, &n);
    if (!devs) return;
    for (int i = 0; i < n; ++i) {
      std::string name = devs[i].name ? devs[i].name : "";
      if (name.ends_with(" XTEST pointer") || name.ends_with(" XTEST keyboard")) xtest_ids.push_back(devs[i].deviceid);
    }
    XIFreeDeviceInfo(devs);
  }

  Status open() {
    if (conn) return {};
    auto c = x11::Connection::open();
    if (!c) return make_error("no X display");
    Display* dpy = c->display();
    int event = 0, error = 0;
    if (!XQueryExtension(dpy, "XInputExtension", &xi_opcode, &event, &error)) return make_error("XInput extension missing");
    int major = 2, minor = 2;
    if (XIQueryVersion(dpy, &major, &minor) != Success || major < 2 || (major == 2 && minor < 2))
      return make_error("XInput 2.2 not supported");
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return make_error(std::string("eventfd: ") + std::strerror(errno));
    conn = std::move(c);
    wake_fd = fd;
    tid = gettid_u32();
    find_xtest_devices();
    std::lock_guard l(g_loops_mu);
    g_loops[tid] = wake_fd;
    return {};
  }

  void close() {
    if (!conn) return;
    {
      std::lock_guard l(g_loops_mu);
      g_loops.erase(tid);
      ::close(wake_fd);  // under the lock: post_quit never writes to a closed fd
    }
    wake_fd = -1;
    conn.reset();
    xtest_ids.clear();
  }

  // Selects exactly the raw events that the installed procedures want.
  Status select() {
    Display* dpy = conn->display();
    unsigned char raw_bits[XIMaskLen(XI_LASTEVENT)] = {};
    if (keyboard) {
      XISetMask(raw_bits, XI_RawKeyPress);
      XISetMask(raw_bits, XI_RawKeyRelease);
    }
    if (mouse) {
      XISetMask(raw_bits, XI_RawButtonPress);
      XISetMask(raw_bits, XI_RawButtonRelease);
      XISetMask(raw_bits, XI_RawMotion);
    }
    unsigned char hier_bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(hier_bits, XI_HierarchyChanged);
    XIEventMask masks[2];
    masks[0] = {XIAllMasterDevices, static_cast<int>(sizeof raw_bits), raw_bits};
    masks[1] = {XIAllDevices, static_cast<int>(sizeof hier_bits), hier_bits};
    XISelectEvents(dpy, DefaultRootWindow(dpy), masks, 2);
    XSync(dpy, False);
    if (conn->broken()) return make_error("X connection lost");
    return {};
  }

  void dispatch(XEvent& ev) {
    Display* dpy = conn->display();
    XGenericEventCookie* cookie = &ev.xcookie;
    if (cookie->type != GenericEvent || cookie->extension != xi_opcode) return;
    if (!XGetEventData(dpy, cookie)) return;
    struct FreeCookie {
      Display* d;
      XGenericEventCookie* c;
      ~FreeCookie() { XFreeEventData(d, c); }
    } free_cookie{dpy, cookie};
    if (cookie->evtype == XI_HierarchyChanged) {
      find_xtest_devices();
      return;
    }
    auto* raw = static_cast<XIRawEvent*>(cookie->data);
    bool injected = std::find(xtest_ids.begin(), xtest_ids.end(), raw->sourceid) != xtest_ids.end();
    switch (cookie->evtype) {
      case XI_RawKeyPress:
      case XI_RawKeyRelease:
        if (keyboard) keyboard(KeyboardHookEvent{injected ? kKeyInjected : 0u});
        break;
      case XI_RawButtonPress:
      case XI_RawButtonRelease:
      case XI_RawMotion:
        if (mouse) mouse(MouseHookEvent{injected ? kMouseInjected : 0u});
        break;
      default:
        break;
    }
  }
};

thread_local HookThread t_hooks;
std::atomic<HookHandle> g_next_handle{1};

class XInputHooks final : public InputHooks {
 public:
  Result<HookHandle> install_keyboard_hook(KeyboardHookProc proc) override {
    return install(proc, nullptr);
  }
  Result<HookHandle> install_mouse_hook(MouseHookProc proc) override { return install(nullptr, proc); }

  void remove_hook(HookHandle hook) override {
    HookThread& t = t_hooks;
    if (hook == 0) return;
    if (hook == t.keyboard_handle) {
      t.keyboard = nullptr;
      t.keyboard_handle = 0;
    } else if (hook == t.mouse_handle) {
      t.mouse = nullptr;
      t.mouse_handle = 0;
    } else {
      return;
    }
    if (!t.conn) return;
    if ((!t.keyboard && !t.mouse) || t.conn->broken())
      t.close();
    else
      (void)t.select();
  }

  uint32_t current_thread_id() override { return gettid_u32(); }

  int get_message() override {
    HookThread& t = t_hooks;
    if (!t.conn) return -1;
    Display* dpy = t.conn->display();
    for (;;) {
      if (t.conn->broken()) return -1;
      uint64_t n = 0;
      if (read(t.wake_fd, &n, sizeof n) == static_cast<ssize_t>(sizeof n)) return 0;
      if (XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (t.conn->broken()) return -1;
        t.dispatch(ev);
        return 1;
      }
      if (t.conn->broken()) return -1;
      pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {t.wake_fd, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return -1;
      // A hang-up shows as readable: the next XPending reads EOF and marks the
      // connection broken through the I/O exit handler.
    }
  }

  bool post_quit(uint32_t thread_id) override {
    std::lock_guard l(g_loops_mu);
    auto it = g_loops.find(thread_id);
    if (it == g_loops.end()) return false;
    uint64_t one = 1;
    return write(it->second, &one, sizeof one) == static_cast<ssize_t>(sizeof one);
  }

 private:
  Result<HookHandle> install(KeyboardHookProc kb, MouseHookProc mouse) {
    HookThread& t = t_hooks;
    if (auto st = t.open(); !st) return make_error(st.error());
    HookHandle h = g_next_handle.fetch_add(1);
    if (kb) {
      t.keyboard = kb;
      t.keyboard_handle = h;
    } else {
      t.mouse = mouse;
      t.mouse_handle = h;
    }
    if (auto st = t.select(); !st) {
      remove_hook(h);
      return make_error(st.error());
    }
    return h;
  }
};

class ScreenSaverLastInput final : public LastInput {
 public:
  std::optional<uint32_t> last_input_tick() override {
    std::optional<unsigned long> idle_ms;
    bool ok = x11::with_query_display([&](Display* dpy) {
      int event = 0, error = 0;
      if (!XScreenSaverQueryExtension(dpy, &event, &error)) return;
      XScreenSaverInfo* info = XScreenSaverAllocInfo();
      if (!info) return;
      if (XScreenSaverQueryInfo(dpy, DefaultRootWindow(dpy), info)) idle_ms = info->idle;
      XFree(info);
    });
    if (!ok || !idle_ms) return std::nullopt;
    // Same wrapping arithmetic as the tick count: now - idle, modulo 2^32.
    return static_cast<uint32_t>(clock().tick_count() - static_cast<uint32_t>(*idle_ms));
  }
};

XInputHooks g_real_hooks;
Slot<InputHooks> g_hooks(g_real_hooks);
ScreenSaverLastInput g_real_last_input;
Slot<LastInput> g_last_input(g_real_last_input);

}  // namespace

InputHooks& input_hooks() { return g_hooks.get(); }
void set_input_hooks(InputHooks* h) { g_hooks.set(h); }
LastInput& last_input() { return g_last_input.get(); }
void set_last_input(LastInput* l) { g_last_input.set(l); }

}  // namespace velm::platform
