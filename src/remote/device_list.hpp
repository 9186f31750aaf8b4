#pragma once
// The devices the key service trusts with the open vault, and the withdrawal of that trust: from
// another device, or from this one, which then signs itself out (its credential for the vault
// goes, automatic sync is turned off and the vault is locked; no vault file is touched).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/runtime.hpp"
#include "common/secret.hpp"
#include "json/schema.hpp"
#include "remote/device_check.hpp"
#include "remote/device_requests.hpp"
#include "vault/store/vault_state.hpp"

namespace tessaryn::remote {

inline constexpr std::string_view kDeviceRevocationAuthFailed = "device_revocation_auth_failed";

struct AuthorizedDeviceSummary {
  std::string device_id;
  std::string device_name;
  std::string platform;
  std::string device_model;
  std::string app_version;
  std::string last_public_ip;
  std::string approximate_region;
  std::optional<std::string> last_seen_at;
  std::string created_at;
  bool is_current = false;
  bool operator==(const AuthorizedDeviceSummary&) const = default;
};

// The rows of the signed request "devices"; an answer that is not an array of such rows is
// kDeviceInvalid.
Result<std::vector<AuthorizedDeviceSummary>> fetch_authorized_devices(const DeviceAuthorizationContext& context,
                                                                      const CancelToken& cancel = {});

// The list for the front end: the context under the session lock, the requests on `pool` with no
// lock held, `is_current` set here (the row whose id is this device's, byte for byte). A device
// the key service no longer trusts (or without its credential) is signed out
// (handle_revoked_device) and answers kDeviceRevoked; a pool task that ends without a result
// answers kDeviceUnavailable.
Result<std::vector<AuthorizedDeviceSummary>> list_authorized_devices_task(vault::VaultState& state, ThreadPool& pool,
                                                                          const DeviceCheckEnv& env);

struct RevocationProof {
  const SecretString& master_password;
  std::string_view totp_code;
};

// The presence check, then the master password (and for a remote-assisted vault the code) proved
// on the open vault's file (any failure kDeviceRevocationAuthFailed, nothing sent), then the
// signed "devices/revoke" for `target_device_id` as given. Nothing changes on this device.
Status revoke_authorized_device(vault::VaultState& state, const vault::StoreContext& ctx, const KeyServiceEnv& keys,
                                std::string_view target_device_id, const RevocationProof& proof);

// The same for this device's own id; once the key service accepted, this device's credential
// for the vault is removed, automatic sync turned off and the vault locked (the first failing
// step answers and the later ones are not done).
Status revoke_current_device(vault::VaultState& state, const DeviceCheckEnv& env, const RevocationProof& proof);

}  // namespace tessaryn::remote

namespace tessaryn::json {

template <>
struct Schema<remote::AuthorizedDeviceSummary> {
  using T = remote::AuthorizedDeviceSummary;
  static constexpr std::string_view name = "AuthorizedDeviceSummary";
  static constexpr auto fields = std::make_tuple(
      required("device_id", &T::device_id), required("device_name", &T::device_name),
      required("platform", &T::platform), required("device_model", &T::device_model),
      required("app_version", &T::app_version), required("last_public_ip", &T::last_public_ip),
      required("approximate_region", &T::approximate_region), field("last_seen_at", &T::last_seen_at),
      required("created_at", &T::created_at), field("is_current", &T::is_current));
  static T make_default() { return T{}; }
};

}  // namespace tessaryn::json
