#include "sync/merge_run.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/encoding.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "sync/backups.hpp"
#include "sync/device_state.hpp"
#include "sync/install.hpp"
#include "sync/merge_base.hpp"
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

// The merged document's value: the remote value with each tracked section and the record
// entities merged; nullopt on a shape the merge cannot take.
std::optional<nlohmann::json> merged_value(const nlohmann::json& base, const nlohmann::json& local,
                                           nlohmann::json remote, const MergeEvidence& evidence) {
  if (!remote.is_object()) return std::nullopt;
  nlohmann::json entities = merge_sync_values(collect_record_entities(base), collect_record_entities(local),
                                              collect_record_entities(remote), std::string(kRecordEntitiesPath),
                                              evidence);
  for (const std::string_view section : kTrackedSections) {
    const std::string key(section);
    remote[key] = merge_sync_values(member_or_null(base, section), member_or_null(local, section),
                                    member_or_null(remote, section), "/" + key, evidence);
  }
  if (!entities.is_array()) return std::nullopt;
  nlohmann::json records = nlohmann::json::array();
  nlohmann::json recycled = nlohmann::json::array();
  for (nlohmann::json& entity : entities) {
    if (!entity.is_object() || !entity.contains("record")) return std::nullopt;
    const auto location = entity.find("location");
    if (location != entity.end() && location->is_string() && location->get_ref<const std::string&>() == "recycled") {
      entity.erase("location");
      recycled.push_back(std::move(entity));
    } else {
      records.push_back(std::move(entity["record"]));
    }
  }
  remote["records"] = std::move(records);
  remote["recycle_bin"] = std::move(recycled);
  return remote;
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

vault::VaultFile merged_envelope(const vault::VaultFile& local, const vault::VaultFile& remote,
                                 const vault::SyncMetadata& local_meta, const vault::SyncMetadata& remote_meta,
                                 bool rekey_pending) {
  bool take_remote = false;
  if (!rekey_pending) {
    if (remote_meta.security_epoch != local_meta.security_epoch)
      take_remote = remote_meta.security_epoch > local_meta.security_epoch;
    else
      take_remote = remote.generation > local.generation;
  }
  vault::VaultFile chosen = take_remote ? remote : local;
  chosen.generation = std::max(local.generation, remote.generation);
  return chosen;
}

Result<vault::VaultData> merge_documents(vault::VaultData& base, vault::VaultData& local, vault::VaultData& remote,
                                         RemoteLineage lineage) {
  auto base_value = comparable_form(base);
  if (!base_value) return fail(Error(kMergeFormatInvalid));
  auto local_value = comparable_form(local);
  if (!local_value) return fail(Error(kMergeFormatInvalid));
  auto remote_value = comparable_form(remote);
  if (!remote_value) return fail(Error(kMergeFormatInvalid));
  const MergeEvidence evidence(base.sync_metadata, local.sync_metadata, remote.sync_metadata, lineage);
  auto merged = merged_value(*base_value, *local_value, std::move(*remote_value), evidence);
  if (!merged) return fail(Error(kMergeFormatInvalid));
  auto next = vault::vault_data_from_value(std::move(*merged));
  if (!next) return fail(Error(kMergeFormatInvalid));
  next->sync_metadata = merge_sync_metadata(local.sync_metadata, remote.sync_metadata);
  return next;
}

Result<ServerSyncOutcome> sync_schema_upgrade_merge(vault::VaultSession& session, const SyncConnection& connection,
                                                    vault::VaultData& base,
                                                    const ServerEncryptedVaultDownload& download,
                                                    std::span<const std::uint8_t> remote_bytes,
                                                    std::uint64_t local_generation, std::uint64_t remote_generation,
                                                    bool save_base, const vault::StoreContext& ctx,
                                                    const SyncEnv& env, bool sibling) {
  const Clock& clock = *ctx.env.clock;
  vault::VaultData& local = session.data;
  const bool rekey_pending = local.server_sync.status == status::rekey_pending;

  auto candidate =
      validate_server_vault_candidate(bytes_text(remote_bytes), session.file, session.vault_key.span(), true, ctx);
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
  auto next = merge_documents(base, local, remote, lineage);
  if (!next) return fail(next.error());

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
  vault::VaultFile own_file = session.file;
  session.file = merged_envelope(session.file, candidate->file, local_meta, remote_meta, rekey_pending);
  vault::VaultData own_data = std::exchange(session.data, std::move(*next));
  vault::VaultData& doc = session.data;
  auto sealed = vault::seal_vault_data(session, ctx);
  if (!sealed) {
    // The chosen header with its raised generation describes no ciphertext: the session keeps
    // the envelope it had, which the next commit reads as the previous state.
    session.file = std::move(own_file);
    session.data = std::move(own_data);
    return fail(sealed.error());
  }
  if (auto st = vault::write_vault_to_disk(session, std::move(*sealed), ctx); !st) return fail(st.error());

  auto written = vault::read_vault_file_bytes(session.path, ctx.env);
  if (!written) return fail(Error(kMergeLocalWriteFailed));
  const std::string_view text = bytes_text(*written);
  const std::string digest = vault::hex_digest32(*written);
  auto format = vault::inspect_vault_format(text);
  const std::uint64_t generation = format && format->generation ? *format->generation : 0;
  if (generation <= std::max(local_generation, remote_generation)) return fail(Error(kMergeGenerationNotAdvanced));

  VaultUpload upload;
  upload.text = text;
  upload.digest = digest;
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
  if (save_base)
    if (auto st = save_merge_base(env.store, session.file.vault_id, doc); !st) return fail(st.error());
  ServerSyncOutcome outcome =
      build_sync_outcome(waiting ? status::schema_rollout_waiting : std::string_view("merged"),
                         waiting ? kMergedWaitingMessage : kMergedMessage, summary->version_tag, digest, digest,
                         download.updated_at, clock);
  outcome.local_generation = generation;
  outcome.remote_generation = generation;
  return outcome;
}

}  // namespace tessaryn::sync
