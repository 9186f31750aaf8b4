#include "sync/run.hpp"

#include <filesystem>
#include <future>
#include <optional>
#include <variant>

#include "common/time.hpp"
#include "common/utf8.hpp"
#include "sync/device_state.hpp"
#include "sync/install.hpp"
#include "sync/backups.hpp"
#include "sync/locked_sync.hpp"
#include "sync/record.hpp"
#include "vault/codec/readers.hpp"
#include "sync/merge_base.hpp"
#include "sync/merge_run.hpp"
#include "sync/overwritten.hpp"
#include "sync/perf.hpp"
#include "sync/upload.hpp"
#include "sync_merge/recording.hpp"
#include "vault/store/commit.hpp"
#include "vault/store/key_header.hpp"
#include "vault/store/session.hpp"
#include "vault/store/vault_file_io.hpp"
#include "vault/store/work_db.hpp"

namespace tessaryn::sync {
namespace {

namespace status = vault::sync_status;

inline constexpr std::string_view kDownloadUnchangedMessage = "本地已经是当前云端版本，已拒绝重复覆盖";
inline constexpr std::string_view kDownloadedMessage = "已从自有服务器下载并替换本地加密 vault.enc";
inline constexpr std::string_view kCurrentInfoMessage = "当前云端版本信息已读取";
inline constexpr std::string_view kRunDisabledMessage = "Tessaryn 云端跨平台同步未开启";
inline constexpr std::string_view kRunUploadedMessage = "本机新版本已加密同步到 Tessaryn 云端";
inline constexpr std::string_view kRunUploadedWaitingMessage = "新同步协议等待放行；本机版本已继续使用兼容同步";
inline constexpr std::string_view kRunFirstMessage = "已建立当前保险箱的首个跨平台加密版本";
inline constexpr std::string_view kRunFirstWaitingMessage = "新同步协议等待放行；已继续使用兼容同步建立云端版本";
inline constexpr std::string_view kRunDownloadedMessage = "已安全接收 Tessaryn 云端的最新加密版本";
inline constexpr std::string_view kRunConflictMessage =
    "本机与其他设备都有业务修改，但缺少可验证的共同同步基线，已保留两端版本并停止自动覆盖。";

std::uint64_t generation_of(std::string_view text) {
  auto format = vault::inspect_vault_format(text);
  return format && format->generation ? *format->generation : 0;
}

// An installed server version becomes the session's document under the marked settings; this
// device's drafts, sign-in history and health findings stay its own, not the other device's. A
// background round works on a copy of the session: it never writes the live vault's device-local
// parts (its drafts go into memory only, and the commit of the round keeps the live ones).
Status adopt_server_version(vault::VaultSession& session, CheckedCandidate installed, vault::ServerSyncSettings settings,
                            bool clear_remote_pending, bool save_base, const vault::StoreContext& ctx,
                            const SyncEnv& env) {
  vault::VaultData& doc = session.data;
  vault::VaultData next = std::move(installed.data);
  const std::vector<vault::VaultDraft> drafts = doc.drafts;
  vault::move_device_local_parts(doc, next);
  next.server_sync = std::move(settings);
  note_synced_generation(next.server_sync, installed.file.generation);
  if (clear_remote_pending) next.backup_settings.remote.pending = false;
  next.login_history = doc.login_history;
  next.password_health = doc.password_health;
  if (session.is_work_copy()) next.drafts = drafts;
  else if (auto st = replace_vault_state_after_sync(env.store, next, drafts, session.vault_key.span()); !st) return st;
  session.file = std::move(installed.file);
  session.data = std::move(next);
  // A header taken from the server (a password changed elsewhere) is this device's from now on.
  if (auto st = vault::record_session_key_header(session, ctx); !st) return st;
  if (auto st = mirror_sync_settings_to_device_state(env.store, session.data); !st) return st;
  if (save_base)
    if (auto st = save_merge_base(env.store, session.file.vault_id, session.data, session.vault_key.span()); !st) return st;
  return vault::refresh_work_database(ctx.locations().data_dir, session, session.path, *ctx.env.clock);
}

// A checked server copy whose file must not take the local file's place (one sealed under the
// key header of an older security epoch, or one below the local generation that the user chose
// to take): its content is committed as a new generation above both sides under this device's
// envelope, as a restore is, with the marked settings. The local file then differs from the
// server's and the next round uploads it.
Status commit_server_content(vault::VaultSession& session, CheckedCandidate candidate, vault::ServerSyncSettings settings,
                             bool save_base, const vault::StoreContext& ctx, const SyncEnv& env) {
  vault::VaultData& doc = session.data;
  vault::VaultData previous = doc;
  vault::VaultData next = std::move(candidate.data);
  next.sync_metadata = doc.sync_metadata;
  next.remote_unlock = doc.remote_unlock;
  next.login_history = doc.login_history;
  next.password_health = doc.password_health;
  vault::move_device_local_parts(doc, next);
  const std::string status = settings.status;
  next.server_sync = std::move(settings);
  doc = std::move(next);
  if (auto st = vault::commit_vault_change_above(session, candidate.file.generation, ctx); !st) {
    doc = std::move(previous);
    return st;
  }
  // The commit marks the remote backup pending (the file is ahead of the server's now); the
  // settings keep the mark of the exchange.
  doc.server_sync.status = status;
  if (auto st = mirror_sync_settings_to_device_state(env.store, doc); !st) return st;
  if (save_base)
    if (auto st = save_merge_base(env.store, session.file.vault_id, doc, session.vault_key.span()); !st) return st;
  return ok();
}

// A copy sealed under another key header and a lower security epoch than the local document's
// (the password changed here since): installing it would bring back the old password's header.
bool sealed_under_older_epoch(const vault::VaultSession& session, std::span<const std::uint8_t> bytes,
                              const vault::StoreContext& ctx, std::optional<CheckedCandidate>& checked) {
  auto file = vault::read_vault_file(bytes_text(bytes));
  if (!file || same_key_header(session.file, *file)) return false;
  if (!checked)
    checked = validate_server_vault_candidate(bytes_text(bytes), session.file, session.vault_key.span(), false, ctx);
  return checked && checked->data.sync_metadata.security_epoch < session.data.sync_metadata.security_epoch;
}

// The server's version over the local one: installed as it is, or (sealed under an older epoch's
// header, or taken below the local generation) committed as new content above both sides.
// `checked`, when given, is the candidate already checked from these bytes.
Status take_server_version(vault::VaultSession& session, std::span<const std::uint8_t> bytes,
                           vault::ServerSyncSettings settings, bool below_local_taken, bool clear_remote_pending,
                           bool save_base, const vault::StoreContext& ctx, const SyncEnv& env,
                           std::optional<CheckedCandidate> checked = std::nullopt) {
  if (below_local_taken || sealed_under_older_epoch(session, bytes, ctx, checked)) {
    std::string refusal;
    if (!checked)
      checked = validate_server_vault_candidate(bytes_text(bytes), session.file, session.vault_key.span(), true, ctx,
                                                &refusal);
    if (!checked) return fail(refusal.empty() ? Error(kCandidateRejected) : Error(std::move(refusal)));
    note_synced_generation(settings, checked->file.generation);
    return commit_server_content(session, std::move(*checked), std::move(settings), save_base, ctx, env);
  }
  auto installed = install_current_server_vault(session.path, bytes, session.file, session.vault_key.span(),
                                                install_target_of(session), ctx, std::move(checked));
  if (!installed) return fail(installed.error());
  return adopt_server_version(session, std::move(*installed), std::move(settings), clear_remote_pending, save_base,
                              ctx, env);
}

// Whether the server's file names this vault at all (a readable envelope of its id and key mode):
// anything else is no version of it, whatever its generation says.
bool names_this_vault(std::span<const std::uint8_t> bytes, const vault::VaultFile& local) {
  auto file = vault::read_vault_file(bytes_text(bytes));
  return file && vault::check_vault_envelope(*file) && file->vault_id == local.vault_id &&
         file->key_mode == local.key_mode;
}

// The server generation this device last agreed on: the settings' and the device state's.
std::uint64_t known_synced_generation(const SyncConnection& connection, const SyncEnv& env) {
  std::uint64_t known = connection.last_sync_generation;
  const std::string_view vault_id = trim_white_space(connection.vault_id);
  if (vault_id.empty()) return known;
  if (auto stored = load_device_sync_state(env.store, vault_id); stored && *stored)
    known = std::max(known, (*stored)->last_sync_generation);
  return known;
}

// Generations only grow on every side, so a server copy below the one this device last agreed on
// is the server rolled back (a replayed older copy): nothing of it is merged, installed or
// answered with an upload. (The sync run tells such a copy from a concurrent upload's first.)
Status refuse_rolled_back_server(const SyncConnection& connection, std::uint64_t remote_generation,
                                 const SyncEnv& env) {
  if (remote_generation < known_synced_generation(connection, env)) return fail(Error(kServerRolledBack));
  return ok();
}

// Two documents that hold the same synced content: every tracked section and record entity alike
// (device-local parts, times, stamps and this device's own history aside).
bool same_synced_content(vault::VaultData& a, vault::VaultData& b) {
  auto sections_a = tracked_sections(a);
  auto sections_b = tracked_sections(b);
  if (!sections_a || !sections_b || *sections_a != *sections_b) return false;
  auto entities_a = record_entity_values(a);
  auto entities_b = record_entity_values(b);
  return entities_a && entities_b && *entities_a == *entities_b;
}

// The upload of the run and of its first version: the backup run (the run has just compared both
// sides), a read-only schema confirmed from the server copy, then the settings marked with the
// file as sent.
struct RunUpload {
  std::string digest;
  std::uint64_t generation = 0;
  bool waiting = false;
};
Result<std::variant<RunUpload, ServerSyncOutcome>> upload_in_run(vault::VaultSession& session,
                                                                 const SyncConnection& connection, bool save_base,
                                                                 const vault::StoreContext& ctx, const SyncEnv& env) {
  auto uploaded = run_backup_upload(session, "", ctx, env, BackupGuard::decided);
  if (!uploaded) {
    if (uploaded.error() != status::sync_schema_read_only) return fail(uploaded.error());
    auto confirmed = confirm_sync_schema_upgrade(session, connection, "", env.call, ctx);
    if (!confirmed) return fail(confirmed.error());
    if (!confirmed->confirmed) return fail(Error(kUpgradeConfirmationFailed));
    return confirmed->outcome;
  }
  auto bytes = vault::read_vault_file_bytes(session.path, ctx.env);
  if (!bytes) return fail(Error(kSyncedVaultUnreadable));
  RunUpload out{vault::hex_digest32(*bytes), generation_of(bytes_text(*bytes)), uploaded->schema_rollout_waiting};
  vault::VaultData& doc = session.data;
  mark_server_synced(doc.server_sync, now_rfc3339(*ctx.env.clock), out.digest, out.digest,
                     out.waiting ? status::schema_rollout_waiting : status::synced, *ctx.env.clock);
  note_synced_generation(doc.server_sync, out.generation);
  doc.backup_settings.remote.pending = false;
  if (auto st = mirror_sync_settings_to_device_state(env.store, doc); !st) return fail(st.error());
  if (save_base)
    if (auto st = save_merge_base(env.store, session.file.vault_id, doc, session.vault_key.span()); !st) return fail(st.error());
  return out;
}

ServerSyncOutcome uploaded_outcome(const RunUpload& up, std::string_view message, const Clock& clock) {
  ServerSyncOutcome outcome =
      new_sync_outcome(up.waiting ? status::schema_rollout_waiting : std::string_view("uploaded"), message, "",
                       up.digest, up.digest, clock);
  outcome.local_generation = up.generation;
  outcome.remote_generation = up.generation;
  return outcome;
}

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

Result<ServerSyncOutcome> run_server_sync(vault::VaultSession& session, std::string_view backup_dir,
                                          bool save_base, const vault::StoreContext& ctx, const SyncEnv& env) {
  const Clock& clock = *ctx.env.clock;
  vault::VaultData& doc = session.data;
  const std::string vault_ref = sync_vault_ref(doc.vault_id);
  if (!doc.server_sync.automatic) return new_sync_outcome(status::disabled, kRunDisabledMessage, "", "", "", clock);
  if (session.remote_ephemeral) return fail(Error(kRemoteSessionNotSynced));
  auto connection = resolve_sync_connection(doc, env.env);
  if (!connection) return fail(connection.error());
  if (trim_white_space(connection->device_sync_token).empty() ||
      trim_white_space(connection->backup_upload_token).empty())
    return fail(Error(kDeviceSyncCredentialRequired));

  auto began = env.perf.start();
  // The server's copy is fetched while the local file is read and hashed: the fetch mostly waits.
  auto fetching = std::async(std::launch::async | std::launch::deferred,
                             [&connection, &env] { return fetch_server_vault(*connection, env.call); });
  auto local_bytes = vault::read_vault_file_bytes(session.path, ctx.env);
  if (!local_bytes) return fail(Error(kLocalVaultUnreadable));
  const std::string local_digest = vault::hex_digest32(*local_bytes);
  const std::uint64_t local_generation = generation_of(bytes_text(*local_bytes));
  log_sync_perf(env.perf, "local_read_hash", vault_ref, began);

  began = env.perf.start();
  auto download = fetching.get();
  if (!download && download.error() == kFetchNotFound) {
    auto first = upload_in_run(session, *connection, save_base, ctx, env);
    if (!first) return fail(first.error());
    if (auto* done = std::get_if<ServerSyncOutcome>(&*first)) return std::move(*done);
    const RunUpload& up = std::get<RunUpload>(*first);
    return uploaded_outcome(up, up.waiting ? kRunFirstWaitingMessage : kRunFirstMessage, clock);
  }
  if (!download) return fail(download.error());
  log_sync_perf(env.perf, "remote_fetch", vault_ref, began);

  began = env.perf.start();
  // The generation is read while the bytes are hashed.
  std::uint64_t remote_generation = 0;
  auto verified = verify_server_ciphertext(
      *download, [&remote_generation](std::span<const std::uint8_t> bytes) { remote_generation = generation_of(bytes_text(bytes)); });
  if (!verified) return fail(verified.error());
  log_sync_perf(env.perf, "remote_verify", vault_ref, began);
  const auto with_generations = [&](ServerSyncOutcome outcome, std::uint64_t l, std::uint64_t r) {
    outcome.local_generation = l;
    outcome.remote_generation = r;
    return outcome;
  };

  // Both sides hold this version (or, on a first sync, the same content): `agreed` is recorded as
  // the digest both last agreed on.
  const auto in_step = [&](std::string_view agreed) -> Result<ServerSyncOutcome> {
    mark_server_synced(doc.server_sync, download->version_tag, verified->digest, agreed, status::synced, clock);
    note_synced_generation(doc.server_sync, remote_generation);
    doc.backup_settings.remote.pending = false;
    if (auto st = mirror_sync_settings_to_device_state(env.store, doc); !st) return fail(st.error());
    if (save_base)
      if (auto st = save_merge_base(env.store, session.file.vault_id, doc, session.vault_key.span()); !st) return fail(st.error());
    return with_generations(build_sync_outcome("unchanged", kRunUnchangedMessage, download->version_tag,
                                               local_digest, verified->digest, download->updated_at, clock),
                            local_generation, remote_generation);
  };
  if (ascii_iequals(local_digest, verified->digest)) return in_step(local_digest);

  if (!names_this_vault(verified->bytes, session.file)) return fail(Error(kCandidateRejected));
  // Below the generation last agreed on: a replayed older copy holds nothing this device has not
  // seen, and is refused; one that does hold such changes was put there by another device's
  // upload that landed over this device's own (the upload route replaces whatever is current), a
  // sibling to merge with.
  bool sibling_below = false;
  // Why the server's copy was refused, when its key header is older than this device's: nothing of
  // it is installed, merged or answered with an upload. While this device's own re-key waits for
  // the server, another device's copy from just before it may still be merged under this header.
  std::string refusal;
  const bool rekey_pending = doc.server_sync.status == status::rekey_pending;
  if (remote_generation < known_synced_generation(*connection, env)) {
    auto remote = validate_server_vault_candidate(bytes_text(verified->bytes), session.file,
                                                  session.vault_key.span(), true, ctx, &refusal, rekey_pending);
    if (!refusal.empty()) return fail(Error(std::move(refusal)));
    if (!remote || descends_from(doc.sync_metadata, remote->data.sync_metadata)) return fail(Error(kServerRolledBack));
    sibling_below = true;
  }
  const std::string_view last_synced = trim_white_space(connection->last_sync_hash);
  if (last_synced.empty() && !sibling_below) {
    // A first sync with no common base (a device that joined with a copy of the vault): the same
    // content on both sides is no change. At one generation the server's file takes the local
    // one's place, so both hold one file from here on; otherwise the digest recorded as agreed on
    // is the server's when the local file is above it (the next round uploads it), else the
    // local one (the next round downloads the server's).
    auto remote = validate_server_vault_candidate(bytes_text(verified->bytes), session.file,
                                                  session.vault_key.span(), true, ctx, &refusal, rekey_pending);
    if (!refusal.empty()) return fail(Error(std::move(refusal)));
    if (remote && same_synced_content(doc, remote->data)) {
      if (remote_generation != local_generation)
        return in_step(remote_generation > local_generation ? local_digest : verified->digest);
      vault::ServerSyncSettings settings = *connection;
      mark_server_synced(settings, download->version_tag, verified->digest, verified->digest, status::synced, clock);
      if (auto st = take_server_version(session, verified->bytes, std::move(settings), false, true, save_base, ctx, env);
          !st)
        return fail(st.error());
      return with_generations(build_sync_outcome("unchanged", kRunUnchangedMessage, download->version_tag,
                                                 verified->digest, verified->digest, download->updated_at, clock),
                              remote_generation, remote_generation);
    }
  }

  // The server's copy as a download found it, when it turns out to need the merge.
  std::optional<CheckedCandidate> checked;
  const SyncDirection direction =
      sibling_below ? SyncDirection::conflict
                    : decide_sync_direction(local_digest, last_synced, verified->digest, local_generation,
                                            remote_generation);
  switch (direction) {
    case SyncDirection::upload: {
      began = env.perf.start();
      auto sent = upload_in_run(session, *connection, save_base, ctx, env);
      if (!sent) return fail(sent.error());
      if (auto* done = std::get_if<ServerSyncOutcome>(&*sent)) return std::move(*done);
      const RunUpload& up = std::get<RunUpload>(*sent);
      log_sync_perf(env.perf, "upload", vault_ref, began);
      return uploaded_outcome(up, up.waiting ? kRunUploadedWaitingMessage : kRunUploadedMessage, clock);
    }
    case SyncDirection::download: {
      // The local file is the version last agreed on: the server's replaces it only when it was
      // made from it. A copy that lacks its changes is a sibling another device uploaded over
      // this device's own upload, and is merged instead.
      auto remote = validate_server_vault_candidate(bytes_text(verified->bytes), session.file,
                                                    session.vault_key.span(), false, ctx, &refusal, rekey_pending);
      if (!refusal.empty()) return fail(Error(std::move(refusal)));
      if (remote && !descends_from(remote->data.sync_metadata, doc.sync_metadata)) {
        checked = std::move(remote);
        break;
      }
      if (auto st = keep_local_copy_before_replace(session, backup_dir, local_digest, ctx); !st)
        return fail(st.error());
      // An edit of this device that another device's merge replaced, and kept aside for it.
      std::vector<std::string> notices;
      if (remote) notices = overwritten_notices_after_install(doc, remote->data);
      began = env.perf.start();
      vault::ServerSyncSettings settings = *connection;
      mark_server_synced(settings, download->version_tag, verified->digest, verified->digest, status::synced, clock);
      if (auto st = take_server_version(session, verified->bytes, std::move(settings), false, true, save_base, ctx, env,
                                        std::move(remote));
          !st)
        return fail(st.error());
      log_sync_perf(env.perf, "remote_install", vault_ref, began);
      ServerSyncOutcome outcome =
          with_generations(build_sync_outcome("downloaded", kRunDownloadedMessage, download->version_tag,
                                              verified->digest, verified->digest, download->updated_at, clock),
                           remote_generation, remote_generation);
      outcome.notices = std::move(notices);
      return outcome;
    }
    case SyncDirection::conflict: break;
  }

  // The server's copy is decrypted and read while the merge base is: neither needs the other, and
  // the caller holds the session, which the check only reads.
  auto checking = std::async(checked ? std::launch::deferred : std::launch::async | std::launch::deferred, [&] {
    return checked ? std::move(checked)
                   : validate_server_vault_candidate(bytes_text(verified->bytes), session.file,
                                                     session.vault_key.span(), true, ctx, &refusal, rekey_pending);
  });
  auto base = load_merge_base(env.store, session.file.vault_id, session.vault_key.span());
  // Done before anything else runs: reading a document may draw on the model's clock and random
  // source, which nothing else may use at the same time.
  std::optional<CheckedCandidate> candidate = checking.get();
  if (!refusal.empty()) return fail(Error(std::move(refusal)));
  if (!base) return fail(base.error());
  if (!*base) {
    doc.server_sync.status = std::string(status::conflict);
    doc.backup_settings.remote.pending = true;
    if (auto st = refresh_device_sync_state(env.store, doc); !st) return fail(st.error());
    return with_generations(build_sync_outcome(status::conflict, kRunConflictMessage, download->version_tag,
                                               local_digest, verified->digest, download->updated_at, clock),
                            local_generation, remote_generation);
  }
  began = env.perf.start();
  auto merged = sync_schema_upgrade_merge(session, *connection, **base, *download, std::move(candidate), local_generation,
                                          remote_generation, save_base, ctx, env, sibling_below);
  log_sync_perf(env.perf, "merge_encrypt_upload", vault_ref, began);
  return merged;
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
      if (auto st = save_merge_base(env.store, session.file.vault_id, doc, session.vault_key.span()); !st) return fail(st.error());
      return build_sync_outcome("unchanged", kDownloadUnchangedMessage, download->version_tag, *local_digest,
                                download->sha256_hash, download->updated_at, clock);
    }
    // Only a local file the server already has may be replaced without asking.
    const std::string& last = doc.server_sync.last_sync_hash;
    if (!force && (last.empty() || *local_digest != last)) {
      doc.server_sync.status = std::string(status::conflict);
      if (auto st = vault::commit_vault_change(session, ctx); !st) return fail(st.error());
      // The commit mirrors the state only once a digest was agreed on; the conflict is stored anyway.
      if (auto st = refresh_device_sync_state(env.store, doc); !st) return fail(st.error());
      return new_sync_outcome(status::conflict, kUploadConflictMessage, download->version_tag, *local_digest,
                              download->sha256_hash, clock);
    }

    auto verified = verify_server_ciphertext(*download);
    if (!verified) return fail(verified.error());
    const std::uint64_t remote_generation = generation_of(bytes_text(verified->bytes));
    if (!names_this_vault(verified->bytes, session.file)) return fail(Error(kCandidateRejected));
    if (auto st = refuse_rolled_back_server(*connection, remote_generation, env); !st) return fail(st.error());
    if (auto st = keep_local_copy_before_replace(session, backup_dir, *local_digest, ctx); !st)
      return fail(st.error());
    // The user's choice of the server's version also stands when the local file is above it
    // (this device re-sealed its copy since): taken as new content above both generations.
    const bool below_local_taken = force && remote_generation < session.file.generation;
    vault::ServerSyncSettings settings = *connection;
    mark_server_synced(settings, download->version_tag, download->sha256_hash, verified->digest, status::synced,
                       clock);
    if (auto st = take_server_version(session, verified->bytes, std::move(settings), below_local_taken, false, true,
                                      ctx, env);
        !st)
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
