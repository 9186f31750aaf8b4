#pragma once
// The states the application keeps for its whole life, created once at start in a fixed order
// and found by their type. What a feature keeps for the vault session (the import preview, the
// running scan, the bridge's grants) is the feature's own and sits in VaultState's feature slots.
#include <atomic>
#include <memory>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "browser_integration/state.hpp"
#include "common/guarded.hpp"
#include "common/result.hpp"
#include "vault/store/vault_state.hpp"

namespace tessaryn::app {

using vault::VaultState;

// The tray icon as the commands see it; the desktop shell (or the test host) implements it.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual Status set_tooltip(const std::string& tooltip) = 0;
};

// Filled by the shell during set-up; never cleared afterwards.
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

// Registers VaultState (with the browser bridge's state in its feature slot, whose grants and
// proposals every drop of the vault clears), HealthScanRuntime (cancelled by every drop of the
// vault), TrayState and WindowBehaviorState, in this order, each empty (close_to_tray true).
void manage_app_states(StateRegistry& states);

// The browser bridge's state of the vault; nullptr when it was never installed.
browser_integration::BrowserBridgeState* find_bridge_state(const VaultState& vault);

}  // namespace tessaryn::app
