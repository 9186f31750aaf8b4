#pragma once
// The three Telegram commands: storing the bot settings, a test message, and the login notice.
// The sending pieces are in telegram.hpp. Only save_notification_settings changes the vault; the
// other two take what they need under the session lock and do their network exchanges after
// releasing it, so a slow or stalled network never holds up locking or any other vault command.
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "vault/content/telegram.hpp"
#include "vault/model/types.hpp"
#include "vault/store/store_context.hpp"
#include "vault/store/vault_state.hpp"

namespace tessaryn::vault {

// Stores the settings as sent, except that safe mode is always on; answers them as stored.
Result<NotificationSettings> save_notification_settings(VaultState& state, const NotificationSettings& settings,
                                                        const StoreContext& ctx);

// Sends `message` with the argument's token and chat id (the stored settings are not used).
Result<std::string> test_telegram_safe_message(VaultState& state, const NotificationSettings& settings,
                                               std::string_view message, const NotificationNetwork& network);

// The login notice through the stored settings: "Telegram 登录提醒已发送", or
// "Telegram 登录提醒未开启" (not an error, no traffic) while notices are off.
Result<std::string> send_login_telegram_notification(VaultState& state, const LoginNoticeEnv& env);

}  // namespace tessaryn::vault
