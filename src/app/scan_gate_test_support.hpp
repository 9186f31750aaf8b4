#pragma once
// Holds a scan at a chosen step (a record, a range request) until the test lets it go, for the
// command tests that change the vault while a scan runs.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/events.hpp"
#include "support/recording_emitter.hpp"

namespace tessaryn::app::testing {

// Holds the scan once, at the step of a chosen index, until the test lets it go.
class RecordGate {
 public:
  // Arms the gate afresh.
  void hold_before(std::size_t index) {
    std::lock_guard lock(mutex_);
    hold_at_ = index;
    held_ = released_ = false;
  }
  void at(std::size_t index) {
    std::unique_lock lock(mutex_);
    if (hold_at_ != index) return;
    hold_at_.reset();
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  void wait_held() {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(60), [&] { return held_; }));
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::size_t> hold_at_;
  bool held_ = false;
  bool released_ = false;
};

// The shared recorder of what the page would get.
using tessaryn::testing::RecordingEmitter;

}  // namespace tessaryn::app::testing

// The helpers by their short names in every test of the folder.
namespace tessaryn::app {

using testing::RecordGate;
using testing::RecordingEmitter;

}  // namespace tessaryn::app
