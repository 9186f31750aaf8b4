#include "app/managed_states.hpp"

#include "password_health/scan_runtime.hpp"

namespace tessaryn::app {

void manage_app_states(StateRegistry& states) {
  VaultState& vault = states.manage(std::make_unique<VaultState>());
  // Every drop of the vault (the locks, the emergency lock, quit) stops the running scan.
  auto& scans = states.manage(std::make_unique<health::HealthScanRuntime>());
  vault.features.on_drop(vault::DropStage::after_session, [&scans] { health::cancel_health_scan(scans); });
  states.manage(std::make_unique<TrayState>());
  states.manage(std::make_unique<WindowBehaviorState>());
}

}  // namespace tessaryn::app
