/*
 * One mutex-guarded state settles the race: begin() and a timed-out wait each move it out of
 * posted under the lock, so only one of them can.
 */
#include "common/posted_call.hpp"

namespace tessaryn {

bool PostedCall::begin() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (state_ != State::posted) return false;
  state_ = State::running;
  return true;
}

void PostedCall::finish() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    state_ = State::done;
  }
  changed_.notify_all();
}

bool PostedCall::wait_or_give_up(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, wait, [&] { return state_ == State::done; });
  // Work begun at 9 ms of a 10 ms wait is running here, so it is kept.
  if (state_ == State::posted) {
    state_ = State::given_up;
    return false;
  }
  changed_.wait(lock, [&] { return state_ == State::done; });
  return true;
}

}  // namespace tessaryn
