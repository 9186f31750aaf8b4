#pragma once
// What the page would be sent, kept for the test: each event as "name payload". `on_emit` runs
// first, on the emitting thread (a test may hold the emitter there); with `refusal` set every
// delivery is recorded and then answered with that error, as a page that is gone would.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/events.hpp"

namespace tessaryn::testing {

class RecordingEmitter final : public EventEmitter {
 public:
  Status emit(std::string_view event, std::string_view payload) override {
    if (on_emit) on_emit(payload);
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::string(payload));
    if (refusal) return fail(*refusal);
    return ok();
  }
  // The events so far, as "name payload".
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return joined();
  }
  // The events so far, forgotten here.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out = joined();
    events_.clear();
    return out;
  }
  // The events so far as (name, payload).
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::function<void(std::string_view payload)> on_emit;
  std::optional<std::string> refusal;

 private:
  std::vector<std::string> joined() const {
    std::vector<std::string> out;
    for (const auto& [event, payload] : events_) out.push_back(event + " " + payload);
    return out;
  }

  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

}  // namespace tessaryn::testing
