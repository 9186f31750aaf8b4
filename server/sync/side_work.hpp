#pragma once
// Work a request hands to a few threads kept for it, going on with its own meanwhile (an upload's
// digest while it waits for the writer's turn). Work no thread has begun by the time its result is
// wanted is done by the one who wants it, so a request never waits behind other requests' work.
// A kept thread touches a job only between taking it and marking it done, while its owner still
// waits for it or is inside its request: past that it allocates and frees nothing of it.
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>

namespace tessaryn::server {

class SideJob {
 public:
  // `work` begins on a kept thread as soon as one is free. It must outlive nothing it uses: the
  // job's end (finish(), abandon() or its destruction) waits for work that has begun.
  static std::unique_ptr<SideJob> start(std::function<void()> work);
  // Returns once the work is done, doing it here when no thread has begun it; what it threw is
  // thrown here. Safe to call again.
  void finish();
  // For a result no longer wanted: work not begun never runs, work begun is waited for.
  void abandon() noexcept;
  ~SideJob() { abandon(); }

  explicit SideJob(std::function<void()> work) : work_(std::move(work)) {}
  SideJob(const SideJob&) = delete;
  SideJob& operator=(const SideJob&) = delete;

 private:
  friend class SideThreads;
  enum class State { waiting, running, done };
  void run() noexcept;  // the work, its failure kept

  std::function<void()> work_;
  std::condition_variable done_;
  State state_ = State::waiting;  // under the kept threads' one lock
  bool queued_ = false;
  bool handed_ = false;  // given to the kept threads (else its owner alone ever touches it)
  std::exception_ptr failure_;
};

}  // namespace tessaryn::server
