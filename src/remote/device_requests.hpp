#pragma once
// Signed device requests: every operation a trusted device makes on its vault's
// device-authorisation resources fetches a one-time challenge, signs it with the device's key and
// sends the signature as `proof` with the operation's payload. Also the context those requests
// need; the sync credential it hands out is read as server sync reads it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/device.hpp"
#include "common/result.hpp"
#include "common/runtime.hpp"
#include "json/schema.hpp"
#include "remote/key_service.hpp"
#include "sync/server_answers.hpp"
#include "vault/store/store_context.hpp"
#include "vault/store/vault_state.hpp"

namespace tessaryn::remote {

inline constexpr std::string_view kDeviceNotConfigured = "device_authorization_not_configured";
inline constexpr std::string_view kDeviceNotRegistered = "device_authorization_device_not_registered";
inline constexpr std::string_view kDeviceUnavailable = "device_authorization_unavailable";
inline constexpr std::string_view kDeviceInvalid = "device_authorization_invalid";
inline constexpr std::string_view kDeviceVerificationFailed = "device_authorization_verification_failed";
inline constexpr std::string_view kDeviceRevoked = "device_authorization_revoked";

struct DeviceAuthorizationContext {
  KeyServiceEnv keys;  // always the key service setting
  std::string account_id;
  std::string vault_id;
  LocalDeviceCredential credential;
};

using sync::ServerSyncCredentialEnvelope;

// The ids of the unlocked vault (remote unlock's, else a TOTP-bound sync's, copied as stored)
// and this device's credential for them. "保险库未解锁", "应用界面已锁定",
// "device_authorization_not_configured", the device store's text, or
// "device_authorization_device_not_registered".
Result<DeviceAuthorizationContext> device_authorization_context(vault::VaultState& state, const vault::StoreContext& ctx,
                                                                const KeyServiceEnv& keys);

// The challenge, then the operation (leading "/" of `operation` dropped) with the payload's
// members and `proof`; the answer as any JSON value. Each id travels as one percent-encoded path
// segment, so no id can reach another operation; a blank id, or one of only dots, sends nothing
// ("device_authorization_not_configured").
Result<nlohmann::json> send_signed_device_request(const DeviceAuthorizationContext& context, std::string_view operation,
                                                  const nlohmann::json& payload, const CancelToken& cancel = {});

// The `credentials` operation with an empty payload, its answer read as the envelope.
Result<ServerSyncCredentialEnvelope> request_device_sync_credentials(const DeviceAuthorizationContext& context,
                                                                     const CancelToken& cancel = {});

// A signed request's answer read as a JSON array of objects, each a row of T (unknown keys
// ignored, every required one of its type); anything else is kDeviceInvalid.
template <typename T>
Result<std::vector<T>> read_object_rows(const nlohmann::json& answer) {
  if (!answer.is_array()) return fail(Error(kDeviceInvalid));
  for (const auto& row : answer)
    if (!row.is_object()) return fail(Error(kDeviceInvalid));
  auto rows = json::read_json_value<std::vector<T>>(answer);
  if (!rows) return fail(Error(kDeviceInvalid));
  return rows;
}

// "…verification_failed" and "…device_not_registered" are a revoked device.
std::string map_device_revoked_error(std::string_view failure);

}  // namespace tessaryn::remote
