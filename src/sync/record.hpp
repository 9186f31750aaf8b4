#pragma once
// Change recording at every commit: the differences between the document as last written and the
// working document are stamped into the working document's sync metadata, under this device's
// replica id, before the commit stamps, seals and writes it. Filled into the store's commit hook.
#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "vault/store/store_context.hpp"
#include "vault/store/vault_state.hpp"

namespace tessaryn::sync {

inline constexpr std::string_view kPreviousStateUnavailable = "vault_merge_previous_state_unavailable";
inline constexpr std::string_view kMergeFormatInvalid = "vault_merge_format_invalid";
inline constexpr std::string_view kSyncSchemaReadOnly = "sync_schema_read_only";

// The document's value tree without what belongs to this device alone (the parts sealing sets
// aside): the form in which two versions of a document are compared. The document ends as it
// was.
Result<nlohmann::json> comparable_form(vault::VaultData& document);

// The seven tracked sections of the comparable form, in the order of the walk.
using TrackedSections = std::array<nlohmann::json, 7>;
Result<TrackedSections> tracked_sections(vault::VaultData& document);

// The record entities of a document (its records, then its recycle bin).
Result<nlohmann::json> record_entity_values(const vault::VaultData& document);

// One record entity in its typed form: an active record or a recycle-bin entry. Two are equal
// exactly when their value trees are (the tree form writes every member that reads back).
struct EntitySource {
  const vault::Record* active = nullptr;
  const vault::RecycleBinEntry* recycled = nullptr;
  bool operator==(const EntitySource& o) const;
  // The entity's value tree, built by the one entity builder.
  nlohmann::json value() const;
};

// A document's entities by id, ascending; of a repeated id the later one (the bin after the
// records), as the entity array's id index has it. Points into the document.
std::vector<std::pair<std::string_view, EntitySource>> entity_sources(const vault::VaultData& document);

// The stamp walk over the record entities of two documents, as over their entity arrays, but
// with trees built only for the entities whose records differ, so an unchanged record costs one
// comparison of its typed form.
void stamp_record_entity_changes(const vault::VaultData& before, const vault::VaultData& after,
                                 vault::SyncMetadata& metadata, std::string_view device_id, const Clock& clock);

// The working document kept over `discarded`, a version the user chose to replace (the conflict's
// "保留本地版本"): its metadata also takes the discarded version's stamps (the newer of two), and
// every place where the two documents differ is stamped anew as this device's change. Every
// device then takes the kept version as one made after the discarded one, and a later replay of
// the discarded one holds nothing new. The replica store's failure text leaves `kept` as it was.
Status record_kept_over(vault::VaultData& kept, vault::VaultData& discarded, const vault::StoreContext& ctx);

// Stamps what changed since the session's last written envelope. Failures come before the first
// stamp and leave the metadata as it was: kPreviousStateUnavailable, kMergeFormatInvalid, the
// replica store's text, or kSyncSchemaReadOnly, after which the working document is the written
// one again but for its sync settings, drafts and the remote backup target's time and flag.
// `texts`, when given, are the working document's records and recycle bin as the commit writes
// them: an unchanged entity is then known by its text without walking it again.
Status record_sync_changes(vault::VaultSession& session, const vault::StoreContext& ctx,
                           const vault::EntityTexts* texts = nullptr);

// Fills the store's commit hook with record_sync_changes, so every commit stamps what it changed
// before it seals.
void install_change_recording(vault::StoreContext& store);

}  // namespace tessaryn::sync
