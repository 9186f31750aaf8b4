/*
 * Both operations act for the open vault and turn a failed step into a failing Status at once, so
 * later steps do not run. The bootstrap picks its connection from the document, passes it to
 * server sync together with a signed credentials request, then lets sync update the same document.
 * The Telegram binding confirms presence first, then signs its payload with a context built from
 * the vault state.
 */
#include "remote/device_bootstrap.hpp"

#include "common/utf8.hpp"
#include "remote/device_check.hpp"
#include "remote/device_requests.hpp"
#include "sync/credentials.hpp"
#include "sync/device_state.hpp"
#include "vault/store/session.hpp"
#include "vault/store/session_commands.hpp"

namespace tessaryn::remote {

Status bootstrap_current_device_authorization(vault::VaultState& state, const vault::StoreContext& ctx,
                                              const KeyServiceEnv& keys, std::string_view totp_code) {
  sync::SyncEnv env = sync::sync_env_for(ctx, vault::session_call_token(state));
  // A vault one of whose devices approved this one answers the bootstrap with 409.
  env.request_device_sync_credentials = signed_sync_credentials_request(keys);
  return vault::require_unlocked_vault(state, [&](vault::VaultSession& session) -> Status {
    vault::VaultData& doc = session.data;
    vault::ServerSyncSettings connection;
    // `remote_unlock.server_url` is not read: with remote unlock enabled the ids come from the
    // document but the address is `keys.base_url`.
    if (doc.remote_unlock.enabled) {
      connection.server_url = keys.base_url;
      connection.account_id = doc.remote_unlock.account_id;
      connection.vault_id = doc.remote_unlock.vault_id;
    } else {
      connection.server_url = doc.server_sync.server_url;
      connection.account_id = doc.server_sync.account_id;
      connection.vault_id = doc.server_sync.vault_id;
    }
    auto tokens = sync::bootstrap_device_sync_credential(connection, totp_code, env);
    if (!tokens) return fail(tokens.error());
    // An error here is returned after the bootstrap has succeeded, so a failing Status does not
    // prove that the device is still unregistered.
    auto prompted = sync::prompt_automatic_sync_after_bootstrap(env.store, doc);
    if (!prompted) return fail(prompted.error());
    return ok();
  });
}

Status bind_device_recovery_telegram(vault::VaultState& state, const vault::StoreContext& ctx,
                                     const KeyServiceEnv& keys, const TelegramBinding& binding) {
  if (auto st = vault::confirm_with_windows_security(*ctx.presence); !st) return st;
  auto context = device_authorization_context(state, ctx, keys);
  if (!context) return fail(context.error());
  nlohmann::json payload = {{"bot_token", std::string(trim_white_space(binding.bot_token))},
                            {"chat_id", std::string(trim_white_space(binding.chat_id))},
                            {"totp_code", std::string(trim_white_space(binding.totp_code))}};
  auto answer = send_signed_device_request(*context, "telegram", payload);
  // Wiped before the answer is examined, so the error return below leaves no bot token or code in
  // the payload either.
  json::wipe_json_tree(payload);
  if (!answer) return fail(answer.error());
  return ok();
}

}  // namespace tessaryn::remote
