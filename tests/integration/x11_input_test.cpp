// The real X11 input source, last-input time and foreground window against a
// private Xvfb server, with xdotool as the software that injects input.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "capture/capture_state.h"
#include "capture/input_hooks.h"
#include "platform/clock.h"
#include "platform/input.h"
#include "platform/window.h"
#include "support/capture_reset.h"
#include "support/xvfb.h"

// Xlib last: its macros (None, Bool, Status) clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>
#undef Status

namespace velm {
namespace {

using namespace std::chrono_literals;

std::atomic<int> g_key_real{0}, g_key_injected{0}, g_mouse_real{0}, g_mouse_injected{0};

void count_key(const platform::KeyboardHookEvent& e) {
  (e.flags & platform::kKeyInjected ? g_key_injected : g_key_real)++;
}
void count_mouse(const platform::MouseHookEvent& e) {
  (e.flags & platform::kMouseInjected ? g_mouse_injected : g_mouse_real)++;
}

// Waits (really) until `pred` holds; events cross a process and a server.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A hook thread on the platform interface: installs both hooks and pumps.
class HookLoop {
 public:
  HookLoop() {
    thread_ = std::thread([this] {
      auto& hooks = platform::input_hooks();
      auto kb = hooks.install_keyboard_hook(&count_key);
      auto mouse = kb ? hooks.install_mouse_hook(&count_mouse) : Result<platform::HookHandle>(make_error("no kb"));
      if (!kb || !mouse) {
        if (kb) hooks.remove_hook(*kb);
        installed_ = -1;
        return;
      }
      tid_ = hooks.current_thread_id();
      installed_ = 1;
      int r;
      while ((r = hooks.get_message()) > 0) {
      }
      last_result_ = r;
      hooks.remove_hook(*mouse);
      hooks.remove_hook(*kb);
    });
    eventually([&] { return installed_ != 0; });
  }
  ~HookLoop() {
    if (thread_.joinable()) {
      quit();
      thread_.join();
    }
  }
  bool installed() const { return installed_ == 1; }
  void quit() { platform::input_hooks().post_quit(tid_); }
  int join() {
    thread_.join();
    return last_result_;
  }

 private:
  std::thread thread_;
  std::atomic<int> installed_{0};
  std::atomic<uint32_t> tid_{0};
  std::atomic<int> last_result_{99};
};

std::string g_why;

class X11Input : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = testing::XvfbServer::start("1280x800x24", &g_why); }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "Xvfb could not start: " << g_why;
    env_.emplace("DISPLAY", server_->display());
    g_key_real = g_key_injected = g_mouse_real = g_mouse_injected = 0;
  }
  static int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

  static std::unique_ptr<testing::XvfbServer> server_;
  std::optional<testing::ScopedEnv> env_;
};
std::unique_ptr<testing::XvfbServer> X11Input::server_;

TEST_F(X11Input, XdotoolInputArrivesAsInjected) {
  HookLoop loop;
  ASSERT_TRUE(loop.installed());
  ASSERT_EQ(run("xdotool key a"), 0);
  ASSERT_TRUE(eventually([] { return g_key_injected >= 2; })) << "key down and up";
  ASSERT_EQ(run("xdotool mousemove_relative 5 5"), 0);
  ASSERT_TRUE(eventually([] { return g_mouse_injected >= 1; }));
  EXPECT_EQ(g_key_real, 0);
  EXPECT_EQ(g_mouse_real, 0);
  loop.quit();
  EXPECT_EQ(loop.join(), 0) << "post_quit ends the loop as a quit message";
}

TEST_F(X11Input, InputOfTheServersOwnDevicesIsReal) {
  // XTest aimed at the "Xvfb keyboard" slave stands in for hardware input.
  Display* dpy = XOpenDisplay(server_->display().c_str());
  ASSERT_NE(dpy, nullptr);
  int n = 0;
  XDeviceInfo* devs = XListInputDevices(dpy, &n);
  XID keyboard = 0;
  for (int i = 0; i < n; ++i)
    if (std::string(devs[i].name) == "Xvfb keyboard") keyboard = devs[i].id;
  XFreeDeviceList(devs);
  if (keyboard == 0) {
    XCloseDisplay(dpy);
    GTEST_SKIP() << "this Xvfb has no \"Xvfb keyboard\" device";
  }
  XDevice* dev = XOpenDevice(dpy, keyboard);
  ASSERT_NE(dev, nullptr);

  HookLoop loop;
  ASSERT_TRUE(loop.installed());
  KeyCode code = XKeysymToKeycode(dpy, 'b');
  XTestFakeDeviceKeyEvent(dpy, dev, code, True, nullptr, 0, CurrentTime);
  XTestFakeDeviceKeyEvent(dpy, dev, code, False, nullptr, 0, CurrentTime);
  XSync(dpy, False);
  bool arrived = eventually([] { return g_key_real + g_key_injected >= 2; });
  XCloseDevice(dpy, dev);
  XCloseDisplay(dpy);
  ASSERT_TRUE(arrived);
  EXPECT_EQ(g_key_real, 2);
  EXPECT_EQ(g_key_injected, 0);
}

TEST_F(X11Input, CaptureHooksRunOnTheRealSourceAndEndOnRequest) {
  testing::ScopedCaptureReset reset;
  std::thread hook([] { capture::run_input_hooks(); });
  ASSERT_TRUE(eventually([] { return capture::capture_shared.hook_thread_id != 0; }));
  ASSERT_EQ(run("xdotool key c"), 0);
  EXPECT_TRUE(eventually([] { return capture::capture_shared.hook_events_seen.load(); }));
  EXPECT_TRUE(platform::input_hooks().post_quit(capture::capture_shared.hook_thread_id));
  hook.join();
  EXPECT_EQ(capture::capture_shared.hook_thread_id, 0u);
}

TEST_F(X11Input, SystemIdleTimeResetsOnInput) {
  auto idle_ms = [] {
    auto tick = platform::last_input().last_input_tick();
    return tick ? std::optional<uint32_t>(platform::clock().tick_count() - *tick) : std::nullopt;
  };
  ASSERT_TRUE(idle_ms().has_value());
  std::this_thread::sleep_for(1200ms);
  ASSERT_GE(*idle_ms(), 1000u);
  ASSERT_EQ(run("xdotool key shift"), 0);
  EXPECT_TRUE(eventually([&] { return *idle_ms() < 1000; }));
}

class TestWindow {
 public:
  explicit TestWindow(Display* dpy) : dpy_(dpy) {
    win_ = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 100, 100, 0, 0, 0);
  }
  ~TestWindow() {
    XDestroyWindow(dpy_, win_);
    XSync(dpy_, False);
  }
  void set_utf8(const char* prop, const std::string& v) {
    XChangeProperty(dpy_, win_, XInternAtom(dpy_, prop, False), XInternAtom(dpy_, "UTF8_STRING", False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(v.data()), int(v.size()));
  }
  void set_latin1_wm_name(const std::string& v) {
    XChangeProperty(dpy_, win_, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(v.data()), int(v.size()));
  }
  void set_class(const char* name, const char* cls) {
    XClassHint hint{const_cast<char*>(name), const_cast<char*>(cls)};
    XSetClassHint(dpy_, win_, &hint);
  }
  void set_pid(unsigned long pid) {
    XChangeProperty(dpy_, win_, XInternAtom(dpy_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
  }
  void activate() {
    unsigned long w = win_;
    XChangeProperty(dpy_, DefaultRootWindow(dpy_), XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&w), 1);
    XSync(dpy_, False);
  }
  Window id() const { return win_; }

 private:
  Display* dpy_;
  Window win_;
};

TEST_F(X11Input, ForegroundWindowNameTitleAndProcess) {
  Display* dpy = XOpenDisplay(server_->display().c_str());
  ASSERT_NE(dpy, nullptr);
  {
    TestWindow w(dpy);
    w.set_utf8("_NET_WM_NAME", "Report \xE2\x80\x94 draft");
    w.set_latin1_wm_name("old name");
    w.set_class("velm", "VelmTest");
    w.set_pid(static_cast<unsigned long>(getpid()));
    w.activate();
    auto info = platform::foreground_window().foreground_window_info();
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ(info->title, "Report \xE2\x80\x94 draft");
    EXPECT_EQ(info->process_id, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(info->app_name, "velm_integration_tests");
    EXPECT_EQ(platform::foreground_window().foreground_window_handle(), w.id());
  }
  {
    // An older client: Latin-1 WM_NAME only, no process id.
    TestWindow w(dpy);
    w.set_latin1_wm_name("caf\xE9");
    w.set_class("xterm", "XTerm");
    w.activate();
    auto info = platform::foreground_window().foreground_window_info();
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ(info->title, "caf\xC3\xA9");
    EXPECT_EQ(info->app_name, "XTerm");
    EXPECT_EQ(info->process_id, 0u);
  }
  {
    // A window without any name, and one that is gone while still named active.
    TestWindow w(dpy);
    w.activate();
    auto info = platform::foreground_window().foreground_window_info();
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->title, "");
    EXPECT_EQ(info->app_name, "");
  }
  auto gone = platform::foreground_window().foreground_window_info();
  if (gone) {
    EXPECT_EQ(gone->title, "");
  }
  XCloseDisplay(dpy);
}

TEST_F(X11Input, NoDisplayIsAFailureNotACrash) {
  testing::ScopedEnv no_display("DISPLAY", std::nullopt);
  EXPECT_FALSE(platform::input_hooks().install_keyboard_hook(&count_key).ok());
  EXPECT_EQ(platform::input_hooks().get_message(), -1);
  EXPECT_FALSE(platform::last_input().last_input_tick().has_value());
  EXPECT_FALSE(platform::foreground_window().foreground_window_info().ok());
  testing::ScopedEnv bad_display("DISPLAY", ":4077");
  EXPECT_FALSE(platform::input_hooks().install_mouse_hook(&count_mouse).ok());
}

void ignore_io_exit(Display*, void*) {}

TEST_F(X11Input, ADeadServerEndsOnlyTheLoop) {
  std::string why;
  auto doomed = testing::XvfbServer::start("640x480x24", &why);
  ASSERT_TRUE(doomed) << why;
  // The fixture's own connection must survive the server's death too.
  XSetIOErrorExitHandler(doomed->helper(), &ignore_io_exit, nullptr);
  testing::ScopedEnv env("DISPLAY", doomed->display());
  HookLoop loop;
  ASSERT_TRUE(loop.installed());
  ASSERT_TRUE(platform::last_input().last_input_tick().has_value());
  doomed->kill_server();
  EXPECT_EQ(loop.join(), -1);
  EXPECT_FALSE(platform::last_input().last_input_tick().has_value());
  EXPECT_FALSE(platform::foreground_window().foreground_window_info().ok());
}

}  // namespace
}  // namespace velm
