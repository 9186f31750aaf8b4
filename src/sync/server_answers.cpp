/*
 * Turns the sync server's JSON answers into typed records, writes a backup record back to JSON,
 * and sorts refused uploads into classes. The readers share one template and differ only in the
 * record type, whose json::Schema decides which keys are required. Nothing is kept between calls,
 * and classify_upload_refusal always gives a class, even for a body it cannot read.
 */
#include "sync/server_answers.hpp"

#include "json/answer.hpp"
#include "json/json_out.hpp"

namespace tessaryn::sync {
namespace {

// What no caller shows: every unreadable answer is one to them.
constexpr std::string_view kUnreadable = "sync answer unreadable";

template <typename T>
Result<T> read_answer(std::string_view body) {
  return json::read_answer<T>(body, kUnreadable);
}

}  // namespace

Result<ServerEncryptedVaultDownload> read_encrypted_vault_download(std::string_view body) {
  return read_answer<ServerEncryptedVaultDownload>(body);
}
Result<ServerEncryptedVaultSummary> read_server_encrypted_vault_summary(std::string_view body) {
  return read_answer<ServerEncryptedVaultSummary>(body);
}
Result<ServerEncryptedVaultEnvelope> read_server_encrypted_vault_envelope(std::string_view body) {
  return read_answer<ServerEncryptedVaultEnvelope>(body);
}
Result<ServerSyncBackup> read_server_sync_backup(std::string_view body) { return read_answer<ServerSyncBackup>(body); }
Result<ServerBackupEnvelope> read_server_backup_envelope(std::string_view body) {
  return read_answer<ServerBackupEnvelope>(body);
}
Result<ServerBackupListEnvelope> read_server_backup_list(std::string_view body) {
  return read_answer<ServerBackupListEnvelope>(body);
}
Result<std::vector<ServerSyncBackup>> read_server_sync_backup_list(std::string_view body) {
  return read_answer<std::vector<ServerSyncBackup>>(body);
}
Result<ServerDeleteOldBackupsEnvelope> read_server_delete_old_backups(std::string_view body) {
  return read_answer<ServerDeleteOldBackupsEnvelope>(body);
}
Result<ServerSyncCredentialEnvelope> read_sync_credential_response(std::string_view body) {
  return read_answer<ServerSyncCredentialEnvelope>(body);
}
Result<ServerSyncErrorEnvelope> read_sync_error_envelope(std::string_view body) {
  return read_answer<ServerSyncErrorEnvelope>(body);
}

WipedString write_server_sync_backup_json(const ServerSyncBackup& backup) { return json::to_json_text(backup); }

UploadRefusal classify_upload_refusal(long status, std::string_view body) {
  auto read = read_sync_error_envelope(body);
  // An empty error matches none of the codes below, so a 409 or 426 with an unreadable body ends
  // as failed.
  const ServerSyncErrorEnvelope envelope = read ? std::move(*read) : ServerSyncErrorEnvelope{};
  // Status and error code must both match: "sync_conflict" with a 400 is failed.
  if (status == 409 && envelope.error == "sync_conflict") return {RefusalClass::conflict};
  // A missing or zero schema number falls through to failed, so upgrade_required never carries 0.
  // With 3 in the body the result is {upgrade_required, 3}.
  if (status == 409 && envelope.error == "sync_schema_upgrade_required" && envelope.current_schema.value_or(0) != 0)
    return {RefusalClass::upgrade_required, *envelope.current_schema};
  if (status == 426 && envelope.error == "sync_schema_v1_rollout_not_enabled") return {RefusalClass::rollout_not_enabled};
  return {RefusalClass::failed};
}

}  // namespace tessaryn::sync
