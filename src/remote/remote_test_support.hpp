#pragma once
// Shared by the key-service client's tests: a client environment pointed at the in-process
// fakes, and the requests the fake key service logged.
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "fakes/fake_services.hpp"
#include "remote/key_service.hpp"
#include "support/process_environment.hpp"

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

}  // namespace tessaryn::remote::testing
