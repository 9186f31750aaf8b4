#pragma once
// tessaryn-server admin …: the operator's commands, each over the store's operator calls.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.hpp"
#include "common/random.hpp"
#include "common/result.hpp"
#include "server/store/store.hpp"

namespace tessaryn::server::admin {

enum class AdminAction {
  accounts,
  vaults,
  devices,
  revoke_device,
  delete_account,
  rotate_sync_token,
  prune_backups,
  backup,
  restore,
  audit,
  publish,
  migrate,
};

struct AdminCommand {
  AdminAction action = AdminAction::accounts;
  std::string account;  // vaults, devices and audit: empty for every account
  std::string device;
  std::string file;     // backup, restore
  std::uint64_t keep = 0;
  std::uint64_t limit = 0;  // audit: how many entries, newest first
  std::string from_url;     // migrate: the store whose rows are copied in (empty: only migrate)
  // publish: the release (file), and what the version document says besides it.
  std::string extension;
  std::string notes_url;
  std::string message;
  std::string min_supported_version;
  bool force_update = false;
};

// How many audit entries `admin audit` lists when no --limit is given.
inline constexpr std::uint64_t kDefaultAuditLimit = 50;

// The words after "admin". The error says what is wrong, in the words of the usage text.
Result<AdminCommand> parse_admin_command(const std::vector<std::string>& args);

// The commands, one a line, for --help.
std::string admin_usage();

// What the commands reach besides the store.
struct AdminEnvironment {
  std::string data_folder;
  std::string database_url;
  // Where the generated sync token lives, and whether the settings give one instead (then
  // rotating the file would change nothing the server reads).
  std::string sync_token_file;
  bool sync_token_from_settings = false;
  std::function<Result<std::unique_ptr<Store>>(std::string_view url)> open_store;
  std::function<Status(std::string_view url, const std::string& backup_path)> restore_store;
  RandomSource* random = &system_random();
  // publish: the release shelf and the key its releases must be signed with.
  std::string updates_folder;
  std::optional<Ed25519PublicKey> update_key;
};

// Runs the command: what it lists or did goes to `out`; the error says why it could not.
Status run_admin_command(const AdminCommand& command, const AdminEnvironment& env, std::ostream& out);

}  // namespace tessaryn::server::admin
