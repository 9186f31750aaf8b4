#pragma once
// Guarded<T>: a value behind a mutex that becomes poisoned when a holder leaves its section by an
// exception, so later callers can answer "state unavailable" instead of working on half-changed
// state. lock() returns nullopt-like failure for a poisoned lock; the guard can also be marked
// poisoned by hand when a holder detects it cannot finish.
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace tessaryn {

template <typename T>
class Guarded {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() const noexcept { return owner_->value_; }
    T* operator->() const noexcept { return &owner_->value_; }
    void poison() noexcept { owner_->poisoned_ = true; }
    // Releases the lock early (the state-error helpers release before they answer).
    void release() noexcept {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
      owner_ = nullptr;
      lock_.unlock();
    }

   private:
    friend class Guarded;
    Guard(Guarded* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // A poisoned lock, handed back so the caller can release it and answer its error text.
  class Poisoned {
   public:
    explicit Poisoned(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) {}
    void release() noexcept {
      if (lock_.owns_lock()) lock_.unlock();
    }

   private:
    std::unique_lock<std::mutex> lock_;
  };

  template <typename... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  // Takes the lock. On a poisoned lock it returns nullopt and fills *poisoned (when given)
  // with the still-held lock.
  std::optional<Guard> lock(std::optional<Poisoned>* poisoned = nullptr) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (poisoned_) {
      if (poisoned != nullptr) poisoned->emplace(std::move(lock));
      return std::nullopt;
    }
    return Guard(this, std::move(lock));
  }

  bool is_poisoned() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return poisoned_;
  }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace tessaryn
