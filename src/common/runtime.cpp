/*
 * Runs queued tasks on worker threads and lets an owner cancel work in progress. Workers sleep on
 * a condition variable until a task or shutdown comes. Token copies share one State, whose flag
 * and condition variable turn a cancel into an immediate wake-up. A scope swaps in a new token
 * only when its last close is undone.
 */
#include "common/runtime.hpp"

#include <pthread.h>

namespace tessaryn {

ThreadPool::ThreadPool(std::size_t workers, std::string name) : name_(std::move(name)) {
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void ThreadPool::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void ThreadPool::work() {
  // Thread names are at most 15 bytes.
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // The wait ended with nothing queued, so the pool is stopping; testing the queue rather than
      // stopping_ lets remaining tasks run first.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Run without the lock, so other workers can take tasks and this one may post more.
    task();
  }
}

struct CancelToken::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool cancelled = false;
};

CancelToken CancelToken::make() { return CancelToken(std::make_shared<State>()); }

bool CancelToken::cancelled() const noexcept {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

void CancelToken::cancel() const noexcept {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->cancelled = true;
  }
  state_->changed.notify_all();
}

bool CancelToken::wait_for(std::chrono::milliseconds limit) const {
  if (!state_) {
    std::this_thread::sleep_for(limit);
    return false;
  }
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [this] { return state_->cancelled; });
}

CancelToken CancelScope::token() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void CancelScope::close() {
  std::lock_guard lock(mutex_);
  current_.cancel();
  ++closed_;
}

void CancelScope::reopen() {
  std::lock_guard lock(mutex_);
  if (closed_ == 0) return;
  // After two closes the first reopen leaves closed_ at 1 and the cancelled token in place; the
  // second replaces it, since a cancelled token cannot be reset.
  if (--closed_ == 0) current_ = CancelToken::make();
}

}  // namespace tessaryn
