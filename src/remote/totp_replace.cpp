/*
 * Replaces the authenticator of the unlocked vault, first at the key service and then in the local
 * settings and sync. The inputs are checked before the request, and up to that point a failure
 * leaves the settings untouched. Once the service has switched there is no way back, so failures
 * in sync setup and commit are gathered in local_failed and reported under a separate code. The
 * order must stay: settings changed before the switch would describe an authenticator the service
 * had not accepted.
 */
#include "remote/totp_replace.hpp"

#include "common/time.hpp"
#include "common/utf8.hpp"
#include "remote/registration.hpp"
#include "remote/remote_session.hpp"
#include "remote/vault_setup.hpp"
#include "sync/backups.hpp"
#include "sync/device_state.hpp"
#include "vault/store/commit.hpp"
#include "vault/store/session.hpp"

namespace tessaryn::remote {

namespace {

// The key service's switch; any failure is the one refusal code.
Status send_totp_replacement(const vault::RemoteUnlockSettings& remote, std::string_view current_code,
                             std::string_view new_secret, std::string_view new_code, const KeyServiceEnv& keys,
                             const CancelToken& cancel) {
  auto base = key_service_base(keys);
  if (!base) return fail(Error(kTotpReplaceFailed));
  auto client = KeyServiceClient::open(keys, std::move(*base), keys.timeouts.vault);
  if (!client) return fail(Error(kTotpReplaceFailed));
  // Keep each value a string: the wiping loop below takes them with get_ref<std::string&>, which
  // throws for another type.
  nlohmann::json body = {{"account_id", std::string(trim_white_space(remote.account_id))},
                               {"current_totp_code", std::string(trim_white_space(current_code))},
                               {"new_totp_code", std::string(trim_white_space(new_code))},
                               {"new_totp_secret", std::string(trim_white_space(new_secret))},
                               {"vault_id", std::string(trim_white_space(remote.vault_id))}};
  // Must be built before the loop wipes the values it is made from.
  const WipedString text = sorted_json_text(body);
  // The new secret and both codes live in the tree's strings too.
  for (auto& member : body.items()) wipe_string(member.value().get_ref<std::string&>());
  auto answer = client->post_json("/v1/vaults/totp/replace", std::string_view(text), cancel);
  if (!answer || !answer->success()) return fail(Error(kTotpReplaceFailed));
  return ok();
}

}  // namespace

Result<WipedString> replace_remote_unlock_totp(vault::VaultState& state, std::string_view current_code,
                                               std::string_view new_secret, std::string_view new_code,
                                               const vault::StoreContext& ctx, const KeyServiceEnv& keys) {
  const Error refused(kTotpReplaceFailed);
  auto replaced = vault::require_unlocked_vault(state, [&](vault::VaultSession& session) -> Result<WipedString> {
    vault::RemoteUnlockSettings& remote = session.data.remote_unlock;
    if (!remote.enabled) return fail(refused);
    // The new secret and code must meet the same rules as at registration, so bad input is refused
    // without a request.
    if (!validate_remote_unlock_create_input(keys, remote.account_id, new_secret, new_code)) return fail(refused);
    if (!is_six_digit_code(current_code)) return fail(refused);
    const CancelToken cancel = vault::session_call_token(state);
    if (!send_totp_replacement(remote, current_code, new_secret, new_code, keys, cancel)) return fail(refused);

    // The service now checks only the new authenticator: from here a failure must say so, and
    // what was changed is still committed.
    remote.status = "totp_replaced";
    remote.bound_at = now_rfc3339(*ctx.env.clock);
    remote.last_verified_at.clear();
    const sync::SyncEnv env = remote_sync_env(ctx, keys, cancel);
    // Copies, because the calls below receive session.data, which owns the originals, together
    // with them.
    const std::string account = remote.account_id, vault_id = remote.vault_id;
    bool local_failed = false;
    // A failed binding is not yet a local failure: sync then falls back to its unbound state, and
    // only when that fails too is the flag set.
    if (!configure_default_sync_for_remote_vault(session.data, account, vault_id, trim_white_space(new_secret),
                                                 trim_white_space(new_code), env))
      local_failed = !fall_back_to_unbound_sync(session.data, account, vault_id, env);
    bool switched_on = false;
    if (!local_failed) {
      auto pending = sync::set_automatic_retry_pending(env.store, session.data);
      if (pending) switched_on = *pending;
      else local_failed = true;
    }
    // Runs even when local_failed is already set, so that the new status and binding time are
    // kept.
    if (!vault::commit_vault_change(session, ctx)) local_failed = true;
    if (local_failed) return fail(Error(kTotpReplacedLocalFailed));
    // Only after a successful commit, and only when the retry switch was turned on by this call's
    // setup.
    if (switched_on) sync::mark_initial_backup_pending(session, trim_white_space(new_code), ctx, env);
    return vault::vault_view(ctx, session.data);
  });
  // Callers see just two codes from here: whatever else comes out of the session call, such as its
  // refusal of a locked vault, becomes the general one.
  if (!replaced && replaced.error() != kTotpReplacedLocalFailed) return fail(refused);
  return replaced;
}

}  // namespace tessaryn::remote
