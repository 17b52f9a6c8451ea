// The calls of the capture tick that reach other modules, as replaceable
// function pointers: tests swap one in to see the order of the tick's steps.
// Production code never changes them.
#pragma once

#include <cstdint>
#include <vector>

#include "capture/block_seal.h"
#include "capture/capture_state.h"
#include "capture/screenshots.h"

namespace velm::capture {

struct TickSeams {
  std::vector<int64_t> (*collect_due_offsets)(CaptureSession&, int64_t) = &capture::collect_due_offsets;
  void (*run_screenshot_pass)(const std::vector<int64_t>&) = &capture::run_screenshot_pass;
  void (*finalise_block)(bool final) = &capture::finalise_block;
};

extern TickSeams tick_seams;

}  // namespace velm::capture
