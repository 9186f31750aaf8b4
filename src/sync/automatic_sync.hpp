#pragma once
// The automatic sync of the unlocked vault: the run happens on a copy of the session away from the
// lock, and only its result is brought back into the live session.
#include <string_view>

#include "vault/model/types.hpp"

namespace tessaryn::sync {

inline constexpr std::string_view kAutoSyncCoalescedMessage = "同步检查已在后台进行，本次触发已合并";
inline constexpr std::string_view kAutoSyncSnapshotFailed = "automatic_sync_snapshot_failed";
inline constexpr std::string_view kAutoSyncWorkerFailed = "automatic_sync_worker_failed";
inline constexpr std::string_view kAutoSyncCommitFailed = "automatic_sync_commit_failed";

// What a run changes of a document besides its content: the whole sync settings and the remote
// backup's pending mark, copied from `source` over `target`.
void copy_sync_settings_into_session(vault::VaultData& target, const vault::VaultData& source);

}  // namespace tessaryn::sync
