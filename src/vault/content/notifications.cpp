#include "vault/content/notifications.hpp"

#include <filesystem>
#include <optional>

#include "common/secret.hpp"
#include "common/utf8.hpp"
#include "vault/model/builtin_templates.hpp"
#include "vault/store/commit.hpp"
#include "vault/store/session.hpp"

namespace tessaryn::vault {

namespace {

// A copy of notification settings whose bot token is wiped when it goes.
struct SettingsCopy {
  NotificationSettings settings;
  SettingsCopy() = default;
  SettingsCopy(SettingsCopy&& other) noexcept : settings(std::move(other.settings)) {
    wipe_string(other.settings.telegram_bot_token);
  }
  SettingsCopy& operator=(SettingsCopy&&) = delete;
  ~SettingsCopy() { wipe_string(settings.telegram_bot_token); }
};

bool has_bot_target(const NotificationSettings& settings) {
  return !trim_white_space(settings.telegram_bot_token).empty() && !trim_white_space(settings.telegram_chat_id).empty();
}

// What the login notice reads from the session: only the parts it shows or decides on.
struct NoticeSnapshot {
  VaultData doc;  // login history, the remote-unlock switch and account id
  SettingsCopy settings;
  std::filesystem::path vault_path;
};

}  // namespace

Result<NotificationSettings> save_notification_settings(VaultState& state, const NotificationSettings& settings,
                                                        const StoreContext& ctx) {
  return require_unlocked_vault(state, [&](VaultSession& s) -> Result<NotificationSettings> {
    NotificationSettings& stored = s.data.notification_settings;
    stored = settings;
    // Safe mode cannot be switched off.
    stored.telegram_message_safe_mode = true;
    if (auto st = commit_vault_change(s, ctx); !st) return fail(st.error());
    return stored;
  });
}

Result<std::string> test_telegram_safe_message(VaultState& state, const NotificationSettings& settings,
                                               std::string_view message, const NotificationNetwork& network) {
  auto checked = require_unlocked_vault(state, [&](VaultSession&) -> Status {
    if (is_sensitive_field_key(message)) return fail(std::string(kTelegramTestSensitive));
    if (!has_bot_target(settings)) return fail(std::string(kTelegramSettingsMissing));
    return ok();
  });
  if (!checked) return fail(checked.error());
  // Sent with the lock released: the message reads nothing of the vault. The test is sent whatever the
  // enabled and safe-mode switches say; the send reads only the token and the chat.
  if (auto st = send_telegram_message(settings, message, network); !st) return fail(st.error());
  return std::string(kTelegramTestSent);
}

Result<std::string> send_login_telegram_notification(VaultState& state, const LoginNoticeEnv& env) {
  auto taken = require_unlocked_vault(state, [](VaultSession& s) -> Result<std::optional<NoticeSnapshot>> {
    const VaultData& doc = s.data;
    if (!doc.notification_settings.telegram_enabled) return std::optional<NoticeSnapshot>();
    std::optional<NoticeSnapshot> snapshot(std::in_place);
    snapshot->doc.login_history = doc.login_history;
    snapshot->doc.remote_unlock.enabled = doc.remote_unlock.enabled;
    snapshot->doc.remote_unlock.account_id = doc.remote_unlock.account_id;
    snapshot->settings.settings = doc.notification_settings;
    snapshot->vault_path = std::filesystem::path(s.path);
    return snapshot;
  });
  if (!taken) return fail(taken.error());
  if (!*taken) return std::string(kLoginNoticeDisabled);
  const NoticeSnapshot& snapshot = **taken;
  const NotificationSettings& settings = snapshot.settings.settings;

  // The client context is asked before the checks below, also when they then refuse.
  const std::string notice = compose_login_notice(snapshot.doc, snapshot.vault_path, env);
  if (!settings.telegram_message_safe_mode) return fail(std::string(kTelegramSafeModeRequired));
  if (!has_bot_target(settings)) return fail(std::string(kTelegramSettingsMissing));
  if (auto st = send_telegram_message(settings, notice, env.network); !st) return fail(st.error());
  return std::string(kLoginNoticeSent);
}

}  // namespace tessaryn::vault
