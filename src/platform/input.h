// Low-level input of the whole desktop and the system's last-input time.
//
// The hooks follow the shape of low-level keyboard and mouse hooks: a thread
// installs them, then waits in get_message; while it waits, the installed
// procedures are called on that same thread for every event of the desktop,
// injected ones included (flagged). Another thread ends the wait with
// post_quit(thread id), the counterpart of posting a quit message.
#pragma once

#include <cstdint>
#include <optional>

#include "common/result.h"

namespace velm::platform {

// Flag bits of one event as a low-level hook reports them.
inline constexpr uint32_t kKeyInjected = 0x10;            // injected by software
inline constexpr uint32_t kKeyLowerIlInjected = 0x02;     // injected from a lower integrity level
inline constexpr uint32_t kMouseInjected = 0x01;
inline constexpr uint32_t kMouseLowerIlInjected = 0x02;

struct KeyboardHookEvent {
  uint32_t flags = 0;
};
struct MouseHookEvent {
  uint32_t flags = 0;
};

using KeyboardHookProc = void (*)(const KeyboardHookEvent&);
using MouseHookProc = void (*)(const MouseHookEvent&);

// Identifies one installed hook; 0 is never a valid handle.
using HookHandle = uint64_t;

class InputHooks {
 public:
  virtual ~InputHooks() = default;
  // Install a hook for the calling thread; its procedure runs inside that
  // thread's get_message. Failure when the desktop's input cannot be watched.
  virtual Result<HookHandle> install_keyboard_hook(KeyboardHookProc proc) = 0;
  virtual Result<HookHandle> install_mouse_hook(MouseHookProc proc) = 0;
  // Failure is not reported: removal is best effort.
  virtual void remove_hook(HookHandle hook) = 0;
  // Non-zero id of the calling thread, the address for post_quit.
  virtual uint32_t current_thread_id() = 0;
  // Waits for the next message of the calling thread, calling the hook
  // procedures for the events that arrive. Above 0 for an ordinary message,
  // 0 for a quit request, -1 on error (for example a lost connection).
  virtual int get_message() = 0;
  // Asks the message loop of `thread_id` to end. False when it cannot be posted.
  virtual bool post_quit(uint32_t thread_id) = 0;
};

InputHooks& input_hooks();
void set_input_hooks(InputHooks* h);

class LastInput {
 public:
  virtual ~LastInput() = default;
  // Tick count (clock().tick_count() scale, wrapping u32 ms) of the last input
  // event the system saw from any source; none when it cannot be read.
  virtual std::optional<uint32_t> last_input_tick() = 0;
};

LastInput& last_input();
void set_last_input(LastInput* l);

}  // namespace velm::platform
