#pragma once
// The bridge token: 32 random bytes that tie the native-messaging host to the desktop of the same
// user. On disk only as a blob of the per-user protection (platform::UserKeyStore), in
// `browser-integration/bridge-token.dpapi` of the data folder, written atomically and checked by
// opening the read-back before it replaces the old token. Both sides read it afresh for every
// message, so a new token takes effect at once.
#include <filesystem>
#include <span>
#include <string_view>

#include "common/random.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"
#include "platform/protect.hpp"

namespace tessaryn::browser_integration {

inline constexpr std::size_t kBridgeTokenBytes = 32;
inline constexpr std::string_view kBridgeTokenFileName = "bridge-token.dpapi";

inline constexpr std::string_view kTokenProtectFailed = "browser_token_protect_failed";
inline constexpr std::string_view kTokenDirFailed = "browser_token_dir_failed";
inline constexpr std::string_view kTokenWriteFailed = "browser_token_write_failed";
inline constexpr std::string_view kNotRegistered = "browser_integration_not_registered";
inline constexpr std::string_view kTokenUnprotectFailed = "browser_token_unprotect_failed";
inline constexpr std::string_view kTokenInvalid = "browser_token_invalid";

// The folder `browser-integration` of a data folder, and the token file in it.
std::filesystem::path browser_integration_dir(const std::filesystem::path& data_dir);
std::filesystem::path bridge_token_path(const std::filesystem::path& data_dir);

// Where the token lives and the key store that protects it.
struct BridgeTokenFile {
  std::filesystem::path path;
  const platform::UserKeyStore* keys = nullptr;
};

// The blob opened: the plaintext, or kTokenUnprotectFailed.
Result<SecretBytes> unprotect_bridge_token(const platform::UserKeyStore& keys, std::span<const std::uint8_t> blob);

// A new token replaces the old one (kept as ".previous"); the old file stays as it was when any
// step fails. Failures: kTokenProtectFailed, kTokenDirFailed, kTokenWriteFailed.
Status create_bridge_token(const BridgeTokenFile& file, RandomSource& random = system_random());

// The 32 token bytes. Failures: kNotRegistered (no readable file), kTokenUnprotectFailed,
// kTokenInvalid (it opens to other than 32 bytes).
Result<SecretBytes> read_bridge_token(const BridgeTokenFile& file);

}  // namespace tessaryn::browser_integration
