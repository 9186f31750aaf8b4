#include "server/sync/side_work.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace tessaryn::server {

// The kept threads: two, as many as the small servers this runs on have cores to spare; they live
// as long as the process. One lock guards the queue and every job's state.
class SideThreads {
 public:
  static SideThreads& instance() {
    static SideThreads threads;
    return threads;
  }
  std::mutex mutex;

  void add(SideJob& job) {
    {
      std::lock_guard lock(mutex);
      jobs_.push_back(&job);
      job.queued_ = true;
    }
    wake_.notify_one();
  }
  // Takes a job still waiting out of the queue; called under `mutex`.
  void take_back(SideJob& job) {
    if (!job.queued_) return;
    jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
    job.queued_ = false;
  }
  ~SideThreads() {
    {
      std::lock_guard lock(mutex);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  SideThreads() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { serve(); });
  }
  void serve() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      SideJob* job = jobs_.front();
      jobs_.pop_front();
      job->queued_ = false;
      job->state_ = SideJob::State::running;
      lock.unlock();
      job->run();
      lock.lock();
      // Marked and told under the lock: its owner may free it as soon as the lock is let go.
      job->state_ = SideJob::State::done;
      job->done_.notify_all();
    }
  }

  std::condition_variable wake_;
  std::deque<SideJob*> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

std::unique_ptr<SideJob> SideJob::start(std::function<void()> work) {
  auto job = std::make_unique<SideJob>(std::move(work));
  try {
    SideThreads::instance().add(*job);
    job->handed_ = true;
  } catch (...) {
    // No thread to be had (or no room in the queue): the work is done where it is wanted.
  }
  return job;
}

void SideJob::run() noexcept {
  try {
    work_();
  } catch (...) {
    failure_ = std::current_exception();
  }
}

void SideJob::finish() {
  if (!handed_) {
    if (state_ == State::waiting) run();
    state_ = State::done;
    if (failure_) std::rethrow_exception(failure_);
    return;
  }
  SideThreads& threads = SideThreads::instance();
  std::unique_lock lock(threads.mutex);
  if (state_ == State::waiting) {
    threads.take_back(*this);
    state_ = State::running;
    lock.unlock();
    run();
    lock.lock();
    state_ = State::done;
  }
  done_.wait(lock, [&] { return state_ == State::done; });
  if (failure_) std::rethrow_exception(failure_);
}

void SideJob::abandon() noexcept {
  if (!handed_) {
    state_ = State::done;
    return;
  }
  SideThreads& threads = SideThreads::instance();
  std::unique_lock lock(threads.mutex);
  if (state_ == State::waiting) {
    threads.take_back(*this);
    state_ = State::done;
    return;
  }
  done_.wait(lock, [&] { return state_ == State::done; });
}

}  // namespace tessaryn::server
