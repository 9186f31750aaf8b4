#pragma once
// Telegram notifications through the user's own bot: sending one message, the text cleaner, the
// public-IP lookup and the login notice. The vault commands that use them take the session lock
// and run the guard; everything here works on values handed in, so those commands stay thin.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/device.hpp"
#include "common/random.hpp"
#include "common/result.hpp"
#include "vault/model/types.hpp"

namespace tessaryn::vault {

inline constexpr std::string_view kTelegramClientInitFailed = "Telegram 客户端初始化失败";
inline constexpr std::string_view kTelegramSendFailed = "Telegram 消息发送失败";
inline constexpr std::string_view kTelegramSendRejected = "Telegram 消息发送失败，请检查 Bot Token 和 Chat ID";
inline constexpr std::string_view kTelegramSettingsMissing = "请先填写 Telegram Bot Token 和 Chat ID";
inline constexpr std::string_view kTelegramSafeModeRequired = "当前版本不允许关闭 Telegram safe mode";
inline constexpr std::string_view kTelegramTestSensitive = "Telegram 测试消息不能包含敏感字段";
inline constexpr std::string_view kTelegramTestSent = "Telegram 安全测试消息已发送";
inline constexpr std::string_view kLoginNoticeSent = "Telegram 登录提醒已发送";
inline constexpr std::string_view kLoginNoticeDisabled = "Telegram 登录提醒未开启";

inline constexpr std::string_view kNoticeDefaultVaultName = "当前保险箱";
inline constexpr std::string_view kNoticeDefaultDeviceName = "当前 Linux 设备";
inline constexpr std::string_view kNoticePlatform = "Linux";
inline constexpr std::string_view kNoticeNoAddress = "不可用";
inline constexpr std::string_view kNoticeLocalUnlock = "本地主密码";
inline constexpr std::string_view kNoticeRemoteUnlock = "高级安全模式";

// Where the notifications go: the Telegram Bot API and the key service (for the client context),
// and the CA bundle to trust instead of the system roots, if any.
struct NotificationNetwork {
  std::string telegram_api_base;
  std::string key_service_base;
  std::optional<std::string> ca_file;

  // TESSARYN_TELEGRAM_URL, TESSARYN_KEY_SERVICE_URL and TESSARYN_CA_FILE, or the defaults.
  static NotificationNetwork from_environment(const EnvLookup& env = process_environment);
};

// A bot token as Telegram issues them: the bot's number, ':', then letters, digits, '_' and '-'.
// The token becomes part of the request path, so nothing else may pass.
bool is_valid_telegram_token(std::string_view token);

// POSTs {"chat_id": trimmed chat id, "text": text, "disable_web_page_preview": true} to
// {api}/bot{trimmed token}/sendMessage, 10 s at most. Errors: kTelegramClientInitFailed;
// kTelegramSendFailed when no answer came; kTelegramSendRejected for a status outside 200–299 and,
// without any request, for a token that is not of the bot-token form. The answer body is not read.
// The sending switch and safe mode are the callers' business.
Status send_telegram_message(const NotificationSettings& settings, std::string_view text,
                             const NotificationNetwork& network);

// Removes U+0000–U+001F and U+007F–U+009F, trims Unicode white space at both ends, answers the
// fallback when nothing is left, else the first 120 characters (code points). Bytes that are not
// UTF-8 count as U+FFFD.
std::string strip_control_characters(std::string_view text, std::string_view fallback);

// The IPv4 or IPv6 address in its canonical text (dotted decimal; RFC 5952 for IPv6, IPv4-mapped
// addresses as ::ffff:a.b.c.d), or nullopt when the text is not exactly an address.
std::optional<std::string> canonical_ip_address(std::string_view text);

// GET {key service}/client-context (30 s at most): the canonical `public_ip` of a 2xx JSON object
// answer, or nullopt for any failure; failures are never reported.
std::optional<std::string> lookup_public_ip(const NotificationNetwork& network);

// The local time zone's offset from UTC at an instant.
using UtcOffsetAt = std::function<std::chrono::seconds(std::chrono::sys_seconds)>;
std::chrono::seconds local_utc_offset(std::chrono::sys_seconds at);

// "%Y-%m-%d %H:%M:%S %:z" in the given zone, e.g. "2026-03-01 09:05:07 +08:00".
std::string format_login_notice_time(std::chrono::system_clock::time_point at, const UtcOffsetAt& offset);

// What the login notice needs from outside the document.
struct LoginNoticeEnv {
  NotificationNetwork network = NotificationNetwork::from_environment();
  const Clock* clock = &system_clock();
  UtcOffsetAt utc_offset = local_utc_offset;
  std::function<std::string()> device_name = [] { return device_display_name(); };
};

// The vault name of the notice: the newest successful login entry's non-blank vault_name, else the
// non-blank remote-unlock account id, else the vault file's stem, cleaned with the fallback
// "当前保险箱".
std::string login_notice_vault_name(const VaultData& doc, const std::filesystem::path& vault_path);

// The client context's address, else the newest successful login entry whose ip_address is an
// address, else "不可用".
std::string login_notice_public_ip(const VaultData& doc, const NotificationNetwork& network);

// The whole notice text, the client-context request included:
// "Tessaryn 登录提醒\n保险箱：…\n平台：Linux\n设备：…\n公网 IP：…\n解锁方式：…\n时间：…".
std::string compose_login_notice(const VaultData& doc, const std::filesystem::path& vault_path,
                                 const LoginNoticeEnv& env = {});

}  // namespace tessaryn::vault
