// The foreground window: what application the user is looking at.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"

namespace velm::platform {

// Opaque handle of a top-level window (the X11 window id on Linux); 0 = none.
using WindowHandle = uint64_t;

struct ForegroundWindowInfo {
  std::string app_name;      // the application's display name, else its executable name without extension
  std::string title;         // window title
  std::string process_path;  // may be empty
  uint32_t process_id = 0;   // 0 when unknown
};

class ForegroundWindow {
 public:
  virtual ~ForegroundWindow() = default;
  // Failure when there is no foreground window or it cannot be read.
  virtual Result<ForegroundWindowInfo> foreground_window_info() = 0;
  virtual WindowHandle foreground_window_handle() = 0;
};

ForegroundWindow& foreground_window();
void set_foreground_window(ForegroundWindow* w);

}  // namespace velm::platform
