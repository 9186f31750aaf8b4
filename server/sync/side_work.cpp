#include "server/sync/side_work.hpp"

#include <deque>
#include <thread>
#include <vector>

namespace tessaryn::server {

// The kept threads: two, as many as the small servers this runs on have cores to spare; they live
// as long as the process.
class SideThreads {
 public:
  static SideThreads& instance() {
    static SideThreads threads;
    return threads;
  }
  void add(std::shared_ptr<SideJob> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }
  ~SideThreads() {
    {
      std::lock_guard lock(mutex_);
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
    for (;;) {
      std::shared_ptr<SideJob> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job->run_if_waiting();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<SideJob>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

std::shared_ptr<SideJob> SideJob::start(std::function<void()> work) {
  auto job = std::make_shared<SideJob>(std::move(work));
  try {
    SideThreads::instance().add(job);
  } catch (...) {
    // No thread to be had (or no room for the job): it is done where it is wanted.
  }
  return job;
}

bool SideJob::run_if_waiting() {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::waiting) return false;
    state_ = State::running;
  }
  std::exception_ptr failure;
  try {
    work_();
  } catch (...) {
    failure = std::current_exception();
  }
  {
    std::lock_guard lock(mutex_);
    failure_ = failure;
    state_ = State::done;
  }
  done_.notify_all();
  return true;
}

void SideJob::finish() {
  if (!run_if_waiting()) {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return state_ == State::done; });
  }
  std::lock_guard lock(mutex_);
  if (failure_) std::rethrow_exception(failure_);
}

void SideJob::abandon() noexcept {
  std::unique_lock lock(mutex_);
  if (state_ == State::waiting) {
    state_ = State::done;
    return;
  }
  done_.wait(lock, [&] { return state_ == State::done; });
}

}  // namespace tessaryn::server
