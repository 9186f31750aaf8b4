#include "browser_integration/dispatcher.hpp"

namespace tessaryn::browser_integration {

BridgeOutcome bridge_status(vault::VaultState& vault) {
  std::string status = "vault_locked";
  if (auto session = vault.session.lock(); session && **session)
    status = (**session)->interface_locked ? "screen_locked" : "vault_unlocked";
  return {std::move(status), nlohmann::json{{"hostVersion", kHostVersion}}};
}

Result<BridgeOutcome> dispatch_bridge_request(const BridgeDispatchContext& context, const BrowserRequest& request) {
  if (request.message_type == "status" && context.vault != nullptr) return bridge_status(*context.vault);
  return fail(Error(kMessageTypeUnknown));
}

}  // namespace tessaryn::browser_integration
