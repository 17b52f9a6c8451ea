// Puts every value of the capture module's process-wide state back to its
// start value, so that each test begins as a freshly started process would.
#pragma once

namespace velm::testing {

void reset_capture_shared();

// Resets on construction and again on destruction.
class ScopedCaptureReset {
 public:
  ScopedCaptureReset() { reset_capture_shared(); }
  ~ScopedCaptureReset() { reset_capture_shared(); }
  ScopedCaptureReset(const ScopedCaptureReset&) = delete;
  ScopedCaptureReset& operator=(const ScopedCaptureReset&) = delete;
};

}  // namespace velm::testing
