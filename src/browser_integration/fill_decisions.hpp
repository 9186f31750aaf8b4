#pragma once
// The desktop's side of a fill question (see grants.hpp): the listing the window shows, and the
// user's answer. "always_allow" writes the site into the record through the one commit step.
#include <string_view>

#include "browser_integration/state.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"
#include "vault/store/store_context.hpp"
#include "vault/store/vault_state.hpp"

namespace tessaryn::browser_integration {

inline constexpr std::string_view kFillAllowOnce = "allow_once";
inline constexpr std::string_view kFillAlwaysAllow = "always_allow";
inline constexpr std::string_view kFillDeny = "deny";

// The open questions as a compact JSON array, oldest deadline first: confirmationId, action
// ("fill" or "copy_password"), site, title, username, reasons, alwaysOffered, expiresAt. No
// password; expired questions are left out.
WipedString list_browser_fill_confirmations(BrowserBridgeState& state);

struct FillDecisionContext {
  vault::VaultState* vault = nullptr;
  BrowserBridgeState* state = nullptr;
  const vault::StoreContext* store = nullptr;
};

// The user's answer: "allow_once", "always_allow" or "deny". Answering a decided question again
// changes nothing. Errors: "fill_decision_invalid", "fill_confirmation_not_found",
// "fill_confirmation_expired", "fill_always_not_offered", "bridge_state_unavailable", and for
// "always_allow" the vault's gate, "record_not_found" and the commit's own text (the question
// then stays open).
Status decide_browser_fill(const FillDecisionContext& context, std::string_view confirmation_id,
                           std::string_view decision);

}  // namespace tessaryn::browser_integration
