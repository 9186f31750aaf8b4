#include "sync/record.hpp"

#include <array>
#include <new>
#include <utility>

#include "json/schema.hpp"
#include "sync_merge/recording.hpp"
#include "vault/codec/readers.hpp"
#include "vault/model/document.hpp"
#include "vault/store/commit.hpp"
#include "vault/store/container.hpp"
#include "vault/store/replica_id.hpp"

namespace tessaryn::sync {

using nlohmann::json;
using vault::DeviceLocalParts;
using vault::VaultData;

Result<json> comparable_form(VaultData& document) {
  try {
    const DeviceLocalParts aside(document);
    return vault::vault_data_to_value(document);
  } catch (const std::exception&) {
    return fail(Error(kMergeFormatInvalid));
  }
}

Result<TrackedValues> tracked_values(VaultData& document) {
  try {
    const DeviceLocalParts aside(document);
    TrackedValues values;
    // The order of kTrackedSections.
    values.sections = {tessaryn::json::to_value(document.categories),
                       tessaryn::json::to_value(document.projects),
                       tessaryn::json::to_value(document.templates),
                       tessaryn::json::to_value(document.deleted_system_template_types),
                       tessaryn::json::to_value(document.reminders),
                       tessaryn::json::to_value(document.notification_settings),
                       tessaryn::json::to_value(document.backup_settings)};
    json records = json::object();
    records["records"] = tessaryn::json::to_value(document.records);
    records["recycle_bin"] = tessaryn::json::to_value(document.recycle_bin);
    values.record_entities = collect_record_entities(std::move(records));
    return values;
  } catch (const std::exception&) {
    return fail(Error(kMergeFormatInvalid));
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

  auto before = tracked_values(*previous);
  if (!before) return fail(before.error());
  auto after = tracked_values(current);
  if (!after) return fail(after.error());

  auto replica = vault::load_sync_replica_id(ctx, current.vault_id);
  if (!replica) return fail(replica.error());

  vault::SyncMetadata& metadata = current.sync_metadata;
  const Clock& clock = *ctx.model.clock;
  for (std::size_t i = 0; i < kTrackedSections.size(); ++i)
    stamp_local_changes(before->sections[i], after->sections[i], "/" + std::string(kTrackedSections[i]), metadata,
                        *replica, clock);
  stamp_local_changes(before->record_entities, after->record_entities, std::string(kRecordEntitiesPath), metadata,
                      *replica, clock);
  return ok();
}

}  // namespace tessaryn::sync
