#include "app/managed_states.hpp"

namespace tessaryn::app {

void manage_app_states(StateRegistry& states) {
  states.manage(std::make_unique<VaultState>());
  states.manage(std::make_unique<TrayState>());
  states.manage(std::make_unique<WindowBehaviorState>());
}

}  // namespace tessaryn::app
