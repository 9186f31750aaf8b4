/*
 * Lists the fill questions still open and applies the user's answer to one of them. A question
 * lives inside its grant in the bridge's map, so both entry points work under that map's lock and
 * keep nothing of their own. An answer sets the decision on the stored question; the grant itself
 * is spent later, when the extension presents it again. An "always" answer first writes the site
 * through the vault session, and the decision follows only once that succeeded.
 */
#include "browser_integration/fill_decisions.hpp"

#include <algorithm>
#include <vector>

#include "browser_integration/dispatcher.hpp"
#include "browser_integration/grants.hpp"
#include "json/json_out.hpp"
#include "vault/store/commit.hpp"
#include "vault/store/session.hpp"

namespace tessaryn::browser_integration {

namespace {

using GrantMap = std::unordered_map<std::string, BridgeGrant>;

// The map is keyed by grant id while the window knows only the confirmation id, hence the scan.
// Grants without a question are skipped before the optional is read. The iterator holds only while
// the caller keeps the grants lock.
GrantMap::iterator find_question(GrantMap& grants, std::string_view confirmation_id) {
  return std::find_if(grants.begin(), grants.end(), [&](const auto& entry) {
    return entry.second.confirmation && entry.second.confirmation->confirmation_id == confirmation_id;
  });
}

// Writes the site into the record and commits; on a failed commit the record is put back, so the
// document never holds what the file does not.
Status keep_always(const FillDecisionContext& context, vault::VaultSession& session, const BridgeGrant& grant) {
  const auto it = std::find_if(session.data.records.begin(), session.data.records.end(),
                               [&](const vault::Record& r) { return r.id == grant.record_id; });
  if (it == session.data.records.end()) return fail(Error("record_not_found"));
  const std::string key(kFillAllowedOriginsField);
  // Taken before the change: nullopt means the field was absent, so the way back erases it and
  // does not leave an empty list behind.
  const auto before = it->fields.find(key);
  const std::optional<std::string> previous =
      before == it->fields.end() ? std::nullopt : std::optional<std::string>(before->second);
  // False means the site is listed already; nothing changed, so nothing is committed.
  if (!allow_fill_origin(*it, grant.confirmation->site)) return ok();
  if (auto st = vault::commit_vault_change(session, *context.store); !st) {
    if (previous)
      it->fields[key] = *previous;
    else
      it->fields.erase(key);
    return st;
  }
  return ok();
}

}  // namespace

WipedString list_browser_fill_confirmations(BrowserBridgeState& state) {
  // Questions are copied out, so the grants lock is gone before sorting and writing.
  std::vector<std::pair<std::int64_t, FillConfirmation>> open;
  {
    auto grants = state.grants.lock();
    if (!grants) return WipedString("[]");
    const std::int64_t now = unix_now_secs(state.clock);
    // The deadline itself still counts: with expires_at 160 a question is listed at 160 and gone
    // at 161.
    for (const auto& [id, grant] : **grants)
      if (grant.confirmation && grant.confirmation->decision == FillDecision::Pending && grant.expires_at >= now)
        open.emplace_back(grant.expires_at, *grant.confirmation);
  }
  // The map has no useful order; the id breaks ties, so equal deadlines list the same way every
  // time.
  std::stable_sort(open.begin(), open.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second.confirmation_id < b.second.confirmation_id;
  });
  json::JsonOut out;
  out.begin_array();
  for (const auto& [expires_at, q] : open) {
    out.begin_object();
    out.key("confirmationId");
    out.string(q.confirmation_id);
    out.key("action");
    out.string(q.action);
    out.key("site");
    out.string(q.site);
    out.key("title");
    out.string(q.title);
    out.key("username");
    out.string(q.username);
    out.key("reasons");
    out.begin_array();
    for (const std::string& reason : q.reasons) out.string(reason);
    out.end_array();
    out.key("alwaysOffered");
    out.boolean(q.always_offered);
    out.key("expiresAt");
    out.i64(expires_at);
    out.end_object();
  }
  out.end_array();
  return out.take();
}

Status decide_browser_fill(const FillDecisionContext& context, std::string_view confirmation_id,
                           std::string_view decision) {
  if (decision != kFillAllowOnce && decision != kFillAlwaysAllow && decision != kFillDeny)
    return fail(Error("fill_decision_invalid"));
  // The session first, then the grants: the bridge raises a question in that order, and a lock
  // holds the session while it clears the grants.
  std::optional<Guarded<std::optional<vault::VaultSession>>::Poisoned> poisoned;
  auto session = context.vault->session.lock(&poisoned);
  if (poisoned) poisoned->release();
  auto grants = context.state->grants.lock();
  if (!grants) return fail(Error(kBridgeStateUnavailable));
  const auto it = find_question(**grants, confirmation_id);
  if (it == (*grants)->end()) return fail(Error("fill_confirmation_not_found"));
  BridgeGrant& grant = it->second;
  // Erasing drops the question together with its grant, so presenting that grant later finds
  // nothing.
  if (grant.expires_at < unix_now_secs(context.state->clock)) {
    (*grants)->erase(it);
    return fail(Error("fill_confirmation_expired"));
  }
  FillConfirmation& question = *grant.confirmation;
  // Before the "always" branch, so a late "always" on a refused question writes no site.
  if (question.decision != FillDecision::Pending) return ok();
  if (decision == kFillDeny) {
    question.decision = FillDecision::Refused;
    return ok();
  }
  if (decision == kFillAlwaysAllow) {
    if (!question.always_offered) return fail(Error("fill_always_not_offered"));
    if (!session || !**session) return fail(vault_not_unlocked_error());
    vault::VaultSession& unlocked = ***session;
    if (unlocked.interface_locked) return fail(Error(vault::kInterfaceLocked));
    // A failure returns with the decision still Pending, so the user can answer again.
    if (auto st = keep_always(context, unlocked, grant); !st) return st;
  }
  question.decision = FillDecision::Allowed;
  return ok();
}

}  // namespace tessaryn::browser_integration
