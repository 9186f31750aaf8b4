#pragma once
// The base addresses of the outside services. Each is a setting: the public services have their
// public addresses; the maker's own (sync, key service, update host) are build settings of the
// same names, empty meaning "not configured" (the callers say so). An environment variable that
// is set and not blank replaces the default. Trailing slashes are dropped, so callers append
// "/path" to the answer.
#include <optional>
#include <string>
#include <string_view>

#include "common/device.hpp"

namespace tessaryn::services {

inline constexpr std::string_view kPublicTelegramUrl = "https://api.telegram.org";
inline constexpr std::string_view kPublicRangeUrl = "https://api.pwnedpasswords.com";
// The breach API's versions are paths below it (the account check uses "/v3").
inline constexpr std::string_view kPublicBreachUrl = "https://haveibeenpwned.com/api";

// TESSARYN_TELEGRAM_URL, default the public Bot API
std::string telegram_api_url(const EnvLookup& env = process_environment);
// TESSARYN_KEY_SERVICE_URL, default the build setting (empty: not configured)
std::string key_service_url(const EnvLookup& env = process_environment);
// TESSARYN_SYNC_URL, default the build setting (empty: not configured)
std::string sync_service_url(const EnvLookup& env = process_environment);
// The sync service's default sync token, used whenever the vault's settings carry none: 64
// lower-case hexadecimal characters. TESSARYN_SYNC_TOKEN, trimmed, when it has that form; else the
// deployment's token the build was configured with (the TESSARYN_SYNC_TOKEN build setting); else
// the placeholder (all zeros), which no configured service accepts.
std::string default_sync_token(const EnvLookup& env = process_environment);
// The same choice over the environment's value and the build's.
std::string pick_sync_token(const std::optional<std::string>& from_environment, std::string_view built);
inline constexpr std::string_view kPlaceholderSyncToken =
    "0000000000000000000000000000000000000000000000000000000000000000";
// TESSARYN_RANGE_URL, default the public Pwned Passwords range API
std::string range_service_url(const EnvLookup& env = process_environment);
// TESSARYN_BREACH_URL, default the public breach API
std::string breach_api_url(const EnvLookup& env = process_environment);
// TESSARYN_UPDATE_URL, default the build setting (empty: not configured)
std::string update_host_url(const EnvLookup& env = process_environment);

}  // namespace tessaryn::services
