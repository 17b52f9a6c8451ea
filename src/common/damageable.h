// A value behind a mutex that remembers when a failure left its locked region.
//
// An exception escaping while the lock is held may leave the value half-updated,
// so the guard's destructor, seeing the stack unwind, marks the cell damaged.
// Every later holder sees the mark (and most treat the value as absent) until a
// holder that rebuilds the value from scratch clears it.
#pragma once

#include <exception>
#include <mutex>

namespace velm {

template <class T>
class Damageable {
 public:
  class Guard {
   public:
    explicit Guard(Damageable& cell)
        : cell_(cell), lock_(cell.mutex_), exceptions_(std::uncaught_exceptions()) {}
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) cell_.damaged_ = true;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    bool damaged() const { return cell_.damaged_; }
    // Takes the cell over: the caller is about to replace the value wholesale.
    void clear_damage() { cell_.damaged_ = false; }
    T& operator*() { return cell_.value_; }
    T* operator->() { return &cell_.value_; }

   private:
    Damageable& cell_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Damageable() = default;
  explicit Damageable(T initial) : value_(std::move(initial)) {}

  Guard lock() { return Guard(*this); }

 private:
  std::mutex mutex_;
  bool damaged_ = false;
  T value_{};
};

}  // namespace velm
