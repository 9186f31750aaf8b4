#pragma once
// Logins the browser proposes to save or update. The bridge keeps them in memory only, tells the
// page with an event and waits for the user's decision on the desktop; the extension asks for the
// outcome or withdraws the proposal. Nothing reaches the vault from the browser side.
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "browser_integration/dispatcher.hpp"
#include "vault/store/store_context.hpp"

namespace tessaryn::browser_integration {

inline constexpr std::int64_t kCaptureLifetimeSeconds = 120;
inline constexpr std::size_t kMaxCaptureUsernameBytes = 1024;
inline constexpr std::size_t kMaxCapturePasswordBytes = 4096;
inline constexpr std::string_view kCaptureProposedEvent = "tessaryn://browser-capture-proposed";

// "propose_save" and "propose_update": a new pending proposal (or the answer of an equal one still
// in the map), after the preference, value, credential, confirmation and action-origin checks.
Result<BridgeOutcome> propose_capture(const BridgeDispatchContext& context, const BrowserRequest& request,
                                      const url::NormalizedUrl& page);
// "confirm_capture": the decision, once, to the tab and frame that proposed it.
Result<BridgeOutcome> confirm_capture(const BridgeDispatchContext& context, const BrowserRequest& request,
                                      const url::NormalizedUrl& page);
// "dismiss_capture": drops the named proposal; always "capture_dismissed".
BridgeOutcome dismiss_capture(const BridgeDispatchContext& context, const BrowserRequest& request);

// The credential rule: "password_missing" first, then (saves only) "username_missing".
Status require_capture_credentials(std::string_view operation, std::string_view username, std::string_view password);

// The pending proposals, safe to show: no password, the username only as a hint. Expired ones are
// dropped on the way. Each shows its own title: the listing reads no vault, so it works alike
// whether the vault is open or locked and never waits on the session.
// The compact JSON array, keys in the listing's order.
WipedString list_browser_capture_proposals(BrowserBridgeState& state);

struct CaptureDecisionContext {
  vault::VaultState* vault = nullptr;
  BrowserBridgeState* state = nullptr;
  const vault::StoreContext* store = nullptr;
  // Where the browser preferences are read (the new login's match mode).
  std::filesystem::path data_dir{};
};

// The user's answer. A rejection needs no unlocked vault; an approval writes the new login or the
// new password through the one commit step, an update only into a record that belongs to the
// proposal's page ("domain_mismatch" otherwise, the proposal still pending).
Status decide_browser_capture(const CaptureDecisionContext& context, std::string_view capture_id, bool approve);

}  // namespace tessaryn::browser_integration
