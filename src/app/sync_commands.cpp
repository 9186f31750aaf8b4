/*
 * Implements the server sync commands and binds them to the dispatcher. Configure, status and
 * disconnect work on the settings inside the open session's document and answer a snapshot of
 * them; the others build an environment from the shared context, hand over to the sync functions
 * and turn the result into JSON. The automatic run and the locked fast-forward also take a thread
 * pool. A claim on the resolved vault path keeps a locked fast-forward and an unlock apart, which
 * works only when the hooks and the registered commands are given the same sets.
 */
#include "app/sync_commands.hpp"

#include "common/utf8.hpp"
#include "json/json_out.hpp"
#include "json/schema.hpp"
#include "common/state_errors.hpp"
#include "sync/automatic_switch.hpp"
#include "sync/locked_sync.hpp"
#include "sync/backups.hpp"
#include "sync/device_state.hpp"
#include "sync/run.hpp"
#include "sync/upload.hpp"
#include "vault/store/commit.hpp"
#include "vault/store/paths.hpp"
#include "vault/store/session.hpp"

namespace tessaryn::app {
namespace {

using vault::ServerSyncSettings;
using vault::VaultSession;

// The settings hold tokens, so an answer is made from the snapshot and not from them directly. The
// tests expect both token fields blank and no sync_token in it.
JsonText snapshot_answer(const ServerSyncSettings& settings) {
  return {json::to_json_text(sync::sync_connection_snapshot(settings))};
}

// The environment of one sync command: the store's, the command's waits, and the locks cancelling
// its calls.
sync::SyncEnv command_env(VaultState& state, const SyncCommandsContext& ctx) {
  // The store's environment comes first, because the context's client options and credentials
  // request are then laid over it. The call token is taken here, when the command starts, so a
  // lock that comes later reaches the calls of this command.
  sync::SyncEnv env = sync::sync_env_for(*ctx.store, vault::session_call_token(state));
  env.call.client = ctx.client;
  env.request_device_sync_credentials = ctx.request_device_sync_credentials;
  return env;
}

// A failure keeps its error as it is; only a success is written as JSON.
Result<JsonText> outcome_answer(Result<sync::ServerSyncOutcome> outcome) {
  if (!outcome) return fail(outcome.error());
  return JsonText{sync::sync_status_json(*outcome)};
}

// Spelled out as ASCII ranges so that the locale plays no part and no byte of a multi-byte UTF-8
// character matches, whether char is signed or not.
bool accepted_account_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

// Example: "Team-Vault_2024 (Home)" gives "local-Team-Vault_2", stopping at the twelfth accepted
// character. "Vault 01/Home" loses its space and slash and gives "local-Vault01Home", with eleven.
std::string derived_sync_account_id(std::string_view vault_id) {
  std::string id = "local-";
  std::size_t taken = 0;
  for (const char c : vault_id) {
    // The limit counts accepted characters, not bytes read, so skipped ones do not shorten the id.
    if (taken == 12) break;
    if (!accepted_account_char(c)) continue;
    id += c;
    ++taken;
  }
  // An id with no accepted character, such as one wholly in Chinese, would otherwise leave the
  // bare prefix.
  if (taken == 0) id += "vault";
  return id;
}

Result<JsonText> server_sync_configure(VaultState& state, const ServerSyncConfigInput& config,
                                       const SyncCommandsContext& ctx) {
  const vault::StoreContext& store = *ctx.store;
  const sync::SyncEnv env = command_env(state, ctx);
  // All the work happens in the callback, on the live session, so a locked vault or a locked
  // interface is refused before anything is sent.
  return vault::require_unlocked_vault(state, [&](VaultSession& session) -> Result<JsonText> {
    vault::VaultData& doc = session.data;
    const ServerSyncSettings& current = doc.server_sync;
    // The address comes from the environment; the command's input has no field for it.
    auto server_url = sync::sync_service_base_url(env.env);
    if (!server_url) return fail(server_url.error());
    // A value of white space counts as left empty, so " " leads to the derived id. A given value
    // is used trimmed, while the document's own vault id is taken over exactly as it stands.
    const std::string_view given_account = trim_white_space(config.account_id);
    const std::string account_id =
        given_account.empty() ? derived_sync_account_id(doc.vault_id) : std::string(given_account);
    const std::string_view given_vault = trim_white_space(config.vault_id);
    const std::string vault_id = given_vault.empty() ? doc.vault_id : std::string(given_vault);
    // A token the document already holds wins over one typed in.
    const std::string_view own_token = trim_white_space(current.sync_token);
    std::string sync_token = own_token.empty() ? sync::default_sync_token(config.sync_token, env.env)
                                               : std::string(own_token);
    // Met when neither the argument nor the document supplies a vault id: account "acct" with an
    // empty vault id and an empty document id ends here, before any request.
    if (trim_white_space(account_id).empty() || trim_white_space(vault_id).empty())
      return fail(Error(kSyncConfigIncomplete));

    // Built beside the current settings, so a refused binding leaves the document as it was. Since
    // it starts from defaults, each value that should outlive a reconfiguration has to be carried
    // over by hand, including that of a field added to the settings later.
    ServerSyncSettings next;
    next.enabled = true;
    next.automatic = current.automatic;
    next.server_url = std::move(*server_url);
    next.sync_token = std::move(sync_token);
    next.backup_upload_token = current.backup_upload_token;
    next.device_sync_token = current.device_sync_token;
    next.account_id = account_id;
    next.vault_id = vault_id;
    next.totp_bound = current.totp_bound;
    next.remote_version = current.remote_version;
    next.remote_hash = current.remote_hash;
    next.last_sync_at = current.last_sync_at;
    next.last_sync_hash = current.last_sync_hash;
    next.status = std::string(vault::sync_status::configured);

    const std::string_view secret = trim_white_space(config.totp_secret);
    const std::string_view code = trim_white_space(config.totp_code);
    // Binding runs the first time, and again whenever a new secret is given. Unbound without a
    // secret is refused; bound without a secret skips the block and sends nothing, even if a code
    // was typed; a secret without a code is refused in both states.
    if (!current.totp_bound || !secret.empty()) {
      if (secret.empty() || code.empty()) return fail(Error(kSyncTotpRequired));
      auto bound = sync::fetch_server_sync_credential(next, secret, code, env);
      if (!bound) return fail(bound.error());
      // The tokens of the binding go into the new settings before the bootstrap, which is handed
      // those settings. Its own answer then replaces both tokens.
      next.backup_upload_token = bound->backup_upload_token;
      next.device_sync_token = bound->device_sync_token;
      next.totp_bound = true;
      // The secret goes only to the first call; the code is passed to both.
      auto device = sync::bootstrap_device_sync_credential(next, code, env);
      if (!device) return fail(device.error());
      next.backup_upload_token = device->backup_upload_token;
      next.device_sync_token = device->device_sync_token;
    }
    // The first change to the document. The refusals above return before it.
    doc.server_sync = std::move(next);
    // Works on the document with the new settings already in it, and before the commit, so that
    // what it changes there is part of the same write.
    auto switched = sync::set_automatic_retry_pending(env.store, doc);
    if (!switched) return fail(switched.error());
    if (auto st = vault::commit_vault_change(session, store); !st) return fail(st.error());
    // After the commit, because the commit can still change the status: the tests find
    // backup_pending, not configured, in the device state as well. Skipped when the call above
    // reports that it switched nothing.
    if (*switched)
      if (auto st = sync::update_device_sync_state(env.store, doc, false, false); !st) return fail(st.error());
    // Read from the document, not from a copy made earlier, so the answer shows the status the
    // commit left.
    return snapshot_answer(doc.server_sync);
  });
}

// Needs no sync environment, as it answers from the open document alone.
Result<JsonText> server_sync_status(VaultState& state) {
  return vault::require_unlocked_vault(
      state, [&](VaultSession& session) -> Result<JsonText> { return snapshot_answer(session.data.server_sync); });
}

Result<JsonText> server_sync_disconnect(VaultState& state, const vault::StoreContext& ctx) {
  return vault::require_unlocked_vault(state, [&](VaultSession& session) -> Result<JsonText> {
    ServerSyncSettings& sync = session.data.server_sync;
    // Before the reset below: assigning empty strings would drop the old characters without
    // clearing them.
    for (std::string* token : {&sync.sync_token, &sync.backup_upload_token, &sync.device_sync_token})
      wipe_string(*token);
    sync = ServerSyncSettings{};
    sync.status = std::string(vault::sync_status::not_configured);
    // Saves the cleared settings. The entries in this device's store are not removed here; a test
    // expects the device credential to be still there afterwards.
    if (auto st = vault::commit_vault_change(session, ctx); !st) return fail(st.error());
    // The commit marks an on-change remote backup pending and says so in the status; with no
    // server left there is nothing to back up to. The file holds no status, so this is all of it.
    sync.status = std::string(vault::sync_status::not_configured);
    return snapshot_answer(sync);
  });
}

Result<JsonText> server_sync_auto(VaultState& state, const std::string& backup_dir, ThreadPool& pool,
                                  const SyncCommandsContext& ctx) {
  // Built on the calling thread before the work is handed on, so the call token belongs to the
  // session state at the moment of the command.
  const sync::SyncEnv env = command_env(state, ctx);
  return outcome_answer(sync::server_sync_auto(state, backup_dir, pool, *ctx.flights, *ctx.store, env, ctx.auto_sync));
}

Result<JsonText> server_sync_locked_fast_forward(VaultState& state, const std::string& vault_path,
                                                 const std::string& backup_dir, ThreadPool& pool,
                                                 const SyncCommandsContext& ctx) {
  // Succeeds only if the session lock is obtained and no session is in it. A lock that cannot be
  // had, poisoned or not, reads as a vault that is not unlocked. The guard ends with the lambda,
  // so the session is not kept locked during the run that follows.
  const auto no_session = [&]() -> Status {
    std::optional<Guarded<std::optional<VaultSession>>::Poisoned> poisoned;
    auto guard = state.session.lock(&poisoned);
    if (!guard) {
      if (poisoned) poisoned->release();
      return fail(vault_not_unlocked_error());
    }
    if (**guard) return fail(Error(sync::kLockedSessionStillActive));
    return ok();
  };
  // An early refusal, before the path is looked at and a pool thread is used. It is asked again
  // under the hold, where the answer counts.
  if (auto st = no_session(); !st) return fail(st.error());
  // System calls take a path as a C string, so a NUL inside it would cut it short and name a
  // different file.
  if (vault::holds_nul(vault_path)) return fail(Error(sync::kLockedLocalReadFailed));
  // Claims go by this resolved path. The plain "vault.enc" and its full path must end up as one
  // key, or an unlock and a run of the same file would not meet.
  const std::string path = vault::resolve_vault_path(vault_path, ctx.store->locations()).string();
  const sync::SyncEnv env = command_env(state, ctx);
  // Starts as the worker failure, which stands unless the pool delivers a result.
  Result<sync::ServerSyncOutcome> run = fail(Error(sync::kLockedWorkerFailed));
  try {
    run = pool.run([&]() -> Result<sync::ServerSyncOutcome> {
      // Lock-page sync off for this vault: answered without holding the file, which an unlock may
      // be opening right now.
      if (auto off = sync::locked_sync_off(path, *ctx.store, env)) return std::move(*off);
      // The file is held against an unlock of it for the whole run; an unlock that finished before
      // the hold was taken has left its session, which refuses the run.
      auto held = ctx.vault_files->enter(path);
      // Refused at once, without waiting, unlike an unlock that meets a run. The claim lives until
      // the lambda returns and so covers the whole run.
      if (!held) return fail(Error(sync::kSyncAlreadyRunning));
      // Must follow the claim. Asked only before it, an unlock could finish in the gap and leave a
      // session on a file that the run then replaces.
      if (auto st = no_session(); !st) return fail(st.error());
      return sync::run_locked_sync(path, backup_dir, *ctx.flights, *ctx.store, env);
    });
  } catch (...) {
    // Whatever the pool or the run throws becomes an ordinary command error instead of leaving the
    // handler.
    run = fail(Error(sync::kLockedWorkerFailed));
  }
  return outcome_answer(std::move(run));
}

// The hooks copy the shared pointers and the wait, not a reference to the context. The sets
// therefore stay alive with the store, and a wait changed in the context after this call has no
// effect.
void install_sync_run_hooks(vault::StoreContext& store, const SyncCommandsContext& ctx) {
  store.hooks.sync.runs_in_flight = [flights = ctx.flights] { return flights->any(); };
  store.hooks.sync.hold_vault_file = [files = ctx.vault_files, wait = ctx.unlock_waits_for_run](
                                         const std::string& vault_path) -> Result<std::shared_ptr<void>> {
    // An unlock waits here for a run of the same file to end, 5000 ms unless the context says
    // otherwise, and is refused after that.
    auto held = files->enter_within(vault_path, wait);
    if (!held) return fail(Error(vault::kVaultFileBeingSynced));
    // A shared_ptr<void> keeps the deleter of the real type, so the store can hold the claim
    // without knowing what it is. The claim ends when the last copy goes.
    return std::shared_ptr<void>(std::make_shared<sync::SyncFlightGuard>(std::move(*held)));
  };
}

// The handlers that need the context each capture a shared pointer to it, which keeps it alive as
// long as they are registered. Command and argument names are what callers send, and each lambda
// takes its parameters in the order of the params list.
void register_sync_commands(CommandRegistry& commands, std::shared_ptr<const SyncCommandsContext> ctx) {
  const auto vault_state = [] { return state<VaultState>("state"); };
  // The configuration is read before the state: a missing member is refused even while locked.
  commands.add_sync("server_sync_configure", params(arg<ServerSyncConfigInput>("config"), vault_state()),
                    [ctx](const ServerSyncConfigInput& config, VaultState& v) {
                      return server_sync_configure(v, config, *ctx);
                    });
  commands.add_sync("server_sync_status", params(vault_state()), [](VaultState& v) { return server_sync_status(v); });
  commands.add_sync("server_sync_disconnect", params(vault_state()),
                    [ctx](VaultState& v) { return server_sync_disconnect(v, *ctx->store); });
  commands.add_sync("server_sync_upload", params(arg<bool>("force"), arg<std::string>("totpCode"), vault_state()),
                    [ctx](bool force, const std::string& code, VaultState& v) {
                      return outcome_answer(sync::server_sync_upload(v, force, code, *ctx->store, command_env(v, *ctx)));
                    });
  commands.add_sync("server_sync_upload_remote_session",
                    params(arg<bool>("force"), arg<std::string>("totpCode"), vault_state()),
                    [ctx](bool force, const std::string& code, VaultState& v) {
                      return outcome_answer(
                          sync::server_sync_upload_remote_session(v, force, code, *ctx->store, command_env(v, *ctx)));
                    });
  commands.add_sync("server_sync_upload_backup", params(arg<std::string>("totpCode"), vault_state()),
                    [ctx](const std::string& code, VaultState& v) -> Result<JsonText> {
                      auto backup = sync::server_sync_upload_backup(v, code, *ctx->store, command_env(v, *ctx));
                      if (!backup) return fail(backup.error());
                      return JsonText{sync::write_server_sync_backup_json(*backup)};
                    });
  commands.add_sync("retry_pending_remote_backup", params(vault_state()), [ctx](VaultState& v) -> Result<JsonText> {
    auto answer = sync::retry_pending_remote_backup(v, *ctx->store, command_env(v, *ctx));
    if (!answer) return fail(answer.error());
    // The answer is plain text, so it is written as a JSON string: idle goes out with its quotes.
    json::JsonOut out;
    out.string(*answer);
    return JsonText{out.take()};
  });
  commands.add_sync("server_sync_list_backups", params(arg<std::string>("totpCode"), vault_state()),
                    [ctx](const std::string& code, VaultState& v) -> Result<JsonText> {
                      auto list = sync::server_sync_list_backups(v, code, *ctx->store, command_env(v, *ctx));
                      if (!list) return fail(list.error());
                      json::JsonOut out;
                      out.begin_array();
                      for (const auto& backup : *list) {
                        // Already a complete JSON object, so it goes in raw; as a string it would
                        // be quoted once more. The text needs a name here because the next line
                        // only views it.
                        const WipedString one = sync::write_server_sync_backup_json(backup);
                        out.raw_value(std::string_view(one.data(), one.size()));
                      }
                      out.end_array();
                      return JsonText{out.take()};
                    });
  commands.add_sync("server_sync_delete_old_backups",
                    params(arg<std::int64_t>("keepLatest"), arg<std::string>("totpCode"), vault_state()),
                    [ctx](std::int64_t keep, const std::string& code, VaultState& v) -> Result<JsonText> {
                      auto deleted =
                          sync::server_sync_delete_old_backups(v, keep, code, *ctx->store, command_env(v, *ctx));
                      if (!deleted) return fail(deleted.error());
                      json::JsonOut out;
                      // The answer is a bare number, for instance 0 when there was nothing beyond
                      // the backups to keep.
                      out.i64(*deleted);
                      return JsonText{out.take()};
                    });
  commands.add_sync("server_sync_download_backup",
                    params(arg<std::string>("backupId"), arg<std::string>("backupDir"), arg<std::string>("totpCode"),
                           vault_state()),
                    [ctx](const std::string& id, const std::string& dir, const std::string& code, VaultState& v) {
                      return outcome_answer(
                          sync::server_sync_download_backup(v, id, dir, code, *ctx->store, command_env(v, *ctx)));
                    });
  commands.add_sync("server_sync_download",
                    params(arg<bool>("force"), arg<std::string>("backupDir"), arg<std::string>("totpCode"),
                           vault_state()),
                    [ctx](bool force, const std::string& dir, const std::string& code, VaultState& v) {
                      // The command lists the folder before the code, the sync function the code
                      // before the folder. Both are strings, so swapping them would still compile.
                      return outcome_answer(
                          sync::server_sync_download(v, force, code, dir, *ctx->store, command_env(v, *ctx)));
                    });
  // The code and the folder must be sent even when they are empty: a call without backupDir is
  // refused, while an empty code is accepted for switching off.
  commands.add_sync("server_sync_set_automatic",
                    params(arg<bool>("enabled"), arg<std::string>("totpCode"), arg<std::string>("backupDir"),
                           vault_state()),
                    [ctx](bool enabled, const std::string& code, const std::string& dir, VaultState& v) {
                      return outcome_answer(
                          sync::server_sync_set_automatic(v, enabled, code, dir, *ctx->store, command_env(v, *ctx)));
                    });
  commands.add_async("server_sync_auto", params(vault_state(), arg<std::string>("backupDir"), blocking_pool()),
                     [ctx](VaultState& v, const std::string& dir, ThreadPool& pool) {
                       return server_sync_auto(v, dir, pool, *ctx);
                     });
  // The caller names the file, because with the vault locked there is no session to take the path
  // from.
  commands.add_async("server_sync_locked_fast_forward",
                     params(vault_state(), arg<std::string>("vaultPath"), arg<std::string>("backupDir"),
                            blocking_pool()),
                     [ctx](VaultState& v, const std::string& path, const std::string& dir, ThreadPool& pool) {
                       return server_sync_locked_fast_forward(v, path, dir, pool, *ctx);
                     });
  commands.add_sync("server_sync_current_info", params(arg<std::string>("totpCode"), vault_state()),
                    [ctx](const std::string& code, VaultState& v) {
                      return outcome_answer(sync::server_sync_current_info(v, code, *ctx->store, command_env(v, *ctx)));
                    });
}

}  // namespace tessaryn::app
