#pragma once
// Events pushed from the back end to the page. Features emit through the one EventSlot of the
// process; the desktop window or the test host fills it before it serves the page. An event
// emitted before that, or one the page cannot take, is dropped: emitting never fails its caller.
#include <memory>
#include <mutex>
#include <string_view>

#include "common/result.hpp"

namespace tessaryn {

// What delivers events to the page (the desktop shell, the test host's event stream).
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual Status emit(std::string_view event, std::string_view payload_json) = 0;
};

class EventSlot {
 public:
  // Installs the page's emitter; a later fill replaces it, an empty one empties the slot.
  void fill(std::shared_ptr<EventEmitter> emitter) {
    std::lock_guard lock(mutex_);
    emitter_ = std::move(emitter);
  }
  // Delivers through the installed emitter, outside the slot's lock (an emitter may take its own).
  void emit(std::string_view event, std::string_view payload_json) const noexcept {
    std::shared_ptr<EventEmitter> emitter;
    {
      std::lock_guard lock(mutex_);
      emitter = emitter_;
    }
    if (!emitter) return;
    try {
      (void)emitter->emit(event, payload_json);
    } catch (...) {
      // An event that cannot be delivered is dropped, like one the page cannot take.
    }
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<EventEmitter> emitter_;
};

}  // namespace tessaryn
