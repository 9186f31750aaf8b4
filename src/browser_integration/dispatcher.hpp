#pragma once
// The desktop side of an admitted bridge request: the page check, then the handler of its message
// type, which answers an outcome (a status code and a payload object) or an error code. The rules
// every handler shares live here: the session gate, the action-origin rule and payload reading.
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "browser_integration/clipboard.hpp"
#include "browser_integration/desktop.hpp"
#include "browser_integration/messages.hpp"
#include "browser_integration/state.hpp"
#include "common/events.hpp"
#include "common/result.hpp"
#include "url/page_url.hpp"
#include "vault/store/session.hpp"
#include "vault/store/vault_state.hpp"

namespace tessaryn::browser_integration {

// The application's version, reported to the extension.
inline constexpr std::string_view kHostVersion = "0.1.85";
inline constexpr std::string_view kMessageTypeUnknown = "message_type_unknown";
inline constexpr std::string_view kBridgeStateUnavailable = "bridge_state_unavailable";

struct BridgeOutcome {
  std::string status;
  nlohmann::json payload = nlohmann::json::object();
};

// What the dispatcher reaches. The vault and the bridge state are always there; without a desktop
// `show_desktop` still answers and copies fail as clipboard writes do.
struct BridgeDispatchContext {
  vault::VaultState* vault = nullptr;
  BrowserBridgeState* state = nullptr;
  const BridgeDesktop* desktop = nullptr;
  ClipboardClearer* clearer = nullptr;
  // Where the browser preferences are read (the clipboard delay, the capture switches).
  std::filesystem::path data_dir{};
  // Where a new capture proposal is announced to the page; none: not announced.
  const EventSlot* events = nullptr;
};

Result<BridgeOutcome> dispatch_bridge_request(const BridgeDispatchContext& context, const BrowserRequest& request);

// "vault_locked" (no vault, or its lock poisoned), "screen_locked" (behind the application lock)
// or "vault_unlocked", with {"hostVersion"}. Never fails.
BridgeOutcome bridge_status(vault::VaultState& vault);

// Runs `body(VaultSession&)` with the unlocked session held: the vault's own gate and answers.
template <typename F>
auto require_unlocked_bridge_session(vault::VaultState& vault, F&& body) {
  return vault::require_unlocked_vault(vault, std::forward<F>(body));
}

// A payload key's value, only from an object payload; nullptr when absent.
const nlohmann::json* payload_member(const nlohmann::json& payload, std::string_view key);

enum class ActionOrigin : std::uint8_t { same, cross };

// `actionOrigin` against the page: same when absent, not a string or blank; otherwise its
// normalised origin compared with the page's; the normaliser's code when it cannot be read.
Result<ActionOrigin> check_action_origin(const nlohmann::json& payload, const url::NormalizedUrl& page);

// The trimmed text of a non-blank string value, else the fallback; cut to 200 characters.
std::string bounded_payload_text(const nlohmann::json* value, std::string_view fallback);

}  // namespace tessaryn::browser_integration
