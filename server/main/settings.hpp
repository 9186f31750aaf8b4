#pragma once
// tessaryn-server's settings. Each comes from, in this order of precedence: its command-line flag
// (--NAME, "_" written "-"), its environment variable (TESSARYN_SERVER_NAME, upper case), the
// config file (a line "NAME = value"), the default. An empty value counts as not given. The sync
// token and the breach API key have no flag, since every user can read a command line.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/device.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"
#include "common/services.hpp"
#include "server/keys/recovery.hpp"

namespace tessaryn::server::cli {

enum class LogLevel { error, warn, info };

struct ServerSettings {
  std::string host = "127.0.0.1";
  int port = 8443;
  std::string data = "/var/lib/tessaryn-server";
  std::string database_url;  // default sqlite://{data}/server.db
  std::string tls_cert;
  std::string tls_key;
  std::string trusted_proxies;
  // Given by the environment or the config file; otherwise the data folder's sync-token file.
  std::optional<SecretString> sync_token;
  std::string server_key_file;  // default {data}/server.key
  LogLevel log_level = LogLevel::info;
  int threads = 16;
  // Where the file sync token lives ({data}/sync-token).
  std::string sync_token_file;
  // The deployment's key for the public breach API, which the exposure proxy sends; none: the
  // proxy is off. From the environment or the config file only.
  std::optional<SecretString> breach_api_key;
  // The breach API's base, without its version; trailing "/" removed.
  std::string breach_url = std::string(services::kPublicBreachUrl);
  // The deployment's Telegram bot for recovery codes (a secret like the sync token: no flag);
  // without one, the bot a vault bound with its recovery chat sends them.
  SecretString telegram_bot_token;
  std::string telegram_url{kPublicTelegramUrl};
  // For tests only: a file whose number (milliseconds, may be negative) is added to the system
  // time, read again for every request, so a test moves the server's clock without waiting.
  std::string clock_offset_file;
  // The release shelf (default {data}/updates), the address the programs reach the update host
  // at (default this listener's own address followed by "/updates"), and the key releases must
  // be signed with (64 hexadecimal characters; default the one this build was made with).
  std::string updates_dir;
  std::string updates_url;
  std::string update_public_key;
};

// One setting as the help text and the parsers know it.
struct SettingSpec {
  std::string_view name;   // the config file's key
  bool has_flag;
  std::string_view meaning;
  std::string_view fallback;  // the default, as the help shows it
};
const std::vector<SettingSpec>& setting_specs();

// The command-line flag of a setting: its name with "_" written "-", or a shorter one where the
// setting has it ("updates" for updates_dir).
std::string flag_of_setting(std::string_view name);

// "TESSARYN_SERVER_" and the name in upper case.
std::string environment_variable(std::string_view name);

// The config file's lines: blank lines and lines starting with "#" skipped, every other one
// "NAME = value" with a known NAME given once. Errors name the file and the line.
Result<std::map<std::string, std::pair<std::string, int>>> parse_config_text(std::string_view text, std::string_view file);

// `flags` maps setting names (and "config") to the values given on the command line. The config
// file is --config, else TESSARYN_SERVER_CONFIG, else none.
Result<ServerSettings> resolve_settings(const std::map<std::string, std::string>& flags, const EnvLookup& env);

// "HOST:PORT" or "[IPv6]:PORT".
Status parse_listen(std::string_view text, std::string& host, int& port);

}  // namespace tessaryn::server::cli
