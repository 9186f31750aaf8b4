#pragma once
// Freeing a whole vault's worth of memory (wiped as its type always is) takes milliseconds to tens
// of milliseconds: a run hands it to a thread of its own and goes on. The future waits for that
// thread, so nothing outlives the run.
#include <future>
#include <type_traits>
#include <utility>

namespace tessaryn::sync {

template <typename T>
std::future<void> free_beside(T&& value) {
  static_assert(!std::is_lvalue_reference_v<T>, "hand over the value itself (std::exchange it out)");
  return std::async(std::launch::async | std::launch::deferred,
                    [held = std::forward<T>(value)]() mutable { T gone = std::move(held); });
}

}  // namespace tessaryn::sync
