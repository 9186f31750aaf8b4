/*
 * Decides whether someone may remove a vault's profile by having them open the vault; it removes
 * nothing itself. The cheap checks run first, then the envelope is loaded and opened, either with
 * the password alone or with the password and a share released by the key service. Refusals use
 * one text, except for an empty password and a failed migration. Failed openings are recorded in
 * the vault state, whose throttle is consulted at the start of the next attempt.
 */
#include "remote/profile_removal.hpp"

#include <string>

#include "common/encoding.hpp"
#include "common/utf8.hpp"
#include "remote/release.hpp"
#include "remote/remote_session.hpp"
#include "vault/store/container.hpp"
#include "vault/store/paths.hpp"
#include "vault/store/session.hpp"
#include "vault/store/vault_file_io.hpp"

namespace tessaryn::remote {

namespace {

// The remote path after the envelope is read: the share, then the envelope opened with it.
Status open_with_released_share(vault::VaultState& state, const vault::VaultFile& envelope,
                                const ProfileRemovalProof& proof, const vault::StoreContext& ctx,
                                const KeyServiceEnv& keys) {
  const Error refused(kProfileRemovalAuthFailed);
  const std::string_view account_id = trim_white_space(proof.account_id);
  const std::string_view vault_id = trim_white_space(proof.vault_id);
  const std::string_view code = trim_white_space(proof.totp_code);
  // Malformed input is refused here, before any request goes out.
  if (!validate_remote_unlock_release_input(keys.base_url, account_id, vault_id, code)) return fail(refused);
  const std::optional<LocalDeviceCredential> credential =
      ctx.device_store(ctx.locations()).try_local_device_credential(vault_id);
  auto released = release_remote_key_share(keys, account_id, vault_id, code, credential);
  // A failed release says nothing about the password, so it isn't recorded as a failed unlock.
  if (!released) return fail(refused);
  auto share = vault::decode_server_key_share(released->server_key_share);
  if (!share) return fail(refused);

  auto opened = open_with_server_share(envelope, proof.password.bytes(), share->span(), vault_id);
  // Unusable key material isn't counted as a wrong password either; only the other opening
  // failures reach the record below.
  if (!opened && opened.error() == ShareOpenFailure::key_material) return fail(refused);
  if (!opened) {
    (void)vault::record_failed_unlock(state, *ctx.env.clock);
    return fail(refused);
  }
  return ok();
}

}  // namespace

Status verify_profile_removal_credentials(vault::VaultState& state, const ProfileRemovalProof& proof,
                                          const vault::StoreContext& ctx, const KeyServiceEnv& keys) {
  const Error refused(kProfileRemovalAuthFailed);
  if (proof.password.view().empty()) return fail("vault_profile_removal_password_required");
  auto wait = vault::throttle_wait(state.unlock_throttle, *ctx.env.clock, kProfileRemovalAuthFailed);
  // A throttle that can't be read refuses just as a running wait does, before the password is
  // tried.
  if (!wait || *wait != 0) return fail(refused);
  // File calls that take C strings would cut the path at the NUL and open a different file.
  if (vault::holds_nul(proof.vault_path)) return fail(refused);

  auto resolved = vault::migrate_legacy_vault_file(proof.vault_path, ctx.locations());
  if (!resolved) return fail(resolved.error());
  auto envelope = vault::load_vault_envelope(resolved->string(), ctx.env);
  if (!envelope) return fail(refused);

  // Either side can demand the remote path. With the flag false and a second-generation envelope
  // marked remote_assisted, remote is still true, so a caller can't skip the share by leaving the
  // flag off.
  const bool remote = proof.remote_unlock_enabled ||
                      (is_second_generation(*envelope) && envelope->key_mode == vault::KeyMode::remote_assisted);
  if (remote) return open_with_released_share(state, *envelope, proof, ctx, keys);
  // Only success matters; the opened result is dropped at once.
  if (!vault::open_vault_with_password(*envelope, proof.password.bytes())) {
    (void)vault::record_failed_unlock(state, *ctx.env.clock);
    return fail(refused);
  }
  return ok();
}

}  // namespace tessaryn::remote
