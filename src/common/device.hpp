#pragma once
// This device's identity: a random id, a display name and an Ed25519 key pair whose private half
// is the 32-byte seed.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/random.hpp"
#include "common/secret.hpp"

namespace tessaryn {

struct LocalDeviceCredential {
  std::string device_id;           // a new UUID v4 (lower case, hyphenated)
  std::string device_name;         // device_display_name()
  std::string device_public_key;   // the 32-byte Ed25519 public key, standard Base64 with padding (44 chars)
  SecretString device_private_key; // the 32-byte Ed25519 seed, standard Base64 with padding (44 chars)
};

// An environment lookup: the variable's raw bytes, or nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// The machine's host name (raw bytes), or nullopt when it cannot be had.
using HostnameLookup = std::function<std::optional<std::string>()>;

// The process environment (getenv) and gethostname(), the defaults below.
std::optional<std::string> process_environment(const char* name);
std::optional<std::string> system_hostname();

inline constexpr std::string_view kFallbackDeviceName = "Linux device";

// The name shown for this device, trimmed of white space (Unicode White_Space) at both ends:
//  1. COMPUTERNAME, when set and valid UTF-8;
//  2. else HOSTNAME, when set and valid UTF-8;
//  3. else (Linux only; the original stops at 2) the gethostname() name, when valid UTF-8.
// The first source that is set and valid UTF-8 is the only one looked at: when it trims to
// nothing the answer is "Linux device" and the later sources are not consulted (a blank
// COMPUTERNAME does not fall through to HOSTNAME). When no source is usable: "Linux device".
std::string device_display_name(const EnvLookup& env = process_environment,
                                const HostnameLookup& hostname = system_hostname);

// Steps 2 and 3 of the display name alone: HOSTNAME, else the gethostname() name, the first that
// is set and valid UTF-8, trimmed; nothing when neither is usable or the chosen one is blank.
std::optional<std::string> host_name(const EnvLookup& env = process_environment,
                                     const HostnameLookup& hostname = system_hostname);

// The description of this device that goes with its authorisation requests and the first-device
// bootstrap. On Linux the platform is "Linux"; the model is the build's architecture.
struct ClientDescription {
  std::string device_name;  // device_display_name()
  std::string device_model;
  std::string platform;
  std::string app_version;
};

inline constexpr std::string_view kDeviceModel = "x86_64";
inline constexpr std::string_view kDevicePlatform = "Linux";

// The program's version ("0.1.85"), a constant of the build.
std::string_view program_version();
// Whether this is a build for the distribution's package system (TESSARYN_PACKAGED), whose
// updates come from there.
bool packaged_build();

ClientDescription describe_this_device(const EnvLookup& env = process_environment,
                                       const HostnameLookup& hostname = system_hostname);

// A new identity from 32 random bytes of `random` (the seed; then the UUID's 16 bytes), named
// `device_name` (the caller's device_display_name, from its own context). The expanded 64-byte
// signing key used to derive the public key is wiped before this returns. A failing random source
// is fatal: "could not retrieve random bytes for device key: <reason>" goes to stderr and the
// process aborts.
LocalDeviceCredential new_local_device_credential(RandomSource& random, std::string device_name);

}  // namespace tessaryn
