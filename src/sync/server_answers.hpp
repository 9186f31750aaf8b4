#pragma once
// The records the sync server answers with, their readers, and the classes of an upload refusal.
// Every answer is one JSON object (a list one array), read by the one answer reader
// (json::read_answer, which wipes what it parsed): keys not listed are ignored, a key twice, a
// missing required key, a value of the wrong type (null included, but where a record allows it)
// or anything after the object make it unreadable. Integers take no fraction or exponent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "json/schema.hpp"

namespace tessaryn::sync {

// The current encrypted vault, and one stored backup.
struct ServerEncryptedVaultDownload {
  std::string ciphertext_base64;  // the whole encrypted vault file
  std::string sha256_hash;
  std::int64_t size_bytes = 0;
  std::string version_tag;
  std::string updated_at;
};

// What the server holds after an upload.
struct ServerEncryptedVaultSummary {
  std::string sha256_hash;
  std::int64_t size_bytes = 0;
  std::string version_tag;
  std::string updated_at;
  bool operator==(const ServerEncryptedVaultSummary&) const = default;
};

struct ServerEncryptedVaultEnvelope {
  ServerEncryptedVaultSummary vault;
};

struct ServerSyncBackup {
  std::string id;
  std::string sha256_hash;
  std::int64_t size_bytes = 0;
  std::string version_tag;
  std::string created_at;
  bool schema_rollout_waiting = false;
  bool operator==(const ServerSyncBackup&) const = default;
};

struct ServerBackupEnvelope {
  ServerSyncBackup backup;
  std::optional<ServerEncryptedVaultSummary> vault;  // absent or null: none
};

struct ServerBackupListEnvelope {
  std::vector<ServerSyncBackup> backups;
};

struct ServerDeleteOldBackupsEnvelope {
  std::int64_t deleted = 0;
};

// The answer of every credential call; which token a caller needs is the caller's rule.
struct ServerSyncCredentialEnvelope {
  std::string backup_upload_token;
  std::string device_sync_token;
  ServerSyncCredentialEnvelope() = default;
  ServerSyncCredentialEnvelope(const ServerSyncCredentialEnvelope&) = default;
  ServerSyncCredentialEnvelope(ServerSyncCredentialEnvelope&&) = default;
  ServerSyncCredentialEnvelope& operator=(const ServerSyncCredentialEnvelope&) = default;
  ServerSyncCredentialEnvelope& operator=(ServerSyncCredentialEnvelope&&) = default;
  ~ServerSyncCredentialEnvelope() {
    wipe_string(backup_upload_token);
    wipe_string(device_sync_token);
  }
};

// The body of a refusal.
struct ServerSyncErrorEnvelope {
  std::string error;
  std::optional<std::uint32_t> current_schema;
};

// Each fails (with a reader message no caller shows) when the answer is unreadable.
Result<ServerEncryptedVaultDownload> read_encrypted_vault_download(std::string_view body);
Result<ServerEncryptedVaultSummary> read_server_encrypted_vault_summary(std::string_view body);
Result<ServerEncryptedVaultEnvelope> read_server_encrypted_vault_envelope(std::string_view body);
Result<ServerSyncBackup> read_server_sync_backup(std::string_view body);
Result<ServerBackupEnvelope> read_server_backup_envelope(std::string_view body);
Result<ServerBackupListEnvelope> read_server_backup_list(std::string_view body);
Result<std::vector<ServerSyncBackup>> read_server_sync_backup_list(std::string_view body);
Result<ServerDeleteOldBackupsEnvelope> read_server_delete_old_backups(std::string_view body);
Result<ServerSyncCredentialEnvelope> read_sync_credential_response(std::string_view body);
Result<ServerSyncErrorEnvelope> read_sync_error_envelope(std::string_view body);

// A backup as the front end gets it: compact JSON, keys id, sha256_hash, size_bytes, version_tag,
// created_at, schema_rollout_waiting.
WipedString write_server_sync_backup_json(const ServerSyncBackup& backup);

// What a refused vault or backup upload (a status outside 200–299) means.
enum class RefusalClass { conflict, upgrade_required, rollout_not_enabled, failed };
struct UploadRefusal {
  RefusalClass kind = RefusalClass::failed;
  std::uint32_t current_schema = 0;  // for upgrade_required
};
// An unreadable body counts as one with an empty `error` and no `current_schema`.
UploadRefusal classify_upload_refusal(long status, std::string_view body);

}  // namespace tessaryn::sync

namespace tessaryn::json {

template <>
struct Schema<sync::ServerEncryptedVaultDownload> {
  using T = sync::ServerEncryptedVaultDownload;
  static constexpr std::string_view name = "ServerEncryptedVaultDownload";
  static constexpr auto fields = std::make_tuple(
      required("ciphertext_base64", &T::ciphertext_base64), required("sha256_hash", &T::sha256_hash),
      required("size_bytes", &T::size_bytes), required("version_tag", &T::version_tag),
      field("updated_at", &T::updated_at));
  static T make_default() { return T{}; }
};

template <>
struct Schema<sync::ServerEncryptedVaultSummary> {
  using T = sync::ServerEncryptedVaultSummary;
  static constexpr std::string_view name = "ServerEncryptedVaultSummary";
  static constexpr auto fields =
      std::make_tuple(required("sha256_hash", &T::sha256_hash), required("size_bytes", &T::size_bytes),
                      required("version_tag", &T::version_tag), field("updated_at", &T::updated_at));
  static T make_default() { return T{}; }
};

template <>
struct Schema<sync::ServerEncryptedVaultEnvelope> {
  using T = sync::ServerEncryptedVaultEnvelope;
  static constexpr std::string_view name = "ServerEncryptedVaultEnvelope";
  static constexpr auto fields = std::make_tuple(required("vault", &T::vault));
  static T make_default() { return T{}; }
};

template <>
struct Schema<sync::ServerSyncBackup> {
  using T = sync::ServerSyncBackup;
  static constexpr std::string_view name = "ServerSyncBackup";
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("sha256_hash", &T::sha256_hash), required("size_bytes", &T::size_bytes),
      required("version_tag", &T::version_tag), required("created_at", &T::created_at),
      field("schema_rollout_waiting", &T::schema_rollout_waiting));
  static T make_default() { return T{}; }
};

template <>
struct Schema<sync::ServerBackupEnvelope> {
  using T = sync::ServerBackupEnvelope;
  static constexpr std::string_view name = "ServerBackupEnvelope";
  static constexpr auto fields = std::make_tuple(required("backup", &T::backup), field("vault", &T::vault));
  static T make_default() { return T{}; }
};

template <>
struct Schema<sync::ServerBackupListEnvelope> {
  using T = sync::ServerBackupListEnvelope;
  static constexpr std::string_view name = "ServerBackupListEnvelope";
  static constexpr auto fields = std::make_tuple(required("backups", &T::backups));
  static T make_default() { return T{}; }
};

template <>
struct Schema<sync::ServerDeleteOldBackupsEnvelope> {
  using T = sync::ServerDeleteOldBackupsEnvelope;
  static constexpr std::string_view name = "ServerDeleteOldBackupsEnvelope";
  static constexpr auto fields = std::make_tuple(required("deleted", &T::deleted));
  static T make_default() { return T{}; }
};

template <>
struct Schema<sync::ServerSyncCredentialEnvelope> {
  using T = sync::ServerSyncCredentialEnvelope;
  static constexpr std::string_view name = "ServerSyncCredentialEnvelope";
  static constexpr auto fields = std::make_tuple(field("backup_upload_token", &T::backup_upload_token),
                                                 field("device_sync_token", &T::device_sync_token));
  static T make_default() { return T{}; }
};

template <>
struct Schema<sync::ServerSyncErrorEnvelope> {
  using T = sync::ServerSyncErrorEnvelope;
  static constexpr std::string_view name = "ServerSyncErrorEnvelope";
  static constexpr auto fields =
      std::make_tuple(field("error", &T::error), field("current_schema", &T::current_schema));
  static T make_default() { return T{}; }
};

}  // namespace tessaryn::json
