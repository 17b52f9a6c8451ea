#include "capture/input_hooks.h"

#include <algorithm>

#include "capture/capture_state.h"
#include "platform/clock.h"

namespace velm::capture {
namespace {

using namespace std::chrono_literals;

int64_t now_secs() { return unix_secs(utc_now()); }

void emit_hook_health(bool healthy) { emit_capture_event("velm:capture-health", Json{{"inputHook", healthy}}); }

// Swap, so that one event goes out per change even when threads race.
void mark_hook_unhealthy() {
  if (capture_shared.input_hook_healthy.exchange(false)) emit_hook_health(false);
}

// Milliseconds since the system's last input, none when it cannot be read.
std::optional<uint32_t> os_idle_ms() {
  auto last = platform::last_input().last_input_tick();
  if (!last) return std::nullopt;
  // Unsigned 32-bit difference: right across the wrap of the tick count.
  return static_cast<uint32_t>(platform::clock().tick_count() - *last);
}

}  // namespace

std::chrono::milliseconds input_hook_supervisor_round(std::chrono::milliseconds back_off) {
  try {
    run_input_hooks();
  } catch (...) {
    // Treated like an end of the loop.
  }
  if (capture_shared.hook_restart_requested.exchange(false)) {
    sleep_for(200ms);
    return 1s;
  }
  mark_hook_unhealthy();
  sleep_for(back_off);
  return std::min<std::chrono::milliseconds>(back_off * 2, 60s);
}

void input_hook_supervisor() {
  std::chrono::milliseconds back_off = 1s;
  for (;;) back_off = input_hook_supervisor_round(back_off);
}

void run_input_hooks() {
  auto& hooks = platform::input_hooks();
  auto keyboard = hooks.install_keyboard_hook(&keyboard_hook_proc);
  if (!keyboard) return;
  auto mouse = hooks.install_mouse_hook(&mouse_hook_proc);
  if (!mouse) {
    hooks.remove_hook(*keyboard);
    return;
  }
  // Runs also when a hook procedure throws out of the loop.
  struct Uninstall {
    platform::InputHooks& hooks;
    platform::HookHandle keyboard, mouse;
    ~Uninstall() {
      capture_shared.hook_thread_id.store(0);
      hooks.remove_hook(mouse);
      hooks.remove_hook(keyboard);
    }
  } uninstall{hooks, *keyboard, *mouse};
  capture_shared.hook_thread_id.store(hooks.current_thread_id());
  while (hooks.get_message() > 0) {
  }
}

void keyboard_hook_proc(const platform::KeyboardHookEvent& event) {
  if (event.flags & (platform::kKeyInjected | platform::kKeyLowerIlInjected))
    record_synthetic_input(kInputKeyboard);
  else
    record_real_input(kInputKeyboard);
}

void mouse_hook_proc(const platform::MouseHookEvent& event) {
  if (event.flags & (platform::kMouseInjected | platform::kMouseLowerIlInjected))
    record_synthetic_input(kInputMouse);
  else
    record_real_input(kInputMouse);
}

void note_hook_alive() {
  capture_shared.hook_events_seen.store(true);
  capture_shared.last_hook_event_secs.store(now_secs());
  if (!capture_shared.input_hook_healthy.exchange(true)) emit_hook_health(true);
}

void record_real_input(int kind) {
  note_hook_alive();
  if (!capture_shared.tracking.load()) return;
  int64_t now = now_secs();
  int64_t old = capture_shared.last_activity_secs.exchange(now);
  end_idle(old, now);
  auto g = capture_shared.session.lock();
  if (g.damaged() || !*g) return;
  ((kind == kInputKeyboard) ? (*g)->keyboard_secs : (*g)->mouse_secs).insert(now);
}

void record_synthetic_input(int) {
  note_hook_alive();
  if (!capture_shared.tracking.load()) return;
  int64_t now = now_secs();
  // Injected input neither ends nor prevents idle time.
  auto g = capture_shared.session.lock();
  if (g.damaged() || !*g) return;
  (*g)->synthetic_secs.insert(now);
}

bool input_source_check_first(int64_t now) {
  if (capture_shared.hook_events_seen.load() && capture_shared.input_hook_healthy.load()) return true;
  auto idle = os_idle_ms();
  if (!idle) return false;
  if (*idle <= 1500 && capture_shared.tracking.load()) {
    int64_t old = capture_shared.last_activity_secs.exchange(now);
    if (old != now) {  // equal: a hook already marked this second
      end_idle(old, now);
      auto g = capture_shared.session.lock();
      if (!g.damaged() && *g) (*g)->os_input_secs.insert(now);
    }
  }
  return false;
}

IdleSource input_source_check_second(int64_t now, bool trusted, int64_t since_activity) {
  bool hooks_seen = capture_shared.hook_events_seen.load();
  if (auto idle = os_idle_ms()) {
    IdleSource os{IdleSource::os_idle, static_cast<int64_t>(*idle / 1000)};
    if (!trusted) return os;
    int64_t since_hook = now - capture_shared.last_hook_event_secs.load();
    if (*idle <= 1999 && since_hook >= 30) {
      // The system saw input just now but the hooks saw none for 30 s.
      capture_shared.last_hook_event_secs.store(now);
      if (uint32_t tid = capture_shared.hook_thread_id.load(); tid != 0) {
        capture_shared.hook_restart_requested.store(true);
        (void)platform::input_hooks().post_quit(tid);
      }
      return os;
    }
    if (since_hook <= 29) return {IdleSource::since_activity, 0};
    return os;
  }
  if (hooks_seen) return {IdleSource::since_activity, 0};
  if (since_activity >= 120) mark_hook_unhealthy();
  return {IdleSource::none, 0};
}

}  // namespace velm::capture
