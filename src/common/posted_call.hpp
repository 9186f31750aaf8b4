#pragma once
// Work posted to another thread (the window's main loop) by a thread that waits for it only a
// bounded time. Whoever claims the call first decides: the worker runs it, or the waiter gives it
// up, never both, so work given up on (a clipboard write of a password) never runs late.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tessaryn {

class PostedCall {
 public:
  // On the worker, before the work: true when it is to run (the waiter has not given up), in
  // which case finish() must follow.
  bool begin();
  void finish();

  // On the waiter: true once the work ran; false when it had not begun within `wait` and is now
  // given up for good. Work that has begun is waited for to its end.
  bool wait_or_give_up(std::chrono::milliseconds wait);

 private:
  enum class State { posted, running, done, given_up };
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::posted;
};

}  // namespace tessaryn
