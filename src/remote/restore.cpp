/*
 * Brings a server-held vault onto a device that has no file for it. The device's stored credential
 * earns sync tokens, the tokens fetch the ciphertext, and the key service's share with the master
 * password opens it. The document's sync and remote-unlock settings are then set up for this
 * device, and the downloaded bytes are installed with an anchor before the session starts. The
 * order keeps failures cheap: the share is requested only for a well-formed file, and the target
 * is written only after the network steps. A single lock covers the whole attempt, and its errors
 * are normalized at one exit.
 */
#include "remote/restore.hpp"

#include <mutex>

#include "common/state_errors.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "remote/device_requests.hpp"
#include "remote/release.hpp"
#include "remote/device_check.hpp"
#include "remote/remote_session.hpp"
#include "sync/credentials.hpp"
#include "sync/device_state.hpp"
#include "sync/install.hpp"
#include "sync/outcome.hpp"
#include "vault/codec/readers.hpp"
#include "vault/model/normalize.hpp"
#include "vault/store/anchors.hpp"
#include "vault/store/key_header.hpp"
#include "vault/store/paths.hpp"
#include "vault/store/session.hpp"
#include "vault/store/vault_file_io.hpp"
#include "vault/store/work_db.hpp"

namespace tessaryn::remote {

namespace {

constexpr std::string_view kRestoreStorageFailed = "remote_restore_storage_failed";
// Not counted when the envelope or salt is malformed, but counted when the file opened and its
// document does not parse.
constexpr std::string_view kRestoreVaultInvalid = "remote_restore_vault_invalid";

// Returns raw error texts and relies on the caller holding state.unlock_attempts, as the wait
// check and the later count must belong to one attempt.
Result<WipedString> restore_steps(vault::VaultState& state, const RemoteVaultRestore& input,
                                  const vault::StoreContext& ctx, const KeyServiceEnv& keys) {
  const Clock& clock = *ctx.env.clock;
  // For failures from the released share onwards; earlier ones return through fail and leave the
  // throttle alone.
  auto counted = [&](Error text) -> Result<WipedString> {
    return fail(counted_unlock_failure(state, clock, std::move(text)));
  };
  if (auto st = check_unlock_attempt(state, clock, kServerFlowLockTexts); !st) return fail(st.error());
  if (trim_white_space(input.account_id).empty() || trim_white_space(input.vault_id).empty())
    return fail("remote_restore_identity_required");
  // Both codes are required up front, although the sync code is used only if the downloaded
  // document turns out to have automatic sync on.
  if (trim_white_space(input.sync_totp_code).empty() || trim_white_space(input.remote_totp_code).empty())
    return fail("remote_restore_totp_required");
  // An embedded NUL would end the path early in calls that take C strings, so the path checked and
  // the path written could differ.
  if (vault::holds_nul(input.vault_path)) return fail("remote_restore_failed");
  const vault::DataLocations at = ctx.locations();
  const std::filesystem::path target = vault::resolve_vault_path(input.vault_path, at);
  // A restore never replaces a file: the path is checked as a vault and also as any existing
  // entry.
  if (vault::vault_file_exists(input.vault_path, at) || ctx.env.files->exists(target.string()))
    return fail("remote_restore_target_exists");

  const sync::SyncEnv env = remote_sync_env(ctx, keys);
  auto sync_base = sync::sync_service_base_url(env.env);
  if (!sync_base) return fail(sync_base.error());
  // No document is open yet, so these settings are built from the input just to form a connection.
  // Automatic stays off until the document's own choice is known.
  vault::ServerSyncSettings placeholder;
  placeholder.server_url = *sync_base;
  placeholder.account_id = std::string(trim_white_space(input.account_id));
  placeholder.vault_id = std::string(trim_white_space(input.vault_id));
  placeholder.status = "restored";
  placeholder.enabled = true;
  placeholder.automatic = false;
  placeholder.totp_bound = true;
  auto connection = sync::default_sync_connection(placeholder, env.env);
  if (!connection) return fail(connection.error());
  const std::string vault_id(trim_white_space(connection->vault_id));

  auto found = env.store.find_local_device_credential(vault_id);
  if (!found) return fail(found.error());
  if (!*found) return fail(Error(kDeviceNotAuthorized));
  const LocalDeviceCredential& credential = **found;
  auto key_url = key_service_checked_url(keys);
  if (!key_url) return fail(key_url.error());
  {
    // The context takes a clone of the private key because the credential in `found` is needed
    // again for the release and the device fields.
    const DeviceAuthorizationContext context{
        keys, connection->account_id, connection->vault_id,
        LocalDeviceCredential{credential.device_id, credential.device_name, credential.device_public_key,
                              credential.device_private_key.clone()}};
    auto tokens = request_device_sync_credentials(context);
    // Only an unavailable service is reported as a network problem; every other refusal reads as a
    // device that is not authorized.
    if (!tokens)
      return fail(tokens.error() == kDeviceUnavailable ? "remote_restore_network_unavailable"
                                                       : std::string(kDeviceNotAuthorized));
    // Stored before the download, so the tokens remain in the device store even if a later step
    // fails.
    if (!sync::store_device_sync_credential(env.store, vault_id,
                                            sync::DeviceSyncCredential(tokens->backup_upload_token,
                                                                       tokens->device_sync_token)))
      return fail("remote_restore_credential_store_failed");
    connection->backup_upload_token = tokens->backup_upload_token;
    connection->device_sync_token = tokens->device_sync_token;
  }

  // The device sync token authenticates the download: no code goes with it.
  auto download = sync::fetch_server_vault_for_connection(*connection, "", env.call);
  if (!download) return fail(download.error());
  auto verified = sync::verify_server_ciphertext(*download);
  if (!verified) return fail("remote_restore_ciphertext_invalid");
  // A view into verified->bytes, which stay unchanged because the same bytes are installed further
  // down.
  const std::string_view file_text(reinterpret_cast<const char*>(verified->bytes.data()), verified->bytes.size());
  auto envelope = vault::read_vault_file(file_text);
  // Envelope and salt are checked before the release, so a malformed file costs no remote code and
  // no counted failure.
  if (!envelope || !vault::check_vault_envelope(*envelope)) return fail(Error(kRestoreVaultInvalid));
  if (!vault::decode_vault_salt(envelope->salt)) return fail(Error(kRestoreVaultInvalid));

  // A refused or unanswered release counts nothing; only a share that does not open the vault does.
  auto released = release_remote_key_share(keys, connection->account_id, vault_id,
                                           trim_white_space(input.remote_totp_code), *found);
  if (!released) return fail(released.error());
  auto share = vault::decode_server_key_share(released->server_key_share);
  if (!share) return counted(Error(kGeneralUnlockFailure));
  auto opened = open_with_server_share(*envelope, input.password.bytes(), share->span(), vault_id);
  // The share is wiped before the result is looked at, so both outcomes leave it cleared.
  share->clear();
  // Whatever stopped the opening counts, a derivation the envelope's parameters refuse included.
  if (!opened) return counted(Error("remote_restore_master_password_invalid"));
  auto parsed = vault::read_vault_data_a(opened->document.view());
  // The plain text is wiped whether or not it parsed; the key is kept only when it did.
  opened->document.clear();
  if (!parsed) {
    opened->key.clear();
    return counted(Error(kRestoreVaultInvalid));
  }
  vault::VaultData document = std::move(*parsed);
  // Has to wait for the opening, since the security epoch is inside the encrypted document. The
  // password was right here, so a refusal is not counted.
  if (auto st = vault::check_key_header(env.store, *envelope, document.sync_metadata.security_epoch,
                                        vault::kOlderKeyHeaderFromServer);
      !st)
    return fail(st.error());
  vault::normalize_vault_data(document, ctx.model);
  if (auto st = env.store.load_local_drafts(document, true, opened->key.span()); !st) return fail(st.error());

  // Read now because apply_restored_backup_settings replaces server_sync, and the connection's own
  // flag is false.
  const bool automatic = document.server_sync.automatic;
  vault::ServerSyncSettings synced = *connection;
  sync::mark_server_synced(synced, download->version_tag, download->sha256_hash, verified->digest, "synced", clock);
  apply_restored_backup_settings(document, std::move(synced), automatic);
  // The document may come from another device, so the binding is rewritten with this device's
  // identity and the share version just released.
  vault::RemoteUnlockSettings& remote = document.remote_unlock;
  remote.enabled = true;
  remote.server_url = *key_url;
  remote.account_id = connection->account_id;
  remote.vault_id = connection->vault_id;
  remote.server_share_version = released->server_share_version;
  remote.status = "verified";
  remote.last_verified_at = now_rfc3339(clock);
  remote.device_binding_required = true;
  remote.device_id = credential.device_id;
  remote.device_name = credential.device_name;
  remote.device_public_key = credential.device_public_key;
  if (automatic) {
    // Asked for before any file is written, so a refused code leaves the target free for a retry.
    if (auto st = sync::request_backup_credential(document, input.sync_totp_code, env); !st) return fail(st.error());
    if (auto st = sync::request_device_sync_credential(document, input.sync_totp_code, env); !st)
      return fail(st.error());
    if (auto st = sync::update_device_sync_state(env.store, document, false, false); !st) return fail(st.error());
  } else if (auto st = sync::prompt_automatic_sync_after_bootstrap(env.store, document); !st) {
    return fail(st.error());
  }

  // The server's exact bytes, where no file is: their digest is the one the sync settings record.
  if (!vault::create_vault_data_dir(target)) return fail(Error(kRestoreStorageFailed));
  const std::string path = target.string();
  if (!vault::install_new_vault_file(path, verified->bytes, ctx.env)) return fail(Error(kRestoreStorageFailed));
  if (!vault::write_rollback_anchor(path, *envelope, verified->digest, ctx.env)) {
    // Without its anchor the file would block every retry as an existing target.
    (void)ctx.env.files->remove(path);
    return fail(Error(kRestoreStorageFailed));
  }

  // The settings changed above are in this session's data, while the installed file still holds
  // the server's bytes.
  vault::VaultSession next;
  next.path = lossy_utf8(path);
  next.file = std::move(*envelope);
  next.data = std::move(document);
  next.vault_key = std::move(opened->key);
  return install_unlocked_session(
      state, std::move(next), ctx,
      [&](vault::VaultSession& session) -> Result<WipedString> {
        // The throttle is reset last, so a failed database refresh or header record does not clear
        // earlier failures.
        if (auto st = vault::refresh_work_database(at.data_dir, session, target, clock); !st) return fail(st.error());
        if (auto st = vault::record_session_key_header(session, ctx); !st) return fail(st.error());
        WipedString view = vault::vault_view(ctx, session.data);
        if (auto st = vault::reset_throttle(state.unlock_throttle, kUnlockStateUnavailableCode); !st)
          return fail(st.error());
        return view;
      },
      kServerFlowLockTexts);
}

}  // namespace

// `automatic` is the restored document's choice and overrides the flag in `settings`. When it is
// false, the remote backup settings stay as the document had them.
void apply_restored_backup_settings(vault::VaultData& document, vault::ServerSyncSettings settings, bool automatic) {
  settings.automatic = automatic;
  document.server_sync = std::move(settings);
  if (automatic) sync::switch_remote_backup_on(document.backup_settings.remote);
}

Result<WipedString> restore_remote_server_vault(vault::VaultState& state, const RemoteVaultRestore& input,
                                                const vault::StoreContext& ctx, const KeyServiceEnv& keys) {
  // Held from the wait check to the count, so parallel attempts cannot all pass the check before
  // one of them is counted.
  std::lock_guard<std::mutex> attempt(state.unlock_attempts);
  auto restored = restore_steps(state, input, ctx, keys);
  if (!restored) return fail(normalize_remote_restore_error(restored.error()));
  return restored;
}

}  // namespace tessaryn::remote
