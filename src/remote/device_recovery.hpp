#pragma once
// Lost-device recovery of a pending authorisation request: the key service sends a one-time code
// to the vault's recovery Telegram chat, or lets a 48-hour waiting period run; this device then
// completes the request and, once approved, holds the vault's device sync credential. Each step
// proves itself with the pending entry's request secret.
#include <string_view>

#include "common/result.hpp"
#include "common/runtime.hpp"
#include "remote/device_authorization.hpp"
#include "remote/key_service.hpp"
#include "vault/store/store_context.hpp"

namespace tessaryn::remote {

inline constexpr std::string_view kDeviceWaitingPeriod = "device_authorization_waiting_period";

// One recovery step of the pending request: POST of `body` to the request's `ending` at the key
// service setting, the request id one segment (one that cannot be sends nothing:
// kDeviceRequestNotFound). 401/403 verification_failed, 410 expired, 423 waiting_period, every
// other refusal device_authorization_rejected; no answer device_authorization_unavailable (also a
// secret that is no header value: nothing sent); an unreadable 2xx device_authorization_invalid.
Result<DeviceAuthorizationStatusEnvelope> post_device_recovery_step(const DeviceAuthorizationPendingSecret& pending,
                                                                    const KeyServiceEnv& keys, std::string_view ending,
                                                                    const nlohmann::json& body,
                                                                    const CancelToken& cancel = {});

// Starts recovery with `method` (sent as given) and the authenticator code (trimmed). Stores and
// removes nothing, whatever the status says.
Result<DeviceAuthorizationStatus> start_lost_device_recovery(const vault::StoreContext& ctx, const KeyServiceEnv& keys,
                                                             std::string_view vault_id, std::string_view method,
                                                             std::string_view totp_code,
                                                             const CancelToken& cancel = {});

// The code from the recovery chat, or the authenticator code once the waiting period is over. An
// exact "approved" stores the tokens of the answer (this device's, else
// device_sync_credential_response_invalid and the entry stays), then drops the pending entry.
Result<DeviceAuthorizationStatus> verify_device_recovery_telegram(const vault::StoreContext& ctx,
                                                                  const KeyServiceEnv& keys, std::string_view vault_id,
                                                                  std::string_view code,
                                                                  const CancelToken& cancel = {});
Result<DeviceAuthorizationStatus> finalize_delayed_device_recovery(const vault::StoreContext& ctx,
                                                                   const KeyServiceEnv& keys,
                                                                   std::string_view vault_id,
                                                                   std::string_view totp_code,
                                                                   const CancelToken& cancel = {});

}  // namespace tessaryn::remote
