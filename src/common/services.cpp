/*
 * Chooses the base address of each outside service and the default sync token, reading variables
 * through the env callable so that a caller can supply its own. The address functions share
 * lookup(), which prefers a non-blank variable to the fallback and then strips trailing slashes
 * from either. The token takes a separate path because it must have an exact form: a malformed
 * value is passed over, not returned.
 */
#include "common/services.hpp"

#include <string_view>

#if !defined(TESSARYN_BUILT_SYNC_URL) || !defined(TESSARYN_BUILT_KEY_SERVICE_URL) || !defined(TESSARYN_BUILT_UPDATE_URL)
#error "The maker's service addresses are set by src/common/CMakeLists.txt"
#endif

namespace tessaryn::services {
namespace {

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

std::string lookup(const EnvLookup& env, const char* variable, std::string_view fallback) {
  std::optional<std::string> value = env(variable);
  std::string url = value && !blank(*value) ? std::move(*value) : std::string(fallback);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

std::string telegram_api_url(const EnvLookup& env) {
  return lookup(env, "TESSARYN_TELEGRAM_URL", kPublicTelegramUrl);
}
std::string key_service_url(const EnvLookup& env) {
  return lookup(env, "TESSARYN_KEY_SERVICE_URL", TESSARYN_BUILT_KEY_SERVICE_URL);
}
std::string sync_service_url(const EnvLookup& env) {
  return lookup(env, "TESSARYN_SYNC_URL", TESSARYN_BUILT_SYNC_URL);
}
namespace {
// Only narrows the view, so the result is valid no longer than the string it was given.
std::string_view trimmed_token(std::string_view token) {
  while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' || token.back() == '\r'))
    token.remove_suffix(1);
  return token;
}
// The placeholder's length sets the required 64 characters; upper-case digits are refused, not
// converted.
bool sync_token_form(std::string_view token) {
  return token.size() == kPlaceholderSyncToken.size() &&
         token.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}
}  // namespace

std::string pick_sync_token(const std::optional<std::string>& from_environment, std::string_view built) {
  if (from_environment) {
    const std::string_view token = trimmed_token(*from_environment);
    if (sync_token_form(token)) return std::string(token);
  }
  // The build's token is not trimmed, so one surrounding space is enough to select the
  // placeholder.
  return std::string(sync_token_form(built) ? built : kPlaceholderSyncToken);
}

std::string default_sync_token(const EnvLookup& env) {
  return pick_sync_token(env("TESSARYN_SYNC_TOKEN"), TESSARYN_BUILT_SYNC_TOKEN);
}

std::string range_service_url(const EnvLookup& env) {
  return lookup(env, "TESSARYN_RANGE_URL", kPublicRangeUrl);
}
std::string breach_api_url(const EnvLookup& env) {
  return lookup(env, "TESSARYN_BREACH_URL", kPublicBreachUrl);
}
std::string update_host_url(const EnvLookup& env) {
  return lookup(env, "TESSARYN_UPDATE_URL", TESSARYN_BUILT_UPDATE_URL);
}

}  // namespace tessaryn::services
