/*
 * Turns JSON text or JSON value trees into vault types. Each function passes its input to one of
 * three engine calls: text is read directly, a tree taken by rvalue is consumed, and a tree taken
 * by const reference is only looked at. The type argument picks what is read, and the engine's
 * value or error is returned unchanged. The functions share no state, so they can be called in any
 * order.
 */
#include "vault/codec/readers.hpp"

#include "vault/model/read_instances.hpp"

namespace tessaryn::vault {

Result<VaultFile> read_vault_file(std::string_view bytes) { return json::read_json_text<VaultFile>(bytes, true); }

// The _a form leaves out the true that the byte readers pass, so the caller must already know that
// the text is UTF-8.
Result<VaultData> read_vault_data_a(std::string_view text) { return json::read_json_text<VaultData>(text); }
Result<VaultData> read_vault_data_b(std::string_view bytes) { return json::read_json_text<VaultData>(bytes, true); }

Result<std::vector<VaultDraft>> read_vault_draft_json(std::string_view bytes) {
  return json::read_json_text<std::vector<VaultDraft>>(bytes, true);
}

Result<VaultData> vault_data_from_value(nlohmann::json&& value) {
  return json::read_json_value_consuming<VaultData>(std::move(value));
}

Result<Record> merged_record_from_value(nlohmann::json&& value) {
  return json::read_json_value_consuming<Record>(std::move(value));
}
Result<RecycleBinEntry> merged_recycle_bin_entry_from_value(nlohmann::json&& value) {
  return json::read_json_value_consuming<RecycleBinEntry>(std::move(value));
}

Result<Record> record_from_value_b(const nlohmann::json& value) { return json::read_json_value<Record>(value); }
Result<VaultDraft> vault_draft_from_value(const nlohmann::json& value) {
  return json::read_json_value<VaultDraft>(value);
}
Result<NotificationSettings> notification_settings_from_value(nlohmann::json&& value) {
  return json::read_json_value_consuming<NotificationSettings>(std::move(value));
}
Result<BackupAutomationSettings> backup_settings_from_value(nlohmann::json&& value) {
  return json::read_json_value_consuming<BackupAutomationSettings>(std::move(value));
}

Result<SyncMetadata> sync_metadata_from_json(nlohmann::json&& value) {
  return json::read_json_value_consuming<SyncMetadata>(std::move(value));
}

}  // namespace tessaryn::vault
