/*
 * Runs queued tasks on worker threads that sleep until there is work. mutex_ guards the queue and
 * stopping_ and is released before a task runs, so tasks can overlap and may post further ones.
 */
#include "app/thread_pool.hpp"

#include <pthread.h>

namespace tessaryn::app {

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
      // Once stopping_ is set the wait no longer blocks, so workers drain what is queued and leave
      // when nothing remains.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

}  // namespace tessaryn::app
