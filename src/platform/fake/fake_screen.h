// A screen whose monitors and captures the test scripts: each monitor either
// yields a generated image or fails, and the list itself can be made to fail.
#pragma once

#include <functional>
#include <mutex>
#include <optional>

#include "platform/screen.h"

namespace velm::platform {

class FakeScreen final : public Screen {
 public:
  struct FakeMonitor {
    Monitor monitor;
    bool fails = false;
    // Overrides the image handed back (for example a short buffer); default is a
    // width x height gradient.
    std::optional<RgbaImage> image;
  };

  void set_monitors(std::vector<FakeMonitor> monitors) {
    std::lock_guard l(mu_);
    monitors_ = std::move(monitors);
  }
  // Makes list_monitors fail (true) or succeed again (false).
  void fail_listing(bool fail) {
    std::lock_guard l(mu_);
    list_fails_ = fail;
  }
  // Runs after a monitor has been captured (e.g. to take the next one away).
  void on_capture(std::function<void(const Monitor&)> hook) {
    std::lock_guard l(mu_);
    hook_ = std::move(hook);
  }
  int list_calls() const {
    std::lock_guard l(mu_);
    return list_calls_;
  }
  int capture_calls() const {
    std::lock_guard l(mu_);
    return capture_calls_;
  }

  Result<std::vector<Monitor>> list_monitors() override {
    std::lock_guard l(mu_);
    ++list_calls_;
    if (list_fails_) return make_error("no display");
    std::vector<Monitor> out;
    for (auto& m : monitors_) out.push_back(m.monitor);
    return out;
  }

  Result<RgbaImage> capture_monitor(const Monitor& monitor) override {
    std::function<void(const Monitor&)> hook;
    Result<RgbaImage> out = make_error("monitor not found: " + monitor.name);
    {
      std::lock_guard l(mu_);
      ++capture_calls_;
      hook = hook_;
      for (auto& m : monitors_) {
        if (m.monitor.name != monitor.name) continue;
        if (m.fails) {
          out = make_error("cannot capture " + monitor.name);
        } else if (m.image) {
          out = *m.image;
        } else {
          out = gradient(m.monitor.width, m.monitor.height);
        }
        break;
      }
    }
    if (hook) hook(monitor);
    return out;
  }

  static RgbaImage gradient(uint32_t w, uint32_t h) {
    RgbaImage img{w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        uint8_t* p = &img.rgba[(size_t(y) * w + x) * 4];
        p[0] = uint8_t(x * 255 / (w ? w : 1));
        p[1] = uint8_t(y * 255 / (h ? h : 1));
        p[2] = uint8_t((x + y) & 0xff);
        p[3] = 255;
      }
    return img;
  }

 private:
  mutable std::mutex mu_;
  std::vector<FakeMonitor> monitors_;
  bool list_fails_ = false;
  std::function<void(const Monitor&)> hook_;
  int list_calls_ = 0;
  int capture_calls_ = 0;
};

class ScopedFakeScreen {
 public:
  ScopedFakeScreen() { set_screen(&screen_); }
  ~ScopedFakeScreen() { set_screen(nullptr); }
  FakeScreen* operator->() { return &screen_; }
  FakeScreen& operator*() { return screen_; }

 private:
  FakeScreen screen_;
};

}  // namespace velm::platform
