/*
 * Moves encrypted vault versions between the unlocked session and the sync server's backup
 * history: upload, prune, list, restore and retry. The commands enter through
 * require_unlocked_vault and pass the session to helpers such as run_backup_upload, which expect
 * it to be held already. The helpers share the session's document: its pending flag and sync
 * status are set before an upload, put back or replaced on failure, and read by the next retry. An
 * upload obtains the credential first, then resolves the connection, reads the vault text, checks
 * the server copy, posts, and verifies the server's summary before the document is marked synced.
 */
#include "sync/backups.hpp"

#include <algorithm>

#include "common/encoding.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "json/json_out.hpp"
#include "sync/device_state.hpp"
#include "sync/install.hpp"
#include "sync/merge_base.hpp"
#include "vault/store/commit.hpp"
#include "vault/store/container.hpp"
#include "vault/store/key_header.hpp"
#include "vault/store/replica_id.hpp"
#include "vault/store/session.hpp"
#include "vault/store/vault_file_io.hpp"

namespace tessaryn::sync {
namespace {

namespace status = vault::sync_status;

inline constexpr std::string_view kRestoredMessage = "已恢复选中的远程历史版本";
inline constexpr std::string_view kBackupUnchangedMessage = "本地已经是选中的远程历史版本，已拒绝重复覆盖";

// The view points into answer.body, so the answer must stay alive until the reader has finished
// with it.
std::string_view answer_text(const SyncAnswer& answer) { return {answer.body.data(), answer.body.size()}; }

// The three marks a backup run sets before its upload and puts back when the upload fails.
struct BackupMarks {
  std::string last_backup_at;
  bool pending = false;
  std::string status;
  static BackupMarks of(const vault::VaultData& doc) {
    return {doc.backup_settings.remote.last_backup_at, doc.backup_settings.remote.pending, doc.server_sync.status};
  }
  // Only these three fields go back; whatever else changed in the document since the marks were
  // taken, such as the resolved connection, stays.
  void put_back(vault::VaultData& doc) const {
    doc.backup_settings.remote.last_backup_at = last_backup_at;
    doc.backup_settings.remote.pending = pending;
    doc.server_sync.status = status;
  }
};

// The vault as uploaded: the in-memory envelope of a memory-only session, else the file.
Result<std::string> session_vault_text(const vault::VaultSession& session, const vault::StoreContext& ctx) {
  if (session.remote_ephemeral) {
    // An empty text counts as a failed serialization, so no empty vault is uploaded from a
    // memory-only session.
    const WipedString t = vault::write_vault_file_text(session.file);
    if (t.size() == 0) return fail(Error(kLocalVaultSerializeFailed));
    return std::string(t.data(), t.size());
  }
  auto bytes = vault::read_vault_file_bytes(session.path, ctx.env);
  if (!bytes) return fail(Error(kLocalVaultUnreadable));
  return std::string(bytes_text(*bytes));
}

// A backup credential, and the vault saved at once when a new one was stored.
Status ensure_backup_credential(vault::VaultSession& session, std::string_view totp_code,
                                const vault::StoreContext& ctx, const SyncEnv& env) {
  auto obtained = request_backup_credential(session.data, totp_code, env);
  if (!obtained) return fail(obtained.error());
  // The value inside the result tells whether a new credential was stored; false leaves the vault
  // unsaved. Since this step can save the vault, run_backup_upload calls it before it reads the
  // text to upload.
  if (*obtained)
    if (auto st = vault::persist_vault_now(session, ctx); !st) return fail(st.error());
  return ok();
}

// The refusals of the listing and of a backup download.
Error read_refusal(long status_code, std::string_view otherwise) {
  // Meant for a request that did get an answer: both callers handle an unanswered one first. The
  // first three cases mean the same to either caller, and the rest take the caller's own text: a
  // 500 on the listing gives kListFailed.
  if (status_code == 401 || status_code == 403) return Error(kFetchAuthFailed);
  if (status_code == 404) return Error(kFetchNotFound);
  if (status_code == 429) return Error(kFetchRateLimited);
  return Error(otherwise);
}

}  // namespace

// Posts the upload as a backup and reads the envelope from the answer. Errors of the post pass
// through unchanged, because run_backup_upload compares them with kRolloutWaitingForRekey and
// kUpgradeRequired to choose its next step. An answer that cannot be read becomes kUploadFailed,
// even though the server did reply.
Result<BackupUploadResult> sync_schema_v1_rollout_gate(const SyncConnection& connection, const VaultUpload& upload,
                                                       const vault::ReplicaIdLoader& load_replica_id,
                                                       const SyncCallEnv& call, RandomSource& random) {
  auto answer = post_under_rollout(connection, upload, UploadTarget::backup, load_replica_id, call, random);
  if (!answer) return fail(answer.error());
  auto read = read_server_backup_envelope(std::string_view(answer->body.data(), answer->body.size()));
  if (!read) return fail(Error(kUploadFailed));
  return BackupUploadResult{std::move(*read), answer->schema_rollout_waiting};
}

Result<ServerSyncBackup> run_backup_upload(vault::VaultSession& session, std::string_view totp_code,
                                           const vault::StoreContext& ctx, const SyncEnv& env, BackupGuard guard) {
  const Clock& clock = *ctx.env.clock;
  vault::VaultData& doc = session.data;
  // Read before anything else, because the status is overwritten with backup_saved further down
  // and the upload still has to say whether it belongs to a pending rekey.
  const bool rekey = doc.server_sync.status == status::rekey_pending;
  if (auto st = ensure_backup_credential(session, totp_code, ctx, env); !st) return fail(st.error());
  auto connection = resolve_sync_connection(doc, env.env);
  if (!connection) return fail(connection.error());
  doc.server_sync = *connection;

  // Taken after the resolved connection has gone into the document, so a failed upload restores
  // the old status and keeps that connection.
  const BackupMarks marks = BackupMarks::of(doc);
  doc.backup_settings.remote.last_backup_at = now_rfc3339(clock);
  doc.backup_settings.remote.pending = false;
  doc.server_sync.status = std::string(status::backup_saved);
  // For failures before the post. A failed post puts the marks back by itself, since some of its
  // errors then set a state of their own.
  auto failed = [&](Error text) -> Result<ServerSyncBackup> {
    marks.put_back(doc);
    return fail(std::move(text));
  };

  // The text comes from the file or the envelope, not from doc, so the marks just set are not in
  // it. This one text serves for the digest, the guard, the upload and the summary check, so all
  // four speak of the same bytes.
  auto text = session_vault_text(session, ctx);
  if (!text) return failed(text.error());
  const std::string digest = vault::hex_digest32(text_bytes(*text));
  if (guard == BackupGuard::checked) {
    // The look at the server copy takes this device's sync token or a code; the backup token
    // alone cannot show it, and a blank code is no credential: ask for one instead of trying.
    if (trim_white_space(connection->device_sync_token).empty() && trim_white_space(totp_code).empty())
      return failed(Error(kDeviceSyncCredentialRequired));
    auto copy = fetch_server_copy(*connection, totp_code, false, env.call);
    if (!copy) return failed(copy.error());
    // Example: the last sync left hash A and the local file is now B. A server copy at A or
    // already at B lets the upload go on; a copy at C was changed elsewhere and ends in a conflict
    // with nothing sent.
    if (!upload_guard_passes(*copy, digest, doc.server_sync.last_sync_hash)) return failed(Error(kServerSyncConflict));
  }

  VaultUpload upload;
  upload.text = *text;
  upload.digest = digest;
  upload.version_tag = now_rfc3339(clock);
  upload.totp_code = totp_code;
  upload.sync_schema = doc.sync_metadata.schema_version;
  upload.security_epoch = doc.sync_metadata.security_epoch;
  upload.rekey = rekey;
  const auto load_replica = [&](std::string_view vault_id) { return vault::load_sync_replica_id(ctx, vault_id); };
  auto uploaded = sync_schema_v1_rollout_gate(*connection, upload, load_replica, env.call, *ctx.env.random);
  if (!uploaded) {
    marks.put_back(doc);
    // Putting the marks back comes first, then the rekey is marked as pending again and stored, so
    // that a later run still uploads as a rekey. If storing the state fails, that error is
    // returned in place of the rollout one.
    if (rekey && uploaded.error() == kRolloutWaitingForRekey) {
      mark_rekey_pending(doc);
      if (auto st = refresh_device_sync_state(env.store, doc); !st) return fail(st.error());
      return fail(uploaded.error());
    }
    if (uploaded.error() == kUpgradeRequired) {
      // Even a confirmed upgrade ends this run with an error: the backup was refused and is not
      // sent again here. The caller gets sync_schema_read_only and has to start another run.
      auto confirmed = confirm_sync_schema_upgrade(session, *connection, totp_code, env.call, ctx);
      if (!confirmed) return fail(confirmed.error());
      if (!confirmed->confirmed) return fail(Error(kUpgradeConfirmationFailed));
      return fail(Error(status::sync_schema_read_only));
    }
    return fail(uploaded.error());
  }

  const auto& summary = uploaded->envelope.vault;
  // An accepted post is not enough: the server's current vault, as its summary describes it, must
  // match the text and digest just sent. A missing summary is treated as a failure too.
  Status shown = summary ? check_upload_summary(*summary, *text, digest) : fail(Error(kSummaryMissing));
  if (!shown) {
    // The post itself went through, so the marks are not put back; the backup is flagged as
    // pending instead, which lets a retry pick it up.
    doc.backup_settings.remote.pending = true;
    doc.server_sync.status = std::string(status::backup_pending);
    (void)refresh_device_sync_state(env.store, doc);
    return fail(Error(summary ? kUploadSummaryMismatch : kSummaryMissing));
  }
  (void)delete_old_server_backups(session, doc.backup_settings.remote.keep_latest, totp_code, ctx, env);
  // Reached only after the summary matched. The outcome of the pruning above is ignored, so old
  // versions that could not be deleted do not turn a good upload into a failure.
  mark_server_synced(doc.server_sync, summary->version_tag, summary->sha256_hash, digest,
                     uploaded->schema_rollout_waiting ? status::schema_rollout_waiting : status::synced, clock);
  if (auto format = vault::inspect_vault_format(*text); format && format->generation)
    note_synced_generation(doc.server_sync, *format->generation);
  // A failure here is returned as an error although the server already holds the new backup.
  if (auto st = mirror_sync_settings_to_device_state(env.store, doc); !st) return fail(st.error());
  ServerSyncBackup backup = uploaded->envelope.backup;
  backup.schema_rollout_waiting = uploaded->schema_rollout_waiting;
  return backup;
}

// Returns nothing: a failure shows only in the document. Pending is set before the run so that the
// marks taken inside it restore true, and a successful run clears it.
void mark_initial_backup_pending(vault::VaultSession& session, std::string_view totp_code,
                                 const vault::StoreContext& ctx, const SyncEnv& env) {
  vault::VaultData& doc = session.data;
  switch_remote_backup_on(doc.backup_settings.remote);
  doc.backup_settings.remote.pending = true;
  if (run_backup_upload(session, totp_code, ctx, env)) return;
  doc.backup_settings.remote.pending = true;
  // Replaces whatever status the failed run left, for example backup_pending after a summary
  // mismatch.
  doc.server_sync.status = std::string(status::initial_backup_pending);
  (void)refresh_device_sync_state(env.store, doc);
}

Result<std::int64_t> delete_old_server_backups(vault::VaultSession& session, std::int64_t keep_latest,
                                               std::string_view totp_code, const vault::StoreContext& ctx,
                                               const SyncEnv& env) {
  if (auto st = ensure_backup_credential(session, totp_code, ctx, env); !st) return fail(st.error());
  auto connection = resolve_sync_connection(session.data, env.env);
  if (!connection) return fail(connection.error());
  auto prepared = build_sync_server_request(*connection, kMethodDelete, "backups/old", totp_code);
  if (!prepared) return fail(prepared.error());
  json::JsonOut body;
  body.begin_object();
  body.key("keep_latest");
  // A negative count is sent as 0, so -3 asks the server to keep none by count.
  body.i64(std::max<std::int64_t>(keep_latest, 0));
  body.end_object();
  attach_json(*prepared, body.view());
  SyncAnswer answer = send_sync_request(*prepared, env.call, env.call.small_answer_cap, false);
  if (!answer.success()) return fail(Error(kPruneFailed));
  // An unreadable body and one that does not parse end in the same error; a refused or unanswered
  // request has already left with kPruneFailed.
  auto read = answer.body_readable ? read_server_delete_old_backups(answer_text(answer))
                                   : Result<ServerDeleteOldBackupsEnvelope>(fail(Error(kPruneAnswerInvalid)));
  if (!read) return fail(Error(kPruneAnswerInvalid));
  return read->deleted;
}

Result<ServerSyncBackup> server_sync_upload_backup(vault::VaultState& state, std::string_view totp_code,
                                                   const vault::StoreContext& ctx, const SyncEnv& env) {
  return vault::require_unlocked_vault(state, [&](vault::VaultSession& session) -> Result<ServerSyncBackup> {
    // On success a merge base that cannot be saved still fails the command, though the upload is
    // done. A memory-only session skips that step.
    auto backup = run_backup_upload(session, totp_code, ctx, env);
    // The server's current version is now the local file: the common base of the next merge.
    if (backup && !session.remote_ephemeral)
      if (auto st = save_merge_base(env.store, session.file.vault_id, session.data, session.vault_key.span()); !st) return fail(st.error());
    return backup;
  });
}

Result<std::string> retry_pending_remote_backup(vault::VaultState& state, const vault::StoreContext& ctx,
                                                const SyncEnv& env) {
  return vault::require_unlocked_vault(state, [&](vault::VaultSession& session) -> Result<std::string> {
    vault::VaultData& doc = session.data;
    const vault::BackupAutomationTarget& remote = doc.backup_settings.remote;
    // A retry that needs a code the user has not given waits for one: retrying without it would
    // answer "pending" for ever. A conflict waits for the user's choice of a side.
    const bool due = remote.pending && !doc.server_sync.automatic && remote.enabled && remote.automatic &&
                     remote.trigger == "on_change" && doc.server_sync.status != kDeviceSyncCredentialRequired &&
                     doc.server_sync.status != status::conflict;
    if (!due) return std::string("idle");
    // No code is passed, so a checked run needs the device sync token. Upload failures do not
    // leave as errors here; they become "conflict" or "pending".
    auto uploaded = run_backup_upload(session, "", ctx, env);
    if (uploaded) {
      if (!session.remote_ephemeral)
        (void)save_merge_base(env.store, session.file.vault_id, doc, session.vault_key.span());
      return std::string("synced");
    }
    // The failed run has put pending back to true. It is the conflict status alone that makes the
    // next call find nothing due and answer "idle".
    if (uploaded.error() == kServerSyncConflict) {
      // The server copy changed elsewhere as well: a conflict, shown as one, and no more retries.
      doc.server_sync.status = std::string(status::conflict);
      (void)refresh_device_sync_state(env.store, doc);
      return std::string("conflict");
    }
    doc.backup_settings.remote.pending = true;
    // This status also stops the next retry through the due check, whereas backup_pending lets it
    // run again. A read-only schema or a pending rekey is left standing: run_backup_upload reads
    // rekey_pending to mark the upload as a rekey.
    if (uploaded.error() == kDeviceSyncCredentialRequired)
      doc.server_sync.status = std::string(kDeviceSyncCredentialRequired);
    else if (doc.server_sync.status != status::sync_schema_read_only && doc.server_sync.status != status::rekey_pending)
      doc.server_sync.status = std::string(status::backup_pending);
    (void)refresh_device_sync_state(env.store, doc);
    return std::string("pending");
  });
}

Result<std::vector<ServerSyncBackup>> server_sync_list_backups(vault::VaultState& state, std::string_view totp_code,
                                                               const vault::StoreContext& ctx, const SyncEnv& env) {
  return vault::require_unlocked_vault(
      state, [&](vault::VaultSession& session) -> Result<std::vector<ServerSyncBackup>> {
        if (auto st = ensure_backup_credential(session, totp_code, ctx, env); !st) return fail(st.error());
        auto connection = resolve_sync_connection(session.data, env.env);
        if (!connection) return fail(connection.error());
        auto prepared = build_sync_server_request(*connection, kMethodGet, "backups", totp_code);
        if (!prepared) return fail(prepared.error());
        SyncAnswer answer = send_sync_request(*prepared, env.call, env.call.small_answer_cap, false);
        // Three failures are kept apart: no answer at all, an answer with a refusing status, and a
        // success whose body cannot be read or parsed.
        if (!answer.answered) return fail(Error(kListFailed));
        if (!answer.success()) return fail(read_refusal(answer.status, kListFailed));
        if (!answer.body_readable) return fail(Error(kListAnswerInvalid));
        auto read = read_server_backup_list(answer_text(answer));
        if (!read) return fail(Error(kListAnswerInvalid));
        return std::move(read->backups);
      });
}

Result<std::int64_t> server_sync_delete_old_backups(vault::VaultState& state, std::int64_t keep_latest,
                                                    std::string_view totp_code, const vault::StoreContext& ctx,
                                                    const SyncEnv& env) {
  // Takes the session for a direct command. run_backup_upload calls delete_old_server_backups
  // itself, because its caller already holds the lock.
  return vault::require_unlocked_vault(state, [&](vault::VaultSession& session) {
    return delete_old_server_backups(session, keep_latest, totp_code, ctx, env);
  });
}

Result<ServerSyncOutcome> server_sync_download_backup(vault::VaultState& state, std::string_view backup_id,
                                                      std::string_view backup_dir, std::string_view totp_code,
                                                      const vault::StoreContext& ctx, const SyncEnv& env) {
  return vault::require_unlocked_vault(state, [&](vault::VaultSession& session) -> Result<ServerSyncOutcome> {
    const Clock& clock = *ctx.env.clock;
    vault::VaultData& doc = session.data;
    const std::string_view id = trim_white_space(backup_id);
    if (id.empty()) return fail(Error(kBackupIdRequired));
    auto connection = resolve_sync_connection(doc, env.env);
    if (!connection) return fail(connection.error());
    // An id that cannot be one path segment names no backup: as the server's 404.
    auto segment = url_path_segment(id);
    if (!segment) return fail(Error(kFetchNotFound));
    auto prepared = build_totp_sync_request(*connection, kMethodGet, "backups/" + *segment, totp_code);
    if (!prepared) return fail(prepared.error());
    // Uses the vault cap where the listing uses the small one, since the answer carries a whole
    // encrypted vault.
    SyncAnswer answer = send_sync_request(*prepared, env.call, env.call.vault_answer_cap, false);
    if (!answer.answered) return fail(Error(kBackupUnreachable));
    if (!answer.success()) return fail(read_refusal(answer.status, kBackupNotFound));
    auto download = answer.body_readable ? read_encrypted_vault_download(answer_text(answer))
                                         : Result<ServerEncryptedVaultDownload>(fail(Error(kBackupAnswerInvalid)));
    if (!download) return fail(Error(kBackupAnswerInvalid));
    if (download->size_bytes <= 0) return fail(Error(kBackupEmpty));

    auto local_digest = vault::read_vault_file_with_hash(session.path, ctx.env);
    if (!local_digest) return fail(local_digest.error());
    // Hex digests may differ in letter case, so "AB12" equals "ab12". On a match the vault content
    // is not replaced; only the sync state is marked and mirrored, and the outcome is "unchanged".
    if (ascii_iequals(*local_digest, download->sha256_hash)) {
      mark_server_synced(doc.server_sync, download->version_tag, download->sha256_hash, *local_digest,
                         status::synced, clock);
      if (auto st = mirror_sync_settings_to_device_state(env.store, doc); !st) return fail(st.error());
      return build_sync_outcome("unchanged", kBackupUnchangedMessage, download->version_tag, *local_digest,
                                download->sha256_hash, download->updated_at, clock);
    }
    auto verified = verify_server_ciphertext(*download);
    if (!verified) return fail(verified.error());

    // Comes before the document is touched: if the copy cannot be kept, the restore stops with the
    // current vault still in place.
    if (auto st = keep_local_copy_before_replace(session, backup_dir, *local_digest, ctx); !st)
      return fail(st.error());

    // A view into verified, which must therefore outlive the validation below.
    const std::string_view bytes = bytes_text(verified->bytes);
    std::string refusal;
    auto candidate = validate_server_vault_candidate(bytes, session.file, session.vault_key.span(), true, ctx, &refusal);
    // A backup sealed under a header this device has seen replaced (or below its epoch) could
    // carry content forged with the replaced password: it is not restored.
    if (!candidate && !refusal.empty() && refusal.find(vault::kOlderKeyHeaderFragment) != std::string::npos)
      return fail(Error(vault::kOlderKeyHeaderInBackup));
    if (!candidate) return fail(Error(kRestoreCandidateRejected));

    // The backup's content over the current document: this device's sync state, settings and
    // remote unlock stay, so the commit stamps every difference as a change made now.
    vault::VaultData previous = doc;
    vault::VaultData restored = std::move(candidate->data);
    restored.sync_metadata = doc.sync_metadata;
    restored.server_sync = doc.server_sync;
    restored.remote_unlock = doc.remote_unlock;
    vault::move_device_local_parts(doc, restored);
    doc = std::move(restored);
    doc.server_sync.status = std::string(status::restored_backup);
    if (auto st = vault::commit_vault_change(session, ctx); !st) {
      // The previous document was copied before its device-local parts were moved out, so a failed
      // commit gets the complete document back.
      doc = std::move(previous);
      return fail(st.error());
    }
    // Set again after the commit, so the state stored next carries restored_backup whatever status
    // the commit left.
    doc.server_sync.status = std::string(status::restored_backup);
    if (auto st = refresh_device_sync_state(env.store, doc); !st) return fail(st.error());
    // Read anew because the commit wrote its own version of the vault; the outcome reports this
    // digest beside the hash of the downloaded backup. The document is not marked synced here, so
    // the restored content counts as a local change.
    auto new_digest = vault::read_vault_file_with_hash(session.path, ctx.env);
    if (!new_digest) return fail(new_digest.error());
    return new_sync_outcome(status::restored_backup, kRestoredMessage, download->version_tag, *new_digest,
                            download->sha256_hash, clock);
  });
}

}  // namespace tessaryn::sync
