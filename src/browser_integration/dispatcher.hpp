#pragma once
// The desktop side of an admitted bridge request: the handler of its message type answers an
// outcome (a status code and a payload object) or an error code. Only `status` is served so far;
// every other admitted type answers "message_type_unknown" until its handler exists.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "browser_integration/messages.hpp"
#include "common/result.hpp"
#include "vault/store/vault_state.hpp"

namespace tessaryn::browser_integration {

// The application's version, reported to the extension.
inline constexpr std::string_view kHostVersion = "0.1.85";
inline constexpr std::string_view kMessageTypeUnknown = "message_type_unknown";

struct BridgeOutcome {
  std::string status;
  nlohmann::json payload = nlohmann::json::object();
};

// What the dispatcher reaches: the vault's state (for the session gate and the status).
struct BridgeDispatchContext {
  vault::VaultState* vault = nullptr;
};

Result<BridgeOutcome> dispatch_bridge_request(const BridgeDispatchContext& context, const BrowserRequest& request);

// "vault_locked" (no vault, or its lock poisoned), "screen_locked" (behind the application lock)
// or "vault_unlocked", with {"hostVersion"}. Never fails.
BridgeOutcome bridge_status(vault::VaultState& vault);

}  // namespace tessaryn::browser_integration
