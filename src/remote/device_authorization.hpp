#pragma once
// The state of one device authorisation request as the key service reports it, the answer that
// carries it (with this device's tokens once approved), and the sync state an approval leaves.
#include <optional>
#include <string>
#include <string_view>

#include "common/http.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"
#include "json/schema.hpp"
#include "common/runtime.hpp"
#include "remote/key_service.hpp"
#include "remote/pending_authorization.hpp"
#include "sync/device_state.hpp"
#include "vault/store/store_context.hpp"

namespace tessaryn::remote {

// The only statuses the client acts on; any other text is passed on as it is.
namespace request_status {
inline constexpr std::string_view approved = "approved";
inline constexpr std::string_view rejected = "rejected";
inline constexpr std::string_view expired = "expired";
}  // namespace request_status

struct DeviceAuthorizationStatus {
  std::string request_id;
  std::string status;
  std::optional<std::string> recovery_method;
  std::optional<std::string> recovery_available_at;
  std::string expires_at;
  std::optional<std::string> handled_at;
  bool operator==(const DeviceAuthorizationStatus&) const = default;
};

// The status's six keys and this device's two tokens (empty when the key is missing; a null or
// another type is no answer). The tokens never reach the front end.
struct DeviceAuthorizationStatusEnvelope : DeviceAuthorizationStatus {
  std::string device_sync_token;
  std::string backup_upload_token;

  DeviceAuthorizationStatusEnvelope() = default;
  DeviceAuthorizationStatusEnvelope(const DeviceAuthorizationStatusEnvelope&) = default;
  DeviceAuthorizationStatusEnvelope(DeviceAuthorizationStatusEnvelope&&) = default;
  DeviceAuthorizationStatusEnvelope& operator=(const DeviceAuthorizationStatusEnvelope&) = default;
  DeviceAuthorizationStatusEnvelope& operator=(DeviceAuthorizationStatusEnvelope&&) = default;
  ~DeviceAuthorizationStatusEnvelope() {
    wipe_string(device_sync_token);
    wipe_string(backup_upload_token);
  }

  DeviceAuthorizationStatus without_tokens() const;
};

// A 2xx answer's body as one JSON object: keys exact and case-sensitive, unknown ones ignored,
// a repeated or missing required one, or anything but one object, is kDeviceInvalid.
Result<DeviceAuthorizationStatusEnvelope> read_device_authorization_status(const http::Response& answer);

// The front end's form: all six keys in order, an absent value as null.
WipedString device_authorization_status_json(const DeviceAuthorizationStatus& status);

// What the requesting device's front end sees of a new request; the secret stays in the entry.
struct DeviceAuthorizationStarted {
  std::string request_id;
  std::string matching_number;
  std::string expires_at;
};

// The key service's answer to a new request.
struct StartEnvelope {
  std::string request_id;
  std::string request_secret;
  std::string matching_number;
  std::string expires_at;

  StartEnvelope() = default;
  StartEnvelope(const StartEnvelope&) = default;
  StartEnvelope(StartEnvelope&&) = default;
  StartEnvelope& operator=(const StartEnvelope&) = default;
  StartEnvelope& operator=(StartEnvelope&&) = default;
  ~StartEnvelope() { wipe_string(request_secret); }
};

// Asks the key service to authorise this device for the vault (ids trimmed). The request goes to
// the key service setting, never to a URL the front end names; this device's credential is
// stored (new, or the existing one with its name refreshed) only once the service accepted it,
// then the pending entry. Failures: device_authorization_unavailable / _rejected / _invalid, the
// URL check's code, or a store's error.
Result<DeviceAuthorizationStarted> begin_device_authorization(const vault::StoreContext& ctx, const KeyServiceEnv& keys,
                                                              std::string_view account_id, std::string_view vault_id,
                                                              const CancelToken& cancel = {});

// The pending request's state; an approval stores this device's tokens and the sync state that
// offers automatic sync, then drops the entry; a rejection or expiry drops it. Failures:
// kDeviceRequestNotFound (none, or a request id that is no path segment: nothing sent), the store's errors,
// device_authorization_unavailable (also a secret that is no header value: nothing sent),
// device_authorization_status_rejected, device_authorization_invalid, or the credential's refusal.
Result<DeviceAuthorizationStatus> device_authorization_status(const vault::StoreContext& ctx, const KeyServiceEnv& keys,
                                                              std::string_view vault_id, const CancelToken& cancel = {});

// "/v1/device-authorization/requests/{id}" + `ending`, the id one percent-encoded segment so no
// stored id can reach another resource; kDeviceRequestNotFound for an id that cannot be one
// (empty, "." , ".." or only dots).
Result<std::string> device_request_path(std::string_view request_id, std::string_view ending);

// After an approval: the state that asks whether to switch automatic sync on, or none when this
// device opted out of automatic sync for the vault (nothing changes then).
std::optional<sync::LocalDeviceSyncState> set_automatic_enable_prompt_after_approval(
    std::string_view vault_id, const DeviceAuthorizationPendingSecret& pending,
    const std::optional<sync::LocalDeviceSyncState>& current);

}  // namespace tessaryn::remote

namespace tessaryn::json {

template <>
struct Schema<remote::DeviceAuthorizationStatus> {
  using T = remote::DeviceAuthorizationStatus;
  static constexpr std::string_view name = "DeviceAuthorizationStatus";
  static constexpr auto fields = std::make_tuple(
      required("request_id", &T::request_id), required("status", &T::status),
      field("recovery_method", &T::recovery_method), field("recovery_available_at", &T::recovery_available_at),
      required("expires_at", &T::expires_at), field("handled_at", &T::handled_at));
  static T make_default() { return T{}; }
};

template <>
struct Schema<remote::DeviceAuthorizationStarted> {
  using T = remote::DeviceAuthorizationStarted;
  static constexpr std::string_view name = "DeviceAuthorizationStarted";
  static constexpr auto fields =
      std::make_tuple(required("request_id", &T::request_id), required("matching_number", &T::matching_number),
                      required("expires_at", &T::expires_at));
  static T make_default() { return T{}; }
};

template <>
struct Schema<remote::StartEnvelope> {
  using T = remote::StartEnvelope;
  static constexpr std::string_view name = "StartEnvelope";
  static constexpr auto fields =
      std::make_tuple(required("request_id", &T::request_id), required("request_secret", &T::request_secret),
                      required("matching_number", &T::matching_number), required("expires_at", &T::expires_at));
  static T make_default() { return T{}; }
};

template <>
struct Schema<remote::DeviceAuthorizationStatusEnvelope> {
  using T = remote::DeviceAuthorizationStatusEnvelope;
  static constexpr std::string_view name = "DeviceAuthorizationStatusEnvelope";
  // The status's keys, then the tokens.
  static constexpr auto fields = std::tuple_cat(
      Schema<remote::DeviceAuthorizationStatus>::fields,
      std::make_tuple(field("device_sync_token", &T::device_sync_token),
                      field("backup_upload_token", &T::backup_upload_token)));
  static T make_default() { return T{}; }
};

}  // namespace tessaryn::json
