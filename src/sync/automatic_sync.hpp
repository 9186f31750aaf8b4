#pragma once
// The automatic sync of the unlocked vault: the run happens on a copy of the session away from the
// lock, on a private work copy of the vault file, and only its result is brought back into the
// live session, when the live vault file is still the one the copy was taken from.
#include <functional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/runtime.hpp"
#include "sync/credentials.hpp"
#include "sync/outcome.hpp"
#include "sync/single_flight.hpp"
#include "vault/model/types.hpp"
#include "vault/model/vault_file.hpp"
#include "vault/store/store_context.hpp"
#include "vault/store/vault_state.hpp"

namespace tessaryn::sync {

inline constexpr std::string_view kAutoSyncCoalesced = "coalesced";
inline constexpr std::string_view kAutoSyncCoalescedMessage = "同步检查已在后台进行，本次触发已合并";
inline constexpr std::string_view kAutoSyncSnapshotFailed = "automatic_sync_snapshot_failed";
inline constexpr std::string_view kAutoSyncWorkerFailed = "automatic_sync_worker_failed";
inline constexpr std::string_view kAutoSyncCommitFailed = "automatic_sync_commit_failed";
inline constexpr std::string_view kDeviceAuthorizationRevoked = "device_authorization_revoked";

// What a run changes of a document besides its content: the whole sync settings and the remote
// backup's pending mark, copied from `source` over `target`.
void copy_sync_settings_into_session(vault::VaultData& target, const vault::VaultData& source);

// The device check of remote unlock, which lies above this library. Left empty, a refused token
// stays the run's error and a revoked device is only answered.
struct AutoSyncHooks {
  // Renews this device's sync credential for the session's vault; `used_vault_id` receives the id
  // whose credential was looked up.
  std::function<Status(vault::VaultSession& session, const CancelToken& cancel, std::string* used_vault_id)>
      verify_device;
  // Signs this device out of the vault after the service revoked it (the vault is locked).
  std::function<Status(vault::VaultState& state, std::string_view used_vault_id)> revoked_device;
};

// What the worker hands back: the snapshot after the run (its path names the work copy), the
// snapshot's envelope as taken, and the run's outcome or error text.
struct AutoSyncWorkerResult {
  vault::VaultSession session;
  vault::VaultFile snapshot_file;
  Result<ServerSyncOutcome> run;
  std::string work_copy;
  std::string checked_vault_id;  // the vault id the device check used, when it ran
};

// The worker: a verified byte copy of the vault file beside it (refused when the file on disk is no
// longer the snapshot's), one sync run on it, one device check and repeat after a refused token,
// the settings marked pending after a failed run. "automatic_sync_snapshot_failed" when no copy
// could be made.
Result<AutoSyncWorkerResult> run_automatic_sync_worker(vault::VaultSession snapshot, std::string_view backup_dir,
                                                       const vault::StoreContext& ctx, const SyncEnv& env,
                                                       const AutoSyncHooks& hooks);

// The full commit of a worker's result into the live session (the work copy stays for the caller
// to remove). A live file written since the snapshot makes it "automatic_sync_snapshot_stale".
Status commit_automatic_sync(vault::VaultState& state, AutoSyncWorkerResult& worker, const vault::StoreContext& ctx,
                             const SyncEnv& env);

// One automatic run of the unlocked vault: snapshot under the lock, the worker on `pool`, the
// control-only or the full commit. A run of the same vault already in `flights` is answered at
// once as coalesced. `env.call.cancel` should be the session's call token, so a lock ends the run.
Result<ServerSyncOutcome> server_sync_auto(vault::VaultState& state, std::string_view backup_dir, ThreadPool& pool,
                                           SyncFlights& flights, const vault::StoreContext& ctx, const SyncEnv& env,
                                           const AutoSyncHooks& hooks);

}  // namespace tessaryn::sync
