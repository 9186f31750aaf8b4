#pragma once
// The trusted device's side of an authorisation request: the vault's pending requests, and the
// user's decision on one of them (the number picked, or a refusal), sent as signed device
// requests once the user at the keyboard confirmed.
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/runtime.hpp"
#include "json/schema.hpp"
#include "platform/user_presence.hpp"
#include "remote/device_requests.hpp"
#include "vault/store/store_context.hpp"
#include "vault/store/vault_state.hpp"

namespace tessaryn::remote {

struct PendingDeviceAuthorization {
  std::string request_id;
  std::string status;
  std::string device_name;
  std::string platform;
  std::string device_model;
  std::string app_version;
  std::string public_ip;
  std::string approximate_region;
  std::vector<std::string> choices;
  std::string created_at;
  std::string expires_at;
  bool operator==(const PendingDeviceAuthorization&) const = default;
};

// A JSON array of objects with every member of the row, each of its type; anything else
// (an object, a missing member, a number among the choices) is kDeviceInvalid.
Result<std::vector<PendingDeviceAuthorization>> read_pending_device_authorizations(const nlohmann::json& answer);

// The open vault's pending requests; failures as the signed request answers them, unmapped.
Result<std::vector<PendingDeviceAuthorization>> list_pending_device_authorizations(vault::VaultState& state,
                                                                                  const vault::StoreContext& ctx,
                                                                                  const KeyServiceEnv& keys);

// The presence check first (before the vault is looked at), then the decision as given; the
// request id trimmed and sent as one path segment (one that cannot be, empty or only dots, names
// no request: kDeviceRequestNotFound, nothing sent).
Status decide_device_authorization(vault::VaultState& state, const vault::StoreContext& ctx, const KeyServiceEnv& keys,
                                   std::string_view request_id, std::string_view decision,
                                   std::string_view selected_number);

}  // namespace tessaryn::remote

namespace tessaryn::json {

template <>
struct Schema<remote::PendingDeviceAuthorization> {
  using T = remote::PendingDeviceAuthorization;
  static constexpr std::string_view name = "PendingDeviceAuthorization";
  static constexpr auto fields = std::make_tuple(
      required("request_id", &T::request_id), required("status", &T::status),
      required("device_name", &T::device_name), required("platform", &T::platform),
      required("device_model", &T::device_model), required("app_version", &T::app_version),
      required("public_ip", &T::public_ip), required("approximate_region", &T::approximate_region),
      required("choices", &T::choices), required("created_at", &T::created_at),
      required("expires_at", &T::expires_at));
  static T make_default() { return T{}; }
};

}  // namespace tessaryn::json
