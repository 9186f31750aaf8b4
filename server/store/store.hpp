#pragma once
// The server's storage: one interface, filled by SQLite now (sqlite/) and PostgreSQL later. Every
// state two servers must agree on lives here, never in a process's memory. A handler runs its
// reads and writes inside one transaction, so a check and the write it guards cannot be split.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

class Store {
 public:
  virtual ~Store() = default;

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

  // The storage the services' handlers use is declared below by the store's owner.
};

// Opens (creating and migrating as needed) the store a URL names: "sqlite:///var/lib/…/server.db",
// or "sqlite::memory:" for tests. The migrations run before it answers.
Result<std::unique_ptr<Store>> open_store(std::string_view url);

// Puts a copy made by `backup_to` in place of the store at `url`, which no server may be using.
Status restore_store(std::string_view url, const std::string& backup_path);

}  // namespace tessaryn::server
