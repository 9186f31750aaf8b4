#pragma once
// The sync configuration commands: configure, status, disconnect.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatcher.hpp"
#include "json/schema.hpp"
#include "sync/automatic_sync.hpp"
#include "sync/credentials.hpp"
#include "sync/single_flight.hpp"
#include "vault/store/store_context.hpp"

namespace tessaryn::app {

inline constexpr std::string_view kSyncConfigIncomplete = "请填写服务器地址和长同步令牌";
inline constexpr std::string_view kSyncTotpRequired = "请先生成并绑定 Google Authenticator，再输入 6 位验证码";

// The argument `config` of server_sync_configure.
struct ServerSyncConfigInput {
  std::string sync_token;
  std::string account_id;
  std::string vault_id;
  std::string totp_secret;  // Base64 of a newly generated authenticator secret
  std::string totp_code;
  ServerSyncConfigInput() = default;
  ServerSyncConfigInput(const ServerSyncConfigInput&) = default;
  ServerSyncConfigInput(ServerSyncConfigInput&&) = default;
  ServerSyncConfigInput& operator=(const ServerSyncConfigInput&) = default;
  ServerSyncConfigInput& operator=(ServerSyncConfigInput&&) = default;
  ~ServerSyncConfigInput() {
    wipe_string(sync_token);
    wipe_string(totp_secret);
  }
};

// What the sync commands take beyond the store context.
struct SyncCommandsContext {
  std::shared_ptr<const vault::StoreContext> store;
  // The waits of the sync calls (tests shorten them).
  http::ClientOptions client;
  // The signed credentials request of the device authorisation; empty until remote unlock
  // provides it (the bootstrap's 409 path then fails).
  sync::RequestDeviceSyncCredentials request_device_sync_credentials;
  // The automatic runs and locked fast-forwards going now: one set per composition, shared with
  // the unlock's clean-up of abandoned work copies.
  std::shared_ptr<sync::SyncFlights> flights = sync::SyncFlights::create();
  // The vault files (resolved paths) being opened by an unlock or replaced by a locked
  // fast-forward: the two exclude each other (the store's hold_vault_file hook claims them too).
  std::shared_ptr<sync::SyncFlights> vault_files = sync::SyncFlights::create();
  // How long an unlock waits for a locked fast-forward of its file to end before it is refused
  // (the lock screen starts one as it shows and when the window takes the focus).
  std::chrono::milliseconds unlock_waits_for_run{5000};
  // Remote unlock's device check for the automatic run; empty: a refused token stays its error.
  sync::AutoSyncHooks auto_sync;
};

// The store's sync hooks that the sync commands' sets serve: the unlock's clean-up leaves the
// work copies of runs in flight alone, and every way of opening a vault file holds it against a
// locked fast-forward of that file.
void install_sync_run_hooks(vault::StoreContext& store, const SyncCommandsContext& ctx);

// "local-" and the first 12 ASCII letters, digits, "-" or "_" of the vault id, or "local-vault".
std::string derived_sync_account_id(std::string_view vault_id);

Result<JsonText> server_sync_configure(VaultState& state, const ServerSyncConfigInput& config,
                                       const SyncCommandsContext& ctx);
Result<JsonText> server_sync_status(VaultState& state);
Result<JsonText> server_sync_disconnect(VaultState& state, const vault::StoreContext& ctx);
// Both run their work on `pool`, away from the command threads.
Result<JsonText> server_sync_auto(VaultState& state, const std::string& backup_dir, ThreadPool& pool,
                                  const SyncCommandsContext& ctx);
Result<JsonText> server_sync_locked_fast_forward(VaultState& state, const std::string& vault_path,
                                                 const std::string& backup_dir, ThreadPool& pool,
                                                 const SyncCommandsContext& ctx);

void register_sync_commands(CommandRegistry& commands, std::shared_ptr<const SyncCommandsContext> ctx);

}  // namespace tessaryn::app

namespace tessaryn::json {

template <>
struct Schema<app::ServerSyncConfigInput> {
  using T = app::ServerSyncConfigInput;
  static constexpr std::string_view name = "ServerSyncConfigInput";
  static constexpr auto fields = std::make_tuple(
      required("sync_token", &T::sync_token), required("account_id", &T::account_id),
      required("vault_id", &T::vault_id), field("totp_secret", &T::totp_secret), field("totp_code", &T::totp_code));
  static T make_default() { return T{}; }
};

}  // namespace tessaryn::json
