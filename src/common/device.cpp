#include "common/device.hpp"

#include <limits.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"

namespace tessaryn {
namespace {

std::optional<std::string> usable(std::optional<std::string> value) {
  if (value && !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> process_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> system_hostname() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name) != 0) return std::nullopt;
  name[sizeof name - 1] = '\0';  // POSIX leaves a truncated name unterminated
  return std::string(name);
}

std::string device_display_name(const EnvLookup& env, const HostnameLookup& hostname) {
  std::optional<std::string> chosen = usable(env("COMPUTERNAME"));
  if (!chosen) return host_name(env, hostname).value_or(std::string(kFallbackDeviceName));
  const std::string_view trimmed = trim_white_space(*chosen);
  if (trimmed.empty()) return std::string(kFallbackDeviceName);
  return std::string(trimmed);
}

std::optional<std::string> host_name(const EnvLookup& env, const HostnameLookup& hostname) {
  std::optional<std::string> chosen = usable(env("HOSTNAME"));
  // Linux addition: the shell's HOSTNAME is rarely exported, so the kernel's host name is asked
  // before giving up; only when the variable is not set as valid UTF-8.
  if (!chosen && hostname) chosen = usable(hostname());
  if (!chosen) return std::nullopt;
  const std::string_view trimmed = trim_white_space(*chosen);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string_view program_version() { return TESSARYN_VERSION; }
bool packaged_build() { return TESSARYN_PACKAGED_BUILD != 0; }

ClientDescription describe_this_device(const EnvLookup& env, const HostnameLookup& hostname) {
  return ClientDescription{device_display_name(env, hostname), std::string(kDeviceModel), std::string(kDevicePlatform),
                           std::string(program_version())};
}

LocalDeviceCredential new_local_device_credential(RandomSource& random, std::string device_name) {
  SecretBytes seed(kEd25519SeedBytes);
  if (Status filled = random.fill(seed.span()); !filled) {
    std::fputs(fmt::format("could not retrieve random bytes for device key: {}\n", filled.error()).c_str(), stderr);
    std::fflush(stderr);
    std::abort();
  }
  // The 64-byte expanded signing key lives in a SecretBytes inside this call and is wiped there.
  Result<Ed25519PublicKey> public_key = ed25519_public_key_from_seed(seed.span());
  if (!public_key) {  // cannot happen: the seed has the right size
    std::fputs(fmt::format("could not derive the device key: {}\n", public_key.error()).c_str(), stderr);
    std::abort();
  }
  LocalDeviceCredential credential;
  credential.device_id = new_uuid_v4(random);
  credential.device_name = std::move(device_name);
  credential.device_public_key = base64_encode(*public_key);
  credential.device_private_key = base64_encode_secret(seed.span());
  return credential;
}

}  // namespace tessaryn
