#pragma once
// Registering a remote-assisted vault with the key service: the one time the server key share
// and the authenticator secret travel to it, with a current code and the registering device.
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/runtime.hpp"
#include "json/schema.hpp"
#include "remote/key_service.hpp"
#include "vault/model/sync_types.hpp"

namespace tessaryn::remote {

// The registration body, written in this order, every key present.
struct RemoteUnlockInitRequest {
  std::string account_id;
  std::string vault_id;
  std::string server_key_share;
  std::string totp_secret;
  std::string totp_code;
  std::optional<vault::DeviceIdentity> device;
  ~RemoteUnlockInitRequest() {
    wipe_string(server_key_share);
    wipe_string(totp_secret);
    wipe_string(totp_code);
  }
};

// The URL check of the setting, then (trimmed) a non-blank account id and secret and a six-digit
// code ("remote_unlock_create_input_invalid"), then a secret of canonical standard Base64 of at
// least 16 bytes ("remote_unlock_totp_secret_invalid").
Status validate_remote_unlock_create_input(const KeyServiceEnv& env, std::string_view account_id,
                                           std::string_view totp_secret, std::string_view totp_code);

// POST /v1/vaults/init. Any 2xx is success (its body unread); 401 or "verification_failed" in
// the body: "remote_unlock_init_totp_failed"; 409 or "already_sealed": "remote_unlock_init_already_sealed";
// else "remote_unlock_init_rejected"; no answer: "remote_unlock_unavailable".
Status init_remote_unlock_vault(const KeyServiceEnv& env, const RemoteUnlockInitRequest& request,
                                const CancelToken& cancel = {});

}  // namespace tessaryn::remote

namespace tessaryn::json {

template <>
struct Schema<remote::RemoteUnlockInitRequest> {
  using T = remote::RemoteUnlockInitRequest;
  static constexpr std::string_view name = "RemoteUnlockInitRequest";
  static constexpr auto fields =
      std::make_tuple(field("account_id", &T::account_id), field("vault_id", &T::vault_id),
                      field("server_key_share", &T::server_key_share), field("totp_secret", &T::totp_secret),
                      field("totp_code", &T::totp_code), field("device", &T::device));
  static T make_default() { return T{}; }
};

}  // namespace tessaryn::json
