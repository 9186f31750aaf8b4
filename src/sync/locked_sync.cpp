#include "sync/locked_sync.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "common/time.hpp"
#include "common/utf8.hpp"
#include "sync/device_state.hpp"
#include "sync/install.hpp"
#include "sync/server_client.hpp"
#include "vault/codec/readers.hpp"
#include "vault/store/anchors.hpp"
#include "vault/store/container.hpp"
#include "vault/store/key_header.hpp"
#include "vault/store/vault_file_io.hpp"

namespace tessaryn::sync {
namespace {

// Only what the device state remembers of the server's bookkeeping; the address and the sync
// token are this build's configured ones, as for every unlocked run.
Result<SyncConnection> locked_sync_connection(const LocalDeviceSyncState& state, const DeviceSyncCredential& credential,
                                              const EnvLookup& env) {
  vault::ServerSyncSettings settings;
  settings.enabled = true;
  settings.automatic = true;
  settings.server_url = state.server_url;
  settings.account_id = state.account_id;
  settings.vault_id = state.vault_id;
  settings.remote_version = state.remote_version;
  settings.remote_hash = state.remote_hash;
  settings.last_sync_at = state.last_sync_at;
  settings.last_sync_hash = state.last_sync_hash;
  settings.status = state.status;
  settings.backup_upload_token = credential.backup_upload_token;
  settings.device_sync_token = credential.device_sync_token;
  return default_sync_connection(settings, env);
}

Status save_locked_state(const SyncEnv& env, LocalDeviceSyncState& state, std::string_view status) {
  state.status = std::string(status);
  state.pending = status == vault::sync_status::pending;
  return save_device_sync_state(env.store, state);
}

void mark_locked_synced(LocalDeviceSyncState& state, std::string_view version_tag, std::string_view remote_digest,
                        std::string_view last_sync_hash, std::uint64_t generation, const Clock& clock) {
  state.last_sync_generation = std::max(state.last_sync_generation, generation);
  state.remote_version = std::string(version_tag);
  state.remote_hash = std::string(remote_digest);
  state.last_sync_hash = std::string(last_sync_hash);
  state.last_sync_at = now_rfc3339(clock);
}

ServerSyncOutcome locked_outcome(std::string_view status, std::string_view message, std::string_view remote_version,
                                 std::string_view local_hash, std::string_view remote_hash, std::uint64_t local_gen,
                                 std::uint64_t remote_gen, const Clock& clock) {
  ServerSyncOutcome out = new_sync_outcome(status, message, remote_version, local_hash, remote_hash, clock);
  out.local_generation = local_gen;
  out.remote_generation = remote_gen;
  return out;
}

// The local vault file as a run reads it: its digest and envelope.
struct LockedLocal {
  std::string digest;
  vault::VaultFile file;
};

Result<LockedLocal> read_locked_local(const std::string& vault_path, const vault::StoreContext& ctx) {
  auto bytes = vault::read_vault_file_bytes(vault_path, ctx.env);
  if (!bytes) return fail(Error(kLockedLocalReadFailed));
  auto file = vault::read_vault_file(bytes_text(*bytes));
  if (!file || !vault::check_vault_envelope(*file)) return fail(Error(kLockedLocalFormatInvalid));
  return LockedLocal{vault::hex_digest32(*bytes), std::move(*file)};
}

// A run's answer when lock-page sync is off for the vault (`stored`: its device sync state).
std::optional<ServerSyncOutcome> answer_when_off(const std::optional<LocalDeviceSyncState>& stored,
                                                 std::string_view local_digest, const Clock& clock) {
  if (!stored) return new_sync_outcome(vault::sync_status::disabled, kLockedNotConfiguredMessage, "", local_digest, "", clock);
  if (!stored->automatic)
    return new_sync_outcome(vault::sync_status::disabled, kLockedAutomaticOffMessage, stored->remote_version,
                            local_digest, stored->remote_hash, clock);
  return std::nullopt;
}

}  // namespace

std::optional<ServerSyncOutcome> locked_sync_off(const std::string& vault_path, const vault::StoreContext& ctx,
                                                 const SyncEnv& env) {
  auto local = read_locked_local(vault_path, ctx);
  if (!local) return std::nullopt;
  auto stored = load_device_sync_state(env.store, trim_white_space(local->file.vault_id));
  if (!stored) return std::nullopt;
  return answer_when_off(*stored, local->digest, *ctx.env.clock);
}

Result<ServerSyncOutcome> run_locked_sync(const std::string& vault_path, std::string_view backup_dir,
                                          SyncFlights& flights, const vault::StoreContext& ctx, const SyncEnv& env) {
  const Clock& clock = *ctx.env.clock;
  auto read = read_locked_local(vault_path, ctx);
  if (!read) return fail(read.error());
  const std::string& local_digest = read->digest;
  const vault::VaultFile& local = read->file;

  const std::string vault_id(trim_white_space(local.vault_id));
  auto flight = flights.enter(vault_id);
  if (!flight) return fail(flight.error());

  auto stored = load_device_sync_state(env.store, vault_id);
  if (!stored) return fail(stored.error());
  if (auto off = answer_when_off(*stored, local_digest, clock)) return std::move(*off);
  LocalDeviceSyncState state = std::move(**stored);

  auto credential = load_device_sync_credential(env.store, vault_id);
  if (!credential) return fail(credential.error());
  if (!*credential) return fail(Error(kDeviceSyncCredentialRequired));
  auto connection = locked_sync_connection(state, **credential, env.env);
  if (!connection) return fail(connection.error());
  auto download = fetch_server_vault(*connection, env.call);
  wipe_string(connection->backup_upload_token);
  wipe_string(connection->device_sync_token);
  if (!download) return fail(download.error());
  auto verified = verify_server_ciphertext(*download);
  if (!verified) return fail(verified.error());
  auto remote = vault::read_vault_file(bytes_text(verified->bytes));
  if (!remote || !vault::check_vault_envelope(*remote)) return fail(Error(kLockedRemoteFormatInvalid));
  if (remote->vault_id != local.vault_id) return fail(Error(kLockedVaultIdMismatch));

  const std::string& tag = download->version_tag;
  if (ascii_iequals(local_digest, verified->digest)) {
    mark_locked_synced(state, tag, verified->digest, local_digest, remote->generation, clock);
    if (auto st = save_locked_state(env, state, vault::sync_status::synced); !st) return fail(st.error());
    return locked_outcome("unchanged", kLockedUnchangedMessage, tag, local_digest, verified->digest,
                          local.generation, remote->generation, clock);
  }

  const std::string_view last_synced = trim_white_space(state.last_sync_hash);
  if (last_synced.empty() || !ascii_iequals(last_synced, local_digest)) {
    if (auto st = save_locked_state(env, state, vault::sync_status::pending); !st) return fail(st.error());
    return locked_outcome(vault::sync_status::pending, kLockedPendingMessage, tag, local_digest, verified->digest,
                          local.generation, remote->generation, clock);
  }
  if (remote->generation <= local.generation) {
    if (auto st = save_locked_state(env, state, vault::sync_status::pending); !st) return fail(st.error());
    return fail(Error(kLockedRemoteNotNewer));
  }
  // Without the key nothing shows the server's file opens with this device's password: one
  // wrapped under another header (a re-key, another key mode) waits for the unlocked sync.
  if (!same_key_header(local, *remote)) return fail(Error(kLockedRemoteKeyChanged));
  // Nor may the local file's header stand in for the one this device holds: a file under a
  // replaced header put in its place must not let the server's copy under that header in.
  if (auto st = vault::check_unopened_key_header(env.store, *remote, vault::kOlderKeyHeaderFromServer,
                                                 kLockedRemoteKeyChanged);
      !st)
    return fail(st.error());

  std::error_code ec;
  if (ctx.hooks.backups.create_versioned_backup && std::filesystem::is_regular_file(vault_path, ec))
    (void)ctx.hooks.backups.create_versioned_backup(vault_path, std::string(backup_dir), kLockedBackupKeep);
  // Over a file an earlier run installed and no unlock has opened yet (it may not open), the
  // ".previous" beside it is the last file this device opened, which an unlock puts back when the
  // download does not open: it stays there.
  const bool over_own_install =
      !state.locked_install_hash.empty() && ascii_iequals(state.locked_install_hash, local_digest);
  // The file this run keeps as ".previous" may later go back in place only if this device's
  // anchors take it now: a copy put back behind the device's back is never what goes back.
  const std::string replaced_hash =
      over_own_install ? state.locked_replaced_hash
      : vault::verify_rollback_anchor(vault_path, local, local_digest, ctx.env) ? local_digest
                                                                                 : std::string();
  if (!vault::install_synced_vault_file(vault_path, verified->bytes, local.vault_id, remote->generation, ctx.env,
                                        !over_own_install) ||
      !vault::write_rollback_anchor(vault_path, *remote, verified->digest, ctx.env))
    return fail(Error(kLockedAtomicInstallFailed));

  mark_locked_synced(state, tag, verified->digest, verified->digest, remote->generation, clock);
  state.locked_install_hash = verified->digest;
  state.locked_replaced_hash = replaced_hash;
  if (auto st = save_locked_state(env, state, vault::sync_status::synced); !st) return fail(st.error());
  return locked_outcome("downloaded", kLockedDownloadedMessage, tag, verified->digest, verified->digest,
                        remote->generation, remote->generation, clock);
}

}  // namespace tessaryn::sync
