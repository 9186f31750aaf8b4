#include "vault/store/commit.hpp"

#include <algorithm>
#include <future>
#include <utility>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "vault/model/document.hpp"
#include "vault/store/anchors.hpp"
#include "vault/store/key_header.hpp"
#include "vault/store/vault_file_io.hpp"
#include "vault/store/work_db.hpp"

namespace tessaryn::vault {

DeviceLocalParts::DeviceLocalParts(VaultData& doc) : doc_(&doc) {
  ServerSyncSettings& sync = doc.server_sync;
  drafts_ = std::exchange(doc.drafts, {});
  for (std::size_t i = 0; i < kTexts; ++i) texts_[i] = std::exchange(*member(sync, i), {});
  last_backup_at_ = std::exchange(doc.backup_settings.remote.last_backup_at, {});
  pending_ = std::exchange(doc.backup_settings.remote.pending, false);
}

DeviceLocalParts::~DeviceLocalParts() {
  doc_->drafts = std::move(drafts_);
  for (std::size_t i = 0; i < kTexts; ++i) *member(doc_->server_sync, i) = std::move(texts_[i]);
  doc_->backup_settings.remote.last_backup_at = std::move(last_backup_at_);
  doc_->backup_settings.remote.pending = pending_;
}

std::string* DeviceLocalParts::member(ServerSyncSettings& s, std::size_t i) {
  std::string* members[kTexts] = {&s.backup_upload_token, &s.device_sync_token, &s.remote_version, &s.remote_hash,
                                  &s.last_sync_at,        &s.last_sync_hash,    &s.status};
  return members[i];
}

WipedString storable_text(VaultData& document) {
  const DeviceLocalParts aside(document);
  return write_vault_data_json(document);
}

WipedString storable_text(VaultData& document, const WrittenEntities& entities) {
  const DeviceLocalParts aside(document);
  return write_vault_data_json(document, entities);
}

void move_device_local_parts(VaultData& from, VaultData& to) {
  DeviceLocalParts parts(from);
  parts.put_into(to);
}

bool automatic_backup_due(const BackupAutomationTarget& local, std::chrono::system_clock::time_point now,
                          CommitKind kind) {
  if (!local.enabled || !local.automatic) return false;
  if (local.trigger != "interval") return kind == CommitKind::content;
  const std::string_view last = trim_white_space(local.last_backup_at);
  if (last.empty()) return true;
  auto at = parse_rfc3339(last);
  if (!at) return true;
  const auto elapsed = now - std::chrono::time_point_cast<std::chrono::system_clock::duration>(*at);
  if (elapsed < std::chrono::system_clock::duration::zero()) return false;
  return elapsed >= std::chrono::minutes(std::max<std::uint32_t>(local.interval_minutes, 1));
}

Result<VaultFile> seal_vault_data(VaultSession& session, const StoreContext& ctx, std::uint64_t above_generation) {
  const WipedString text = storable_text(session.data);
  return seal_vault_text(session, std::string_view(text.data(), text.size()), ctx, above_generation);
}

namespace {

Result<VaultFile> seal_vault_data(VaultSession& session, const WrittenEntities& entities, const StoreContext& ctx,
                                  std::uint64_t above_generation) {
  const WipedString text = storable_text(session.data, entities);
  return seal_vault_text(session, std::string_view(text.data(), text.size()), ctx, above_generation);
}

}  // namespace

Result<VaultFile> seal_vault_text(VaultSession& session, std::string_view text, const StoreContext& ctx,
                                  std::uint64_t above_generation) {
  // Only the new envelope is raised: the session's own must still open the version on disk.
  auto sealed = reseal_vault_envelope(session.file, session.vault_key.span(), text, ctx.env, above_generation);
  if (!sealed) return fail(Error(kSaveVaultFailed));
  return std::move(*sealed);
}

std::string envelope_identity(const VaultFile& file) {
  // BLAKE3 over the pieces where they are: the ciphertext is megabytes, and this runs twice per
  // commit. The ciphertexts and nonces, nothing secret, each text after its length.
  const std::string* parts[] = {&file.vault_id,       &file.nonce,          &file.ciphertext,       &file.data_nonce,
                                &file.data_ciphertext, &file.wrapping_nonce, &file.wrapped_vault_key};
  constexpr std::size_t kParts = std::size(parts);
  std::uint64_t numbers[1 + kParts];
  std::span<const std::uint8_t> pieces[1 + 2 * kParts];
  const auto number = [&](std::size_t i, std::uint64_t v) {
    numbers[i] = v;
    return std::span(reinterpret_cast<const std::uint8_t*>(&numbers[i]), sizeof numbers[i]);
  };
  pieces[0] = number(0, file.generation);
  for (std::size_t i = 0; i < kParts; ++i) {
    pieces[1 + 2 * i] = number(1 + i, parts[i]->size());
    pieces[2 + 2 * i] = text_bytes(*parts[i]);
  }
  return hex_encode(blake3_hash_of_pieces(pieces));
}

Status write_vault_to_disk(VaultSession& session, VaultFile sealed, const StoreContext& ctx, std::string* identity) {
  // The new envelope's identity, when asked for, is worked out while the file is written and
  // flushed, after its hash.
  std::function<void()> identify;
  if (identity != nullptr) identify = [&sealed, identity] { *identity = envelope_identity(sealed); };
  std::string file_hash;
  // The backup the new file replaces is given back once the anchors and the work database are
  // written too, so the anchors' flushes do not wait for its freeing.
  platform::ReplacedFiles replaced;
  VaultEnv env = ctx.env;
  env.replaced = &replaced;
  const bool written = static_cast<bool>(write_vault_file_atomic(session.path, sealed, env, file_hash, identify));
  if (!written) return fail(Error(kSaveVaultFailed));
  if (session.is_work_copy()) {
    session.file = std::move(sealed);
    return ok();
  }
  const bool anchored = static_cast<bool>(write_rollback_anchor(session.path, sealed, std::move(file_hash), ctx.env));
  session.file = std::move(sealed);
  if (!anchored) return fail(Error(kSaveVaultFailed));
  // After a re-key, a merge or an install the header (or its epoch) is new: until it is held, a
  // copy under the header it replaced would still be taken.
  if (!record_session_key_header(session, ctx)) return fail(Error(kSaveVaultFailed));
  if (session.remote_ephemeral) return ok();
  return refresh_work_database(ctx.locations().data_dir, session, session.path, *ctx.env.clock);
}

namespace {

bool on_change(const BackupAutomationTarget& target) {
  return target.enabled && target.automatic && target.trigger == "on_change";
}

// The remote target backs up after every content change: it is marked pending until the next
// upload, and the sync status says so unless it names a state the user must see resolved first
// (a read-only schema, a waiting re-key). A conflict between the devices waits for the user's
// choice: nothing is marked for a retry that could only be refused by it.
void mark_remote_backup_pending(VaultData& doc) {
  BackupAutomationTarget& remote = doc.backup_settings.remote;
  const std::string& status = doc.server_sync.status;
  if (!on_change(remote) || status == "conflict") return;
  remote.pending = true;
  if (status != "sync_schema_read_only" && status != "rekey_pending") doc.server_sync.status = "backup_pending";
}

enum class Backups : std::uint8_t { none, due };

// The marks a commit sets before it writes, put back when it is refused: a refused commit changes
// nothing, in the file or in the session.
struct RemoteMarks {
  BackupAutomationTarget remote;
  std::string status;
  explicit RemoteMarks(const VaultData& doc) : remote(doc.backup_settings.remote), status(doc.server_sync.status) {}
  void put_back(VaultData& doc) const {
    doc.backup_settings.remote = remote;
    doc.server_sync.status = status;
  }
};

Status commit(VaultSession& session, const StoreContext& ctx, CommitKind kind, Backups backups,
              std::uint64_t above_generation = 0) {
  const SyncHooks& sync = ctx.hooks.sync;
  // The records and recycle bin, nearly all of the text, are written while the recording runs:
  // it and the steps up to the seal stamp the sync metadata, the settings and the document's
  // time, never those two. A read-only schema's recording may put the whole document back, so
  // there the text waits for it.
  // Unchanged records keep the texts the last commit wrote (and the recording's digests of them).
  EntityTexts entities;
  if (sync.record_changes && session.data.server_sync.status != sync_status::sync_schema_read_only)
    entities = std::async(std::launch::async | std::launch::deferred,
                          [&doc = std::as_const(session.data), previous = std::move(session.record_texts)]() mutable {
                            return write_record_entities_json(doc, std::move(previous));
                          })
                   .share();
  // Kept whatever the commit's outcome: each text is still its record's own.
  struct KeepTexts {
    VaultSession& session;
    EntityTexts& entities;
    ~KeepTexts() {
      try {
        if (entities.valid()) session.record_texts = entities.get().record_texts;
      } catch (...) {  // the writer's failure is the commit's own, reported where it waits for it
      }
    }
  } keep_texts{session, entities};
  if (sync.record_changes) {
    if (auto st = sync.record_changes(session, entities.valid() ? &entities : nullptr); !st) return st;
  } else {
    session.recording_baseline.reset();  // it would no longer describe the sealed document
  }
  const RemoteMarks marks(session.data);
  auto refused = [&](Error text) -> Status {
    marks.put_back(session.data);
    return fail(std::move(text));
  };
  if (backups == Backups::due && kind == CommitKind::content) mark_remote_backup_pending(session.data);
  stamp_vault_data(session.data, ctx.model);
  if (sync.mirror_settings)
    if (auto st = sync.mirror_settings(session.data); !st) return refused(st.error());
  const bool backup_due =
      backups == Backups::due && automatic_backup_due(session.data.backup_settings.local, ctx.env.clock->now(), kind);
  auto sealed = entities.valid() ? seal_vault_data(session, entities.get(), ctx, above_generation)
                                 : seal_vault_data(session, ctx, above_generation);
  if (!sealed) return refused(sealed.error());
  // What the recording kept now describes the sealed document.
  const bool bind_baseline = session.recording_baseline && session.recording_baseline_envelope.empty();
  if (session.remote_ephemeral) {
    session.file = std::move(*sealed);
    session.dirty = true;
    if (bind_baseline) session.recording_baseline_envelope = envelope_identity(session.file);
    return ok();
  }
  std::string identity;
  // A sealed envelope is always above the one it follows, and the session takes it once the file
  // is in place: a refusal after that (the anchor, the work database) keeps the marks, since the
  // new content is on disk and waits for its backup.
  const std::uint64_t generation_before = session.file.generation;
  if (auto st = write_vault_to_disk(session, std::move(*sealed), ctx, bind_baseline ? &identity : nullptr); !st) {
    if (session.file.generation != generation_before) return st;
    return refused(st.error());
  }
  if (bind_baseline) session.recording_baseline_envelope = std::move(identity);
  const auto& create_backup = ctx.hooks.backups.create_versioned_backup;
  // A work copy's file is not the vault's: its due backup waits for a commit of the live file.
  if (backup_due && create_backup && !session.is_work_copy()) {
    const BackupAutomationTarget& local = session.data.backup_settings.local;
    if (create_backup(session.path, local.backup_dir, local.keep_latest))
      session.data.backup_settings.local.last_backup_at = now_text(ctx.model);
  }
  return ok();
}

}  // namespace

Status persist_vault_now(VaultSession& session, const StoreContext& ctx) {
  return commit(session, ctx, CommitKind::content, Backups::none);
}

Status commit_vault_change(VaultSession& session, const StoreContext& ctx, CommitKind kind) {
  return commit(session, ctx, kind, Backups::due);
}

Status commit_vault_change_above(VaultSession& session, std::uint64_t generation, const StoreContext& ctx) {
  return commit(session, ctx, CommitKind::content, Backups::due, generation);
}

}  // namespace tessaryn::vault
