#pragma once
// The desktop's Secret Service (GNOME Keyring, KWallet) through libsecret: where the per-user key of
// the device store lives when one answers, unlocked by the login as the logon unlocks DPAPI.
//
// Items carry a schema of our own ("com.tessaryn.UserKey") with two attributes: `key-id`, a random
// id kept in the key folder (so each key folder names exactly one item, and test hosts or parallel
// tests with their own config folders never meet one another's key), and `config-root`, the folder
// whose key it is, which tells a user looking through the keyring what the item belongs to.
//
// No call waits on a prompt forever: each is cancelled after kSecretServiceWait, and then answers
// `unavailable`, as does every call when no session bus can be found (no bus is ever started for
// us: a missing DBUS_SESSION_BUS_ADDRESS and no $XDG_RUNTIME_DIR/bus socket mean none).
//
// A key once read (or read back after storing) is kept in this process's memory by id, so the
// device store makes no bus call per entry and a forked child, which must not use its parent's bus
// connection, still finds it; an item removed from the keyring meanwhile is noticed at the next
// start. Clearing an item forgets it here too.
#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "common/device.hpp"
#include "common/secret.hpp"

namespace tessaryn::platform {

inline constexpr std::chrono::seconds kSecretServiceWait{25};

enum class SecretServiceAnswer { found, absent, unavailable };

struct SecretServiceLookup {
  SecretServiceAnswer answer = SecretServiceAnswer::unavailable;
  SecretBytes secret;  // when found
};

// Whether a session bus is there to ask (nothing is connected or started).
bool session_bus_present(const EnvLookup& env = process_environment);
// False when every address of a D-Bus address list is a unix:path= socket that is not there.
bool bus_address_may_answer(std::string_view address);

SecretServiceLookup secret_service_lookup(std::string_view key_id);
// Whether a Secret Service answers a lookup at all (found or not).
bool secret_service_answers();
// Stores (or replaces) the item of `key_id` in the default collection; false when no Secret
// Service took it.
bool secret_service_store(std::string_view key_id, const std::filesystem::path& config_root,
                          std::span<const std::uint8_t> secret);
// Best effort.
void secret_service_clear(std::string_view key_id);

}  // namespace tessaryn::platform
