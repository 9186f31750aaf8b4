#pragma once
// The one pending authorisation request of a vault on this device (device store entry
// "pending"): what is needed to follow the request, its secret included. The secret goes out only
// as the header x-device-request-secret; it never reaches the front end or a log.
#include <string>
#include <string_view>

#include "common/http.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"
#include "json/schema.hpp"
#include "vault/store/device_store.hpp"

namespace tessaryn::remote {

inline constexpr std::string_view kDeviceRequestNotFound = "device_authorization_request_not_found";
inline constexpr std::string_view kPendingSecureStoreFailed = "device_authorization_secure_store_failed";
inline constexpr std::string_view kDeviceRequestSecretHeader = "x-device-request-secret";

struct DeviceAuthorizationPendingSecret {
  std::string request_id;
  std::string request_secret;
  std::string server_url;  // the checked key-service base, without "/api"
  std::string account_id;
  std::string vault_id;

  DeviceAuthorizationPendingSecret() = default;
  DeviceAuthorizationPendingSecret(const DeviceAuthorizationPendingSecret&) = default;
  DeviceAuthorizationPendingSecret(DeviceAuthorizationPendingSecret&&) = default;
  DeviceAuthorizationPendingSecret& operator=(const DeviceAuthorizationPendingSecret&) = default;
  DeviceAuthorizationPendingSecret& operator=(DeviceAuthorizationPendingSecret&&) = default;
  ~DeviceAuthorizationPendingSecret() { wipe_string(request_secret); }
};

// Writes or replaces the entry of the record's own vault id. Failures: kPendingSecureStoreFailed
// (no JSON text) or the store's kDeviceSecureStoreFailed.
Status save_pending_device_authorization(const vault::DeviceStore& store,
                                         const DeviceAuthorizationPendingSecret& pending);
// The entry of `vault_id` (not compared with the stored vault_id). Failures:
// kDeviceRequestNotFound (no entry), kDeviceSecureStoreFailed (unreadable or not this user's),
// kPendingSecureStoreFailed (not the JSON object of the five texts; the entry is left alone).
Result<DeviceAuthorizationPendingSecret> load_pending_device_authorization(const vault::DeviceStore& store,
                                                                           std::string_view vault_id);
// Removes the entry; none there is success. Its ".previous" copy stays.
Status clear_pending_device_authorization(const vault::DeviceStore& store, std::string_view vault_id);

// Sets the request's secret header. A secret with a control other than tab makes the request
// fail when sent, before anything goes out (the client refuses such header values).
void add_device_request_secret_header(http::Request& request, std::string_view secret);

}  // namespace tessaryn::remote

namespace tessaryn::json {

template <>
struct Schema<remote::DeviceAuthorizationPendingSecret> {
  using T = remote::DeviceAuthorizationPendingSecret;
  static constexpr std::string_view name = "DeviceAuthorizationPendingSecret";
  static constexpr auto fields = std::make_tuple(
      required("request_id", &T::request_id), required("request_secret", &T::request_secret),
      required("server_url", &T::server_url), required("account_id", &T::account_id),
      required("vault_id", &T::vault_id));
  static T make_default() { return T{}; }
};

}  // namespace tessaryn::json
