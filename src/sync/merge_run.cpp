#include "sync/merge_run.hpp"

#include <algorithm>
#include <future>
#include <limits>
#include <utility>

#include "common/encoding.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "sync/backups.hpp"
#include "sync/device_state.hpp"
#include "sync/free_beside.hpp"
#include "sync/install.hpp"
#include "sync/merge_base.hpp"
#include "sync/overwritten.hpp"
#include "sync/record.hpp"
#include "sync_merge/merge.hpp"
#include "vault/codec/readers.hpp"
#include "vault/model/constructors.hpp"
#include "vault/store/commit.hpp"
#include "vault/store/container.hpp"
#include "vault/store/replica_id.hpp"
#include "vault/store/vault_file_io.hpp"

namespace tessaryn::sync {
namespace {

namespace status = vault::sync_status;

inline constexpr std::string_view kMergedMessage = "已按共同同步基线自动合并本机与其他设备的业务修改。";
inline constexpr std::string_view kMergedWaitingMessage = "新同步协议等待放行；合并结果已继续使用兼容同步";

std::uint64_t plus_one(std::uint64_t v) { return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1; }

const nlohmann::json& member_or_null(const nlohmann::json& value, std::string_view key) {
  static const nlohmann::json null_value;
  if (!value.is_object()) return null_value;
  const auto it = value.find(std::string(key));
  return it == value.end() ? null_value : *it;
}

// ---- the record entities, merged over the documents' own records ----
//
// The same decisions as merge_sync_values over the three entity arrays, taken on the typed
// records: an entity's value tree writes every member that reads back, so typed equality is tree
// equality, and an entity that both sides hold alike is taken as it stands (from the remote
// document, which the merge consumes) without building a tree. Only an entity the two sides hold
// differently is merged as value trees, and only it is read back.

using Entities = std::vector<std::pair<std::string_view, EntitySource>>;

// One entity of the merged array: a side's own entity, or a merged value tree.
struct MergedEntity {
  const EntitySource* taken = nullptr;
  bool from_remote = false;
  nlohmann::json merged;
};

// The entity arrays of one document in array order: its records, then its recycle bin.
std::vector<EntitySource> entities_in_order(const vault::VaultData& doc) {
  std::vector<EntitySource> out;
  out.reserve(doc.records.size() + doc.recycle_bin.size());
  for (const vault::Record& r : doc.records) out.push_back({&r, nullptr});
  for (const vault::RecycleBinEntry& e : doc.recycle_bin) out.push_back({nullptr, &e});
  return out;
}

class EntityMerge {
 public:
  EntityMerge(const vault::VaultData& base, const vault::VaultData& local, vault::VaultData& remote,
              const MergeEvidence& evidence)
      : base_(base), local_(local), remote_(remote), evidence_(evidence) {}

  // The merged records and recycle bin; false on an entity the merge left without a record.
  bool run(std::vector<vault::Record>& records, std::vector<vault::RecycleBinEntry>& bin) {
    const std::vector<EntitySource> b = entities_in_order(base_), l = entities_in_order(local_),
                                    r = entities_in_order(remote_);
    const bool sibling = evidence_.lineage == RemoteLineage::sibling;
    if (l == r) return whole(remote_, records, bin);  // typed-equal: the remote's are the local's
    if (!sibling) {
      const bool local_unchanged = l == b;
      if (local_unchanged || r == b) {
        if (!unchanged_side_wins(evidence_, std::string(kRecordEntitiesPath), local_unchanged)) {
          if (local_unchanged) return whole(remote_, records, bin);
          records = local_.records;
          bin = local_.recycle_bin;
          return true;
        }
        // Every entity has a string id and the two arrays differ: they merge by id.
      }
    }
    return by_id(records, bin);
  }

 private:
  // Equal as the merge compares values: both missing, or both there and equal.
  static bool same(const EntitySource* a, const EntitySource* b) {
    return a == nullptr || b == nullptr ? a == b : *a == *b;
  }

  static bool whole(vault::VaultData& from, std::vector<vault::Record>& records,
                    std::vector<vault::RecycleBinEntry>& bin) {
    records = std::move(from.records);
    bin = std::move(from.recycle_bin);
    return true;
  }

  bool by_id(std::vector<vault::Record>& records, std::vector<vault::RecycleBinEntry>& bin) {
    const Entities b = entity_sources(base_), l = entity_sources(local_), r = entity_sources(remote_);
    const bool sibling = evidence_.lineage == RemoteLineage::sibling;
    std::vector<MergedEntity> merged;
    merged.reserve(std::max(l.size(), r.size()));
    const auto source_of = [](const Entities::value_type* entry) { return entry != nullptr ? &entry->second : nullptr; };
    for_each_id_of_three(b, l, r, [&](std::string_view id, const auto* bi, const auto* li, const auto* ri) {
      const EntitySource* be = source_of(bi);
      const EntitySource* le = source_of(li);
      const EntitySource* re = source_of(ri);
      if ((be != nullptr || sibling) && (le == nullptr) != (re == nullptr)) {
        const bool remote_wins =
            remote_wins_one_sided(evidence_, child_path(kRecordEntitiesPath, id), be != nullptr, le != nullptr);
        if (const EntitySource* kept = remote_wins ? re : le) merged.push_back({kept, remote_wins, {}});
        return;
      }
      if (le == nullptr && re == nullptr) return;  // gone on both sides
      if (le != nullptr && re != nullptr && *le == *re) {
        merged.push_back({re, true, {}});
        return;
      }
      // Changed on one side only: that side's entity, unless the stamps give the place to the
      // unchanged side. That side's entity then stands where one of the three lacks it, and the
      // merge goes down into it where all three hold one.
      const bool local_unchanged = same(le, be);
      if (!sibling && (local_unchanged || same(re, be))) {
        const bool unchanged_wins =
            unchanged_side_wins(evidence_, child_path(kRecordEntitiesPath, id), local_unchanged);
        const bool all_three = be != nullptr && le != nullptr && re != nullptr;
        if (!unchanged_wins || !all_three) {
          const bool take_remote = unchanged_wins ? !local_unchanged : local_unchanged;
          if (const EntitySource* kept = take_remote ? re : le) merged.push_back({kept, take_remote, {}});
          return;
        }
      }
      const nlohmann::json null_value;
      nlohmann::json value =
          merge_sync_values(be != nullptr ? be->value() : null_value, le != nullptr ? le->value() : null_value,
                            re != nullptr ? re->value() : null_value, child_path(kRecordEntitiesPath, id), evidence_);
      if (!value.is_null()) merged.push_back({nullptr, false, std::move(value)});
    });
    records.reserve(merged.size());
    for (MergedEntity& entity : merged)
      if (!place(entity, records, bin)) return false;
    return true;
  }

  // An entity into the records or the bin: the remote's own is moved (each is taken once).
  static bool place(MergedEntity& entity, std::vector<vault::Record>& records,
                    std::vector<vault::RecycleBinEntry>& bin) {
    if (const EntitySource* taken = entity.taken) {
      if (taken->active != nullptr) {
        if (entity.from_remote)
          records.push_back(std::move(const_cast<vault::Record&>(*taken->active)));
        else
          records.push_back(*taken->active);
      } else if (entity.from_remote) {
        bin.push_back(std::move(const_cast<vault::RecycleBinEntry&>(*taken->recycled)));
      } else {
        bin.push_back(*taken->recycled);
      }
      return true;
    }
    nlohmann::json& value = entity.merged;
    if (!value.is_object() || !value.contains("record")) return false;
    const auto location = value.find("location");
    if (location != value.end() && location->is_string() && location->get_ref<const std::string&>() == "recycled") {
      value.erase("location");
      auto read = vault::merged_recycle_bin_entry_from_value(std::move(value));
      if (!read) return false;
      bin.push_back(std::move(*read));
    } else {
      auto read = vault::merged_record_from_value(std::move(value["record"]));
      if (!read) return false;
      records.push_back(std::move(*read));
    }
    return true;
  }

  const vault::VaultData& base_;
  const vault::VaultData& local_;
  vault::VaultData& remote_;  // its records are moved out as they are taken
  const MergeEvidence& evidence_;
};

// The comparable form of a document without what the merge builds anew: its records and recycle
// bin (as empty arrays) and its sync metadata (the default).
Result<nlohmann::json> comparable_form_of_the_rest(vault::VaultData& doc) {
  std::vector<vault::Record> records = std::exchange(doc.records, {});
  std::vector<vault::RecycleBinEntry> bin = std::exchange(doc.recycle_bin, {});
  vault::SyncMetadata metadata = std::exchange(doc.sync_metadata, {});
  auto value = comparable_form(doc);
  doc.records = std::move(records);  // the elements stay where they were
  doc.recycle_bin = std::move(bin);
  doc.sync_metadata = std::move(metadata);
  return value;
}

}  // namespace

bool security_epochs_mergeable(const vault::SyncMetadata& local, const vault::SyncMetadata& remote,
                               bool rekey_pending) {
  const std::uint64_t l = local.security_epoch, r = remote.security_epoch;
  const std::string &lop = local.security_operation_id, &rop = remote.security_operation_id;
  if (l == r && (lop.empty() || rop.empty() || lop == rop)) return true;
  if (r == plus_one(l) && r != l && !rop.empty()) return true;
  return rekey_pending && l == plus_one(r) && l != r && !lop.empty();
}

bool merge_takes_remote_envelope(const vault::VaultFile& local, const vault::VaultFile& remote,
                                 const vault::SyncMetadata& local_meta, const vault::SyncMetadata& remote_meta,
                                 bool rekey_pending) {
  if (rekey_pending) return false;
  if (remote_meta.security_epoch != local_meta.security_epoch)
    return remote_meta.security_epoch > local_meta.security_epoch;
  return remote.generation > local.generation;
}

vault::VaultFile merged_envelope(const vault::VaultFile& local, const vault::VaultFile& remote,
                                 const vault::SyncMetadata& local_meta, const vault::SyncMetadata& remote_meta,
                                 bool rekey_pending) {
  vault::VaultFile chosen = vault::copy_without_document(
      merge_takes_remote_envelope(local, remote, local_meta, remote_meta, rekey_pending) ? remote : local);
  chosen.generation = std::max(local.generation, remote.generation);
  return chosen;
}

Result<vault::VaultData> merge_documents(vault::VaultData& base, vault::VaultData& local, vault::VaultData& remote,
                                         RemoteLineage lineage) {
  auto base_sections = tracked_sections(base);
  if (!base_sections) return fail(Error(kMergeFormatInvalid));
  auto local_sections = tracked_sections(local);
  if (!local_sections) return fail(Error(kMergeFormatInvalid));
  auto merged = comparable_form_of_the_rest(remote);
  if (!merged || !merged->is_object()) return fail(Error(kMergeFormatInvalid));
  const MergeEvidence evidence(base.sync_metadata, local.sync_metadata, remote.sync_metadata, lineage);
  for (std::size_t i = 0; i < kTrackedSections.size(); ++i) {
    const std::string key(kTrackedSections[i]);
    (*merged)[key] = merge_sync_values((*base_sections)[i], (*local_sections)[i], member_or_null(*merged, key),
                                       "/" + key, evidence);
  }
  std::vector<vault::Record> records;
  std::vector<vault::RecycleBinEntry> bin;
  if (!EntityMerge(base, local, remote, evidence).run(records, bin)) return fail(Error(kMergeFormatInvalid));
  auto next = vault::vault_data_from_value(std::move(*merged));
  if (!next) return fail(Error(kMergeFormatInvalid));
  next->records = std::move(records);
  next->recycle_bin = std::move(bin);
  next->sync_metadata = merge_sync_metadata(local.sync_metadata, remote.sync_metadata);
  return next;
}

Result<ServerSyncOutcome> sync_schema_upgrade_merge(vault::VaultSession& session, const SyncConnection& connection,
                                                    vault::VaultData& base,
                                                    const ServerEncryptedVaultDownload& download,
                                                    std::optional<CheckedCandidate> candidate,
                                                    std::uint64_t local_generation, std::uint64_t remote_generation,
                                                    bool save_base, const vault::StoreContext& ctx,
                                                    const SyncEnv& env, bool sibling) {
  const Clock& clock = *ctx.env.clock;
  vault::VaultData& local = session.data;
  const bool rekey_pending = local.server_sync.status == status::rekey_pending;

  if (!candidate) return fail(Error(kMergeValidationFailed));
  vault::VaultData& remote = candidate->data;

  const vault::SyncMetadata& base_meta = base.sync_metadata;
  const vault::SyncMetadata& local_meta = local.sync_metadata;
  const vault::SyncMetadata& remote_meta = remote.sync_metadata;
  if (!security_epochs_mergeable(local_meta, remote_meta, rekey_pending)) return fail(Error(kSecurityEpochConflict));

  // A server copy that lacks the base's own changes was not made from the base: another device's
  // upload put it in place of the one the base records (the upload route replaces whatever is
  // current), so being equal to the base on one side decides nothing.
  const RemoteLineage lineage =
      !sibling && descends_from(remote_meta, base_meta) ? RemoteLineage::descends : RemoteLineage::sibling;
  // A field both devices changed differently: the merge keeps one value, the other is kept aside.
  const std::vector<ContestedRecord> contested = contested_records(base, local, remote);
  auto next = merge_documents(base, local, remote, lineage);
  if (!next) return fail(next.error());
  std::vector<std::string> notices = keep_overwritten_values(contested, *next, ctx.model);
  // Not needed past the merge: the run holds one document fewer from here on.
  const std::future<void> base_freed = free_beside(std::exchange(base, {}));
  next->server_sync = connection;
  next->remote_unlock = local.remote_unlock;
  next->app_lock.enabled = local.app_lock.enabled;
  next->app_lock.password_hash = local.app_lock.password_hash;
  next->drafts = local.drafts;
  // This device's sign-in history and health findings are its own, not the other device's.
  next->login_history = local.login_history;
  next->password_health = local.password_health;
  next->backup_settings.remote.pending = true;

  // The key header of the newer security epoch: after a password change elsewhere only that one
  // opens with the new password.
  vault::stamp_vault_data(*next, ctx.model);
  if (auto st = mirror_sync_settings_to_device_state(env.store, *next); !st) return fail(st.error());
  const bool from_remote =
      merge_takes_remote_envelope(session.file, candidate->file, local_meta, remote_meta, rekey_pending);
  // Both envelopes are kept whole until the file is written: one is the way back, the other's
  // ciphertext completes the chosen header should the write fail.
  vault::VaultFile own_file = std::move(session.file);
  vault::VaultFile remote_file = std::move(candidate->file);
  // The newer epoch's header at a generation below this device's file: should the write fail,
  // the session cannot take it (its next commit would go below the file on disk), nor keep its
  // own header with the merged document (whose epoch would then drop the new header): it goes
  // back to where it was before the merge, and the next round merges again.
  const bool chosen_below_own = from_remote && remote_file.generation < own_file.generation;
  session.file = merged_envelope(own_file, remote_file, local_meta, remote_meta, rekey_pending);
  // What the merge left of the server's document.
  const std::future<void> remote_freed = free_beside(std::exchange(candidate->data, {}));
  candidate.reset();
  vault::VaultData own_data = std::exchange(session.data, std::move(*next));
  vault::VaultData& doc = session.data;
  // The stored text serves the seal and, below, the merge base: what the answer changes in between
  // (the sync bookkeeping, the pending flag) is left out of it and the connection is an enabled
  // one, so the document is written once.
  const WipedString stored = vault::storable_text(doc, vault::write_record_entities_json(doc));
  auto sealed = vault::seal_vault_text(session, std::string_view(stored.data(), stored.size()), ctx);
  if (!sealed) {
    // The chosen header with its raised generation describes no ciphertext: the session keeps
    // the envelope it had, which the next commit reads as the previous state.
    session.file = std::move(own_file);
    session.data = std::move(own_data);
    return fail(sealed.error());
  }
  // Sealed: the document before the merge is no longer the way back, unless the chosen header
  // cannot be.
  std::future<void> own_freed;
  if (!chosen_below_own) own_freed = free_beside(std::exchange(own_data, {}));
  if (auto st = vault::write_vault_to_disk(session, std::move(*sealed), ctx); !st) {
    // Not written: the session takes an envelope back whole, generation included. The generation
    // is part of the data's associated data, so the raised one with the source's ciphertext
    // would open nothing, and every later commit and round would fail. (A file that was written,
    // its anchor or work database failing after, left the new envelope in place.)
    if (session.file.ciphertext.empty() && session.file.data_ciphertext.empty()) {
      if (chosen_below_own) {
        session.file = std::move(own_file);
        session.data = std::move(own_data);
      } else {
        session.file = std::move(from_remote ? remote_file : own_file);
      }
    }
    return fail(st.error());
  }
  if (chosen_below_own) own_freed = free_beside(std::exchange(own_data, {}));
  own_file = {};
  remote_file = {};

  auto written = vault::read_vault_file_bytes(session.path, ctx.env);
  if (!written) return fail(Error(kMergeLocalWriteFailed));
  const std::string_view text = bytes_text(*written);
  // Hashed while its format is read.
  auto hashing = std::async(std::launch::async | std::launch::deferred, [&written] { return vault::hex_digest32(*written); });
  auto format = vault::inspect_vault_format(text);
  const std::string digest = hashing.get();
  const std::uint64_t generation = format && format->generation ? *format->generation : 0;
  if (generation <= std::max(local_generation, remote_generation)) return fail(Error(kMergeGenerationNotAdvanced));

  // The merged document becomes the merge base only once the server holds it; it is written while
  // the upload waits, and put in place after (a staged base that is not is removed).
  std::future<Result<platform::StagedFile>> base_staged;
  if (save_base)
    base_staged = std::async(std::launch::async | std::launch::deferred, [&env, &stored, id = session.file.vault_id,
                                                                   key = session.vault_key.clone()] {
      return stage_merge_base_text(env.store, id, std::string_view(stored.data(), stored.size()), key.span());
    });
  VaultUpload upload;
  upload.text = text;
  upload.digest = digest;
  if (format) upload.format = *format;
  upload.version_tag = now_rfc3339(clock);
  upload.sync_schema = doc.sync_metadata.schema_version;
  upload.security_epoch = doc.sync_metadata.security_epoch;
  upload.rekey = rekey_pending;
  const auto load_replica = [&](std::string_view vault_id) { return vault::load_sync_replica_id(ctx, vault_id); };
  auto uploaded = sync_schema_v1_rollout_gate(connection, upload, load_replica, env.call, *ctx.env.random);
  if (!uploaded)
    return answer_refused_upload(session, connection, uploaded.error(), "", digest, download.sha256_hash, ctx, env);
  const auto& summary = uploaded->envelope.vault;
  if (!summary) return fail(Error(kMergeDigestMissing));
  if (!ascii_iequals(summary->sha256_hash, digest) || summary->size_bytes < 0 ||
      static_cast<std::uint64_t>(summary->size_bytes) != written->size()) {
    mark_server_sync_pending(doc);
    if (auto st = refresh_device_sync_state(env.store, doc); !st) return fail(st.error());
    return fail(Error(kMergeDigestMismatch));
  }

  const bool waiting = uploaded->schema_rollout_waiting;
  mark_server_synced(doc.server_sync, summary->version_tag, digest, digest,
                     waiting ? status::schema_rollout_waiting : status::synced, clock);
  note_synced_generation(doc.server_sync, generation);
  doc.backup_settings.remote.pending = false;
  if (auto st = mirror_sync_settings_to_device_state(env.store, doc); !st) return fail(st.error());
  if (base_staged.valid()) {
    auto staged = base_staged.get();
    if (!staged) return fail(staged.error());
    if (!staged->install()) return fail(Error(vault::kDeviceSecureStoreFailed));
  }
  ServerSyncOutcome outcome =
      build_sync_outcome(waiting ? status::schema_rollout_waiting : std::string_view("merged"),
                         waiting ? kMergedWaitingMessage : kMergedMessage, summary->version_tag, digest, digest,
                         download.updated_at, clock);
  outcome.local_generation = generation;
  outcome.remote_generation = generation;
  outcome.notices = std::move(notices);
  return outcome;
}

}  // namespace tessaryn::sync
