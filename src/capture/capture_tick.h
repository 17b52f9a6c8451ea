// The capture module's two threads and the one-second capture tick: resume
// gap, tick event, input source, foreground sample, idle detection, usage
// counting, due screenshots and the end of the block, in that order.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/app_handle.h"
#include "common/result.h"

namespace velm::capture {

// Words that mark a browser in a lower-cased application name; first hit wins.
inline constexpr std::array<std::string_view, 7> BROWSER_MARKERS = {"chrome", "edge",     "firefox", "brave",
                                                                   "opera",  "chromium", "vivaldi"};

// Stores the handle, then starts the hook thread and the tick thread, both
// detached. Fails with "failed to spawn thread: <reason>".
Status start_capture_threads(AppHandlePtr app);

// Body of the tick thread; never returns.
[[noreturn]] void capture_tick_loop();

void capture_tick();

struct ForegroundSample {
  std::string name;  // trimmed application name, else trimmed title; may be empty
  std::optional<std::string> domain;
};

// The foreground application of this second; none when it cannot be read.
std::optional<ForegroundSample> sample_foreground();

// Whether a lower-cased application name names a browser.
bool is_browser_name(std::string_view lower_name);

}  // namespace velm::capture
