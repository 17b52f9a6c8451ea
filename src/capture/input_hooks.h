// Keyboard and mouse activity per second from the desktop-wide input hooks,
// the supervisor that keeps the hooks installed, and the tick's check of where
// input information comes from: the hooks while they are trusted, the system's
// last-input time while they are not, plus a watchdog that restarts hooks that
// went silent although the system still sees input.
#pragma once

#include <chrono>
#include <cstdint>

#include "capture/elapsed.h"
#include "platform/input.h"

namespace velm::capture {

inline constexpr int kInputMouse = 0;
inline constexpr int kInputKeyboard = 1;

// Body of the hook thread; never returns.
[[noreturn]] void input_hook_supervisor();
// One pass of the supervisor: run the hooks until their loop ends, then wait
// (200 ms after a requested restart, `back_off` otherwise). The next back-off.
std::chrono::milliseconds input_hook_supervisor_round(std::chrono::milliseconds back_off);

// Installs both hooks, publishes the thread id, pumps until the loop ends,
// clears the id and removes the hooks.
void run_input_hooks();

void keyboard_hook_proc(const platform::KeyboardHookEvent& event);
void mouse_hook_proc(const platform::MouseHookEvent& event);

void record_real_input(int kind);
void record_synthetic_input(int kind);
void note_hook_alive();

// Tick step 4: whether the hooks are trusted in this tick; when they are not,
// recent system input marks this second active.
bool input_source_check_first(int64_t now);
// Tick step 6: the hook watchdog, and which idle value the tick may use.
IdleSource input_source_check_second(int64_t now, bool trusted, int64_t since_activity);

}  // namespace velm::capture
