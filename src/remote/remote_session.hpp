#pragma once
// What the remote-assisted vault flows share: the sync environment they call server sync with,
// the opening of an envelope with a released share (either generation), and the installation of
// the unlocked session they end with.
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "common/result.hpp"
#include "common/runtime.hpp"
#include "common/state_errors.hpp"
#include "remote/key_service.hpp"
#include "sync/credentials.hpp"
#include "vault/store/container.hpp"
#include "vault/store/store_context.hpp"
#include "vault/store/vault_state.hpp"

namespace tessaryn::remote {

inline constexpr std::string_view kRemoteEphemeralReadOnly = "remote_ephemeral_read_only";

// Server sync's environment of the store, with `cancel` for its calls and its signed credentials
// request going to the key service setting.
sync::SyncEnv remote_sync_env(const vault::StoreContext& ctx, const KeyServiceEnv& keys, CancelToken cancel = {});

// Why an envelope did not open with the share: its salt or the derived key could not be had (the
// file's fault, never counted), or the password and share do not open it (counted).
enum class ShareOpenFailure { key_material, not_opened };

// Generation 2: the wrapped vault key under password and share. Generation 1: the final key of
// password, salt, share and vault id, which is then the session's key.
tl::expected<vault::OpenedVault, ShareOpenFailure> open_with_server_share(const vault::VaultFile& envelope,
                                                                          std::span<const std::uint8_t> password,
                                                                          std::span<const std::uint8_t> share,
                                                                          std::string_view vault_id);

bool is_second_generation(const vault::VaultFile& envelope);

// "remote_ephemeral_unsynced" when the unlocked session is remote-ephemeral with changes the
// server has not received (they exist nowhere else); checked before a flow sends anything.
Status refuse_unsynced_remote_session(vault::VaultState& state);

// What a flow answers when the session lock or the unlock throttle's lock is unusable (an earlier
// holder failed while holding it): the unlock and creation flows answer the state texts, the
// flows that open a vault from the server or restore it their own codes.
struct LockFailureTexts {
  std::string_view session = kVaultStateUnavailable;
  std::string_view throttle = kUnlockStateUnavailable;
};
inline constexpr std::string_view kVaultSessionUnavailable = "vault_session_unavailable";
inline constexpr std::string_view kUnlockStateUnavailableCode = "unlock_state_unavailable";
inline constexpr LockFailureTexts kServerFlowLockTexts{kVaultSessionUnavailable, kUnlockStateUnavailableCode};

// The opening of every flow that unlocks: the unlock throttle's wait ("unlock_delay_" and the
// whole seconds left), then an unsynced remote-ephemeral session in the way.
Status check_unlock_attempt(vault::VaultState& state, const Clock& clock, const LockFailureTexts& texts = {});

// A failure counted in the unlock throttle; the throttle's own text when its lock is unusable.
Error counted_unlock_failure(vault::VaultState& state, const Clock& clock, Error text);

// Drops whatever session the slot holds (its key wiped) and installs `next`; refuses an unsynced
// remote-ephemeral one, which stays.
Status replace_unlocked_session(std::optional<vault::VaultSession>& slot, vault::VaultSession next);

// Installs `next` under the session lock (`texts.session` when it is unusable) and runs `finish`
// on it with the lock held. A failure of `finish` discards the new session again, key wiped: no
// unlocked vault stays behind a failure. The session's file gets the unlock clean-up of every
// way a vault opens (vault::remove_interrupted_writes) first.
using SessionFinish = std::function<Result<WipedString>(vault::VaultSession& session)>;
Result<WipedString> install_unlocked_session(vault::VaultState& state, vault::VaultSession next,
                                             const vault::StoreContext& ctx, const SessionFinish& finish,
                                             const LockFailureTexts& texts = {});

}  // namespace tessaryn::remote
