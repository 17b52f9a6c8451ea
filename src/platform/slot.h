// Holder of the installed implementation of one platform interface: the real
// implementation by default, a test's fake while one is installed.
#pragma once

#include <atomic>

namespace velm::platform {

template <class Iface>
class Slot {
 public:
  explicit Slot(Iface& real) : real_(real) {}
  Iface& get() const {
    Iface* p = installed_.load(std::memory_order_acquire);
    return p ? *p : real_;
  }
  void set(Iface* p) { installed_.store(p, std::memory_order_release); }

 private:
  Iface& real_;
  std::atomic<Iface*> installed_{nullptr};
};

}  // namespace velm::platform
