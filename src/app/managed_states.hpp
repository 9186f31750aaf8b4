#pragma once
// The five managed states, created once at start in a fixed order and found by their type, and
// the emergency lock that empties them of everything a key press should drop.
#include <atomic>
#include <memory>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "common/guarded.hpp"
#include "common/result.hpp"
#include "vault/store/vault_state.hpp"

namespace tessaryn::app {

using vault::VaultState;

// Fill grants, capture proposals, replay nonces, rate windows and recent events: the tables come
// with browser integration, each under a lock of its own.
struct BrowserBridgeState {};

// Empties the grants and proposals (each table under its own lock; a poisoned one is skipped).
// There are no tables yet.
void clear_bridge_state(BrowserBridgeState& bridge);

// The cancellation token of the one running health or breach scan.
using ScanCancelToken = std::shared_ptr<std::atomic<bool>>;
struct HealthScanRuntime {
  Guarded<ScanCancelToken> current;
};

// Removes the current token and marks it cancelled; a poisoned lock changes nothing.
void cancel_health_scan(HealthScanRuntime& runtime);

// The tray icon, created by the desktop shell during set-up; opaque to everything else.
struct TrayIcon;
struct TrayState {
  Guarded<std::shared_ptr<TrayIcon>> icon;
};

struct WindowBehaviorState {
  std::atomic<bool> close_to_tray{true};
};

// States registered once at build time and found by type. Lookups of a type that was never
// registered answer nullptr; the registry does not change after start-up, so lookups need no lock.
class StateRegistry {
 public:
  template <typename S>
  S& manage(std::unique_ptr<S> state) {
    S& ref = *state;
    entries_.push_back({std::type_index(typeid(S)), std::shared_ptr<void>(std::move(state))});
    return ref;
  }
  template <typename S>
  S* find() const {
    for (const auto& e : entries_)
      if (e.type == std::type_index(typeid(S))) return static_cast<S*>(e.state.get());
    return nullptr;
  }

 private:
  struct Entry {
    std::type_index type;
    std::shared_ptr<void> state;
  };
  std::vector<Entry> entries_;
};

// Registers VaultState, BrowserBridgeState, HealthScanRuntime, TrayState and WindowBehaviorState,
// in this order, each empty (close_to_tray true).
void manage_app_states(StateRegistry& states);

// Events pushed to the front end; the desktop shell implements it.
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual Status emit(std::string_view event, std::string_view payload_json) = 0;
};

inline constexpr std::string_view kEmergencyLockEvent = "tessaryn://emergency-lock";

// The emergency lock: drops the import session, then the unlocked session (key wiped), clears the
// bridge's grants and proposals, cancels a running scan and tells the front end. A poisoned lock
// skips its part; an emit failure is dropped. The retry throttles stay as they are.
void emergency_lock(VaultState& vault, BrowserBridgeState& bridge, HealthScanRuntime& health,
                    EventEmitter& events);

}  // namespace tessaryn::app
