#include "platform/fake/fake_input.h"

#include "platform/clock.h"

namespace velm::platform {

void FakeInputHooks::push_run(Run run) {
  std::lock_guard l(mu_);
  runs_.push_back(std::move(run));
}

void FakeInputHooks::deliver(Message m) {
  std::lock_guard l(mu_);
  live_.push_back(m);
  cv_.notify_all();
}

void FakeInputHooks::set_post_quit_fails(bool fails) {
  std::lock_guard l(mu_);
  post_quit_fails_ = fails;
}

bool FakeInputHooks::wait_until_pumping(std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, timeout, [&] { return pumping_; });
}

int FakeInputHooks::installs() const {
  std::lock_guard l(mu_);
  return installs_;
}
int FakeInputHooks::removals() const {
  std::lock_guard l(mu_);
  return removals_;
}
int FakeInputHooks::quits_posted() const {
  std::lock_guard l(mu_);
  return quits_;
}
std::vector<std::chrono::nanoseconds> FakeInputHooks::install_times() const {
  std::lock_guard l(mu_);
  return install_times_;
}

Result<HookHandle> FakeInputHooks::install_keyboard_hook(KeyboardHookProc proc) {
  auto now = clock().monotonic();
  std::lock_guard l(mu_);
  ++installs_;
  install_times_.push_back(now);
  if (!runs_.empty()) {
    current_ = std::move(runs_.front());
    runs_.pop_front();
  } else {
    current_ = Run{};
  }
  quit_ = false;
  if (!current_.keyboard_ok) return make_error("keyboard hook refused");
  keyboard_ = proc;
  return HookHandle{1};
}

Result<HookHandle> FakeInputHooks::install_mouse_hook(MouseHookProc proc) {
  std::lock_guard l(mu_);
  if (!current_.mouse_ok) return make_error("mouse hook refused");
  mouse_ = proc;
  pumping_ = true;
  cv_.notify_all();
  return HookHandle{2};
}

void FakeInputHooks::remove_hook(HookHandle hook) {
  std::lock_guard l(mu_);
  ++removals_;
  if (hook == 1) keyboard_ = nullptr;
  if (hook == 2) {
    mouse_ = nullptr;
    pumping_ = false;
  }
}

int FakeInputHooks::get_message() {
  std::unique_lock l(mu_);
  auto call = [&](Message m) {
    KeyboardHookProc kb = keyboard_;
    MouseHookProc mouse = mouse_;
    l.unlock();
    if (m.keyboard && kb) kb(KeyboardHookEvent{m.flags});
    if (!m.keyboard && mouse) mouse(MouseHookEvent{m.flags});
    return 1;
  };
  if (!current_.messages.empty()) {
    Message m = current_.messages.front();
    current_.messages.erase(current_.messages.begin());
    return call(m);
  }
  if (current_.end == End::quit) return 0;
  if (current_.end == End::error) return -1;
  cv_.wait(l, [&] { return quit_ || !live_.empty(); });
  if (!live_.empty()) {
    Message m = live_.front();
    live_.pop_front();
    return call(m);
  }
  quit_ = false;
  return 0;
}

bool FakeInputHooks::post_quit(uint32_t thread_id) {
  std::lock_guard l(mu_);
  if (post_quit_fails_ || thread_id != kThreadId) return false;
  ++quits_;
  quit_ = true;
  cv_.notify_all();
  return true;
}

void FakeLastInput::set_idle_ms(uint32_t ms) {
  std::lock_guard l(mu_);
  idle_ms_ = ms;
  tick_.reset();
}
void FakeLastInput::set_tick(uint32_t tick) {
  std::lock_guard l(mu_);
  tick_ = tick;
  idle_ms_.reset();
}
void FakeLastInput::set_unavailable() {
  std::lock_guard l(mu_);
  tick_.reset();
  idle_ms_.reset();
}
int FakeLastInput::reads() const {
  std::lock_guard l(mu_);
  return reads_;
}
std::optional<uint32_t> FakeLastInput::last_input_tick() {
  uint32_t now = clock().tick_count();
  std::lock_guard l(mu_);
  ++reads_;
  if (tick_) return tick_;
  if (idle_ms_) return static_cast<uint32_t>(now - *idle_ms_);
  return std::nullopt;
}

void FakeForegroundWindow::set(Result<ForegroundWindowInfo> info, WindowHandle handle) {
  std::lock_guard l(mu_);
  info_ = std::move(info);
  handle_ = handle;
}
int FakeForegroundWindow::reads() const {
  std::lock_guard l(mu_);
  return reads_;
}
Result<ForegroundWindowInfo> FakeForegroundWindow::foreground_window_info() {
  std::lock_guard l(mu_);
  ++reads_;
  return info_;
}
WindowHandle FakeForegroundWindow::foreground_window_handle() {
  std::lock_guard l(mu_);
  return handle_;
}

}  // namespace velm::platform
