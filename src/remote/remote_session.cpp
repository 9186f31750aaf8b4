/*
 * Opens vault envelopes with a password and a server share, and puts the result into the one
 * session slot of the vault state. An unlock first passes the throttle and the check for unsynced
 * work, then opens the envelope, then installs the session under its lock. The unsynced check runs
 * twice because the lock is not held in between. Refused or failed paths wipe the new key.
 */
#include "remote/remote_session.hpp"

#include "common/state_errors.hpp"
#include "remote/device_check.hpp"
#include "vault/store/session.hpp"
#include "vault/store/session_commands.hpp"

namespace tessaryn::remote {

sync::SyncEnv remote_sync_env(const vault::StoreContext& ctx, const KeyServiceEnv& keys, CancelToken cancel) {
  sync::SyncEnv env = sync::sync_env_for(ctx, std::move(cancel));
  env.request_device_sync_credentials = signed_sync_credentials_request(keys);
  return env;
}

// Either field being 2 is enough, so version 1 with format_version 2 also takes the wrapped-key
// path.
bool is_second_generation(const vault::VaultFile& envelope) {
  return envelope.version == 2 || envelope.format_version == 2;
}

tl::expected<vault::OpenedVault, ShareOpenFailure> open_with_server_share(const vault::VaultFile& envelope,
                                                                          std::span<const std::uint8_t> password,
                                                                          std::span<const std::uint8_t> share,
                                                                          std::string_view vault_id) {
  if (is_second_generation(envelope)) {
    auto opened = vault::open_remote_assisted_vault(envelope, password, share);
    if (!opened) return tl::unexpected(ShareOpenFailure::not_opened);
    return std::move(*opened);
  }
  // The salt is decoded before the costly derivation, and neither failure says anything about the
  // password. Only the decryption below can answer not_opened.
  auto salt = vault::decode_vault_salt(envelope.salt);
  if (!salt) return tl::unexpected(ShareOpenFailure::key_material);
  auto key = vault::derive_remote_final_key(password, *salt, envelope.kdf_params, share, vault_id);
  if (!key) return tl::unexpected(ShareOpenFailure::key_material);
  auto document = vault::open_vault_with_key(envelope, key->span());
  if (!document) return tl::unexpected(ShareOpenFailure::not_opened);
  return vault::OpenedVault{std::move(*document), std::move(*key)};
}

Status refuse_unsynced_remote_session(vault::VaultState& state) {
  // The lock is released on return, so this answer can go stale; replace_unlocked_session repeats
  // the test under the lock it installs with. An unusable lock passes here and is reported at
  // installation.
  if (auto guard = state.session.lock(); guard && vault::holds_unsynced_remote_session(**guard))
    return fail(Error(vault::kRemoteEphemeralUnsynced));
  return ok();
}

Status replace_unlocked_session(std::optional<vault::VaultSession>& slot, vault::VaultSession next) {
  if (vault::holds_unsynced_remote_session(slot)) {
    next.vault_key.clear();
    return fail(Error(vault::kRemoteEphemeralUnsynced));
  }
  vault::discard_session(slot);
  slot.emplace(std::move(next));
  return ok();
}

Status check_unlock_attempt(vault::VaultState& state, const Clock& clock, const LockFailureTexts& texts) {
  auto wait = vault::throttle_wait(state.unlock_throttle, clock, texts.throttle);
  if (!wait) return fail(wait.error());
  // A wait of 30 answers "unlock_delay_30"; zero goes on to the session check.
  if (*wait != 0) return fail("unlock_delay_" + std::to_string(*wait));
  return refuse_unsynced_remote_session(state);
}

Error counted_unlock_failure(vault::VaultState& state, const Clock& clock, Error text) {
  if (auto st = vault::record_failed_unlock(state, clock); !st) return st.error();
  return text;
}

Result<WipedString> install_unlocked_session(vault::VaultState& state, vault::VaultSession next,
                                             const vault::StoreContext& ctx, const SessionFinish& finish,
                                             const LockFailureTexts& texts) {
  std::optional<Guarded<std::optional<vault::VaultSession>>::Poisoned> poisoned;
  auto guard = state.session.lock(&poisoned);
  if (!guard) {
    next.vault_key.clear();
    if (poisoned) poisoned->release();
    return fail(Error(texts.session));
  }
  std::optional<vault::VaultSession>& slot = **guard;
  if (auto st = replace_unlocked_session(slot, std::move(next)); !st) return fail(st.error());
  vault::remove_interrupted_writes(*slot, ctx);
  auto finished = finish(*slot);
  // The guard is still held, so no other holder of the lock sees a session whose finish failed.
  if (!finished) vault::discard_session(slot);
  return finished;
}

}  // namespace tessaryn::remote
