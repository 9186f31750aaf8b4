#pragma once
// The base addresses of the outside services. Each is a setting: a compiled-in default under the
// reserved .invalid domain (which never resolves, so an unconfigured build contacts nobody),
// replaced by its environment variable when that is set and not blank. Trailing slashes are
// dropped, so callers append "/path" to the answer.
#include <string>
#include <string_view>

#include "common/device.hpp"

namespace tessaryn::services {

// TESSARYN_TELEGRAM_URL, default https://telegram.tessaryn.invalid
std::string telegram_api_url(const EnvLookup& env = process_environment);
// TESSARYN_KEY_SERVICE_URL, default https://keys.tessaryn.invalid/api
std::string key_service_url(const EnvLookup& env = process_environment);
// TESSARYN_SYNC_URL, default https://sync.tessaryn.invalid/api
std::string sync_service_url(const EnvLookup& env = process_environment);
// The sync service's default sync token, used whenever the vault's settings carry none: 64
// lower-case hexadecimal characters. TESSARYN_SYNC_TOKEN, trimmed, when it has that form; else the
// compiled-in placeholder (all zeros), which only the unreachable default service would see.
std::string default_sync_token(const EnvLookup& env = process_environment);
inline constexpr std::string_view kPlaceholderSyncToken =
    "0000000000000000000000000000000000000000000000000000000000000000";
// TESSARYN_RANGE_URL, default https://range.tessaryn.invalid
std::string range_service_url(const EnvLookup& env = process_environment);
// TESSARYN_BREACH_URL, default https://breach.tessaryn.invalid/api
std::string breach_api_url(const EnvLookup& env = process_environment);
// TESSARYN_UPDATE_URL, default https://updates.tessaryn.invalid
std::string update_host_url(const EnvLookup& env = process_environment);

}  // namespace tessaryn::services
