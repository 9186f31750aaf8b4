#include "browser_integration/grants.hpp"

#include "browser_integration/matching.hpp"
#include "browser_integration/registration.hpp"

namespace tessaryn::browser_integration {

namespace {

constexpr std::int64_t kFillLifetimeSeconds = 5;

const vault::Record* find_record(const vault::VaultSession& session, std::string_view id) {
  for (const vault::Record& record : session.data.records)
    if (record.id == id) return &record;
  return nullptr;
}

// The grant's record, still matching the current page; under the session the caller holds.
Result<const vault::Record*> granted_record(const vault::VaultSession& session, const BridgeGrant& grant,
                                            const url::NormalizedUrl& page) {
  const vault::Record* record = find_record(session, grant.record_id);
  if (record == nullptr) return fail(Error("record_not_found"));
  if (!match_record_to_page(*record, page)) return fail(Error("domain_mismatch"));
  return record;
}

}  // namespace

Result<BridgeGrant> consume_bridge_grant(BrowserBridgeState& state, const BrowserRequest& request,
                                         std::string_view page_origin) {
  const nlohmann::json* id = payload_member(request.payload, "grantId");
  if (id == nullptr || !id->is_string()) return fail(Error("grant_missing"));
  BridgeGrant grant;
  {
    auto grants = state.grants.lock();
    if (!grants) return fail(Error(kBridgeStateUnavailable));
    const auto it = (*grants)->find(id->get_ref<const std::string&>());
    if (it == (*grants)->end()) return fail(Error("grant_invalid_or_used"));
    grant = std::move(it->second);
    (*grants)->erase(it);
  }
  if (unix_now_secs(state.clock) > grant.expires_at || grant.extension_id != request.extension_id ||
      grant.tab_id != request.tab_id || grant.frame_id != request.frame_id || grant.origin != page_origin)
    return fail(Error("context_changed"));
  return grant;
}

Result<BridgeOutcome> request_fill(const BridgeDispatchContext& context, const BrowserRequest& request,
                                   const url::NormalizedUrl& page) {
  auto grant = consume_bridge_grant(*context.state, request, page.origin);
  if (!grant) return fail(grant.error());
  auto action = check_action_origin(request.payload, page);
  if (!action) return fail(action.error());
  if (*action == ActionOrigin::cross) return fail(Error("cross_origin_form_action_blocked"));
  const nlohmann::json* confirmed = payload_member(request.payload, "riskConfirmed");
  if (grant->risk != "normal" && !(confirmed != nullptr && confirmed->is_boolean() && confirmed->get<bool>()))
    return fail(Error("risk_confirmation_required"));
  return require_unlocked_bridge_session(*context.vault, [&](vault::VaultSession& session) -> Result<BridgeOutcome> {
    auto record = granted_record(session, *grant, page);
    if (!record) return fail(record.error());
    return BridgeOutcome{"fill_authorized",
                         nlohmann::json{{"autoSubmit", false},
                                        {"expiresAt", unix_now_secs(context.state->clock) + kFillLifetimeSeconds},
                                        {"password", record_field_by_aliases(**record, kPasswordAliases)},
                                        {"username", record_field_by_aliases(**record, kUsernameAliases)}}};
  });
}

Result<BridgeOutcome> copy_field(const BridgeDispatchContext& context, const BrowserRequest& request,
                                 const url::NormalizedUrl& page) {
  auto grant = consume_bridge_grant(*context.state, request, page.origin);
  if (!grant) return fail(grant.error());
  const nlohmann::json* field = payload_member(request.payload, "field");
  if (field == nullptr || !field->is_string()) return fail(Error("copy_field_missing"));
  const std::string& name = field->get_ref<const std::string&>();
  if (name != "username" && name != "password") return fail(Error("copy_field_invalid"));

  // The value is taken under the session and the session released before the clipboard is
  // written: the desktop writes it on its main thread, where a lock may be waiting for the session.
  auto value = require_unlocked_bridge_session(*context.vault, [&](vault::VaultSession& session) -> Result<SecretString> {
    auto record = granted_record(session, *grant, page);
    if (!record) return fail(record.error());
    return SecretString(
        record_field_by_aliases(**record, name == "username" ? std::span(kUsernameAliases) : std::span(kPasswordAliases)));
  });
  if (!value) return fail(value.error());
  if (value->empty()) return fail(Error("copy_value_empty"));

  const BridgeDesktop* desktop = context.desktop;
  if (desktop == nullptr || !desktop->write_clipboard_text || !desktop->write_clipboard_text(value->view()))
    return fail(Error("clipboard_write_failed"));
  const std::uint64_t delay = load_browser_preferences(browser_registration_path(context.data_dir)).clipboard_clear_seconds;
  if (context.clearer != nullptr) context.clearer->schedule(std::move(*value), delay);
  return BridgeOutcome{"clipboard_copied", nlohmann::json{{"clearAfterSeconds", delay}, {"field", name}}};
}

}  // namespace tessaryn::browser_integration
