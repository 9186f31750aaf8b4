/*
 * Builds the text of the login notice and sends messages through the Telegram Bot API. Sending
 * checks the token, creates a client, and reduces each failure to one of a few fixed texts.
 * Composing a notice gathers a vault name, a device name, a public address, the unlock method and
 * a local time, each with its own fallback, so that missing data never stops the notice. Names
 * pass through the control-character filter and addresses through the canonical parser before they
 * enter the text. Composing makes a network request itself, separate from the one that sends the
 * message.
 */
#include "vault/content/telegram.hpp"

#include <arpa/inet.h>

#include <array>
#include <ctime>

#include <fmt/format.h>

#include "common/http.hpp"
#include "common/services.hpp"
#include "common/utf8.hpp"
#include "json/json_out.hpp"
#include "json/parse_tree.hpp"
#include "vault/store/paths.hpp"

namespace tessaryn::vault {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxCleanedLength = 120;

// Each phase gets the same limit as the whole request, so a slow phase is not cut off before the
// total would be.
http::ClientOptions client_options(const NotificationNetwork& network, std::chrono::milliseconds limit) {
  http::ClientOptions options;
  options.connect_timeout = limit;
  options.header_timeout = limit;
  options.body_timeout = limit;
  options.total_timeout = limit;
  options.ca_file = network.ca_file;
  return options;
}

// The CA override was already read into `network`; nothing more comes from the environment.
std::optional<std::string> no_environment(const char*) { return std::nullopt; }

// Covers line feed and carriage return too, so a name cannot add lines of its own to the notice.
bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// Writes 16 address bytes as text. For example 2001:db8:0:0:1:0:0:1 has two zero runs of length 2,
// at groups 2 and 5; the first is shortened and the result is 2001:db8::1:0:0:1.
std::string format_ipv6(const std::array<std::uint8_t, 16>& b) {
  std::array<unsigned, 8> groups{};
  // The bytes are in network order, high byte first: 0x20 and 0x01 make the group 0x2001.
  for (std::size_t i = 0; i < 8; ++i) groups[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  // IPv4-mapped: ::ffff:a.b.c.d.
  if (groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 &&
      groups[5] == 0xFFFF)
    return fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
  // The longest run of two or more zero groups becomes "::", the first of equal runs.
  int best_start = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the earlier of two equal runs. A lone zero group does not
    // qualify and is printed as 0.
    if (j - i > best_len && j - i >= 2) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // One less than the run, because the loop's own increment adds the last step. An address of
      // eight zero groups thus ends as just "::".
      i += best_len - 1;
      continue;
    }
    // After "::" the separator is already there; another colon would make the address invalid.
    if (!out.empty() && out.back() != ':') out.push_back(':');
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

std::optional<std::string> trimmed_address(std::string_view text) {
  return canonical_ip_address(trim_white_space(text));
}

}  // namespace

NotificationNetwork NotificationNetwork::from_environment(const EnvLookup& env) {
  NotificationNetwork network{services::telegram_api_url(env), services::key_service_url(env), std::nullopt};
  network.ca_file = http::ca_file_from_environment(env);
  return network;
}

bool is_valid_telegram_token(std::string_view token) {
  const std::size_t colon = token.find(':');
  // Both sides of the first colon must be non-empty. A second colon, as in 12:ab:cd, is refused by
  // the character check further down.
  if (colon == 0 || colon == std::string_view::npos || colon + 1 == token.size()) return false;
  for (std::size_t i = 0; i < colon; ++i)
    if (token[i] < '0' || token[i] > '9') return false;
  for (std::size_t i = colon + 1; i < token.size(); ++i) {
    const char c = token[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Status send_telegram_message(const NotificationSettings& settings, std::string_view text,
                             const NotificationNetwork& network) {
  // White space around the configured token is ignored, but inside it the form check refuses it.
  const std::string_view token = trim_white_space(settings.telegram_bot_token);
  // Anything else would change the request's path (a '/', '?', '#' or '%' in it), and no such
  // token can be right: refuse it as Telegram would refuse a wrong one, without sending.
  if (!is_valid_telegram_token(token)) return fail(Error(kTelegramSendRejected));

  Result<http::Client> client = http::Client::create(client_options(network, 10s), no_environment);
  if (!client) return fail(Error(kTelegramClientInitFailed));

  // The token is part of the address, so the whole address is kept in a SecretString. It is moved
  // into the request below and must not be used after that.
  SecretString url(network.telegram_api_base);
  url.append("/bot");
  url.append(token);
  url.append("/sendMessage");

  json::JsonOut body;
  body.begin_object();
  body.plain_key("chat_id");
  // Sent as a JSON string, a form that suits numeric chat ids as well as @channel names.
  body.string(trim_white_space(settings.telegram_chat_id));
  body.plain_key("text");
  body.string(text);
  body.plain_key("disable_web_page_preview");
  body.boolean(true);
  body.end_object();

  // Transport errors are dropped for a fixed text: neither the token nor the address may surface.
  Result<http::Response> answer = client->send(http::json_post(std::move(url), body.view()), CancelToken{});
  if (!answer) return fail(Error(kTelegramSendFailed));
  if (!answer->success()) return fail(Error(kTelegramSendRejected));
  return ok();
}

std::string strip_control_characters(std::string_view text, std::string_view fallback) {
  // Malformed bytes are replaced before decoding, so one bad byte does not cost the whole text. If
  // decoding fails all the same, nothing is kept and the fallback is answered.
  const std::optional<std::u32string> decoded = utf8_code_points(lossy_utf8(text));
  std::string kept;
  if (decoded)
    for (const char32_t cp : *decoded)
      if (!is_control(cp)) append_utf8(kept, cp);
  // Trimming has to follow the removal: in U+0001, space, "name" the space only becomes leading
  // once the control character is gone. The length limit comes last, so neither removed characters
  // nor outer white space use it up.
  const std::string_view trimmed = trim_white_space(kept);
  if (trimmed.empty()) return std::string(fallback);
  return std::string(utf8_prefix(trimmed, kMaxCleanedLength));
}

std::optional<std::string> canonical_ip_address(std::string_view text) {
  const std::string input(text);
  // inet_pton reads a C string and would stop at an embedded zero byte, accepting an address with
  // anything after it.
  if (input.find('\0') != std::string::npos) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  // An IPv4 result fills only the first four bytes; the buffer is sized for IPv6, so both attempts
  // can share it.
  if (::inet_pton(AF_INET, input.c_str(), bytes.data()) == 1)
    return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
  if (::inet_pton(AF_INET6, input.c_str(), bytes.data()) == 1) return format_ipv6(bytes);
  return std::nullopt;
}

std::optional<std::string> lookup_public_ip(const NotificationNetwork& network) {
  // A client that cannot be built counts as a failed lookup, like every other failure here.
  Result<http::Client> client = http::Client::create(client_options(network, 30s), no_environment);
  if (!client) return std::nullopt;
  http::Request request;
  request.url = SecretString(network.key_service_base + "/client-context");
  Result<http::Response> answer = client->send(request, CancelToken{});
  if (!answer || !answer->success()) return std::nullopt;
  Result<nlohmann::json> tree = json::parse_json_tree(answer->body);
  // Checked before the member lookup, because valid JSON may also be an array or a bare value.
  if (!tree || !tree->is_object()) return std::nullopt;
  const auto member = tree->find("public_ip");
  if (member == tree->end() || !member->is_string()) return std::nullopt;
  // A string that is not an address gives nullopt, so arbitrary text from the answer does not
  // reach the notice.
  return trimmed_address(member->get_ref<const std::string&>());
}

std::chrono::seconds local_utc_offset(std::chrono::sys_seconds at) {
  const std::time_t t = static_cast<std::time_t>(at.time_since_epoch().count());
  std::tm local{};
  // If the instant cannot be converted, the offset is zero and the notice shows UTC as +00:00.
  if (::localtime_r(&t, &local) == nullptr) return std::chrono::seconds(0);
  return std::chrono::seconds(local.tm_gmtoff);
}

// For 01:05:07 UTC on 2026-03-01 and an offset of 28800 s, the offset is 480 minutes, the local
// time 09:05:07 and the suffix +08:00.
std::string format_login_notice_time(std::chrono::system_clock::time_point at, const UtcOffsetAt& offset) {
  using namespace std::chrono;
  const sys_seconds utc = floor<seconds>(at);
  // Cut to whole minutes before it is added, so the printed time and the printed offset always
  // agree.
  const auto offset_minutes = duration_cast<minutes>(offset(utc));
  const auto local = utc + offset_minutes;
  // Rounds down to local midnight, also for times before 1970, so the remainder is a time of day
  // that is never negative.
  const auto day = floor<days>(local);
  const year_month_day date{day};
  const hh_mm_ss time{local - day};
  // The sign is printed on its own, so the parts must be positive: -210 minutes gives 3 and 30,
  // printed as -03:30.
  const long long abs_minutes = offset_minutes.count() < 0 ? -offset_minutes.count() : offset_minutes.count();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} {}{:02}:{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), offset_minutes.count() < 0 ? '-' : '+',
                     abs_minutes / 60, abs_minutes % 60);
}

std::string login_notice_vault_name(const VaultData& doc, const std::filesystem::path& vault_path) {
  std::string name;
  for (const LoginHistoryEntry& entry : doc.login_history) {  // newest first
    // A blank name is passed over and the search goes on to older successful logins.
    if (entry.success && !trim_white_space(entry.vault_name).empty()) {
      name = entry.vault_name;
      break;
    }
  }
  if (name.empty() && !trim_white_space(doc.remote_unlock.account_id).empty()) name = doc.remote_unlock.account_id;
  // A file name on Linux may hold bytes that are not UTF-8, hence the conversion. For home.vault
  // the stem is home.
  if (name.empty()) name = lossy_utf8(vault_path.stem().native());
  return strip_control_characters(name, kNoticeDefaultVaultName);
}

std::string login_notice_public_ip(const VaultData& doc, const NotificationNetwork& network) {
  // May wait for the lookup's full time limit before the history is consulted.
  if (std::optional<std::string> ip = lookup_public_ip(network)) return *ip;
  for (const LoginHistoryEntry& entry : doc.login_history) {
    if (!entry.success) continue;
    // An entry whose address does not parse is skipped and an older one is tried. The answer is
    // the canonical form, not the text as stored.
    if (std::optional<std::string> ip = trimmed_address(entry.ip_address)) return *ip;
  }
  return std::string(kNoticeNoAddress);
}

std::string compose_login_notice(const VaultData& doc, const std::filesystem::path& vault_path,
                                 const LoginNoticeEnv& env) {
  const std::string vault_name = login_notice_vault_name(doc, vault_path);
  const std::string device_name = strip_control_characters(env.device_name(), kNoticeDefaultDeviceName);
  // This is the network step of composing; a failed lookup still yields an address from the
  // history or the fixed placeholder.
  const std::string public_ip = login_notice_public_ip(doc, env.network);
  const std::string_view method = doc.remote_unlock.enabled ? kNoticeRemoteUnlock : kNoticeLocalUnlock;
  const std::string time = format_login_notice_time(env.clock->now(), env.utc_offset);
  return fmt::format("Tessaryn 登录提醒\n保险箱：{}\n平台：{}\n设备：{}\n公网 IP：{}\n解锁方式：{}\n时间：{}", vault_name,
                     kNoticePlatform, device_name, public_ip, method, time);
}

}  // namespace tessaryn::vault
