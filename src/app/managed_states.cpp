/*
 * Fills the registry and hooks bridge and scan clean-up to the vault's drops, so neither outlives
 * the session.
 */
#include "app/managed_states.hpp"

#include "password_health/scan_runtime.hpp"

namespace tessaryn::app {

void manage_app_states(StateRegistry& states) {
  VaultState& vault = states.manage(std::make_unique<VaultState>());
  auto& bridge = vault.features.install(vault::FeatureSlot::browser_bridge,
                                        std::make_shared<browser_integration::BrowserBridgeState>());
  // The capture binds to the state object itself, not to the local name, so the callback may run
  // after this function has returned.
  vault.features.on_drop(vault::DropStage::after_session, [&bridge] { browser_integration::clear_bridge_state(bridge); });
  // Every drop of the vault (the locks, the emergency lock, quit) stops the running scan.
  auto& scans = states.manage(std::make_unique<health::HealthScanRuntime>());
  // Later manage calls may move the registry's entries, but those hold pointers, so this reference
  // stays good.
  vault.features.on_drop(vault::DropStage::after_session, [&scans] { health::cancel_health_scan(scans); });
  states.manage(std::make_unique<TrayState>());
  states.manage(std::make_unique<WindowBehaviorState>());
}

browser_integration::BrowserBridgeState* find_bridge_state(const VaultState& vault) {
  // Must name the same slot that manage_app_states installs into.
  return vault.features.find<browser_integration::BrowserBridgeState>(vault::FeatureSlot::browser_bridge);
}

}  // namespace tessaryn::app
