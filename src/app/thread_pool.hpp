#pragma once
// A fixed set of named worker threads over one queue. Destruction lets the queued tasks finish.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace tessaryn::app {

class ThreadPool {
 public:
  ThreadPool(std::size_t workers, std::string name);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool();

  // Queues a task; after shutdown began the task is dropped (destroyed without running).
  void post(std::function<void()> task);

  // Runs `f` on the pool and waits for its value (the heavy part of an asynchronous command).
  template <typename F>
  std::invoke_result_t<F> run(F f) {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    std::future<R> done = task->get_future();
    post([task] { (*task)(); });
    return done.get();
  }

 private:
  void work();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::string name_;
  std::vector<std::thread> threads_;
};

}  // namespace tessaryn::app
