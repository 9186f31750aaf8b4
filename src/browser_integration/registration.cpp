/*
 * Reads the registration file into a RegistrationConfig and writes one back as a complete JSON
 * text. Loading goes from a size-capped read through a JSON tree to a config filled member by
 * member, and the first member that does not fit discards the whole result for the defaults.
 * Saving builds and checks the text in memory before the disk is touched, then replaces the file
 * in one atomic write. Nothing is kept between calls, so changing one member means loading,
 * editing and saving the whole config.
 */
#include "browser_integration/registration.hpp"

#include <limits>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "browser_integration/token.hpp"
#include "common/utf8.hpp"
#include "json/json_out.hpp"
#include "json/parse_tree.hpp"
#include "platform/atomic_file.hpp"

namespace tessaryn::browser_integration {

namespace {

using Json = nlohmann::json;

// The file is a few hundred bytes; anything far larger is not ours.
constexpr std::size_t kMaxRegistrationBytes = 1 << 20;

// Leaves `out` untouched on another type. The type is tested first because get<bool>() throws on a
// mismatch.
bool read_bool(const Json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

bool read_json_string(const Json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// Starts from the defaults, so an absent member keeps its default, while one member of a wrong
// type discards those already read.
std::optional<BrowserPreferences> read_preferences(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  BrowserPreferences p;
  for (const auto& [key, member] : v.items()) {
    bool read = true;
    if (key == "allow_save_new_login") {
      read = read_bool(member, p.allow_save_new_login);
    } else if (key == "allow_password_update") {
      read = read_bool(member, p.allow_password_update);
    } else if (key == "default_match_mode") {
      read = read_json_string(member, p.default_match_mode);
    } else if (key == "clipboard_clear_seconds") {
      // The range is checked at 64 bits before the narrowing cast: 65535 passes, while 65536 would
      // otherwise wrap to 0. A negative or fractional number is not held as unsigned and fails the
      // first test.
      read = member.is_number_unsigned() && member.get<std::uint64_t>() <= std::numeric_limits<std::uint16_t>::max();
      if (read) p.clipboard_clear_seconds = static_cast<std::uint16_t>(member.get<std::uint64_t>());
    }
    if (!read) return std::nullopt;
  }
  return p;
}

std::optional<RegistrationConfig> read_config(std::string_view text) {
  auto tree = ::tessaryn::json::parse_json_tree(text);
  if (!tree || !tree->is_object()) return std::nullopt;
  RegistrationConfig c;
  for (const auto& [key, member] : tree->items()) {
    bool read = true;
    if (key == "chrome_extension_id") {
      read = read_json_string(member, c.chrome_extension_id);
    } else if (key == "edge_extension_id") {
      read = read_json_string(member, c.edge_extension_id);
    } else if (key == "preferences") {
      auto p = read_preferences(member);
      read = p.has_value();
      if (read) c.preferences = std::move(*p);
    }
    if (!read) return std::nullopt;
  }
  // Catches an id that is present but blank; the member's initialiser covers a missing one. The
  // Edge id has no such substitute and may stay empty.
  if (trim_white_space(c.chrome_extension_id).empty()) c.chrome_extension_id = kDefaultExtensionId;
  return c;
}

}  // namespace

std::filesystem::path browser_registration_path(const std::filesystem::path& data_dir) {
  return browser_integration_dir(data_dir) / "registration.json";
}

RegistrationConfig load_browser_registration(const std::filesystem::path& file) {
  // A folder (or a link to one) is not a file to read.
  if (!platform::is_regular_file(file.string())) return {};
  auto bytes = platform::read_file_capped(file.string(), kMaxRegistrationBytes);
  if (!bytes) return {};
  // The view borrows from `bytes`, which must stay alive until read_config is done.
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto config = read_config(text);
  return config ? std::move(*config) : RegistrationConfig{};
}

// Goes through the whole file, so a bad extension id member resets the preferences to their
// defaults too.
BrowserPreferences load_browser_preferences(const std::filesystem::path& file) {
  return load_browser_registration(file).preferences;
}

// Each lambda writes one key with its value, so the two orders cannot differ in content. A key
// that the object belongs to must be written by the caller beforehand.
void write_browser_preferences(::tessaryn::json::JsonOut& out, const BrowserPreferences& p, bool alphabetical) {
  const auto allow_save = [&] {
    out.plain_key("allow_save_new_login");
    out.boolean(p.allow_save_new_login);
  };
  const auto allow_update = [&] {
    out.plain_key("allow_password_update");
    out.boolean(p.allow_password_update);
  };
  const auto mode = [&] {
    out.plain_key("default_match_mode");
    out.string(p.default_match_mode);
  };
  const auto seconds = [&] {
    out.plain_key("clipboard_clear_seconds");
    out.u64(p.clipboard_clear_seconds);
  };
  out.begin_object();
  if (alphabetical) {
    allow_update();
    allow_save();
    seconds();
    mode();
  } else {
    allow_save();
    allow_update();
    mode();
    seconds();
  }
  out.end_object();
}

Result<WipedString> write_browser_config_json(const RegistrationConfig& config) {
  ::tessaryn::json::JsonOut out(true);
  out.begin_object();
  out.plain_key("chrome_extension_id");
  out.string(config.chrome_extension_id);
  out.plain_key("edge_extension_id");
  out.string(config.edge_extension_id);
  out.plain_key("preferences");
  write_browser_preferences(out, config.preferences);
  out.end_object();
  // Texts that are not UTF-8 would make a file no reader accepts.
  if (!is_valid_utf8(out.view())) return fail(Error(kBrowserConfigInvalid));
  return out.take();
}

Status save_browser_registration(const std::filesystem::path& file, const RegistrationConfig& config) {
  auto text = write_browser_config_json(config);
  if (!text) return fail(text.error());
  // The commands create the folder first; the writer would make a missing one, so look ourselves.
  std::error_code ec;
  // The error_code overload returns false on a failed lookup instead of throwing, so that case
  // ends in the same code as a missing folder.
  if (!std::filesystem::is_directory(file.parent_path(), ec)) return fail(Error(kBrowserConfigWriteFailed));
  platform::AtomicWriteOptions options;
  options.fallback_name = "registration.json";
  options.keep_previous = false;
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  if (!platform::write_file_atomic(file.string(), bytes, options)) return fail(Error(kBrowserConfigWriteFailed));
  return ok();
}

}  // namespace tessaryn::browser_integration
