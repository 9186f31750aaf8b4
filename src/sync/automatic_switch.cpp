/*
 * Turns automatic sync on or off for the unlocked vault. Switching off takes one pass over the
 * session; switching on takes two, with the credential step between them so that the session is
 * not held during its server calls. The first pass notes the connection, path and vault id, and
 * the second goes on only if the same vault is still unlocked. The vault is written before this
 * device's state is recorded, and both come before the first sync, so a failed sync leaves the
 * switch on and pending.
 */
#include "sync/automatic_switch.hpp"

#include <string>

#include "common/state_errors.hpp"
#include "common/utf8.hpp"
#include "sync/device_state.hpp"
#include "sync/run.hpp"
#include "vault/store/commit.hpp"
#include "vault/store/session.hpp"

namespace tessaryn::sync {
namespace {

namespace status = vault::sync_status;

// What the first look under the lock found: the vault the credentials are for.
struct SwitchTarget {
  SyncConnection connection;
  std::string path;
  std::string vault_id;
};

// This device's sync credential for the connection's vault: stored, granted by a signed request
// of this device, or bootstrapped with the code. No lock is held.
Status ensure_device_sync_credential(const SyncConnection& connection, std::string_view totp_code,
                                     const SyncEnv& env) {
  auto stored = load_device_sync_credential(env.store, connection.vault_id);
  if (!stored) return fail(stored.error());
  // A stored credential ends the step at once, so the code isn't looked at, even when it is blank.
  if (*stored) return ok();
  auto device = env.store.find_local_device_credential(connection.vault_id);
  if (!device) return fail(device.error());
  if (*device && env.request_device_sync_credentials) {
    const DeviceCredentialsRequest request{connection.server_url, connection.account_id, connection.vault_id,
                                           &**device, "{}"};
    // A failed signed request is not an error here: it falls through to the code, and its reason
    // is dropped.
    if (auto granted = env.request_device_sync_credentials(request, env.call)) {
      const DeviceSyncCredential tokens(std::move(granted->backup_upload_token),
                                        std::move(granted->device_sync_token));
      return store_device_sync_credential(env.store, connection.vault_id, tokens);
    }
  }
  // A blank code can only be refused as a lost authorisation: ask for the code instead.
  if (trim_white_space(totp_code).empty()) return fail(Error(kDeviceSyncCredentialRequired));
  auto bootstrapped = bootstrap_device_sync_credential(connection, totp_code, env);
  if (!bootstrapped) return fail(bootstrapped.error());
  return ok();
}

Result<ServerSyncOutcome> switch_on(vault::VaultSession& session, std::string_view totp_code,
                                    std::string_view backup_dir, const vault::StoreContext& ctx,
                                    const SyncEnv& env) {
  vault::VaultData& doc = session.data;
  // Either one is enough: a vault without a bound authenticator still passes when remote unlock is
  // enabled.
  if (!doc.server_sync.totp_bound && !doc.remote_unlock.enabled) return fail(Error(kAuthenticatorRequired));
  if (auto st = update_automatic_enable_prompt(env.store, doc); !st) return fail(st.error());
  if (auto st = request_backup_credential(doc, totp_code, env); !st) return fail(st.error());
  if (auto st = request_device_sync_credential(doc, totp_code, env); !st) return fail(st.error());
  doc.server_sync.automatic = true;
  doc.server_sync.status = std::string(status::pending);
  switch_remote_backup_on(doc.backup_settings.remote);
  // Written with the status already pending, so if the process stops before the sync ends, the
  // stored vault still says that one is due.
  if (auto st = vault::persist_vault_now(session, ctx); !st) return fail(st.error());
  if (auto st = update_device_sync_state(env.store, doc, false, false); !st) return fail(st.error());
  auto outcome = run_server_sync(session, backup_dir, true, ctx, env);
  if (!outcome) {
    // The switch itself stands; only the sync is marked as still due. The caller gets the sync's
    // error, and a failure to refresh the device state is ignored so as not to replace it.
    mark_server_sync_pending(session.data);
    (void)refresh_device_sync_state(env.store, session.data);
  }
  return outcome;
}

}  // namespace

Result<ServerSyncOutcome> server_sync_set_automatic(vault::VaultState& state, bool enabled,
                                                    std::string_view totp_code, std::string_view backup_dir,
                                                    const vault::StoreContext& ctx, const SyncEnv& env) {
  // Switching off needs neither a connection nor a credential, so it doesn't depend on sync
  // settings that resolve or a server that answers.
  if (!enabled) {
    return vault::require_unlocked_vault(state, [&](vault::VaultSession& session) -> Result<ServerSyncOutcome> {
      vault::VaultData& doc = session.data;
      doc.server_sync.automatic = false;
      doc.backup_settings.remote.pending = false;
      if (auto st = vault::persist_vault_now(session, ctx); !st) return fail(st.error());
      if (auto st = update_device_sync_state(env.store, doc, true, false); !st) return fail(st.error());
      return new_sync_outcome(status::disabled, kAutomaticOffMessage, "", "", "", *ctx.env.clock);
    });
  }

  auto target = vault::require_unlocked_vault(state, [&](vault::VaultSession& session) -> Result<SwitchTarget> {
    auto connection = resolve_sync_connection(session.data, env.env);
    if (!connection) return fail(connection.error());
    // The target owns its values, because the session may be locked or replaced once this callback
    // returns.
    return SwitchTarget{std::move(*connection), session.path, session.file.vault_id};
  });
  if (!target) return fail(target.error());
  if (auto st = ensure_device_sync_credential(target->connection, totp_code, env); !st) return fail(st.error());

  return vault::require_unlocked_vault(state, [&](vault::VaultSession& session) -> Result<ServerSyncOutcome> {
    // Both are compared: the same path may hold another vault by now, and a copied file can carry
    // the same id under another path.
    if (session.path != target->path || session.file.vault_id != target->vault_id)
      return fail(vault_not_unlocked_error());
    return switch_on(session, totp_code, backup_dir, ctx, env);
  });
}

}  // namespace tessaryn::sync
