#pragma once
// The release of a remote-assisted vault's server key share: the input rule, the challenge this
// device signs when it holds a credential for the vault, and the release with the authenticator
// code. The share is only ever handed over in memory; nothing is stored here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/device.hpp"
#include "common/result.hpp"
#include "common/runtime.hpp"
#include "common/secret.hpp"
#include "json/schema.hpp"
#include "remote/key_service.hpp"
#include "vault/model/sync_types.hpp"

namespace tessaryn::remote {

struct RemoteUnlockChallengeResponse {
  std::string challenge_id;
  std::string challenge;
};

struct RemoteUnlockAttemptResponse {
  std::string request_id;
  std::optional<std::string> device_id;
  bool success = false;
  std::string ip;
  std::optional<std::string> failure_reason_code;
  std::string created_at;
};

struct RemoteUnlockReleaseResponse {
  std::uint32_t server_share_version = 0;
  std::string server_key_share;  // standard Base64 of the 32-byte share
  std::string client_ip;
  std::string client_region;
  std::vector<RemoteUnlockAttemptResponse> recent_attempts;

  RemoteUnlockReleaseResponse() = default;
  RemoteUnlockReleaseResponse(RemoteUnlockReleaseResponse&&) noexcept = default;
  RemoteUnlockReleaseResponse& operator=(RemoteUnlockReleaseResponse&&) noexcept = default;
  RemoteUnlockReleaseResponse(const RemoteUnlockReleaseResponse&) = default;
  RemoteUnlockReleaseResponse& operator=(const RemoteUnlockReleaseResponse&) = default;
  ~RemoteUnlockReleaseResponse() { wipe_string(server_key_share); }
};

// The release body, written in this order with its absent values as null.
struct RemoteUnlockReleaseRequest {
  std::string account_id;
  std::string vault_id;
  std::string totp_code;
  std::optional<std::string> device_id;
  std::optional<std::string> challenge_id;
  std::optional<std::string> device_signature;
  std::optional<vault::DeviceIdentity> recovery_device;
  ~RemoteUnlockReleaseRequest() { wipe_string(totp_code); }
};

// The URL check of `server_url`, then non-blank ids and a six-digit code (all trimmed), else
// "remote_unlock_release_input_invalid".
Status validate_remote_unlock_release_input(std::string_view server_url, std::string_view account_id,
                                            std::string_view vault_id, std::string_view totp_code);

// The challenge (with a credential) and the release, on one client with the vault limit. The
// ids and the code are sent as given (callers trim them). Goes to the key service setting.
Result<RemoteUnlockReleaseResponse> release_remote_key_share(const KeyServiceEnv& env, std::string_view account_id,
                                                             std::string_view vault_id, std::string_view totp_code,
                                                             const std::optional<LocalDeviceCredential>& credential,
                                                             const CancelToken& cancel = {});

// The Ed25519 signature (RFC 8032, pure) of the Base64-decoded challenge under the Base64 seed,
// as 88 characters of standard Base64. "remote_unlock_device_key_invalid" for a seed that is not
// 32 bytes, "remote_unlock_challenge_invalid" for a challenge that is not Base64.
Result<std::string> sign_device_challenge(std::string_view private_key_base64, std::string_view challenge_base64);

}  // namespace tessaryn::remote

namespace tessaryn::json {

template <>
struct Schema<remote::RemoteUnlockChallengeResponse> {
  using T = remote::RemoteUnlockChallengeResponse;
  static constexpr std::string_view name = "RemoteUnlockChallengeResponse";
  static constexpr auto fields =
      std::make_tuple(required("challenge_id", &T::challenge_id), required("challenge", &T::challenge));
  static T make_default() { return T{}; }
};

template <>
struct Schema<remote::RemoteUnlockAttemptResponse> {
  using T = remote::RemoteUnlockAttemptResponse;
  static constexpr std::string_view name = "RemoteUnlockAttemptResponse";
  static constexpr auto fields =
      std::make_tuple(required("request_id", &T::request_id), field("device_id", &T::device_id),
                      required("success", &T::success), required("ip", &T::ip),
                      field("failure_reason_code", &T::failure_reason_code), required("created_at", &T::created_at));
  static T make_default() { return T{}; }
};

template <>
struct Schema<remote::RemoteUnlockReleaseResponse> {
  using T = remote::RemoteUnlockReleaseResponse;
  static constexpr std::string_view name = "RemoteUnlockReleaseResponse";
  static constexpr auto fields = std::make_tuple(
      required("server_share_version", &T::server_share_version), required("server_key_share", &T::server_key_share),
      field("client_ip", &T::client_ip), field("client_region", &T::client_region),
      field("recent_attempts", &T::recent_attempts));
  static T make_default() { return T{}; }
};

template <>
struct Schema<remote::RemoteUnlockReleaseRequest> {
  using T = remote::RemoteUnlockReleaseRequest;
  static constexpr std::string_view name = "RemoteUnlockReleaseRequest";
  static constexpr auto fields = std::make_tuple(
      field("account_id", &T::account_id), field("vault_id", &T::vault_id), field("totp_code", &T::totp_code),
      field("device_id", &T::device_id), field("challenge_id", &T::challenge_id),
      field("device_signature", &T::device_signature), field("recovery_device", &T::recovery_device));
  static T make_default() { return T{}; }
};

}  // namespace tessaryn::json
