#pragma once
// The writers of one process, let in one at a time in the order they came (the SQLite store's:
// see it for why).
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tessaryn::server {

class WriterQueue {
 public:
  void enter() {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_++;
    turn_.wait(lock, [&] { return serving_ == ticket; });
  }
  void leave() {
    {
      std::lock_guard lock(mutex_);
      ++serving_;
    }
    turn_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ = 0, serving_ = 0;
};

}  // namespace tessaryn::server
