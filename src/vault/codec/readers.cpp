#include "vault/codec/readers.hpp"

#include "json/read.hpp"

namespace tessaryn::vault {
namespace {

template <typename T>
Result<T> consume(nlohmann::json&& value) {
  return json::read_json_value_consuming<T>(std::move(value));
}

template <typename T>
Result<T> look(const nlohmann::json& value) {
  return json::read_json_value<T>(value);
}

}  // namespace

Result<VaultFile> read_vault_file(std::string_view bytes) { return json::read_json_text<VaultFile>(bytes, true); }

Result<VaultData> read_vault_data_a(std::string_view text) { return json::read_json_text<VaultData>(text); }
Result<VaultData> read_vault_data_b(std::string_view bytes) { return json::read_json_text<VaultData>(bytes, true); }

Result<std::vector<VaultDraft>> read_vault_draft_json_a(std::string_view text) {
  return json::read_json_text<std::vector<VaultDraft>>(text);
}
Result<std::vector<VaultDraft>> read_vault_draft_json(std::string_view bytes) {
  return json::read_json_text<std::vector<VaultDraft>>(bytes, true);
}

Result<VaultData> vault_data_from_value(nlohmann::json&& value) { return consume<VaultData>(std::move(value)); }

Result<std::vector<Record>> records_from_value(nlohmann::json&& value) {
  return consume<std::vector<Record>>(std::move(value));
}
Result<Record> record_from_value(nlohmann::json&& value) { return consume<Record>(std::move(value)); }
Result<Record> record_from_value_b(const nlohmann::json& value) { return look<Record>(value); }
Result<std::optional<RecordCategory>> record_category_from_value(const nlohmann::json& value) {
  return look<std::optional<RecordCategory>>(value);
}
Result<FieldSecurityMap> field_security_metadata_from_value(const nlohmann::json& value) {
  return look<FieldSecurityMap>(value);
}

Result<std::vector<VaultDraft>> vault_drafts_from_value(nlohmann::json&& value) {
  return consume<std::vector<VaultDraft>>(std::move(value));
}
Result<VaultDraft> vault_draft_from_value(const nlohmann::json& value) { return look<VaultDraft>(value); }
Result<std::optional<ReminderInput>> reminder_input_from_value(nlohmann::json&& value) {
  return consume<std::optional<ReminderInput>>(std::move(value));
}
Result<std::optional<ReminderInput>> reminder_input_from_value_b(const nlohmann::json& value) {
  return look<std::optional<ReminderInput>>(value);
}

Result<std::vector<Reminder>> reminder_from_value(nlohmann::json&& value) {
  return consume<std::vector<Reminder>>(std::move(value));
}
Result<std::vector<RecycleBinEntry>> recycle_bin_entry_from_value(nlohmann::json&& value) {
  return consume<std::vector<RecycleBinEntry>>(std::move(value));
}

Result<std::vector<Template>> template_from_value(nlohmann::json&& value) {
  return consume<std::vector<Template>>(std::move(value));
}
Result<std::vector<TemplateField>> template_field_from_value(const nlohmann::json& value) {
  return look<std::vector<TemplateField>>(value);
}

Result<std::vector<Category>> category_from_value(nlohmann::json&& value) {
  return consume<std::vector<Category>>(std::move(value));
}
Result<std::vector<Project>> project_from_value(nlohmann::json&& value) {
  return consume<std::vector<Project>>(std::move(value));
}
Result<std::vector<LoginHistoryEntry>> login_history_entry_from_value(nlohmann::json&& value) {
  return consume<std::vector<LoginHistoryEntry>>(std::move(value));
}

Result<NotificationSettings> notification_settings_from_value(nlohmann::json&& value) {
  return consume<NotificationSettings>(std::move(value));
}
Result<AppLockSettings> app_lock_from_value(nlohmann::json&& value) {
  return consume<AppLockSettings>(std::move(value));
}
Result<BackupAutomationSettings> backup_settings_from_value(nlohmann::json&& value) {
  return consume<BackupAutomationSettings>(std::move(value));
}
Result<BackupAutomationTarget> backup_target_from_value(const nlohmann::json& value) {
  return look<BackupAutomationTarget>(value);
}

Result<PasswordHealthState> password_health_state_from_value(nlohmann::json&& value) {
  return consume<PasswordHealthState>(std::move(value));
}
Result<SyncMetadata> sync_metadata_from_json(nlohmann::json&& value) {
  return consume<SyncMetadata>(std::move(value));
}
Result<ServerSyncSettings> read_server_sync_settings_value(nlohmann::json&& value) {
  return consume<ServerSyncSettings>(std::move(value));
}
Result<RemoteUnlockSettings> read_remote_unlock_settings_value(nlohmann::json&& value) {
  return consume<RemoteUnlockSettings>(std::move(value));
}

}  // namespace tessaryn::vault
