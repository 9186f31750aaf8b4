#pragma once
// The browser-integration choices of the user, in `browser-integration/registration.json` of the
// data folder: the extension ids last registered and the preferences. Never cached: every reader
// loads it afresh, and a missing or damaged file reads as the defaults.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "json/json_out.hpp"
#include "json/schema.hpp"

namespace tessaryn::browser_integration {

// The id of the published Chrome extension: always allowed, and the Chrome id when none is set.
inline constexpr std::string_view kDefaultExtensionId = "kbfknibhbpbibhgidichaojddakgdakm";

inline constexpr std::string_view kBrowserConfigInvalid = "browser_config_invalid";
inline constexpr std::string_view kBrowserConfigWriteFailed = "browser_config_write_failed";

struct BrowserPreferences {
  bool allow_save_new_login = true;
  bool allow_password_update = true;
  std::string default_match_mode = "exact_host";
  std::uint16_t clipboard_clear_seconds = 30;
  bool operator==(const BrowserPreferences&) const = default;
};

struct RegistrationConfig {
  std::string chrome_extension_id{kDefaultExtensionId};
  std::string edge_extension_id;
  BrowserPreferences preferences;
  bool operator==(const RegistrationConfig&) const = default;
};

std::filesystem::path browser_registration_path(const std::filesystem::path& data_dir);

// Never fails: an absent, unreadable or damaged file (a repeated member, a member of another
// type, null included, a seconds value that is not an integer 0..65535, anything after the
// object, a text that is not an object) gives the whole default configuration. Unknown members
// are skipped; a Chrome id that is blank after trimming white space becomes the default id.
RegistrationConfig load_browser_registration(const std::filesystem::path& file);
BrowserPreferences load_browser_preferences(const std::filesystem::path& file);

// The preferences object into `out`: members in their order, or in the alphabetical order of their
// names for the answers built as generic JSON values.
void write_browser_preferences(::tessaryn::json::JsonOut& out, const BrowserPreferences& p, bool alphabetical = false);

// The file text: two-space indents, every member in its order, no line feed after the last brace.
Result<WipedString> write_browser_config_json(const RegistrationConfig& config);

// Replaces the whole file (its folder must exist); no older copy is kept, since nothing reads one.
// Failures: kBrowserConfigInvalid, kBrowserConfigWriteFailed.
Status save_browser_registration(const std::filesystem::path& file, const RegistrationConfig& config);

}  // namespace tessaryn::browser_integration

namespace tessaryn::json {
// The command argument: every member optional, unknown ones skipped, or the array of the four.
template <>
struct Schema<browser_integration::BrowserPreferences> {
  using P = browser_integration::BrowserPreferences;
  static constexpr std::string_view name = "BrowserPreferences";
  static constexpr auto fields = std::make_tuple(
      field("allow_save_new_login", &P::allow_save_new_login), field("allow_password_update", &P::allow_password_update),
      field("default_match_mode", &P::default_match_mode), field("clipboard_clear_seconds", &P::clipboard_clear_seconds));
  static P make_default() { return {}; }
};
}  // namespace tessaryn::json
