/*
 * Turns a vault file fetched from the sync server into an unlocked session held in memory. The
 * entry function holds the attempt mutex around server_open_steps and maps the error it gets to
 * the caller's texts. Inside the steps, throttle and inputs are checked before any request, the
 * ciphertext is verified before it is parsed, and a key share is asked for once the file reads as
 * a vault. The decrypted document then gets its sync settings and moves, with its key, into the
 * session, from which the view is built.
 */
#include "remote/server_open.hpp"

#include <mutex>

#include "common/state_errors.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "remote/release.hpp"
#include "remote/device_check.hpp"
#include "remote/remote_session.hpp"
#include "remote/remote_unlock.hpp"
#include "sync/device_state.hpp"
#include "sync/install.hpp"
#include "sync/outcome.hpp"
#include "vault/codec/readers.hpp"
#include "vault/model/constructors.hpp"
#include "vault/model/normalize.hpp"
#include "vault/store/app_lock.hpp"
#include "vault/store/key_header.hpp"
#include "vault/store/session.hpp"

namespace tessaryn::remote {

namespace {

// The caller must hold state.unlock_attempts. Failures leave in two ways: a plain fail leaves the
// throttle's count alone, while counted adds one and is used once a share was released or the
// password was tried.
Result<WipedString> server_open_steps(vault::VaultState& state, const ServerVaultOpening& input,
                                      const vault::StoreContext& ctx, const KeyServiceEnv& keys) {
  const Error general(kGeneralUnlockFailure);
  const Clock& clock = *ctx.env.clock;
  // A counted failure: the throttle's own text when its lock is unusable.
  auto counted = [&](Error text) -> Result<WipedString> {
    return fail(counted_unlock_failure(state, clock, std::move(text)));
  };
  if (auto st = check_unlock_attempt(state, clock, kServerFlowLockTexts); !st) return fail(st.error());
  // Needed with remote unlock off too: the same address becomes the sync server's URL below.
  auto key_url = key_service_checked_url(keys);
  if (!key_url) return fail(key_url.error());

  const sync::SyncEnv env = remote_sync_env(ctx, keys);
  // Input for default_sync_connection; from there on its result is used, not this object. Blanks
  // are trimmed, so " acct-1 " becomes "acct-1".
  vault::ServerSyncSettings placeholder;
  placeholder.server_url = *key_url;
  placeholder.sync_token = std::string(trim_white_space(input.sync_token));
  placeholder.account_id = std::string(trim_white_space(input.account_id));
  placeholder.vault_id = std::string(trim_white_space(input.vault_id));
  placeholder.status = std::string(vault::sync_status::remote_ephemeral);
  placeholder.enabled = true;
  placeholder.automatic = false;
  placeholder.totp_bound = true;
  auto connection = sync::default_sync_connection(placeholder, env.env);
  if (!connection) return fail(connection.error());
  if (trim_white_space(input.sync_totp_code).empty()) return fail("remote_open_requires_sync_auth");
  if (input.remote_unlock_enabled && trim_white_space(input.remote_totp_code).empty())
    return fail("remote_open_requires_unlock_auth");

  auto download = sync::fetch_server_vault_for_connection(*connection, input.sync_totp_code, env.call);
  if (!download) return fail(download.error());
  auto verified = sync::verify_server_ciphertext(*download);
  if (!verified) return fail(verified.error());
  // A view into verified->bytes, so verified must outlive the parsing.
  const std::string_view file_text(reinterpret_cast<const char*>(verified->bytes.data()), verified->bytes.size());
  auto envelope = vault::read_vault_file(file_text);
  if (!envelope || !vault::check_vault_envelope(*envelope)) return fail(general);

  const std::string_view vault_id = trim_white_space(connection->vault_id);
  const std::span<const std::uint8_t> password = input.password.bytes();
  std::optional<RemoteUnlockReleaseResponse> released;
  vault::OpenedVault opened;
  if (input.remote_unlock_enabled) {
    // The decoded salt is thrown away: an unusable one is refused here, uncounted, before a share
    // is requested.
    if (!vault::decode_vault_salt(envelope->salt)) return fail(general);
    const std::optional<LocalDeviceCredential> credential =
        ctx.device_store(ctx.locations()).try_local_device_credential(vault_id);
    if (!credential) return fail(Error(kDeviceNotAuthorized));
    auto answer = release_remote_key_share(keys, connection->account_id, vault_id,
                                           trim_white_space(input.remote_totp_code), credential);
    if (!answer) return fail(answer.error());
    // Kept outside the branch because its attempts are merged into the login history after
    // decryption.
    released = std::move(*answer);
    auto share = vault::decode_server_key_share(released->server_key_share);
    if (!share) return counted(general);
    auto with_share = open_with_server_share(*envelope, password, share->span(), vault_id);
    // Cleared before the result is looked at, so the failure return below cannot skip it.
    share->clear();
    // Every failure to open counts, a derivation the envelope's parameters refuse included.
    if (!with_share) return counted(general);
    opened = std::move(*with_share);
  } else {
    auto with_password = vault::open_vault_with_password(*envelope, password);
    if (!with_password) return counted(general);
    opened = std::move(*with_password);
  }
  auto parsed = vault::read_vault_data_a(opened.document.view());
  // The plaintext is cleared before the parse result is checked, so both outcomes drop it. The key
  // is cleared by hand on failure, as it is still needed on success.
  opened.document.clear();
  if (!parsed) {
    opened.key.clear();
    return counted(general);
  }
  vault::VaultData document = std::move(*parsed);
  // Has to wait for decryption, because the security epoch is inside the document. A refusal is
  // not counted: the password did open the file.
  if (auto st = vault::check_key_header(ctx.device_store(ctx.locations()), *envelope,
                                        document.sync_metadata.security_epoch, vault::kOlderKeyHeaderFromServer);
      !st)
    return fail(st.error());
  vault::normalize_vault_data(document, ctx.model);
  // Uses opened.key, so it must stay ahead of the move into the session.
  if (auto st = ctx.device_store(ctx.locations()).load_local_drafts(document, true, opened.key.span()); !st) return fail(st.error());
  vault::clear_app_lock_if_same_as_master(document, input.password.view());
  // No credential is given: no attempt is named after this device.
  if (released) merge_remote_unlock_attempts(document, *released, nullptr);
  else vault::new_login_history_entry(document, "master", true, "", ctx.model);
  // A copy, not a move: the connection's account and vault ids are read again below.
  vault::ServerSyncSettings synced = *connection;
  sync::mark_server_synced(synced, download->version_tag, download->sha256_hash, verified->digest,
                           vault::sync_status::remote_ephemeral, clock);
  document.server_sync = std::move(synced);
  if (input.remote_unlock_enabled) {
    vault::RemoteUnlockSettings& remote = document.remote_unlock;
    remote.enabled = true;
    remote.server_url = *key_url;
    remote.account_id = connection->account_id;
    remote.vault_id = connection->vault_id;
    remote.status = "verified";
    remote.last_verified_at = now_rfc3339(clock);
  }

  const std::string session_path =
      std::string(kRemoteSessionPathPrefix) + connection->account_id + "/" + connection->vault_id;
  vault::VaultSession next;
  next.path = session_path;
  next.file = std::move(*envelope);
  next.data = std::move(document);
  next.vault_key = std::move(opened.key);
  next.remote_ephemeral = true;
  auto installed = install_unlocked_session(
      state, std::move(next), ctx,
      [&](vault::VaultSession& session) -> Result<WipedString> {
        if (auto st = vault::record_session_key_header(session, ctx); !st) return fail(st.error());
        // The count is reset after the key header was recorded, so a failed record does not wipe
        // earlier failures.
        if (auto st = vault::reset_throttle(state.unlock_throttle, kUnlockStateUnavailableCode); !st)
          return fail(st.error());
        return WipedString();
      },
      kServerFlowLockTexts);
  if (!installed) return fail(installed.error());
  auto view = vault::require_unlocked_vault(state, [&](vault::VaultSession& session) -> Result<WipedString> {
    // Runs before the view is made, so the view shows the updated prompt.
    auto applied = sync::update_automatic_enable_prompt(env.store, session.data);
    if (!applied) return fail(applied.error());
    return vault::vault_view(ctx, session.data);
  });
  if (!view) {
    // The session this command installed does not stay behind its failure.
    if (auto guard = state.session.lock(); guard && **guard && (**guard)->path == session_path)
      vault::discard_session(**guard);
  }
  return view;
}

}  // namespace

Result<WipedString> unlock_remote_server_vault(vault::VaultState& state, const ServerVaultOpening& input,
                                               const vault::StoreContext& ctx, const KeyServiceEnv& keys) {
  // Held from the throttle check to the count, so two openings cannot both pass the check before
  // the first failure is counted.
  std::lock_guard<std::mutex> attempt(state.unlock_attempts);
  auto opened = server_open_steps(state, input, ctx, keys);
  if (!opened) return fail(normalize_remote_unlock_error(opened.error()));
  return opened;
}

}  // namespace tessaryn::remote
