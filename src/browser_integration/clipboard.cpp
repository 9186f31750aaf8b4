/*
 * Queues copied texts by deadline through schedule(), which wakes the worker loop; the loop sleeps
 * until the earliest deadline, then has clear_due() move the due entries out and pass each to
 * handle(). One mutex guards both the queue and the stop flag, and the condition variable signals
 * a change to either. The thread exists only after start(), and the destructor joins it.
 */
#include "browser_integration/clipboard.hpp"

#include <system_error>
#include <vector>

namespace tessaryn::browser_integration {

ClipboardClearer::ClipboardClearer(const BridgeDesktop& desktop, const Clock& clock)
    : desktop_(desktop), clock_(clock) {}

ClipboardClearer::~ClipboardClearer() {
  {
    // Set under the mutex, so run() cannot test the flag, miss the notification and then wait for
    // good.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Status ClipboardClearer::start() {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  return ok();
}

void ClipboardClearer::schedule(SecretString text, std::uint64_t delay_seconds) {
  {
    std::lock_guard lock(mutex_);
    queue_.emplace(clock_.now() + std::chrono::seconds(delay_seconds), std::move(text));
  }
  changed_.notify_all();
}

std::size_t ClipboardClearer::pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void ClipboardClearer::handle(const SecretString& text) const {
  // Errors of either call are ignored: the clipboard is then left as it is.
  if (!desktop_.read_clipboard_text || !desktop_.write_clipboard_text) return;
  auto current = desktop_.read_clipboard_text();
  if (current && current->view() == text.view()) (void)desktop_.write_clipboard_text("");
}

std::size_t ClipboardClearer::clear_due() {
  std::vector<SecretString> due;
  {
    std::lock_guard lock(mutex_);
    const auto now = clock_.now();
    // upper_bound() takes in deadlines equal to now, so a delay of 0 is due at once.
    const auto end = queue_.upper_bound(now);
    for (auto it = queue_.begin(); it != end; ++it) due.push_back(std::move(it->second));
    queue_.erase(queue_.begin(), end);
  }
  // The clipboard is reached without the queue's lock: a copy may be scheduled meanwhile.
  for (const SecretString& text : due) handle(text);
  return due.size();
}

void ClipboardClearer::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (queue_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const auto wait = queue_.begin()->first - clock_.now();
    if (wait > std::chrono::system_clock::duration::zero()) {
      // A new entry or a stop also ends this wait, so the loop starts over and looks at the front
      // again.
      changed_.wait_for(lock, wait);
      continue;
    }
    // clear_due() locks the same non-recursive mutex, so keeping it here would deadlock.
    lock.unlock();
    (void)clear_due();
    lock.lock();
  }
}

}  // namespace tessaryn::browser_integration
