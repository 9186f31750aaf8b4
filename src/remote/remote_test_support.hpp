#pragma once
// Shared by the key-service client's tests: a client environment pointed at the in-process
// fakes, and the requests the fake key service logged.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "fakes/fake_services.hpp"
#include "fakes/sync_fake.hpp"
#include "fakes/totp.hpp"
#include "platform/user_presence.hpp"
#include "remote/device_authorization.hpp"
#include "remote/device_requests.hpp"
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

// The keys of a JSON object's text, in the order written.
inline std::vector<std::string> written_keys(std::string_view text) {
  const auto parsed = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& item : parsed.items()) keys.push_back(item.key());
  return keys;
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

// A first-generation remote-assisted file, built from the format's description: the document
// under the final key of password, salt, share and vault id, the compact header as associated data.
inline vault::VaultFile first_generation_remote_file(std::string_view document, std::span<const std::uint8_t> share,
                                              std::string_view vault_id) {
  vault::VaultFile f;
  f.format = std::string(vault::kVaultFormatName);
  f.version = 1;
  f.kdf = std::string(vault::kKdfArgon2id);
  f.kdf_params = vault::testing::kCheapKdf;
  f.cipher = std::string(vault::kCipherXChaCha);
  const auto salt = vault::testing::counting(0x10, 32);
  const auto nonce = vault::testing::counting(0x90, 24);
  f.salt = base64_encode(salt);
  f.nonce = base64_encode(nonce);
  f.created_at = f.updated_at = "2024-05-01T10:00:00+00:00";
  auto key = vault::derive_remote_final_key(vault::testing::bytes_of(vault::testing::kStrongPassword), salt, f.kdf_params, share,
                                            vault_id);
  auto sealed = vault::xchacha_encrypt(vault::testing::bytes_of(document), key->span(), nonce,
                                       vault::testing::bytes_of(vault::v1_header_aad(f)));
  f.ciphertext = base64_encode(*sealed);
  return f;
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

// An unlocked local vault synced under device authorisation ("acct-1" / "v-1", TOTP-bound) whose
// trusted device "dev-1" the key service knows, with the authenticator and the presence check
// the tests set. `other_device` adds a second trusted device to revoke.
struct TrustedDeviceWorld {
  fakes::FakeServices fakes;
  vault::testing::SessionWorld w;
  KeyServiceEnv keys = key_env_of(fakes);
  std::vector<std::uint8_t> secret{'t', 'r', 'u', 's', 't', 'e', 'd', '-', 's', 'e', 'c', 'r', 'e', 't', '-', '0', '1'};
  std::shared_ptr<platform::FakeUserPresence> presence = std::make_shared<platform::FakeUserPresence>();

  TrustedDeviceWorld() {
    w.ctx->model.getenv = tessaryn::testing::settings_lookup(fakes.environment());
    w.ctx->presence = presence;
    EXPECT_TRUE(w.create());
    EXPECT_TRUE(w.unlock());
    w.with_session([](vault::VaultSession& s) {
      s.data.server_sync.enabled = true;
      s.data.server_sync.totp_bound = true;
      s.data.server_sync.account_id = "acct-1";
      s.data.server_sync.vault_id = "v-1";
    });
    EXPECT_TRUE(devices().upsert_local_device_credential("v-1", test_device_credential()));
    fakes::FakeKeyVault vault;
    vault.account_id = "acct-1";
    vault.vault_id = "v-1";
    vault.totp_secret = base64_encode(secret);
    vault.devices["dev-1"] = test_device_credential().device_public_key;
    fakes.key_service().put_vault(vault);
  }
  vault::DeviceStore devices() const { return w.ctx->device_store(w.ctx->locations()); }
  std::string code() { return fakes::totp_code_at_ms(secret, fakes.clock().now_ms()); }
  void answer_presence(Status answer) {
    presence = std::make_shared<platform::FakeUserPresence>(std::move(answer));
    w.ctx->presence = presence;
  }
  void other_device(const std::string& device_id) {
    auto vault = *fakes.key_service().vault("acct-1");
    vault.devices[device_id] = test_device_credential().device_public_key;
    fakes.key_service().put_vault(vault);
  }
  DeviceAuthorizationContext trusted_context() const {
    return DeviceAuthorizationContext{keys, "acct-1", "v-1", test_device_credential()};
  }
  // The signed requests that reached the vault's device resources at `operation`.
  std::vector<fakes::RecordedRequest> operations(std::string_view operation) const {
    return key_requests_to(fakes, "/v1/device-authorization/vaults/acct-1/v-1/" + std::string(operation));
  }
};

// A pending entry of "v-1" with this id and secret, naming a key service that is not the setting.
inline void save_test_pending(const vault::DeviceStore& store, std::string_view id, std::string_view secret) {
  DeviceAuthorizationPendingSecret p;
  p.request_id = id;
  p.request_secret = secret;
  p.server_url = "https://elsewhere.invalid";
  p.account_id = "acct-1";
  p.vault_id = "v-1";
  ASSERT_TRUE(save_pending_device_authorization(store, p));
}

// The trusted device's world and a second device (its own data root) asking to join the vault.
struct JoiningDeviceWorld : TrustedDeviceWorld {
  vault::testing::SessionWorld requester;
  JoiningDeviceWorld() { requester.ctx->model.getenv = w.ctx->model.getenv; }
  vault::DeviceStore requester_devices() const { return requester.ctx->device_store(requester.ctx->locations()); }
  DeviceAuthorizationStarted begin() {
    auto started = begin_device_authorization(*requester.ctx, keys, "acct-1", "v-1");
    EXPECT_TRUE(started) << started.error();
    return started ? *started : DeviceAuthorizationStarted{};
  }
};

}  // namespace tessaryn::remote::testing
