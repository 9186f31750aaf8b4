#pragma once
// Shared by the key-service client's tests: a client environment pointed at the in-process
// fakes, and the requests the fake key service logged.
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "fakes/fake_services.hpp"
#include "fakes/sync_fake.hpp"
#include "fakes/totp.hpp"
#include "remote/key_service.hpp"
#include "remote/remote_unlock.hpp"
#include "remote/vault_setup.hpp"
#include "support/process_environment.hpp"
#include "vault/store/session_test_support.hpp"

namespace tessaryn::remote::testing {

// The key service's request paths as the fake logs them ("/keys" + the client's "/api").
inline constexpr std::string_view kKeyApi = "/keys/api";

inline KeyServiceEnv key_env_of(const fakes::FakeServices& fakes) {
  return key_service_env(tessaryn::testing::settings_lookup(fakes.environment()));
}

// Every logged request to the key service whose path is the API base + `path`.
inline std::vector<fakes::RecordedRequest> key_requests_to(const fakes::FakeServices& fakes, std::string_view path) {
  std::vector<fakes::RecordedRequest> out;
  for (auto& r : fakes.requests())
    if (r.path == std::string(kKeyApi) + std::string(path)) out.push_back(std::move(r));
  return out;
}

// Every logged request under the key service's prefix.
inline std::vector<fakes::RecordedRequest> key_requests_all(const fakes::FakeServices& fakes) {
  std::vector<fakes::RecordedRequest> out;
  for (auto& r : fakes.requests())
    if (r.path.starts_with("/keys/")) out.push_back(std::move(r));
  return out;
}

// The seed of RFC 8032's first test vector: the device key of the tests.
inline constexpr std::string_view kTestDeviceSeed = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";

// A device credential "dev-1" over `seed` (its public key made from it when it is a seed).
inline LocalDeviceCredential test_device_credential(std::string_view seed = kTestDeviceSeed) {
  LocalDeviceCredential c;
  c.device_id = "dev-1";
  c.device_name = "Linux";
  c.device_public_key = "unused";
  if (auto bytes = base64_decode(seed))
    if (auto key = ed25519_public_key_from_seed(*bytes)) c.device_public_key = base64_encode(*key);
  c.device_private_key = SecretString(seed);
  return c;
}

// An address where nothing answers.
inline KeyServiceEnv closed_key_env() {
  KeyServiceEnv env;
  env.base_url = "http://127.0.0.1:" + std::to_string(fakes::closed_loopback_port()) + "/keys";
  env.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  return env;
}

// One device's data root (cheap key derivation, fixed clock) whose key and sync services are the
// in-process fakes, with the authenticator the user holds for its remote-assisted vaults.
struct RemoteWorld {
  fakes::FakeServices fakes;
  vault::testing::SessionWorld w;
  KeyServiceEnv keys = key_env_of(fakes);
  std::vector<std::uint8_t> secret{'t', 'e', 's', 't', '-', 'a', 'u', 't', 'h', 'e',
                                   'n', 't', 'i', 'c', 'a', 't', 'o', 'r', '-', '1'};

  RemoteWorld() { w.ctx->model.getenv = tessaryn::testing::settings_lookup(fakes.environment()); }

  std::string secret_base64() const { return base64_encode(secret); }
  std::string code() { return fakes::totp_code_at_ms(secret, fakes.clock().now_ms()); }
  // A code the authenticator showed a step ago: still accepted, but not the one shown now.
  void next_step() { fakes.clock().advance_ms(fakes::kTotpStepSeconds * 1000); }

  Result<WipedString> create(std::string_view path = "vault.enc", std::string_view account = "acct-1",
                             std::string_view password = vault::testing::kStrongPassword) {
    const SecretString secret_password(password);
    const std::string typed = code(), secret_text = secret_base64();
    return create_remote_assisted_vault(w.state, {secret_password, path, account, secret_text, typed}, *w.ctx, keys);
  }
  Result<WipedString> unlock(std::string_view code_typed, std::string_view password = vault::testing::kStrongPassword,
                             std::string_view path = "vault.enc", std::string_view account = "acct-1") {
    const SecretString secret_password(password);
    const std::string id = remote_vault_id(account);
    return unlock_remote_assisted_vault(w.state, {secret_password, path, account, id, code_typed}, *w.ctx, keys);
  }
  // The vault id the key service registered for the account ("" when none).
  std::string remote_vault_id(std::string_view account = "acct-1") const {
    auto registered = const_cast<fakes::FakeServices&>(fakes).key_service().vault(std::string(account));
    return registered ? registered->vault_id : std::string();
  }
  vault::VaultData doc() {
    vault::VaultData out;
    w.with_session([&](vault::VaultSession& s) { out = s.data; });
    return out;
  }
  std::size_t inits() const { return key_requests_to(fakes, "/v1/vaults/init").size(); }
};

}  // namespace tessaryn::remote::testing
