#pragma once
// The server's storage: one interface, filled by SQLite (sqlite/) and PostgreSQL (postgres/). Every
// state two servers must agree on lives here, never in a process's memory. A handler runs its
// reads and writes inside one transaction, so a check and the write it guards cannot be split.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <span>
#include <utility>
#include <variant>

#include "common/result.hpp"

namespace tessaryn::server {

// What the admin commands list.
struct AccountSummary {
  std::string account_id;
  std::string created_at;
  std::uint64_t vaults = 0;
  std::uint64_t devices = 0;
};
struct VaultSummary {
  std::string account_id;
  std::string vault_id;
  std::uint64_t generation = 0;
  std::uint64_t size_bytes = 0;
  std::string updated_at;
  std::uint64_t backups = 0;
};
struct DeviceSummary {
  std::string account_id;
  std::string device_id;
  std::string device_name;
  std::string platform;
  std::string last_seen_at;
  bool revoked = false;
};


// One stored encrypted vault file: the envelope exactly as it was uploaded.
struct StoredFile {
  std::string bytes;
  std::string sha256_hash;  // lower-case hex of `bytes`
  std::string version_tag;
  std::string updated_at;   // RFC 3339
  std::uint64_t generation = 0;
};

// A vault as the sync service holds it.
struct StoredVault {
  std::optional<StoredFile> current;
  std::optional<StoredFile> previous;
  // The rollout: sync schema 1 accepted; a non-zero required schema refuses lower ones.
  bool schema_v1_enabled = true;
  std::uint32_t required_schema = 0;
};

struct StoredBackup {
  std::string id;
  StoredFile file;
  std::string created_at;
  bool schema_rollout_waiting = false;
};

struct StoredDevice {
  std::string device_id;
  std::string device_name;
  std::string device_public_key;  // standard Base64
  std::string platform;
  std::string device_model;
  std::string app_version;
  std::string created_at;
  std::optional<std::string> last_seen_at;
  bool revoked = false;
  std::string last_public_ip;  // the address of its last checked proof
};

// What a token stands for; the token itself is never stored, only its SHA-256 digest.
struct StoredToken {
  std::string account_id;
  std::string vault_id;
  std::string device_id;  // empty: handed out for an authenticator code
  bool backup = false;    // a backup upload token, else a device sync token
};

// A device authorisation request. Times are milliseconds since the epoch.
struct StoredAuthorization {
  std::string request_id;
  std::vector<std::uint8_t> secret_digest;  // SHA-256 of the request secret
  std::string matching_number;
  std::vector<std::string> choices;
  std::string account_id, vault_id;
  std::string device_id, device_public_key, device_name, platform, device_model, app_version;
  std::string public_ip;  // the address the request came from
  std::string status;
  std::int64_t created_ms = 0;
  std::int64_t expires_ms = 0;
  std::optional<std::int64_t> handled_ms;
  // The approved device's two tokens, sealed under the server key until the device reads them.
  std::vector<std::uint8_t> sealed_tokens;
  std::string recovery_method;
  std::optional<std::int64_t> recovery_available_ms;
  std::vector<std::uint8_t> sealed_recovery_code;
};

// A single-use challenge a device signs.
struct StoredChallenge {
  std::string account_id, vault_id, device_id;
  std::vector<std::uint8_t> bytes;
  std::int64_t expires_ms = 0;
};

// A remote-assisted vault's registration: its server key share, sealed under the server key, so
// a copy of the database alone releases nothing.
struct StoredRemoteVault {
  std::string account_id;
  std::string vault_id;
  std::vector<std::uint8_t> sealed_share;
  std::uint32_t share_version = 1;
  std::string created_at;  // RFC 3339
};

// What the audit table keeps of one event: who did what from where, never a secret.
struct AuditEntry {
  std::int64_t seq = 0;  // given by the store, in the order the events were written
  std::int64_t at_ms = 0;
  std::string event;    // "release", "release_refused", "approve", "revoke", "recovery", …
  std::string outcome;  // "ok", or the refusal's error word
  std::string account_id, vault_id, device_id;
  std::string client_address;
  std::string detail;  // a short free text (a request id, a method); never a secret
};

// The reads and writes a handler makes, all inside one transaction (Store::in_transaction).
// Errors are storage failures only; "not there" is an empty optional or false.
class Transaction {
 public:
  virtual ~Transaction() = default;

  // Accounts and their authenticator secret (sealed by the caller; empty: none bound).
  virtual Result<bool> account_exists(std::string_view account_id) = 0;
  virtual Status ensure_account(std::string_view account_id, std::string_view now) = 0;
  virtual Result<std::vector<std::uint8_t>> sealed_totp_secret(std::string_view account_id) = 0;
  virtual Status set_sealed_totp_secret(std::string_view account_id, std::span<const std::uint8_t> sealed) = 0;

  // Vaults (ensure_vault creates the account too). A file's bytes are megabytes: a caller that
  // needs only the vault's state and its files' other fields leaves them unread (`bytes` empty).
  enum class FileBytes { none, current, both };
  virtual Result<std::optional<StoredVault>> vault(std::string_view account_id, std::string_view vault_id,
                                                   FileBytes bytes) = 0;
  Result<std::optional<StoredVault>> vault(std::string_view account_id, std::string_view vault_id) {
    return vault(account_id, vault_id, FileBytes::both);
  }
  virtual Status ensure_vault(std::string_view account_id, std::string_view vault_id, std::string_view now) = 0;
  // The account's vault ids, in id order.
  virtual Result<std::vector<std::string>> vault_ids(std::string_view account_id) = 0;
  // The vault's ids with a current file, in id order.
  virtual Result<std::vector<std::pair<std::string, StoredFile>>> current_files(std::string_view account_id) = 0;
  // The file becomes the current one and the current one the previous.
  virtual Status put_file(std::string_view account_id, std::string_view vault_id, const StoredFile& file) = 0;
  virtual Status set_rollout(std::string_view account_id, std::string_view vault_id, bool schema_v1_enabled,
                             std::uint32_t required_schema) = 0;
  virtual Status add_operation_id(std::string_view account_id, std::string_view vault_id,
                                  std::string_view operation_id) = 0;
  virtual Result<std::vector<std::string>> operation_ids(std::string_view account_id, std::string_view vault_id) = 0;

  // Backups, oldest first.
  virtual Status add_backup(std::string_view account_id, std::string_view vault_id, const StoredBackup& backup) = 0;
  // The vault's current file becomes a backup as well, its bytes shared rather than written again
  // (a backup upload is both). Fails when the vault has no current file.
  virtual Status add_current_as_backup(std::string_view account_id, std::string_view vault_id,
                                       std::string_view backup_id, std::string_view created_at,
                                       bool schema_rollout_waiting) = 0;
  virtual Result<std::vector<StoredBackup>> backups(std::string_view account_id, std::string_view vault_id) = 0;
  virtual Result<std::optional<StoredBackup>> backup(std::string_view account_id, std::string_view vault_id,
                                                     std::string_view backup_id) = 0;
  // Removes all but the newest `keep`; answers how many went.
  virtual Result<std::uint64_t> drop_old_backups(std::string_view account_id, std::string_view vault_id,
                                                 std::uint64_t keep) = 0;

  // Devices of a vault, in the order they joined. put_device replaces a device of that id.
  virtual Result<std::vector<StoredDevice>> devices(std::string_view account_id, std::string_view vault_id) = 0;
  virtual Result<std::optional<StoredDevice>> device(std::string_view account_id, std::string_view vault_id,
                                                     std::string_view device_id) = 0;
  virtual Status put_device(std::string_view account_id, std::string_view vault_id, const StoredDevice& device) = 0;
  virtual Status set_device_revoked(std::string_view account_id, std::string_view vault_id,
                                    std::string_view device_id) = 0;
  virtual Status set_device_last_seen(std::string_view account_id, std::string_view vault_id,
                                      std::string_view device_id, std::string_view at,
                                      std::string_view address) = 0;

  // Tokens by their digest.
  virtual Status add_token(std::span<const std::uint8_t> digest, const StoredToken& token) = 0;
  virtual Result<std::optional<StoredToken>> token(std::span<const std::uint8_t> digest) = 0;

  // Device authorisation requests.
  virtual Status put_authorization(const StoredAuthorization& request) = 0;  // insert or replace
  virtual Result<std::optional<StoredAuthorization>> authorization(std::string_view request_id) = 0;
  // A vault's requests, oldest first.
  virtual Result<std::vector<StoredAuthorization>> authorizations(std::string_view account_id,
                                                                  std::string_view vault_id) = 0;

  // Challenges: take answers the challenge and removes it, whatever the caller then finds.
  virtual Status put_challenge(std::string_view challenge_id, const StoredChallenge& challenge) = 0;
  virtual Result<std::optional<StoredChallenge>> take_challenge(std::string_view challenge_id) = 0;
  virtual Status drop_expired_challenges(std::int64_t now_ms) = 0;

  // An authenticator step accepted for a kind of request: false when it was accepted before.
  // Steps older than `forget_before` are forgotten first.
  virtual Result<bool> accept_code_step(std::string_view account_id, std::string_view kind, std::int64_t step,
                                        std::int64_t forget_before) = 0;

  // Remote-assisted vaults, one per account (the name a user registers is the account id).
  virtual Result<std::optional<StoredRemoteVault>> remote_vault(std::string_view account_id) = 0;
  virtual Status put_remote_vault(const StoredRemoteVault& vault) = 0;  // insert or replace
  virtual Status remove_remote_vault(std::string_view account_id) = 0;

  // A vault's recovery chat (the bot token and chat id, sealed by the caller); empty: none bound.
  virtual Result<std::vector<std::uint8_t>> sealed_recovery_chat(std::string_view account_id,
                                                                 std::string_view vault_id) = 0;
  virtual Status set_sealed_recovery_chat(std::string_view account_id, std::string_view vault_id,
                                          std::span<const std::uint8_t> sealed) = 0;

  // The audit table. Entries outlive the account they name (a deleted account's history stays).
  virtual Status add_audit(const AuditEntry& entry) = 0;
  // The newest `limit` entries, newest first; of one account, or of all when it is empty.
  virtual Result<std::vector<AuditEntry>> audit_entries(std::string_view account_id, std::uint64_t limit) = 0;

  // Failure counts in fixed windows, by key ("account:…", "address:…").
  struct RateWindow {
    std::int64_t window_start_ms = 0;
    std::uint32_t failures = 0;
  };
  virtual Result<std::optional<RateWindow>> rate_window(std::string_view key) = 0;
  virtual Status set_rate_window(std::string_view key, const RateWindow& window) = 0;
  virtual Status clear_rate_window(std::string_view key) = 0;

  // The deployment's server key check: a value sealed under the server key (the key itself is
  // never stored), so that a server given another key file notices at its start instead of
  // failing every sealed value later. Empty: none written yet. There is one; writing it when it
  // is there already fails.
  virtual Result<std::vector<std::uint8_t>> server_key_check() = 0;
  virtual Status put_server_key_check(std::span<const std::uint8_t> sealed) = 0;
};

// Storage errors a client may simply send again: the database is restarting or failing over, or
// two writers met and the retries ran out. Their text starts with this mark; the handlers answer
// them 503 with Retry-After, every other storage error 500.
inline constexpr std::string_view kRetryableStorageError = "storage (retry): ";
bool is_retryable_storage_error(std::string_view error);

// One batch of a table's rows as both engines hold them, for moving a deployment's data from one
// engine to another (tessaryn-server admin migrate --from). A cell is NULL, an integer, a text or
// a blob; both engines' tables have the same names and columns.
using Cell = std::variant<std::monostate, std::int64_t, std::string, std::vector<std::uint8_t>>;
struct TableRows {
  std::string table;
  std::vector<std::string> columns;
  std::vector<std::vector<Cell>> rows;
};

// The tables a copy moves, parents before the rows that name them (schema_version is not one of
// them: each engine keeps its own).
extern const std::vector<std::string_view> kCopiedTables;

class Store {
 public:
  virtual ~Store() = default;

  // The schema version the store's migrations reached.
  virtual Result<int> schema_version() = 0;

  // Every row of `table` (one of kCopiedTables) in one consistent read, `batch` rows at a time.
  virtual Status export_rows(std::string_view table, std::size_t batch,
                             const std::function<Status(const TableRows&)>& sink) = 0;
  // Inserts rows another store exported, keeping their ids; the store's own id sequences then go
  // on after the highest id it holds.
  virtual Status import_rows(const TableRows& rows) = 0;

  // The operator's view (tessaryn-server admin).
  virtual Result<std::vector<AccountSummary>> list_accounts() = 0;
  virtual Result<std::vector<VaultSummary>> list_vaults(std::string_view account_id) = 0;  // empty: all
  virtual Result<std::vector<DeviceSummary>> list_devices(std::string_view account_id) = 0;  // empty: all
  virtual Status revoke_device(std::string_view account_id, std::string_view device_id) = 0;
  virtual Status delete_account(std::string_view account_id) = 0;
  // Keeps the newest `keep` backups of every vault; answers how many were removed.
  virtual Result<std::uint64_t> prune_backups(std::uint64_t keep) = 0;
  // A consistent copy of the whole store in a new file at `path` (which must not exist).
  virtual Status backup_to(const std::string& path) = 0;

  // Runs `work` in one transaction: committed when it answers success, rolled back otherwise
  // (its error is then the answer). A check a writer makes and the write it guards cannot
  // interleave with another writer's: SQLite's writer takes the write lock at its start (BEGIN
  // IMMEDIATE) and writers queue; PostgreSQL's runs READ COMMITTED and locks each account (failure
  // window, authorisation request) it touches until it ends, and when it met another writer all
  // the same (a deadlock, a row both inserted), it is rolled back and `work` runs again. So `work`
  // may run more than once and must keep nothing of a run that was not the last.
  enum class Mode { read, write };
  virtual Status in_transaction(Mode mode, const std::function<Status(Transaction&)>& work) = 0;
};

// Opens (creating and migrating as needed) the store a URL names: "sqlite:///var/lib/…/server.db",
// a PostgreSQL connection URI ("postgresql://…", "postgres://…", which may name several hosts),
// or "sqlite::memory:" for tests. The migrations run before it answers.
Result<std::unique_ptr<Store>> open_store(std::string_view url);

// How many rows of a table a copy moved.
struct CopiedTable {
  std::string table;
  std::uint64_t rows = 0;
};

// Copies every row of `from` into `to`, which must be empty (no row in any copied table) and of
// the same schema version, and answers the rows it moved, in kCopiedTables' order. It is not one
// transaction: a copy that fails part way leaves rows in `to`, which is then emptied (or made
// again) before the copy runs again.
Result<std::vector<CopiedTable>> copy_store(Store& from, Store& to);

// Puts a copy made by `backup_to` in place of the store at `url`, which no server may be using.
Status restore_store(std::string_view url, const std::string& backup_path);

}  // namespace tessaryn::server
