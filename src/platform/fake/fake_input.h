// Scripted desktop input: hook runs whose installation, events and end a test
// lays down in advance, live events handed to a running loop from the test
// thread, a last-input time and a foreground window that hold what they are told.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/input.h"
#include "platform/window.h"

namespace velm::platform {

class FakeInputHooks final : public InputHooks {
 public:
  struct Message {
    bool keyboard = true;  // false: mouse
    uint32_t flags = 0;
  };
  enum class End { quit, error, block };
  // One installation of the hooks and the life of the loop that follows it.
  struct Run {
    bool keyboard_ok = true;
    bool mouse_ok = true;
    std::vector<Message> messages;  // delivered one per get_message
    End end = End::block;           // block: wait for live messages or post_quit

    static Run ending(End e, std::vector<Message> messages = {}) {
      Run r;
      r.end = e;
      r.messages = std::move(messages);
      return r;
    }
    static Run refusing_mouse() {
      Run r;
      r.mouse_ok = false;
      return r;
    }
  };

  // Runs are used in order; once none is left every installation succeeds and
  // the loop blocks.
  void push_run(Run run);
  // Delivers a message to the loop that runs now (or the next one).
  void deliver(Message m);
  void set_post_quit_fails(bool fails);
  // Waits (really) until a loop is pumping; for tests with a real hook thread.
  bool wait_until_pumping(std::chrono::milliseconds timeout);

  int installs() const;          // keyboard installation attempts
  int removals() const;          // hooks removed
  int quits_posted() const;      // post_quit calls that reached a loop
  // Monotonic clock reading at every keyboard installation attempt.
  std::vector<std::chrono::nanoseconds> install_times() const;

  static constexpr uint32_t kThreadId = 4711;

  Result<HookHandle> install_keyboard_hook(KeyboardHookProc proc) override;
  Result<HookHandle> install_mouse_hook(MouseHookProc proc) override;
  void remove_hook(HookHandle hook) override;
  uint32_t current_thread_id() override { return kThreadId; }
  int get_message() override;
  bool post_quit(uint32_t thread_id) override;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Run> runs_;
  Run current_;
  std::deque<Message> live_;
  KeyboardHookProc keyboard_ = nullptr;
  MouseHookProc mouse_ = nullptr;
  bool pumping_ = false;
  bool quit_ = false;
  bool post_quit_fails_ = false;
  int installs_ = 0, removals_ = 0, quits_ = 0;
  std::vector<std::chrono::nanoseconds> install_times_;
};

class FakeLastInput final : public LastInput {
 public:
  // The last input was `ms` before every reading (tick count of the installed clock).
  void set_idle_ms(uint32_t ms);
  // A fixed last-input tick count, independent of the clock.
  void set_tick(uint32_t tick);
  // Readings fail.
  void set_unavailable();
  int reads() const;

  std::optional<uint32_t> last_input_tick() override;

 private:
  mutable std::mutex mu_;
  std::optional<uint32_t> idle_ms_;
  std::optional<uint32_t> tick_;
  int reads_ = 0;
};

class FakeForegroundWindow final : public ForegroundWindow {
 public:
  void set(Result<ForegroundWindowInfo> info, WindowHandle handle = 1);
  int reads() const;

  Result<ForegroundWindowInfo> foreground_window_info() override;
  WindowHandle foreground_window_handle() override;

 private:
  mutable std::mutex mu_;
  Result<ForegroundWindowInfo> info_ = make_error("no foreground window");
  WindowHandle handle_ = 0;
  int reads_ = 0;
};

// Installs all three fakes for the life of a scope.
class ScopedFakeInput {
 public:
  ScopedFakeInput() {
    set_input_hooks(&hooks);
    set_last_input(&last);
    set_foreground_window(&window);
  }
  ~ScopedFakeInput() {
    set_input_hooks(nullptr);
    set_last_input(nullptr);
    set_foreground_window(nullptr);
  }
  FakeInputHooks hooks;
  FakeLastInput last;
  FakeForegroundWindow window;
};

}  // namespace velm::platform
