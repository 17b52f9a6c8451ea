// A private Xvfb server for tests that need a real X display. It picks a free
// display itself (-displayfd), and the fixture keeps one helper connection open
// for its whole life: Xvfb resets (dropping RandR monitors and root contents)
// when its last client leaves.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace velm::testing {

class XvfbServer {
 public:
  // Starts Xvfb with one screen of the given geometry ("WIDTHxHEIGHTxDEPTH").
  // Gives nullptr, with the reason in `why`, when Xvfb is missing or fails.
  // `extra_args` go to Xvfb as given (e.g. {"-extension", "MIT-SHM"}).
  static std::unique_ptr<XvfbServer> start(const std::string& geometry = "3840x1080x24",
                                           std::string* why = nullptr,
                                           const std::vector<std::string>& extra_args = {});
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  const std::string& display() const { return display_; }  // ":N"
  Display* helper() const { return helper_; }
  pid_t pid() const { return pid_; }

  // Creates (or replaces) a RandR monitor over the given rectangle of the root
  // window, owned by the helper connection. False when the server refuses.
  bool add_monitor(const std::string& name, int x, int y, unsigned w, unsigned h);
  bool remove_monitor(const std::string& name);
  // Paints a rectangle of the root window with an exact colour (computed from
  // the visual's masks) and waits until the server has done it.
  void fill_rect(int x, int y, unsigned w, unsigned h, uint8_t r, uint8_t g, uint8_t b);
  // Ends the server now (for tests of a display that goes away).
  void kill_server();

 private:
  static std::unique_ptr<XvfbServer> start_on(int display_number, const std::string& geometry, std::string* why,
                                              const std::vector<std::string>& extra_args);
  XvfbServer() = default;
  pid_t pid_ = -1;
  std::string display_;
  Display* helper_ = nullptr;
};

// Sets DISPLAY (or any variable) for a scope and restores the previous value.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace velm::testing
