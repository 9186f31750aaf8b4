#pragma once
// Work a request hands to a few threads kept for it, going on with its own meanwhile (an upload's
// digest while it waits for the writer's turn). Work no thread has begun by the time its result is
// wanted is done by the one who wants it, so a request never waits behind other requests' work.
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

namespace tessaryn::server {

class SideJob {
 public:
  // `work` begins on a kept thread as soon as one is free.
  static std::shared_ptr<SideJob> start(std::function<void()> work);
  // Returns once the work is done, doing it here when no thread has begun it; what it threw is
  // thrown here. Safe to call again.
  void finish();
  // For a result no longer wanted: work not begun never runs, work begun is waited for (it may
  // read what its owner is about to free).
  void abandon() noexcept;

  explicit SideJob(std::function<void()> work) : work_(std::move(work)) {}

 private:
  friend class SideThreads;
  enum class State { waiting, running, done };
  // Runs the work when nobody has begun it; false when somebody has.
  bool run_if_waiting();

  std::function<void()> work_;
  std::mutex mutex_;
  std::condition_variable done_;
  State state_ = State::waiting;
  std::exception_ptr failure_;
};

}  // namespace tessaryn::server
