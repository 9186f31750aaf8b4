#include "sync/automatic_sync.hpp"

namespace tessaryn::sync {

void copy_sync_settings_into_session(vault::VaultData& target, const vault::VaultData& source) {
  target.server_sync = source.server_sync;
  target.backup_settings.remote.pending = source.backup_settings.remote.pending;
}

}  // namespace tessaryn::sync
