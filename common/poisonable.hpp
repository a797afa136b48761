#pragma once
// A mutex-guarded value whose lock is marked when a thread unwinds while holding it; the next user stops the
// program, since the guarded value may be half-updated.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

namespace common {

template <typename T>
class Poisonable {
 public:
  class Guard {
   public:
    Guard(Poisonable& owner) : owner_(owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {
      if (owner_.poisoned_) {
        std::fputs("a lock was poisoned by a thread that failed while holding it\n", stderr);
        std::abort();
      }
    }
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) owner_.poisoned_ = true;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    T& operator*() { return owner_.value_; }
    T* operator->() { return &owner_.value_; }
    std::unique_lock<std::mutex>& lock() { return lock_; }

   private:
    Poisonable& owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Poisonable() = default;
  explicit Poisonable(T value) : value_(std::move(value)) {}

  Guard lock() { return Guard(*this); }
  bool poisoned() const { return poisoned_; }

 private:
  std::mutex mutex_;
  T value_{};
  bool poisoned_ = false;
};

}  // namespace common
