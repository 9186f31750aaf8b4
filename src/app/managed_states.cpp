#include "app/managed_states.hpp"

namespace tessaryn::app {

void manage_app_states(StateRegistry& states) {
  VaultState& vault = states.manage(std::make_unique<VaultState>());
  auto& bridge = vault.features.install(vault::FeatureSlot::browser_bridge,
                                        std::make_shared<browser_integration::BrowserBridgeState>());
  vault.features.on_drop(vault::DropStage::after_session, [&bridge] { browser_integration::clear_bridge_state(bridge); });
  states.manage(std::make_unique<TrayState>());
  states.manage(std::make_unique<WindowBehaviorState>());
}

browser_integration::BrowserBridgeState* find_bridge_state(const VaultState& vault) {
  return vault.features.find<browser_integration::BrowserBridgeState>(vault::FeatureSlot::browser_bridge);
}

}  // namespace tessaryn::app
