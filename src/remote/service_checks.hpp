#pragma once
// The two questions the vault screen asks the key service without a vault: is a name still
// free, and is the service up. Neither reads or changes any state.
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/runtime.hpp"
#include "json/schema.hpp"
#include "remote/key_service.hpp"

namespace tessaryn::remote {

struct RemoteVaultNameStatus {
  bool available = false;
  bool occupied = false;
};

struct RemoteUnlockHealthResponse {
  std::string status;
  std::string service;
  std::string kms_provider;
  bool kms_configured = false;
  bool server_storage_configured = false;
  std::string remote_unlock;
};

struct RemoteUnlockServerHealth {
  std::string server_url;
  std::string status;
  std::string service;
  std::string kms_provider;
  bool kms_configured = false;
  bool server_storage_configured = false;
  std::string remote_unlock;
};

// POST /v1/vaults/name/check with the trimmed name; the answer as the service gave it.
// "remote_vault_name_required" (nothing sent), "remote_vault_name_check_unavailable",
// "remote_vault_name_check_rejected" (not 2xx), "remote_vault_name_check_invalid".
Result<RemoteVaultNameStatus> remote_vault_name_status(const KeyServiceEnv& env, std::string_view account_id,
                                                       const CancelToken& cancel = {});

// GET {setting}/health (no "/api" added); every failure is "remote_unlock_unavailable".
Result<RemoteUnlockServerHealth> remote_unlock_server_health(const KeyServiceEnv& env, const CancelToken& cancel = {});

}  // namespace tessaryn::remote

namespace tessaryn::json {

template <>
struct Schema<remote::RemoteVaultNameStatus> {
  using T = remote::RemoteVaultNameStatus;
  static constexpr std::string_view name = "RemoteVaultNameStatus";
  static constexpr auto fields = std::make_tuple(required("available", &T::available), required("occupied", &T::occupied));
  static T make_default() { return T{}; }
};

template <>
struct Schema<remote::RemoteUnlockHealthResponse> {
  using T = remote::RemoteUnlockHealthResponse;
  static constexpr std::string_view name = "RemoteUnlockHealthResponse";
  static constexpr auto fields = std::make_tuple(
      required("status", &T::status), required("service", &T::service), required("kms_provider", &T::kms_provider),
      required("kms_configured", &T::kms_configured), field("server_storage_configured", &T::server_storage_configured),
      required("remote_unlock", &T::remote_unlock));
  static T make_default() { return T{}; }
};

template <>
struct Schema<remote::RemoteUnlockServerHealth> {
  using T = remote::RemoteUnlockServerHealth;
  static constexpr std::string_view name = "RemoteUnlockServerHealth";
  static constexpr auto fields = std::make_tuple(
      field("server_url", &T::server_url), field("status", &T::status), field("service", &T::service),
      field("kms_provider", &T::kms_provider), field("kms_configured", &T::kms_configured),
      field("server_storage_configured", &T::server_storage_configured), field("remote_unlock", &T::remote_unlock));
  static T make_default() { return T{}; }
};

}  // namespace tessaryn::json
