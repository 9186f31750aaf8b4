/*
 * Carries a login from a browser page to the vault as a proposal in a shared map. propose_capture
 * adds it as pending, decide_browser_capture moves it to saved or rejected, and confirm_capture
 * hands that result to the page and erases the entry. Expired entries are swept when a proposal is
 * made or the list is read, while the decision and the confirmation test the expiry themselves. A
 * decision takes the session lock before the proposals lock; the other functions take only the
 * second. An approval changes the open document first, commits it, and undoes the change if the
 * commit fails.
 */
#include "browser_integration/capture.hpp"

#include <algorithm>

#include "browser_integration/matching.hpp"
#include "browser_integration/registration.hpp"
#include "common/utf8.hpp"
#include "json/json_out.hpp"
#include "vault/model/field_classification.hpp"
#include "vault/model/constructors.hpp"
#include "vault/store/commit.hpp"
#include "vault/store/session.hpp"

namespace tessaryn::browser_integration {

namespace {

using ProposalMap = std::unordered_map<std::string, BrowserCaptureProposal>;

constexpr std::string_view kCaptureValueInvalid = "capture_value_invalid";

// Absent or not a string: empty. Too long or holding U+0000: refused.
Result<std::string_view> check_capture_value(const nlohmann::json& payload, std::string_view key, std::size_t limit) {
  // The returned view points into the payload, so it is good only as long as the request is.
  const nlohmann::json* value = payload_member(payload, key);
  if (value == nullptr || !value->is_string()) return std::string_view{};
  const std::string& text = value->get_ref<const std::string&>();
  // The limit counts bytes and is itself allowed: with a limit of 1024, a name of 1024 bytes
  // passes and one of 1025 is refused.
  if (text.size() > limit || text.find('\0') != std::string::npos) return fail(Error(kCaptureValueInvalid));
  return std::string_view(text);
}

// Used on copies and on records about to be dropped or replaced, because their values include
// plain passwords. The keys are left as they are.
void wipe_values(vault::FieldMap& fields) noexcept {
  for (auto& entry : fields) wipe_string(entry.second);
}

// The last second still counts: a proposal made at 1000 expires at 1120, is alive at 1120 and
// expired at 1121.
bool expired(const BrowserCaptureProposal& p, std::int64_t now) { return p.expires_at < now; }

// The caller must hold the proposals lock.
void sweep_expired(ProposalMap& proposals, std::int64_t now) {
  std::erase_if(proposals, [now](const auto& entry) { return expired(entry.second, now); });
}

// A decided proposal keeps no secret.
void settle(BrowserCaptureProposal& p, CaptureState state) {
  // The entry itself stays in the map without its credentials, so that confirm_capture can still
  // report the outcome.
  p.username.clear();
  p.password.clear();
  p.state = state;
}

nlohmann::json answer_payload(const BrowserCaptureProposal& p) {
  // `saved` is true only when a repeated proposal meets an equal one that was already approved.
  return nlohmann::json{{"captureId", p.capture_id}, {"expiresAt", p.expires_at}, {"saved", p.state == CaptureState::Saved}};
}

std::string_view trimmed(std::string_view text) { return trim_white_space(text); }

std::string username_hint(std::string_view username) {
  const auto points = utf8_code_points(username);
  // With two characters or fewer, the first and last would give away the whole name, so "ab"
  // becomes "**", as does text that is not valid UTF-8. Longer names keep both ends and hide their
  // length: "alice" gives "a***e". Working in code points keeps a multi-byte character whole.
  if (!points || points->size() <= 2) return "**";
  std::string hint;
  append_utf8(hint, points->front());
  hint += "***";
  append_utf8(hint, points->back());
  return hint;
}

// Prefers the category with the website name and falls back to the first one. An empty result
// means there are no categories, which approve_save refuses.
std::string first_category_id(const vault::VaultData& doc) {
  for (const auto& c : doc.categories)
    if (c.name == "网站") return c.id;
  return doc.categories.empty() ? std::string() : doc.categories.front().id;
}

// The same choice for templates, made by type and not by name.
std::string first_website_template_id(const vault::VaultData& doc) {
  for (const auto& t : doc.templates)
    if (t.type == "website") return t.id;
  return doc.templates.empty() ? std::string() : doc.templates.front().id;
}

// Tells an absent key from an empty value. The view points into the record, so it must not be used
// after the field changes.
std::optional<std::string_view> field_value(const vault::Record& r, std::string_view key) {
  const auto it = r.fields.find(std::string(key));
  if (it == r.fields.end()) return std::nullopt;
  return std::string_view(it->second);
}

// Some record of the website template already holds this username for the proposal's origin.
bool login_exists(const vault::VaultData& doc, std::string_view template_id, const BrowserCaptureProposal& p) {
  const std::string_view username = trimmed(p.username.view());
  // A blank name matches nothing, so it is never taken for a duplicate.
  if (username.empty()) return false;
  for (const vault::Record& r : doc.records) {
    if (r.template_id != template_id) continue;
    const auto stored_user = field_value(r, "username");
    if (!stored_user || trimmed(*stored_user) != username) continue;
    auto address = field_value(r, "url");
    // The second key is read only when "url" is absent; a "url" that is present but empty does not
    // fall through to it.
    if (!address) address = field_value(r, "url_or_host");
    if (!address) continue;
    const auto normalized = url::normalize_page_url(*address);
    // Origins are compared, not pages: a login stored for /elsewhere matches a proposal from
    // /login on the same host, while port 8443 makes it a different login. The stored password
    // plays no part.
    if (normalized && normalized->origin == p.origin) return true;
  }
  return false;
}

// The caller holds the session and proposals locks and has checked that `p` is pending and has its
// credentials.
Status approve_save(const CaptureDecisionContext& context, vault::VaultSession& session, BrowserCaptureProposal& p) {
  vault::VaultData& doc = session.data;
  const std::string category_id = first_category_id(doc);
  const std::string template_id = first_website_template_id(doc);
  if (category_id.empty() || template_id.empty()) return fail(Error("website_template_missing"));
  // A duplicate counts as saved without a commit, so the vault file is not written.
  if (login_exists(doc, template_id, p)) {
    settle(p, CaptureState::Saved);
    return ok();
  }
  const vault::ModelEnv& model = context.store->model;
  const std::string now = vault::now_text(model);
  vault::Record r;
  r.id = vault::new_id(model);
  r.category_id = category_id;
  r.template_id = template_id;
  r.title = std::string(trimmed(p.title));
  r.fields = {{"url", p.normalized_url},
              {"username", std::string(p.username.view())},
              {"password", std::string(p.password.view())},
              {"browser_match_mode", load_browser_preferences(browser_registration_path(context.data_dir)).default_match_mode}};
  r.created_at = now;
  r.updated_at = now;
  // Comes after the fields are filled and before the record is moved into the document, so the
  // metadata is committed together with the values.
  vault::stamp_field_security_metadata(doc.templates, r, now, "browser_capture");
  doc.records.push_back(std::move(r));
  if (auto st = vault::commit_vault_change(session, *context.store); !st) {
    // The proposal stays pending, so the document must not keep a login the file does not hold.
    wipe_values(doc.records.back().fields);
    // Relies on the new record still being the last one, which holds while the session stays
    // locked.
    doc.records.pop_back();
    return st;
  }
  settle(p, CaptureState::Saved);
  return ok();
}

// Runs under the same locks and checks as approve_save. A refusal or a failed commit leaves the
// proposal pending, so the user can approve it again until it expires.
Status approve_update(const CaptureDecisionContext& context, vault::VaultSession& session, BrowserCaptureProposal& p) {
  vault::VaultData& doc = session.data;
  if (!p.record_id) return fail(Error("record_id_missing"));
  const auto it = std::find_if(doc.records.begin(), doc.records.end(),
                               [&](const vault::Record& r) { return r.id == *p.record_id; });
  if (it == doc.records.end()) return fail(Error("record_not_found"));
  vault::Record& stored = *it;
  // The id comes from the page: only a record that belongs to that page may get its password.
  const auto page = url::normalize_page_url(p.normalized_url);
  if (!page || !match_record_to_page(stored, *page)) return fail(Error("domain_mismatch"));

  // The record and the password health are both changed before the commit, so both are copied for
  // the way back.
  vault::Record before = stored;
  vault::PasswordHealthState health_before = doc.password_health;
  const std::string now = vault::now_text(context.store->model);
  // The comparison needs the old and new fields side by side, so the new password goes into a copy
  // first and the stored record is changed only afterwards.
  vault::FieldMap incoming = stored.fields;
  incoming["password"] = std::string(p.password.view());
  const auto changed = vault::changed_sensitive_field_keys(doc.templates, stored, incoming, now);
  wipe_values(incoming);
  stored.fields["password"] = std::string(p.password.view());
  stored.fields["password_updated_at"] = now;
  stored.updated_at = now;
  // Health results belong to the old value, so those of the changed keys are dropped in the same
  // commit.
  for (const std::string& key : changed) vault::forget_field_password_health(doc.password_health, stored.id, key);
  if (auto st = vault::commit_vault_change(session, *context.store); !st) {
    // Clears the new password out of the record before the old copy takes its place.
    wipe_values(stored.fields);
    stored = std::move(before);
    doc.password_health = std::move(health_before);
    return st;
  }
  // After a successful commit this copy still holds the old password.
  wipe_values(before.fields);
  settle(p, CaptureState::Saved);
  return ok();
}

}  // namespace

// Runs when a proposal arrives and again before an approval. The password is not trimmed, so one
// made of spaces counts as present, while a name made of spaces does not.
Status require_capture_credentials(std::string_view operation, std::string_view username, std::string_view password) {
  if (password.empty()) return fail(Error("password_missing"));
  if (operation == "propose_save" && trimmed(username).empty()) return fail(Error("username_missing"));
  return ok();
}

Result<BridgeOutcome> propose_capture(const BridgeDispatchContext& context, const BrowserRequest& request,
                                      const url::NormalizedUrl& page) {
  const bool update = request.message_type == "propose_update";
  const BrowserPreferences prefs = load_browser_preferences(browser_registration_path(context.data_dir));
  // Each operation has its own preference, checked before any value is read from the payload.
  if (!(update ? prefs.allow_password_update : prefs.allow_save_new_login))
    return fail(Error("browser_capture_disabled"));
  auto username = check_capture_value(request.payload, "username", kMaxCaptureUsernameBytes);
  if (!username) return fail(username.error());
  auto password = check_capture_value(request.payload, "password", kMaxCapturePasswordBytes);
  if (!password) return fail(password.error());
  if (auto st = require_capture_credentials(request.message_type, *username, *password); !st) return fail(st.error());
  if (update) {
    auto confirmation = check_capture_value(request.payload, "confirmPassword", kMaxCapturePasswordBytes);
    if (!confirmation) return fail(confirmation.error());
    // An absent or empty confirmation counts as none given; only one that differs stops the
    // update.
    if (!confirmation->empty() && *confirmation != *password) return fail(Error("password_confirmation_mismatch"));
  }
  auto action = check_action_origin(request.payload, page);
  if (!action) return fail(action.error());
  if (*action == ActionOrigin::cross) return fail(Error("cross_origin_form_action_blocked"));

  BridgeOutcome outcome;
  nlohmann::json event;
  {
    auto proposals = context.state->capture_proposals.lock();
    if (!proposals) return fail(Error(kBridgeStateUnavailable));
    ProposalMap& map = **proposals;
    const std::int64_t now = unix_now_secs(context.state->clock);
    // Swept before the search, so that an expired equal proposal is not given as the answer.
    sweep_expired(map, now);
    for (const auto& [id, p] : map) {
      // The credentials are not compared: a repeat with another password gets the first proposal's
      // answer, and the first password stays.
      if (p.operation != request.message_type || p.extension_id != request.extension_id || p.tab_id != request.tab_id ||
          p.frame_id != request.frame_id || p.origin != page.origin || p.normalized_url != page.normalized)
        continue;
      // Indexed by the state's number, so the order has to follow the values of CaptureState.
      static constexpr std::string_view kStatus[] = {"desktop_confirmation_required", "capture_already_saved",
                                                     "capture_rejected"};
      return BridgeOutcome{std::string(kStatus[static_cast<int>(p.state)]), answer_payload(p)};
    }
    auto id = new_bridge_id();
    if (!id) return fail(id.error());
    BrowserCaptureProposal p;
    p.capture_id = *id;
    p.operation = request.message_type;
    p.extension_id = request.extension_id;
    p.origin = page.origin;
    p.username = SecretString(*username);
    p.password = SecretString(*password);
    p.title = bounded_payload_text(payload_member(request.payload, "title"), page.host);
    p.normalized_url = page.normalized;
    // Kept as the page claims it; whether the record exists and belongs to the page is checked on
    // approval.
    if (const nlohmann::json* rid = payload_member(request.payload, "recordId"); rid != nullptr && rid->is_string())
      p.record_id = rid->get<std::string>();
    p.tab_id = request.tab_id;
    p.frame_id = request.frame_id;
    p.expires_at = now + kCaptureLifetimeSeconds;
    // The answer and the event are built before the proposal is moved into the map, because they
    // read its fields.
    outcome = BridgeOutcome{"desktop_confirmation_required", answer_payload(p)};
    event = nlohmann::json{{"captureId", p.capture_id}, {"operation", p.operation}, {"site", page.host}};
    map.insert_or_assign(*id, std::move(p));
  }
  // After the lock: a page that lists on the event never waits on the bridge.
  if (context.events != nullptr) context.events->emit(kCaptureProposedEvent, event.dump());
  return outcome;
}

Result<BridgeOutcome> confirm_capture(const BridgeDispatchContext& context, const BrowserRequest& request,
                                      const url::NormalizedUrl& page) {
  const nlohmann::json* id = payload_member(request.payload, "captureId");
  if (id == nullptr || !id->is_string()) return fail(Error("capture_id_missing"));
  auto proposals = context.state->capture_proposals.lock();
  if (!proposals) return fail(Error(kBridgeStateUnavailable));
  ProposalMap& map = **proposals;
  const auto it = map.find(id->get_ref<const std::string&>());
  if (it == map.end()) return fail(Error("capture_not_found"));
  const BrowserCaptureProposal& p = it->second;
  // Only the origin is compared, not the full address, so a page may move on within its site after
  // the login and still ask. A different context and an expired proposal get the same code, and
  // both end the proposal.
  if (p.extension_id != request.extension_id || p.tab_id != request.tab_id || p.frame_id != request.frame_id ||
      p.origin != page.origin || expired(p, unix_now_secs(context.state->clock))) {
    map.erase(it);
    return fail(Error("capture_context_changed"));
  }
  switch (p.state) {
    case CaptureState::Pending:
      // The entry stays, so the extension can ask again until there is a decision.
      return BridgeOutcome{"desktop_confirmation_pending", nlohmann::json{{"saved", false}}};
    case CaptureState::Saved:
      // A final answer removes the entry, so a second question gets "capture_not_found". `p`
      // refers into the map and must not be used after this.
      map.erase(it);
      return BridgeOutcome{"capture_saved", nlohmann::json{{"saved", true}}};
    case CaptureState::Rejected:
      break;
  }
  map.erase(it);
  return fail(Error("user_rejected"));
}

BridgeOutcome dismiss_capture(const BridgeDispatchContext& context, const BrowserRequest& request) {
  const nlohmann::json* id = payload_member(request.payload, "captureId");
  // A missing, malformed or unknown id changes nothing and gets the same answer as a real one.
  if (id != nullptr && id->is_string())
    if (auto proposals = context.state->capture_proposals.lock()) (*proposals)->erase(id->get_ref<const std::string&>());
  return {"capture_dismissed", nlohmann::json::object()};
}

WipedString list_browser_capture_proposals(BrowserBridgeState& state) {
  // Holds copies of what the list shows, so that the JSON is built after the proposals lock is
  // released.
  struct Item {
    std::string capture_id, operation, normalized_url, title, hint;
    std::int64_t expires_at;
  };
  std::vector<Item> items;
  {
    auto proposals = state.capture_proposals.lock();
    if (!proposals) return WipedString("[]");
    sweep_expired(**proposals, unix_now_secs(state.clock));
    for (const auto& [id, p] : **proposals) {
      // Decided entries are left out of the list but remain in the map for confirm_capture.
      if (p.state != CaptureState::Pending) continue;
      items.push_back({p.capture_id, p.operation, p.normalized_url, p.title, username_hint(p.username.view()), p.expires_at});
    }
  }
  json::JsonOut out;
  out.begin_array();
  for (const Item& item : items) {
    const auto site = url::normalize_page_url(item.normalized_url);
    out.begin_object();
    out.key("captureId");
    out.string(item.capture_id);
    out.key("operation");
    out.string(item.operation);
    out.key("site");
    out.string(site ? site->host : std::string());
    out.key("title");
    out.string(item.title);
    out.key("usernameHint");
    out.string(item.hint);
    out.key("expiresAt");
    out.i64(item.expires_at);
    out.end_object();
  }
  out.end_array();
  return out.take();
}

Status decide_browser_capture(const CaptureDecisionContext& context, std::string_view capture_id, bool approve) {
  // The session first, then the proposals: lock_vault holds the session while it clears them.
  std::optional<Guarded<std::optional<vault::VaultSession>>::Poisoned> poisoned;
  auto session = context.vault->session.lock(&poisoned);
  if (poisoned) poisoned->release();
  auto proposals = context.state->capture_proposals.lock();
  if (!proposals) return fail(Error(kBridgeStateUnavailable));
  ProposalMap& map = **proposals;
  const auto it = map.find(std::string(capture_id));
  if (it == map.end()) return fail(Error("capture_not_found"));
  BrowserCaptureProposal& p = it->second;
  if (expired(p, unix_now_secs(context.state->clock))) return fail(Error("capture_expired"));
  // A second answer changes nothing, even if it is the opposite of the first.
  if (p.state != CaptureState::Pending) return ok();
  // Comes before the vault checks, which is what lets a rejection work while the vault is locked.
  if (!approve) {
    settle(p, CaptureState::Rejected);
    return ok();
  }
  if (auto st = require_capture_credentials(p.operation, p.username.view(), p.password.view()); !st) {
    settle(p, CaptureState::Rejected);
    return st;
  }
  // A session that could not be locked counts as not unlocked. Like the locked interface below,
  // this leaves the proposal pending for a later approval.
  if (!session || !**session) return fail(vault_not_unlocked_error());
  vault::VaultSession& unlocked = ***session;
  if (unlocked.interface_locked) return fail(Error(vault::kInterfaceLocked));
  return p.operation == "propose_update" ? approve_update(context, unlocked, p) : approve_save(context, unlocked, p);
}

}  // namespace tessaryn::browser_integration
