#include "sync/run.hpp"

#include <filesystem>

#include "common/utf8.hpp"
#include "sync/device_state.hpp"
#include "sync/install.hpp"
#include "sync/merge_base.hpp"
#include "sync/upload.hpp"
#include "vault/store/commit.hpp"
#include "vault/store/session.hpp"
#include "vault/store/vault_file_io.hpp"
#include "vault/store/work_db.hpp"

namespace tessaryn::sync {
namespace {

namespace status = vault::sync_status;

inline constexpr std::string_view kDownloadUnchangedMessage = "本地已经是当前云端版本，已拒绝重复覆盖";
inline constexpr std::string_view kDownloadedMessage = "已从自有服务器下载并替换本地加密 vault.enc";
inline constexpr std::string_view kCurrentInfoMessage = "当前云端版本信息已读取";

}  // namespace

SyncDirection decide_sync_direction(std::string_view local_digest, std::string_view last_sync_hash,
                                    std::string_view remote_digest, std::uint64_t local_generation,
                                    std::uint64_t remote_generation) {
  const bool local_is_base = !last_sync_hash.empty() && ascii_iequals(local_digest, last_sync_hash);
  const bool remote_is_base = !last_sync_hash.empty() && ascii_iequals(remote_digest, last_sync_hash);
  if (local_generation == remote_generation && !ascii_iequals(local_digest, remote_digest))
    return SyncDirection::conflict;
  if (last_sync_hash.empty()) return SyncDirection::conflict;
  if (!local_is_base && remote_is_base)
    return remote_generation < local_generation ? SyncDirection::upload : SyncDirection::conflict;
  if (local_is_base && !remote_is_base)
    return local_generation < remote_generation ? SyncDirection::download : SyncDirection::conflict;
  return SyncDirection::conflict;
}

Result<ServerSyncOutcome> server_sync_download(vault::VaultState& state, bool force, std::string_view totp_code,
                                               std::string_view backup_dir, const vault::StoreContext& ctx,
                                               const SyncEnv& env) {
  return vault::require_unlocked_vault(state, [&](vault::VaultSession& session) -> Result<ServerSyncOutcome> {
    const Clock& clock = *ctx.env.clock;
    vault::VaultData& doc = session.data;
    auto connection = resolve_sync_connection(doc, env.env);
    if (!connection) return fail(connection.error());
    auto local_digest = vault::read_vault_file_with_hash(session.path, ctx.env);
    if (!local_digest) return fail(local_digest.error());
    auto download = fetch_server_vault_for_connection(*connection, totp_code, env.call);
    if (!download) return fail(download.error());
    if (download->size_bytes <= 0) return fail(Error(kServerCopyEmpty));

    if (ascii_iequals(*local_digest, download->sha256_hash)) {
      mark_server_synced(doc.server_sync, download->version_tag, download->sha256_hash, *local_digest, status::synced,
                         clock);
      if (auto st = mirror_sync_settings_to_device_state(env.store, doc); !st) return fail(st.error());
      if (auto st = save_merge_base(env.store, session.file.vault_id, doc); !st) return fail(st.error());
      return build_sync_outcome("unchanged", kDownloadUnchangedMessage, download->version_tag, *local_digest,
                                download->sha256_hash, download->updated_at, clock);
    }
    // Only a local file the server already has may be replaced without asking.
    const std::string& last = doc.server_sync.last_sync_hash;
    if (!force && (last.empty() || *local_digest != last)) {
      doc.server_sync.status = std::string(status::conflict);
      if (auto st = vault::commit_vault_change(session, ctx); !st) return fail(st.error());
      return new_sync_outcome(status::conflict, kUploadConflictMessage, download->version_tag, *local_digest,
                              download->sha256_hash, clock);
    }

    auto verified = verify_server_ciphertext(*download);
    if (!verified) return fail(verified.error());
    if (auto st = keep_local_copy_before_replace(session, backup_dir, *local_digest, ctx); !st)
      return fail(st.error());
    auto installed =
        install_current_server_vault(session.path, verified->bytes, session.file, session.vault_key.span(), ctx);
    if (!installed) return fail(installed.error());

    vault::VaultData next = std::move(installed->data);
    const std::vector<vault::VaultDraft> drafts = doc.drafts;
    vault::move_device_local_parts(doc, next);
    vault::ServerSyncSettings settings = *connection;
    mark_server_synced(settings, download->version_tag, download->sha256_hash, verified->digest, status::synced,
                       clock);
    next.server_sync = std::move(settings);
    // This device's sign-in history and health findings are its own, not the other device's.
    next.login_history = doc.login_history;
    next.password_health = doc.password_health;
    if (auto st = replace_vault_state_after_sync(env.store, next, drafts); !st) return fail(st.error());
    session.file = std::move(installed->file);
    session.data = std::move(next);
    if (auto st = mirror_sync_settings_to_device_state(env.store, session.data); !st) return fail(st.error());
    if (auto st = save_merge_base(env.store, session.file.vault_id, session.data); !st) return fail(st.error());
    if (auto st = vault::refresh_work_database(ctx.locations().data_dir, session, session.path, clock); !st)
      return fail(st.error());
    return new_sync_outcome(status::synced, kDownloadedMessage, download->version_tag, verified->digest,
                            download->sha256_hash, clock);
  });
}

Result<ServerSyncOutcome> server_sync_current_info(vault::VaultState& state, std::string_view totp_code,
                                                   const vault::StoreContext& ctx, const SyncEnv& env) {
  return vault::require_unlocked_vault(state, [&](vault::VaultSession& session) -> Result<ServerSyncOutcome> {
    auto connection = resolve_sync_connection(session.data, env.env);
    if (!connection) return fail(connection.error());
    auto local_digest = vault::read_vault_file_with_hash(session.path, ctx.env);
    auto download = fetch_server_vault_for_connection(*connection, totp_code, env.call);
    if (!download) return fail(download.error());
    return build_sync_outcome("current", kCurrentInfoMessage, download->version_tag,
                              local_digest ? *local_digest : std::string(), download->sha256_hash,
                              download->updated_at, *ctx.env.clock);
  });
}

}  // namespace tessaryn::sync
