#pragma once
// The named readers of the vault model: whole inputs of JSON text (the vault file envelope, the
// decrypted document, the device store's drafts entry) and nodes of JSON value trees (command
// arguments, the merged document of a sync). Each is a thin wrapper over the schema engine of
// src/json: the rules live in the engine, the per-type keys and defaults in the model's schemas.
//
// Text readers: "_a" takes text already known to be UTF-8; the byte forms ("_b", and the readers
// of stored bytes) also require every string that is read to be valid UTF-8. Errors carry
// " at line L column C".
// Value readers: those taking `nlohmann::json&&` consume the tree (strings are moved out); those
// taking `const nlohmann::json&` only look at it. Errors carry no position.
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "vault/model/health_records.hpp"
#include "vault/model/sync_types.hpp"
#include "vault/model/types.hpp"
#include "vault/model/vault_file.hpp"

namespace tessaryn::vault {

// ---- whole inputs of text ----

// The envelope of a vault file, from the file's bytes.
Result<VaultFile> read_vault_file(std::string_view bytes);

// The vault document: decrypted text (`_a`), or the stored bytes of a merge base (`_b`).
Result<VaultData> read_vault_data_a(std::string_view text);
Result<VaultData> read_vault_data_b(std::string_view bytes);

// A JSON array of drafts: from text (`_a`), or the bytes of the device store's drafts entry.
Result<std::vector<VaultDraft>> read_vault_draft_json_a(std::string_view text);
Result<std::vector<VaultDraft>> read_vault_draft_json(std::string_view bytes);

// ---- value trees ----

using FieldSecurityMap = std::unordered_map<std::string, FieldSecurityMetadata>;

Result<VaultData> vault_data_from_value(nlohmann::json&& value);

Result<std::vector<Record>> records_from_value(nlohmann::json&& value);
Result<Record> record_from_value(nlohmann::json&& value);
Result<Record> record_from_value_b(const nlohmann::json& value);  // the `record` argument
Result<std::optional<RecordCategory>> record_category_from_value(const nlohmann::json& value);
Result<FieldSecurityMap> field_security_metadata_from_value(const nlohmann::json& value);

Result<std::vector<VaultDraft>> vault_drafts_from_value(nlohmann::json&& value);
Result<VaultDraft> vault_draft_from_value(const nlohmann::json& value);  // the `draft` argument
Result<std::optional<ReminderInput>> reminder_input_from_value(nlohmann::json&& value);
Result<std::optional<ReminderInput>> reminder_input_from_value_b(const nlohmann::json& value);

Result<std::vector<Reminder>> reminder_from_value(nlohmann::json&& value);
Result<std::vector<RecycleBinEntry>> recycle_bin_entry_from_value(nlohmann::json&& value);

Result<std::vector<Template>> template_from_value(nlohmann::json&& value);
// A list of field definitions: inside a template, and the `fields` member of a template argument.
Result<std::vector<TemplateField>> template_field_from_value(const nlohmann::json& value);

Result<std::vector<Category>> category_from_value(nlohmann::json&& value);
Result<std::vector<Project>> project_from_value(nlohmann::json&& value);
Result<std::vector<LoginHistoryEntry>> login_history_entry_from_value(nlohmann::json&& value);

Result<NotificationSettings> notification_settings_from_value(nlohmann::json&& value);
Result<AppLockSettings> app_lock_from_value(nlohmann::json&& value);
Result<BackupAutomationSettings> backup_settings_from_value(nlohmann::json&& value);
Result<BackupAutomationTarget> backup_target_from_value(const nlohmann::json& value);

Result<PasswordHealthState> password_health_state_from_value(nlohmann::json&& value);
Result<SyncMetadata> sync_metadata_from_json(nlohmann::json&& value);
Result<ServerSyncSettings> read_server_sync_settings_value(nlohmann::json&& value);
Result<RemoteUnlockSettings> read_remote_unlock_settings_value(nlohmann::json&& value);

}  // namespace tessaryn::vault
