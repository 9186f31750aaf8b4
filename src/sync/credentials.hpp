#pragma once
// The sync connection (the document's settings resolved against the service's base URL and sync
// token), this device's sync credential (entry "sync" of the device store), and the four requests
// that obtain credentials: the authenticator binding, the first-device bootstrap and the two
// upgrades. Seams for remote unlock: `default_sync_connection`, `store_device_sync_credential`,
// `bootstrap_device_sync_credential`, `request_backup_credential` and
// `request_device_sync_credential`; its signed credentials request comes in through
// `SyncEnv::request_device_sync_credentials`.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/device.hpp"
#include "common/random.hpp"
#include "common/result.hpp"
#include "sync/perf.hpp"
#include "sync/server_client.hpp"
#include "vault/model/types.hpp"
#include "vault/store/device_store.hpp"
#include "vault/store/store_context.hpp"

namespace tessaryn::sync {

inline constexpr std::string_view kSyncNotConfigured = "请先配置自有服务器同步";
inline constexpr std::string_view kCredentialStoreFailed = "device_sync_credential_secure_store_failed";
inline constexpr std::string_view kCredentialResponseInvalid = "device_sync_credential_response_invalid";
inline constexpr std::string_view kDeviceNotRegistered = "device_authorization_device_not_registered";
inline constexpr std::string_view kTotpBindFailed = "自有服务器验证器绑定失败";
inline constexpr std::string_view kTotpBindRefused = "自有服务器验证器绑定失败，请检查同步令牌和 6 位验证码";
inline constexpr std::string_view kServerCredentialResponseInvalid = "server_sync_credential_response_invalid";
inline constexpr std::string_view kAuthorizationUnavailable = "device_authorization_unavailable";
inline constexpr std::string_view kExistingDevicesRequireApproval =
    "device_authorization_existing_devices_require_approval";
inline constexpr std::string_view kBootstrapRejected = "device_authorization_bootstrap_rejected";
inline constexpr std::string_view kBackupCredentialRequired = "backup_credential_required";
inline constexpr std::string_view kBackupCredentialFailed = "远程备份授权升级失败";
inline constexpr std::string_view kBackupCredentialResponseInvalid = "backup_credential_response_invalid";
inline constexpr std::string_view kDeviceSyncCredentialRequired = "device_sync_credential_required";
inline constexpr std::string_view kDeviceSyncCredentialUnavailable = "device_sync_credential_network_unavailable";

// This device's restricted tokens for one vault; both begin with "v2.{device_id}.".
struct DeviceSyncCredential {
  std::string backup_upload_token;
  std::string device_sync_token;
  DeviceSyncCredential() = default;
  DeviceSyncCredential(std::string backup, std::string device)
      : backup_upload_token(std::move(backup)), device_sync_token(std::move(device)) {}
  DeviceSyncCredential(const DeviceSyncCredential&) = default;
  DeviceSyncCredential(DeviceSyncCredential&&) = default;
  DeviceSyncCredential& operator=(const DeviceSyncCredential&) = default;
  DeviceSyncCredential& operator=(DeviceSyncCredential&&) = default;
  ~DeviceSyncCredential() {
    wipe_string(backup_upload_token);
    wipe_string(device_sync_token);
  }
};

// What the signed credentials request of the device authorisation is given.
struct DeviceCredentialsRequest {
  std::string server_url;
  std::string account_id;
  std::string vault_id;
  const LocalDeviceCredential* device = nullptr;
  std::string body_json;
};
using RequestDeviceSyncCredentials =
    std::function<Result<ServerSyncCredentialEnvelope>(const DeviceCredentialsRequest& request, const SyncCallEnv& call)>;

// What the connection and credential operations work with.
struct SyncEnv {
  explicit SyncEnv(vault::DeviceStore device_store) : store(std::move(device_store)) {}
  vault::DeviceStore store;
  SyncCallEnv call;
  EnvLookup env = process_environment;  // the service's base URL and default sync token
  HostnameLookup hostname = system_hostname;
  RandomSource* random = &system_random();
  // The signed request of the device authorisation (remote unlock); empty: it fails.
  RequestDeviceSyncCredentials request_device_sync_credentials;
  // Where the sync run's timing lines go.
  SyncPerf perf;
};

// The environment of the store context (its device store, environment, host name and randomness)
// with `cancel` for the calls; waits, caps and the signed request are the defaults.
SyncEnv sync_env_for(const vault::StoreContext& ctx, CancelToken cancel = {});

// The service's base URL, checked; its validate_server_url code otherwise.
Result<std::string> sync_service_base_url(const EnvLookup& env);
// The trimmed token, or the default sync token when it is empty.
std::string default_sync_token(std::string_view token, const EnvLookup& env);

Result<SyncConnection> default_sync_connection(const vault::ServerSyncSettings& settings, const EnvLookup& env);
Result<SyncConnection> resolve_sync_connection(const vault::VaultData& document, const EnvLookup& env);
// The settings with their three tokens emptied.
vault::ServerSyncSettings sync_connection_snapshot(const vault::ServerSyncSettings& settings);

Result<std::optional<DeviceSyncCredential>> load_device_sync_credential(const vault::DeviceStore& store,
                                                                        std::string_view vault_id);
// Both tokens must begin with "v2." + this device's device_id for the vault + "."; otherwise
// kCredentialResponseInvalid and the stored entry stays as it was.
Status store_device_sync_credential(const vault::DeviceStore& store, std::string_view vault_id,
                                    const DeviceSyncCredential& credential);

// Binds the authenticator secret (Base64) to the account with a current code; the tokens answered
// are not stored here.
Result<DeviceSyncCredential> fetch_server_sync_credential(const vault::ServerSyncSettings& settings,
                                                          std::string_view totp_secret, std::string_view totp_code,
                                                          const SyncEnv& env);
// Registers this device for the vault and stores its tokens (entry "sync").
Result<DeviceSyncCredential> bootstrap_device_sync_credential(const vault::ServerSyncSettings& settings,
                                                              std::string_view totp_code, const SyncEnv& env);
// The upgrades: false when the document already holds the token (nothing sent); true when a token
// was obtained and the resolved connection replaced the document's settings (the caller commits).
Result<bool> request_backup_credential(vault::VaultData& document, std::string_view totp_code, const SyncEnv& env);
Result<bool> request_device_sync_credential(vault::VaultData& document, std::string_view totp_code,
                                            const SyncEnv& env);

}  // namespace tessaryn::sync
