/*
 * Runs password health scans on an unlocked vault and keeps their settings and ignore rules. A
 * scan copies the document under the session guard, begins a token in the shared runtime and works
 * on the copy in the thread pool. It then enters the guard again and stores its result only if the
 * document is still the one copied. The settings and ignore-rule functions instead change the open
 * document and commit it within one guarded callback. Registration binds these functions to
 * command names and supplies the state, runtime, pool and store context they need.
 */
#include "app/health_commands.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "common/time.hpp"
#include "common/utf8.hpp"
#include "password_health/ignore_rules.hpp"
#include "vault/content/records.hpp"
#include "vault/model/constructors.hpp"
#include "vault/store/commit.hpp"
#include "vault/store/session.hpp"

namespace tessaryn::app {

namespace {

using health::HealthScanRuntime;
using health::HealthScanToken;
using vault::VaultData;
using vault::VaultSession;

// The scan's private copy of the document; the values it holds are wiped when it goes.
struct ScanCopy {
  VaultData data;
  // Runs when the last shared_ptr to the copy lets go, which is why the tasks reset their pointer
  // as soon as the work is done.
  ~ScanCopy() {
    for (vault::Record& record : data.records) vault::wipe_field_values(record.fields);
    wipe_string(data.password_health.account_breach.hibp_api_key);
  }
};

// Where the copy was taken from: a result is stored only into the same, unchanged document. The
// envelope's generation also tells a commit within the second the copy was taken (updated_at is
// whole seconds).
struct CopiedFrom {
  std::string vault_id;
  std::string updated_at;
  std::uint64_t generation = 0;
  // All three must match. If the copy was taken at generation 7 and a commit in the same second
  // makes it 8, updated_at is still equal but the result is refused; vault_id catches another
  // vault opened meanwhile.
  bool same(const VaultSession& s) const {
    return s.data.vault_id == vault_id && s.data.updated_at == updated_at && s.file.generation == generation;
  }
};

// The guards and a private copy of the open document, and where it came from.
Result<std::shared_ptr<ScanCopy>> take_scan_copy(VaultState& state, const vault::StoreContext& ctx, CopiedFrom& from) {
  // The origin and the copy are taken in one guarded callback, so they describe the same state of
  // the document. If the guard refuses, `from` keeps its defaults, and the callers return before
  // using it.
  return vault::require_unlocked_vault(state, [&](VaultSession& s) -> Result<std::shared_ptr<ScanCopy>> {
    from = {s.data.vault_id, s.data.updated_at, s.file.generation};
    auto made = std::make_shared<ScanCopy>();
    made->data = vault::vault_from_existing(s.data, ctx.model);
    return made;
  });
}

}  // namespace

Result<JsonText> run_local_password_health_scan(VaultState& state, HealthScanRuntime& runtime, ThreadPool& pool,
                                                const vault::StoreContext& ctx,
                                                const std::function<void(std::size_t)>& before_record) {
  CopiedFrom from;
  auto copy = take_scan_copy(state, ctx, from);
  if (!copy) return fail(copy.error());
  // Begun after the copy succeeded, so a locked vault is refused without opening a token.
  auto token = health::begin_health_scan(runtime);
  if (!token) return fail(token.error());

  // Lives in this frame and is captured by reference below; that works because run hands back the
  // scan's result before this function goes on.
  const health::HealthScanEnv env{ctx.env.clock, ctx.env.random, before_record};
  Result<health::PasswordHealthReport> report = fail(Error(health::kHealthScanFailed));
  try {
    // The task owns the copy and its own token handle, and is mutable because it resets both. They
    // are let go when the scan ends, not when the pool destroys the lambda.
    report = pool.run([copy = std::move(*copy), token = *token, &env]() mutable {
      auto scanned = health::run_health_scan(copy->data, *token, env);
      copy.reset();
      token.reset();
      return scanned;
    });
  } catch (...) {
    // A throw in the scan, or a task the pool dropped: the token stays until the next begin.
    return fail(Error(health::kHealthScanFailed));
  }
  // A report that failed with kHealthScanFailed is treated like a throw and leaves the token
  // unfinished. Any other error goes on to finish the token first and is returned after that.
  if (!report && report.error() == health::kHealthScanFailed) return fail(report.error());
  // Done before the vault is entered again, so a vault that was locked or changed meanwhile cannot
  // keep the token open.
  health::finish_health_scan(runtime, *token);
  if (!report) return fail(report.error());

  auto stored = vault::require_unlocked_vault(state, [&](VaultSession& s) -> Status {
    // A change during the scan costs the caller the whole report, because the JSON is built after
    // this store has succeeded.
    if (!from.same(s)) return fail(Error(kHealthScanStale));
    // The scan time is all that goes into the vault; the findings themselves are only answered.
    s.data.password_health.last_local_scan_at = report->scanned_at;
    return vault::commit_vault_change(s, ctx, vault::CommitKind::health_only);
  });
  if (!stored) return fail(stored.error());
  json::JsonOut out;
  health::write_health_report(out, *report);
  return JsonText{out.take()};
}

// Needs neither an unlocked vault nor a pool worker: it reaches a scan through the runtime that
// both use.
void cancel_password_health_scan(HealthScanRuntime& runtime) { health::cancel_health_scan(runtime); }

// Follows the path of the local scan, except that a throw becomes an ordinary failed page, and the
// page's entries are merged into the vault instead of just a time.
Result<JsonText> run_password_breach_scan(const health::BreachScanRequest& request, VaultState& state,
                                          HealthScanRuntime& runtime, ThreadPool& pool, const EventSlot& events,
                                          const vault::StoreContext& ctx, const health::BreachScanEnv& breach) {
  CopiedFrom from;
  auto copy = take_scan_copy(state, ctx, from);
  if (!copy) return fail(copy.error());
  auto token = health::begin_health_scan(runtime);
  if (!token) return fail(token.error());

  // The env passed in is const and is kept by the registered handler, so the clock and the
  // progress callback are set on a copy made for this call.
  health::BreachScanEnv env = breach;
  env.clock = ctx.env.clock;
  env.progress = [&events](std::uint64_t completed, std::uint64_t total) {
    events.emit(health::kPasswordHealthProgressEvent, health::password_health_progress_payload("breach", completed, total));
  };
  Result<health::BreachScanPage> page = fail(Error(health::kBreachScanFailed));
  try {
    // The token is captured by value, so its cancel member stays reachable while the worker runs;
    // request and env are borrowed from this frame.
    page = pool.run([copy = std::move(*copy), token = *token, &request, &env]() mutable {
      auto checked = health::password_breach_worker(copy->data, request, token->cancel, env);
      copy.reset();
      return checked;
    });
  } catch (...) {
    // Sets the page instead of returning, so the token below is finished after a throw as well.
    page = fail(Error(health::kBreachScanFailed));
  }
  health::finish_health_scan(runtime, *token);
  if (!page) return fail(page.error());

  auto stored = vault::require_unlocked_vault(state, [&](VaultSession& s) -> Status {
    if (!from.same(s)) return fail(Error(health::kBreachScanStale));
    // Merges into the open document, not into the scan's copy, which the task has already let go.
    // The check above ensures that the page was worked out from this same state.
    health::merge_breach_page(s.data.password_health, *page);
    return vault::commit_vault_change(s, ctx, vault::CommitKind::health_only);
  });
  if (!stored) return fail(stored.error());
  json::JsonOut out;
  health::write_breach_scan_page(out, *page);
  return JsonText{out.take()};
}

Status save_password_health_settings(std::uint32_t stale_password_days, VaultState& state,
                                     const vault::StoreContext& ctx) {
  // Both bounds are allowed values; a number equal to the minimum or the maximum passes.
  if (stale_password_days < vault::kMinStalePasswordDays || stale_password_days > vault::kMaxStalePasswordDays)
    return fail(Error(kHealthStaleDaysInvalid));
  return vault::require_unlocked_vault(state, [&](VaultSession& s) -> Status {
    s.data.password_health.stale_password_days = stale_password_days;
    return vault::commit_vault_change(s, ctx);
  });
}

Status ignore_password_health_issue(VaultState& state, const std::string& record_id, const std::string& field_key,
                                    const std::string& issue_type, const std::string& ignored_until,
                                    const std::string& reason, const vault::StoreContext& ctx) {
  // Ignoring an issue again replaces its rule: matching rules are removed before the new one is
  // added, so a second request with another end date leaves the newer date and reason in force.
  return vault::require_unlocked_vault(state, [&](VaultSession& s) -> Status {
    const auto& records = s.data.records;
    // Looked up first, so an unknown record is reported even when the other values are wrong too.
    if (std::none_of(records.begin(), records.end(), [&](const vault::Record& r) { return r.id == record_id; }))
      return fail(Error(kHealthRecordMissing));
    // Must come before the removal below: a refused request then leaves the existing rules as they
    // were.
    if (auto st = health::check_ignore_request(issue_type, field_key, reason, ignored_until); !st) return st;
    auto& rules = s.data.password_health.ignored_issues;
    health::remove_matching_ignore_rules(rules, record_id, field_key, issue_type);
    // Filled by position with several texts in a row, the creation time standing before the end
    // time. A new order of fields in HealthIgnoreRule has to be followed here, as a mix-up could
    // still compile.
    rules.push_back(vault::HealthIgnoreRule{record_id, field_key, issue_type, health::kIgnoreRuleVersion,
                                            now_rfc3339(*ctx.env.clock), ignored_until, reason});
    return vault::commit_vault_change(s, ctx);
  });
}

Status restore_password_health_issue(VaultState& state, const std::string& record_id, const std::string& field_key,
                                     const std::string& issue_type, const vault::StoreContext& ctx) {
  // Unlike ignoring, this does not ask whether the record exists, so a rule can be lifted after
  // its record is gone. The commit runs even when no rule matched.
  return vault::require_unlocked_vault(state, [&](VaultSession& s) -> Status {
    health::remove_matching_ignore_rules(s.data.password_health.ignored_issues, record_id, field_key, issue_type);
    return vault::commit_vault_change(s, ctx);
  });
}

Result<bool> has_stored_breach_api_key(VaultState& state) {
  return vault::require_unlocked_vault(state, [](VaultSession& s) -> Result<bool> {
    // Trimmed first, so a key of three spaces counts as none. The answer is a bool, and the key
    // itself stays inside the guard.
    return !trim_white_space(s.data.password_health.account_breach.hibp_api_key).empty();
  });
}

Status save_credential_exposure_settings(const health::CredentialExposureSettings& settings, VaultState& state,
                                         const vault::StoreContext& ctx) {
  if (auto st = health::check_credential_exposure_values(settings); !st) return st;
  // The lookup enters the session guard by itself, so it has to be finished before the guarded
  // write below; placed inside that callback, it would ask for the session lock while it is held.
  if (health::needs_stored_api_key(settings)) {
    auto stored = has_stored_breach_api_key(state);
    // Two refusals are kept apart: the guard's own error is passed on, while an unlocked vault
    // without a key gives kAccountBreachApiKeyMissing.
    if (!stored) return fail(stored.error());
    if (!*stored) return fail(Error(health::kAccountBreachApiKeyMissing));
  }
  // Comes after the key lookup, so a save that fails both checks reports the missing key.
  if (auto st = health::check_stealer_requirements(settings); !st) return st;
  return vault::require_unlocked_vault(state, [&](VaultSession& s) -> Status {
    health::apply_credential_exposure_settings(s.data.password_health, settings);
    return vault::commit_vault_change(s, ctx);
  });
}

Result<JsonText> run_account_breach_scan(const health::AccountBreachScanRequest& request, VaultState& state,
                                         HealthScanRuntime& runtime, ThreadPool& pool, const EventSlot& events,
                                         const vault::StoreContext& ctx, health::AccountBreachEnv breach) {
  CopiedFrom from;
  // Takes the copy here instead of through take_scan_copy because the enabled switch must be read
  // under the same guard. When it is off, the call ends before a copy is made or a token begun.
  auto copy = vault::require_unlocked_vault(state, [&](VaultSession& s) -> Result<std::shared_ptr<ScanCopy>> {
    if (!s.data.password_health.account_breach.enabled) return fail(Error(health::kAccountBreachDisabled));
    from = {s.data.vault_id, s.data.updated_at, s.file.generation};
    auto made = std::make_shared<ScanCopy>();
    made->data = vault::vault_from_existing(s.data, ctx.model);
    return made;
  });
  if (!copy) return fail(copy.error());
  auto token = health::begin_health_scan(runtime);
  if (!token) return fail(token.error());

  // breach was taken by value, so setting the clock and the progress callback does not touch the
  // env that the registered handler keeps.
  breach.clock = ctx.env.clock;
  // Uses the same event as the password breach scan; the kind in the payload tells a listener
  // which of the two is reporting.
  breach.progress = [&events](std::uint64_t completed, std::uint64_t total) {
    events.emit(health::kPasswordHealthProgressEvent,
                health::password_health_progress_payload(health::kAccountBreachProgressKind, completed, total));
  };
  Result<health::AccountBreachPage> page = fail(Error(health::kAccountBreachScanFailed));
  try {
    page = pool.run([copy = std::move(*copy), token = *token, &request, &breach]() mutable {
      auto checked = health::account_breach_worker(copy->data, request, token->cancel, breach);
      copy.reset();
      return checked;
    });
  } catch (...) {
    // As in the password breach scan, the failure is kept in page so that control still reaches
    // the finish below.
    page = fail(Error(health::kAccountBreachScanFailed));
  }
  health::finish_health_scan(runtime, *token);
  if (!page) return fail(page.error());

  auto stored = vault::require_unlocked_vault(state, [&](VaultSession& s) -> Status {
    // A stale page is dropped whole: it is neither merged nor answered, and the caller has to ask
    // again.
    if (!from.same(s)) return fail(Error(health::kAccountBreachScanStale));
    health::merge_account_breach_page(s.data.password_health, *page);
    return vault::commit_vault_change(s, ctx, vault::CommitKind::health_only);
  });
  if (!stored) return fail(stored.error());
  json::JsonOut out;
  health::write_breach_scan_page(out, *page);
  return JsonText{out.take()};
}

// The handlers share ownership of ctx, so the store context lives at least as long as they do. The
// hook and the two envs are stored in the handlers by value.
void register_health_commands(CommandRegistry& commands, std::shared_ptr<const vault::StoreContext> ctx,
                              std::function<void(std::size_t)> before_record, health::BreachScanEnv breach,
                              health::AccountBreachEnv account_breach) {
  const auto vault_state = [] { return state<VaultState>("state"); };
  const auto runtime = [] { return state<HealthScanRuntime>("runtime"); };
  // The three scans are added as async because they wait for work on the pool; the other commands
  // do their work in place and are sync.
  commands.add_async("run_local_password_health_scan", params(vault_state(), runtime(), blocking_pool()),
                     [ctx, before_record](VaultState& v, HealthScanRuntime& rt, ThreadPool& pool) {
                       return run_local_password_health_scan(v, rt, pool, *ctx, before_record);
                     });
  commands.add_async("run_password_breach_scan",
                     params(arg<health::BreachScanRequest>("request"), vault_state(), runtime(), blocking_pool(),
                            event_slot()),
                     [ctx, breach](const health::BreachScanRequest& request, VaultState& v, HealthScanRuntime& rt,
                                   ThreadPool& pool, const EventSlot& events) {
                       return run_password_breach_scan(request, v, rt, pool, events, *ctx, breach);
                     });
  commands.add_sync("cancel_password_health_scan", params(runtime()), cancel_password_health_scan);
  // The number is read and checked before the state: a wrong one is refused even while locked.
  commands.add_sync("save_password_health_settings", params(arg<std::uint32_t>("stalePasswordDays"), vault_state()),
                    [ctx](std::uint32_t days, VaultState& v) { return save_password_health_settings(days, v, *ctx); });
  // The params list and the handler's parameters must keep the same order. Five of them are plain
  // strings, so swapping two would compile and put a value into the wrong part of the rule.
  commands.add_sync("ignore_password_health_issue",
                    params(vault_state(), arg<std::string>("recordId"), arg<std::string>("fieldKey"),
                           arg<std::string>("issueType"), arg<std::string>("ignoredUntil"), arg<std::string>("reason")),
                    [ctx](VaultState& v, const std::string& record_id, const std::string& field_key,
                          const std::string& issue_type, const std::string& until, const std::string& reason) {
                      return ignore_password_health_issue(v, record_id, field_key, issue_type, until, reason, *ctx);
                    });
  commands.add_sync("restore_password_health_issue",
                    params(vault_state(), arg<std::string>("recordId"), arg<std::string>("fieldKey"),
                           arg<std::string>("issueType")),
                    [ctx](VaultState& v, const std::string& record_id, const std::string& field_key,
                          const std::string& issue_type) {
                      return restore_password_health_issue(v, record_id, field_key, issue_type, *ctx);
                    });
  // Every value is read before the state, and checked before the vault is looked at.
  commands.add_sync(
      "save_credential_exposure_settings",
      params(arg<bool>("enabled"), arg<std::string>("provider"), arg<SecretString>("hibpApiKey"),
             arg<bool>("clearHibpApiKey"), arg<bool>("remindAfterUnlock"), arg<std::uint32_t>("remindEveryDays"),
             arg<bool>("checkChangedOnly"), arg<bool>("stealerEnabled"), arg<std::string>("stealerProvider"),
             arg<std::string>("stealerVerifiedDomain"), arg<bool>("stealerExplicitConsent"),
             arg<bool>("stealerSubscriptionConfirmed"), arg<bool>("stealerFullEmailAuthorized"), vault_state()),
      [ctx](bool enabled, const std::string& provider, SecretString key, bool clear_key, bool remind_after_unlock,
            std::uint32_t remind_every_days, bool check_changed_only, bool stealer_enabled,
            const std::string& stealer_provider, const std::string& stealer_domain, bool consent, bool subscribed,
            bool full_email, VaultState& v) {
        // Filled by position, with several bools side by side: clear_key is fourth, consent
        // eleventh, subscribed twelfth. A change to the struct's order must be made here and in
        // the params list. The key is moved in, as this handler has no further use for it.
        const health::CredentialExposureSettings settings{
            enabled,         provider,         std::move(key),  clear_key, remind_after_unlock, remind_every_days,
            check_changed_only, stealer_enabled, stealer_provider, stealer_domain, consent,        subscribed,
            full_email};
        return save_credential_exposure_settings(settings, v, *ctx);
      });
  commands.add_async("run_account_breach_scan",
                     params(arg<health::AccountBreachScanRequest>("request"), vault_state(), runtime(),
                            blocking_pool(), event_slot()),
                     [ctx, account_breach](const health::AccountBreachScanRequest& request, VaultState& v,
                                           HealthScanRuntime& rt, ThreadPool& pool, const EventSlot& events) {
                       // account_breach is copied into the call, so each run starts from the
                       // registered env without the progress callback of an earlier run.
                       return run_account_breach_scan(request, v, rt, pool, events, *ctx, account_breach);
                     });
}

}  // namespace tessaryn::app
