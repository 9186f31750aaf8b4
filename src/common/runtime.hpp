#pragma once
// The runtime below the features: named worker pools, and cancellation of work that waits on
// something outside the process (the network, a child process, a long scan).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace tessaryn {

// A fixed set of named worker threads over one queue. Destruction lets the queued tasks finish.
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

// A cancellation flag shared by whoever may end a piece of work and whoever runs it. Copies share
// the flag; cancelling is for good. A default-made token belongs to no one and is never cancelled,
// so callers with nothing to cancel pass `CancelToken{}`.
class CancelToken {
 public:
  CancelToken() = default;
  // A fresh token that cancel() can end.
  static CancelToken make();

  bool cancelled() const noexcept;
  // Sets the flag and wakes every wait_for; nothing for a default-made token.
  void cancel() const noexcept;
  // Waits up to `limit`; true as soon as the token is cancelled (at once when it already is).
  bool wait_for(std::chrono::milliseconds limit) const;

 private:
  struct State;
  explicit CancelToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Hands out the tokens of the work running under one owner (the unlocked session), so the owner
// can end all of it at once. While the scope is closed (between close() and the matching
// reopen()), every token handed out is cancelled from birth: work that starts during a lock
// cannot slip past it. Closing nests.
class CancelScope {
 public:
  CancelScope() : current_(CancelToken::make()) {}
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

  // The token for work starting now.
  CancelToken token() const;
  // Cancels the current token (ending what runs under it) and closes the scope.
  void close();
  // Undoes one close(); the last one opens the scope with a fresh token.
  void reopen();

  // close() now, reopen() when it goes.
  class Closed {
   public:
    explicit Closed(CancelScope& scope) : scope_(&scope) { scope.close(); }
    Closed(const Closed&) = delete;
    Closed& operator=(const Closed&) = delete;
    ~Closed() { scope_->reopen(); }

   private:
    CancelScope* scope_;
  };

 private:
  mutable std::mutex mutex_;
  CancelToken current_;
  std::uint32_t closed_ = 0;
};

}  // namespace tessaryn
