#pragma once
// The named readers of the vault model: whole inputs of JSON text (the vault file envelope, the
// decrypted document, the device store's drafts entry, a sync's merge base), the merged document
// of a sync as a value tree, and the vault types that commands take as structured arguments. The
// store and the command layer read the model's types through these names; each is a thin wrapper
// over the schema engine of src/json: the rules live in the engine, the per-type keys and
// defaults in the model's schemas.
//
// Text readers: "_a" takes text already known to be UTF-8; the byte forms ("_b", and the readers
// of stored bytes) also require every string that is read to be valid UTF-8. Errors carry
// " at line L column C".
// Value readers: those taking `nlohmann::json&&` consume the tree (strings are moved out); those
// taking `const nlohmann::json&` only look at it. Errors carry no position.
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "vault/model/sync_types.hpp"
#include "vault/model/types.hpp"
#include "vault/model/vault_file.hpp"

namespace tessaryn::vault {

// ---- whole inputs of text ----

// The envelope of a vault file, from the file's bytes.
Result<VaultFile> read_vault_file(std::string_view bytes);

// The vault document: decrypted text (`_a`), or the stored bytes of the sync's merge base (`_b`).
Result<VaultData> read_vault_data_a(std::string_view text);
Result<VaultData> read_vault_data_b(std::string_view bytes);

// A JSON array of drafts: the bytes of the device store's drafts entry.
Result<std::vector<VaultDraft>> read_vault_draft_json(std::string_view bytes);

// ---- value trees ----

// The whole document a sync merge produces, and the records and recycle-bin entries it merged
// place by place.
Result<VaultData> vault_data_from_value(nlohmann::json&& value);
Result<Record> merged_record_from_value(nlohmann::json&& value);
Result<RecycleBinEntry> merged_recycle_bin_entry_from_value(nlohmann::json&& value);

// The `record` argument of update_record and the `draft` argument of save_draft (looked at).
Result<Record> record_from_value_b(const nlohmann::json& value);
Result<VaultDraft> vault_draft_from_value(const nlohmann::json& value);
// The `settings` arguments of the notification commands and of save_backup_settings (consumed).
Result<NotificationSettings> notification_settings_from_value(nlohmann::json&& value);
Result<BackupAutomationSettings> backup_settings_from_value(nlohmann::json&& value);
// The sync metadata of a value tree: inside the merged document, and for the merge run, which
// reads each side's metadata before it merges.
Result<SyncMetadata> sync_metadata_from_json(nlohmann::json&& value);

// ---- command arguments ----

// The reader of each vault type that a command takes as a structured argument, picked by the
// type: the command layer reads an argument of type T with read_argument(value,
// std::type_identity<T>{}) where such an overload exists. The argument's node may be consumed.
inline Result<Record> read_argument(nlohmann::json& value, std::type_identity<Record>) {
  return record_from_value_b(value);
}
inline Result<VaultDraft> read_argument(nlohmann::json& value, std::type_identity<VaultDraft>) {
  return vault_draft_from_value(value);
}
inline Result<NotificationSettings> read_argument(nlohmann::json& value, std::type_identity<NotificationSettings>) {
  return notification_settings_from_value(std::move(value));
}
inline Result<BackupAutomationSettings> read_argument(nlohmann::json& value,
                                                      std::type_identity<BackupAutomationSettings>) {
  return backup_settings_from_value(std::move(value));
}

}  // namespace tessaryn::vault
