#include "app/managed_states.hpp"

namespace tessaryn::app {

void clear_bridge_state(BrowserBridgeState& bridge) { (void)bridge; }

void cancel_health_scan(HealthScanRuntime& runtime) {
  auto current = runtime.current.lock();
  if (!current) return;
  if (ScanCancelToken token = std::exchange(**current, nullptr)) token->store(true);
}

void manage_app_states(StateRegistry& states) {
  states.manage(std::make_unique<VaultState>());
  states.manage(std::make_unique<BrowserBridgeState>());
  states.manage(std::make_unique<HealthScanRuntime>());
  states.manage(std::make_unique<TrayState>());
  states.manage(std::make_unique<WindowBehaviorState>());
}

void emergency_lock(VaultState& vault, BrowserBridgeState& bridge, HealthScanRuntime& health,
                    EventEmitter& events) {
  if (auto import_session = vault.import_session.lock()) (**import_session).reset();
  if (auto session = vault.session.lock()) {
    std::optional<vault::VaultSession>& slot = **session;
    if (slot) {
      slot->vault_key.clear();
      slot.reset();
    }
  }
  clear_bridge_state(bridge);
  cancel_health_scan(health);
  (void)events.emit(kEmergencyLockEvent, "null");
}

}  // namespace tessaryn::app
