// The screen-capture facility: the display's monitors, in the order the system
// enumerates them, and a full-resolution RGBA copy of one monitor's area.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace velm::platform {

struct Monitor {
  std::string name;  // the system's name for the monitor (may be empty)
  int32_t x = 0;     // position of the top-left corner on the virtual screen
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Pixels as rows from the top, 4 bytes each in the order red, green, blue,
// alpha (alpha always opaque); rgba.size() == width * height * 4.
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

class Screen {
 public:
  virtual ~Screen() = default;
  // Failure when the display cannot be reached or its monitors cannot be read.
  virtual Result<std::vector<Monitor>> list_monitors() = 0;
  // The monitor's whole area at full resolution. Failure when the monitor has
  // gone, has no area, or its pixels cannot be read; other monitors are unaffected.
  virtual Result<RgbaImage> capture_monitor(const Monitor& monitor) = 0;
};

Screen& screen();
// nullptr restores the real one. The caller keeps ownership.
void set_screen(Screen* s);

}  // namespace velm::platform
