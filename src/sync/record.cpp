#include "sync/record.hpp"

#include <array>
#include <map>
#include <exception>
#include <utility>

#include "json/schema.hpp"
#include "sync_merge/merge.hpp"
#include "sync_merge/recording.hpp"
#include "vault/codec/readers.hpp"
#include "vault/model/document.hpp"
#include "vault/store/commit.hpp"
#include "vault/store/container.hpp"
#include "vault/store/replica_id.hpp"

namespace tessaryn::sync {

using Json = nlohmann::json;
using vault::DeviceLocalParts;
using vault::VaultData;

Result<Json> comparable_form(VaultData& document) {
  try {
    const DeviceLocalParts aside(document);
    return vault::vault_data_to_value(document);
  } catch (const std::exception&) {
    return fail(Error(kMergeFormatInvalid));
  }
}

Result<TrackedSections> tracked_sections(VaultData& document) {
  try {
    const DeviceLocalParts aside(document);
    // The order of kTrackedSections.
    return TrackedSections{tessaryn::json::to_value(document.categories),
                           tessaryn::json::to_value(document.projects),
                           tessaryn::json::to_value(document.templates),
                           tessaryn::json::to_value(document.deleted_system_template_types),
                           tessaryn::json::to_value(document.reminders),
                           tessaryn::json::to_value(document.notification_settings),
                           tessaryn::json::to_value(document.backup_settings)};
  } catch (const std::exception&) {
    return fail(Error(kMergeFormatInvalid));
  }
}

Result<Json> record_entity_values(const VaultData& document) {
  try {
    Json records = Json::object();
    records["records"] = tessaryn::json::to_value(document.records);
    records["recycle_bin"] = tessaryn::json::to_value(document.recycle_bin);
    return collect_record_entities(std::move(records));
  } catch (const std::exception&) {
    return fail(Error(kMergeFormatInvalid));
  }
}

namespace {

// One record entity in its typed form: an active record or a recycle-bin entry.
struct EntitySource {
  const vault::Record* active = nullptr;
  const vault::RecycleBinEntry* recycled = nullptr;
  bool operator==(const EntitySource& o) const {
    if ((active != nullptr) != (o.active != nullptr) || (recycled != nullptr) != (o.recycled != nullptr)) return false;
    return active != nullptr ? *active == *o.active : *recycled == *o.recycled;
  }
  // The entity's value tree, built by the one entity builder.
  Json value() const {
    Json document = Json::object();
    if (active != nullptr)
      document["records"] = Json::array({tessaryn::json::to_value(*active)});
    else
      document["recycle_bin"] = Json::array({tessaryn::json::to_value(*recycled)});
    return std::move(collect_record_entities(std::move(document)).at(0));
  }
};

// By id, ascending; of a repeated id the later one (the bin after the records), as the entity
// array's id index has it.
std::map<std::string_view, EntitySource> entity_sources(const VaultData& document) {
  std::map<std::string_view, EntitySource> out;
  for (const vault::Record& r : document.records) out[r.id] = EntitySource{&r, nullptr};
  for (const vault::RecycleBinEntry& e : document.recycle_bin) out[e.id] = EntitySource{nullptr, &e};
  return out;
}

}  // namespace

void stamp_record_entity_changes(const VaultData& before, const VaultData& after, vault::SyncMetadata& metadata,
                                 std::string_view device_id, const Clock& clock) {
  const auto old_entities = entity_sources(before);
  const auto new_entities = entity_sources(after);
  const auto single = [](const EntitySource& e) { return Json::array({e.value()}); };
  // Each id alone is walked as a one-element pair of entity arrays, which stamps exactly what the
  // walk over the whole arrays stamps at that id, in the same (ascending) order.
  auto o = old_entities.begin();
  auto n = new_entities.begin();
  const std::string path(kRecordEntitiesPath);
  while (o != old_entities.end() || n != new_entities.end()) {
    if (n == new_entities.end() || (o != old_entities.end() && o->first < n->first)) {
      stamp_local_changes(single(o->second), Json::array(), path, metadata, device_id, clock);
      ++o;
    } else if (o == old_entities.end() || n->first < o->first) {
      stamp_local_changes(Json::array(), single(n->second), path, metadata, device_id, clock);
      ++n;
    } else {
      if (!(o->second == n->second)) stamp_local_changes(single(o->second), single(n->second), path, metadata,
                                                         device_id, clock);
      ++o;
      ++n;
    }
  }
}

namespace {

Result<VaultData> previous_document(const vault::VaultSession& session) {
  auto text = vault::open_vault_with_key(session.file, session.vault_key.span());
  if (!text) return fail(Error(kPreviousStateUnavailable));
  auto previous = vault::read_vault_data_a(text->view());
  if (!previous) return fail(Error(kPreviousStateUnavailable));
  return std::move(*previous);
}

// A read-only schema takes no content change: the written document comes back, keeping what
// this device alone holds from the working one.
void revert_to(VaultData& document, VaultData previous) {
  previous.server_sync = std::move(document.server_sync);
  previous.drafts = std::move(document.drafts);
  previous.backup_settings.remote.last_backup_at = std::move(document.backup_settings.remote.last_backup_at);
  previous.backup_settings.remote.pending = document.backup_settings.remote.pending;
  document = std::move(previous);
}

}  // namespace

Status record_kept_over(VaultData& kept, VaultData& discarded, const vault::StoreContext& ctx) {
  auto before = tracked_sections(discarded);
  if (!before) return fail(before.error());
  auto after = tracked_sections(kept);
  if (!after) return fail(after.error());
  auto replica = vault::load_sync_replica_id(ctx, kept.vault_id);
  if (!replica) return fail(replica.error());

  // The stamps of both; the security epoch stays the kept version's, whose key header is sent.
  vault::SyncMetadata metadata = merge_sync_metadata(kept.sync_metadata, discarded.sync_metadata);
  metadata.security_epoch = kept.sync_metadata.security_epoch;
  metadata.security_operation_id = kept.sync_metadata.security_operation_id;
  const Clock& clock = *ctx.model.clock;
  for (std::size_t i = 0; i < kTrackedSections.size(); ++i)
    stamp_local_changes((*before)[i], (*after)[i], "/" + std::string(kTrackedSections[i]), metadata, *replica, clock);
  stamp_record_entity_changes(discarded, kept, metadata, *replica, clock);
  kept.sync_metadata = std::move(metadata);
  return ok();
}

Status record_sync_changes(vault::VaultSession& session, const vault::StoreContext& ctx) {
  auto previous = previous_document(session);
  if (!previous) return fail(previous.error());
  VaultData& current = session.data;

  if (current.server_sync.status == kSyncSchemaReadOnly) {
    auto before = comparable_form(*previous);
    if (!before) return fail(before.error());
    auto after = comparable_form(current);
    if (!after) return fail(after.error());
    if (*before != *after) {
      revert_to(current, std::move(*previous));
      return fail(Error(kSyncSchemaReadOnly));
    }
    return ok();  // nothing that is compared changed, so nothing is stamped
  }

  auto before = tracked_sections(*previous);
  if (!before) return fail(before.error());
  auto after = tracked_sections(current);
  if (!after) return fail(after.error());

  auto replica = vault::load_sync_replica_id(ctx, current.vault_id);
  if (!replica) return fail(replica.error());

  vault::SyncMetadata& metadata = current.sync_metadata;
  const Clock& clock = *ctx.model.clock;
  for (std::size_t i = 0; i < kTrackedSections.size(); ++i)
    stamp_local_changes((*before)[i], (*after)[i], "/" + std::string(kTrackedSections[i]), metadata, *replica, clock);
  stamp_record_entity_changes(*previous, current, metadata, *replica, clock);
  return ok();
}

}  // namespace tessaryn::sync
