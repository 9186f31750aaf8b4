#include "browser_integration/grants.hpp"

#include "browser_integration/matching.hpp"
#include "browser_integration/registration.hpp"
#include "common/utf8.hpp"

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

bool same_context(const BridgeGrant& grant, const BrowserRequest& request, std::string_view page_origin,
                  std::int64_t now) {
  return now <= grant.expires_at && grant.extension_id == request.extension_id && grant.tab_id == request.tab_id &&
         grant.frame_id == request.frame_id && grant.origin == page_origin;
}

nlohmann::json waiting_payload(std::string_view grant_id, std::int64_t expires_at) {
  return nlohmann::json{{"expiresAt", expires_at}, {"grantId", grant_id}};
}

// A grant as presented (the payload's `grantId`, checked against the request's extension, tab
// and frame and the page's origin): spent and handed over (`allowed_on_desktop` when the user said yes to its
// question), or, while its question is open, kept in the map with the answer to wait on.
struct PresentedGrant {
  std::string id;
  BridgeGrant grant;
  bool allowed_on_desktop = false;
  std::optional<BridgeOutcome> waiting;
};

Result<PresentedGrant> present_bridge_grant(BrowserBridgeState& state, const BrowserRequest& request,
                                            std::string_view page_origin) {
  const nlohmann::json* id = payload_member(request.payload, "grantId");
  if (id == nullptr || !id->is_string()) return fail(Error("grant_missing"));
  PresentedGrant presented{id->get<std::string>(), {}, false, std::nullopt};
  auto grants = state.grants.lock();
  if (!grants) return fail(Error(kBridgeStateUnavailable));
  const auto it = (*grants)->find(presented.id);
  if (it == (*grants)->end()) return fail(Error("grant_invalid_or_used"));
  if (!same_context(it->second, request, page_origin, unix_now_secs(state.clock))) {
    (*grants)->erase(it);
    return fail(Error("context_changed"));
  }
  if (it->second.confirmation) {
    switch (it->second.confirmation->decision) {
      case FillDecision::Pending:
        presented.waiting = BridgeOutcome{std::string(kFillConfirmationPendingStatus),
                                          waiting_payload(presented.id, it->second.expires_at)};
        return presented;
      case FillDecision::Refused:
        (*grants)->erase(it);
        return fail(Error(kFillRefused));
      case FillDecision::Allowed:
        presented.allowed_on_desktop = true;
        break;
    }
  }
  presented.grant = std::move(it->second);
  (*grants)->erase(it);
  return presented;
}

// Puts the grant back with its question, for the user to answer on the desktop within
// kFillConfirmationSeconds from now; under the session the caller holds (the session before the
// grant map).
// `raised` gets the question as asked, for its announcement.
Result<BridgeOutcome> ask_on_desktop(const BridgeDispatchContext& context, PresentedGrant& presented,
                                     FillConfirmation question, std::optional<FillConfirmation>& raised) {
  auto confirmation_id = new_bridge_id();
  if (!confirmation_id) return fail(confirmation_id.error());
  question.confirmation_id = std::move(*confirmation_id);
  auto grants = context.state->grants.lock();
  if (!grants) return fail(Error(kBridgeStateUnavailable));
  BridgeGrant grant = std::move(presented.grant);
  grant.expires_at = unix_now_secs(context.state->clock) + kFillConfirmationSeconds;
  raised = question;
  grant.confirmation = std::move(question);
  const std::int64_t expires_at = grant.expires_at;
  (*grants)->insert_or_assign(presented.id, std::move(grant));
  return BridgeOutcome{std::string(kFillConfirmationRequiredStatus), waiting_payload(presented.id, expires_at)};
}

// After the locks: the page lists the question on the event, and the window comes up over
// whatever the user was doing, since the browser is waiting for the answer.
void announce_question(const BridgeDispatchContext& context, const std::optional<FillConfirmation>& question) {
  if (!question) return;
  if (context.events != nullptr)
    context.events->emit(kFillConfirmationEvent,
                         nlohmann::json{{"confirmationId", question->confirmation_id}, {"site", question->site}}.dump());
  if (context.desktop != nullptr && context.desktop->show_main_window) context.desktop->show_main_window();
}

std::vector<std::string_view> origin_lines(std::string_view list) {
  std::vector<std::string_view> lines;
  for (;;) {
    const std::size_t nl = list.find('\n');
    const std::string_view line = trim_white_space(list.substr(0, nl));
    if (!line.empty()) lines.push_back(line);
    if (nl == std::string_view::npos) return lines;
    list.remove_prefix(nl + 1);
  }
}

}  // namespace

bool record_allows_fill_origin(const vault::Record& record, std::string_view origin) {
  const auto it = record.fields.find(std::string(kFillAllowedOriginsField));
  if (it == record.fields.end() || origin.empty()) return false;
  for (std::string_view line : origin_lines(it->second))
    if (line == origin) return true;
  return false;
}

bool allow_fill_origin(vault::Record& record, std::string_view origin) {
  if (record_allows_fill_origin(record, origin)) return false;
  std::string& list = record.fields[std::string(kFillAllowedOriginsField)];
  if (!list.empty() && list.back() != '\n') list += '\n';
  list += origin;
  return true;
}

std::optional<FillConfirmation> fill_question(const vault::Record& record, const BridgeGrant& grant,
                                              const url::NormalizedUrl& page, std::string_view action) {
  FillConfirmation question;
  question.action = std::string(action);
  question.title = record.title;
  question.username = std::string(record_field_by_aliases(record, kUsernameAliases));
  question.site = page.origin;
  question.reasons = page_risks(page);
  if (!question.reasons.empty() || grant.risk == "high") {
    // Whatever was chosen for the site before: a page like this is asked about every time.
    question.always_offered = false;
    return question;
  }
  if (record_allows_fill_origin(record, page.origin)) return std::nullopt;
  // A record saved for a related address (its base domain, an equivalent domain, another scheme
  // or port) is named as such; "always" then means this page's origin only.
  if (grant.risk != "normal") question.reasons.emplace_back("other_origin_match");
  question.always_offered = true;
  return question;
}

Result<BridgeOutcome> request_fill(const BridgeDispatchContext& context, const BrowserRequest& request,
                                   const url::NormalizedUrl& page) {
  auto presented = present_bridge_grant(*context.state, request, page.origin);
  if (!presented) return fail(presented.error());
  if (presented->waiting) return std::move(*presented->waiting);
  auto action = check_action_origin(request.payload, page);
  if (!action) return fail(action.error());
  if (*action == ActionOrigin::cross) return fail(Error("cross_origin_form_action_blocked"));
  // `riskConfirmed` is not read: a risky page is confirmed on the desktop, never by the caller.
  std::optional<FillConfirmation> raised;
  auto answer = require_unlocked_bridge_session(*context.vault, [&](vault::VaultSession& session) -> Result<BridgeOutcome> {
    auto record = granted_record(session, presented->grant, page);
    if (!record) return fail(record.error());
    if (!presented->allowed_on_desktop)
      if (auto question = fill_question(**record, presented->grant, page, "fill"))
        return ask_on_desktop(context, *presented, std::move(*question), raised);
    return BridgeOutcome{"fill_authorized",
                         nlohmann::json{{"autoSubmit", false},
                                        {"expiresAt", unix_now_secs(context.state->clock) + kFillLifetimeSeconds},
                                        {"password", record_field_by_aliases(**record, kPasswordAliases)},
                                        {"username", record_field_by_aliases(**record, kUsernameAliases)}}};
  });
  if (answer) announce_question(context, raised);
  return answer;
}

Result<BridgeOutcome> copy_field(const BridgeDispatchContext& context, const BrowserRequest& request,
                                 const url::NormalizedUrl& page) {
  auto presented = present_bridge_grant(*context.state, request, page.origin);
  if (!presented) return fail(presented.error());
  if (presented->waiting) return std::move(*presented->waiting);
  const nlohmann::json* field = payload_member(request.payload, "field");
  if (field == nullptr || !field->is_string()) return fail(Error("copy_field_missing"));
  const std::string& name = field->get_ref<const std::string&>();
  if (name != "username" && name != "password") return fail(Error("copy_field_invalid"));

  // The value is taken under the session and the session released before the clipboard is
  // written: the desktop writes it on its main thread, where a lock may be waiting for the session.
  // A password on the clipboard is readable by any program of the user, so it is asked about as a
  // fill is.
  std::optional<BridgeOutcome> asked;
  std::optional<FillConfirmation> raised;
  auto value = require_unlocked_bridge_session(*context.vault, [&](vault::VaultSession& session) -> Result<SecretString> {
    auto record = granted_record(session, presented->grant, page);
    if (!record) return fail(record.error());
    if (name == "password" && !presented->allowed_on_desktop)
      if (auto question = fill_question(**record, presented->grant, page, "copy_password")) {
        auto outcome = ask_on_desktop(context, *presented, std::move(*question), raised);
        if (!outcome) return fail(outcome.error());
        asked = std::move(*outcome);
        return SecretString();
      }
    return SecretString(
        record_field_by_aliases(**record, name == "username" ? std::span(kUsernameAliases) : std::span(kPasswordAliases)));
  });
  if (!value) return fail(value.error());
  if (asked) {
    announce_question(context, raised);
    return std::move(*asked);
  }
  if (value->empty()) return fail(Error("copy_value_empty"));

  const BridgeDesktop* desktop = context.desktop;
  if (desktop == nullptr || !desktop->write_clipboard_text || !desktop->write_clipboard_text(value->view()))
    return fail(Error("clipboard_write_failed"));
  const std::uint64_t delay = load_browser_preferences(browser_registration_path(context.data_dir)).clipboard_clear_seconds;
  if (context.clearer != nullptr) context.clearer->schedule(std::move(*value), delay);
  return BridgeOutcome{"clipboard_copied", nlohmann::json{{"clearAfterSeconds", delay}, {"field", name}}};
}

}  // namespace tessaryn::browser_integration
