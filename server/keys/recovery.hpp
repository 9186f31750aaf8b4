#pragma once
// Lost-device recovery under /keys: the recovery chat a trusted device binds (a signed device
// request with an authenticator code; the bot token and chat id kept sealed), and the recovery
// steps of a pending authorisation request, proven by its request secret: a six-digit code sent
// to the recovery chat through the Telegram Bot API, or a 48-hour wait whose end is stored with
// the request. Every step is written to the audit table.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/secret.hpp"
#include "server/core/exchange.hpp"
#include "server/core/outbound.hpp"
#include "server/keys/key_service.hpp"

namespace tessaryn::server {

inline constexpr std::string_view kPublicTelegramUrl = "https://api.telegram.org";

struct RecoverySettings {
  // The key service's settings (the server key, the code rules, the body cap).
  std::shared_ptr<const KeySettings> keys;
  // The deployment's bot token; when empty, the one bound with the chat is used.
  SecretString bot_token;
  // The Bot API's base ({telegram_url}/bot{token}/sendMessage).
  std::string telegram_url{kPublicTelegramUrl};
  // The road to the Bot API; a request for a code fails without it.
  std::shared_ptr<Outbound> outbound;
  std::int64_t code_life_ms = 10 * 60'000;
  // Wrong codes allowed per sent code; the code is void after that many.
  std::uint32_t code_attempts = 5;
  std::int64_t wait_ms = 48 * 3'600'000LL;
};

std::vector<Route> recovery_routes(std::shared_ptr<const RecoverySettings> settings);

// Whether a bot token may be bound: empty (the deployment's serves), or a Bot API token's
// characters only, since it becomes a segment of the request path.
bool valid_bot_token(std::string_view token);

// The message sent to the recovery chat, and the code read back from one (for the test
// stand-ins of the Bot API); nothing when the text holds none.
SecretString recovery_message(std::string_view code);
std::optional<std::string> code_in_recovery_message(std::string_view text);

// A vault's recovery chat as bound (either empty when none is).
struct RecoveryChat {
  SecretString chat_id;
  SecretString bot_token;
};
Result<RecoveryChat> recovery_chat(Transaction& tx, const SecretBytes& server_key, std::string_view account_id,
                                   std::string_view vault_id);
// Binds the vault's recovery chat, sealed under the server key.
Status store_recovery_chat(Transaction& tx, const SecretBytes& server_key, RandomSource& random,
                           std::string_view account_id, std::string_view vault_id, const RecoveryChat& chat);

// A request's sealed recovery code and the time it lapses, for the test controls that show it.
struct RecoveryCode {
  SecretString code;
  std::int64_t expires_ms = 0;
};
Result<RecoveryCode> open_recovery_code(const SecretBytes& server_key, const StoredAuthorization& request);

}  // namespace tessaryn::server
