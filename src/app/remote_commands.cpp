/*
 * Registers the remote-unlock and device commands with the registry, turning each named request
 * into one call on the remote layer. A registration pairs a list of named arguments with a handler
 * that receives them in the same order, so the two lists must be changed together. Handlers hold
 * shared pointers to the store context, the key service settings or the device check, which keeps
 * these alive as long as the handlers exist. The vault state is not captured but supplied as an
 * argument on each call. Results go back as JSON text, as a bare status or as the error of the
 * failed call.
 */
#include "app/remote_commands.hpp"

#include "app/managed_states.hpp"
#include "remote/device_approval.hpp"
#include "remote/device_bootstrap.hpp"
#include "remote/device_list.hpp"
#include "remote/device_recovery.hpp"
#include "remote/profile_removal.hpp"
#include "remote/remote_unlock.hpp"
#include "remote/restore.hpp"
#include "remote/server_open.hpp"
#include "remote/totp_replace.hpp"
#include "remote/vault_list.hpp"
#include "remote/vault_setup.hpp"
#include "sync/credentials.hpp"
#include "remote/service_checks.hpp"
#include "remote/totp_setup.hpp"

namespace tessaryn::app {

namespace {

// Serves the commands whose result has a generic JSON form. T is deduced from the outcome, so a
// new record type needs only a to_json_text that accepts it.
template <typename T>
Result<JsonText> json_answer(const Result<T>& outcome) {
  // The failure has to leave first, because the next line dereferences the outcome. The error is
  // forwarded unchanged, so the front end sees the remote layer's own text.
  if (!outcome) return fail(outcome.error());
  return JsonText{json::to_json_text(*outcome)};
}

// The device authorisation commands.
void register_device_commands(CommandRegistry& commands, std::shared_ptr<const vault::StoreContext> store,
                              std::shared_ptr<const remote::KeyServiceEnv> keys,
                              std::shared_ptr<const remote::DeviceCheckEnv> devices) {
  // The requesting device. Its `serverUrl` is accepted and not used: requests go to the setting.
  commands.add_sync("begin_device_authorization",
                    params(arg<std::string>("serverUrl"), arg<std::string>("accountId"), arg<std::string>("vaultId")),
                    [store, keys](const std::string&, const std::string& account, const std::string& vault_id) {
                      // Neither this handler nor the four after it takes a VaultState, so a device
                      // that has not opened the vault can still ask for access, poll and recover.
                      // The vault is named by the id in the arguments instead.
                      return json_answer(remote::begin_device_authorization(*store, *keys, account, vault_id));
                    });
  // Like the recovery commands below, this answers through respond_device_authorization_status
  // instead of json_answer. A caller can therefore read the same shape whether it polls or has
  // just taken a recovery step.
  commands.add_sync("device_authorization_status", params(arg<std::string>("vaultId")),
                    [store, keys](const std::string& vault_id) {
                      return respond_device_authorization_status(
                          remote::device_authorization_status(*store, *keys, vault_id));
                    });
  commands.add_sync("start_lost_device_recovery",
                    params(arg<std::string>("vaultId"), arg<std::string>("method"), arg<SecretString>("totpCode")),
                    [store, keys](const std::string& vault_id, const std::string& method, SecretString code) {
                      // The handler owns the code as a SecretString and lends out only a view. The
                      // view is valid until the handler returns, so the called function must not
                      // keep it for later work.
                      return respond_device_authorization_status(
                          remote::start_lost_device_recovery(*store, *keys, vault_id, method, code.view()));
                    });
  commands.add_sync("verify_device_recovery_telegram", params(arg<std::string>("vaultId"), arg<SecretString>("code")),
                    [store, keys](const std::string& vault_id, SecretString code) {
                      return respond_device_authorization_status(
                          remote::verify_device_recovery_telegram(*store, *keys, vault_id, code.view()));
                    });
  commands.add_sync("finalize_delayed_device_recovery",
                    params(arg<std::string>("vaultId"), arg<SecretString>("totpCode")),
                    [store, keys](const std::string& vault_id, SecretString code) {
                      // Only the vault id and a fresh code are passed. Anything else about the
                      // recovery has to come from the store or the key service, not from the front
                      // end.
                      return respond_device_authorization_status(
                          remote::finalize_delayed_device_recovery(*store, *keys, vault_id, code.view()));
                    });
  // The trusted device.
  commands.add_sync("list_pending_device_authorizations", params(state<VaultState>("state")),
                    [store, keys](VaultState& vault) {
                      return json_answer(remote::list_pending_device_authorizations(vault, *store, *keys));
                    });
  // The decision word and the chosen number travel on as plain text, for example "approve" and
  // "12". Nothing is checked here, so a new decision value needs no change to this registration.
  commands.add_sync("decide_device_authorization",
                    params(state<VaultState>("state"), arg<std::string>("requestId"), arg<std::string>("decision"),
                           arg<std::string>("selectedNumber")),
                    [store, keys](VaultState& vault, const std::string& id, const std::string& decision,
                                  const std::string& number) {
                      return remote::decide_device_authorization(vault, *store, *keys, id, decision, number);
                    });
  // Registered as asynchronous and given the blocking pool, unlike its neighbours. What comes back
  // from the task call is already a result that json_answer can test and serialise, so the handler
  // itself has nothing left to wait for.
  commands.add_async("list_authorized_devices", params(state<VaultState>("state"), blocking_pool()),
                     [devices](VaultState& vault, ThreadPool& pool) {
                       return json_answer(remote::list_authorized_devices_task(vault, pool, *devices));
                     });
  // The target device is named explicitly and the call goes through the store and key service
  // settings. Password and code are grouped in one braced value whose members are filled by
  // position, password first.
  commands.add_sync("revoke_authorized_device",
                    params(state<VaultState>("state"), arg<std::string>("targetDeviceId"),
                           arg<SecretString>("masterPassword"), arg<SecretString>("totpCode")),
                    [store, keys](VaultState& vault, const std::string& target, SecretString password,
                                  SecretString code) {
                      return remote::revoke_authorized_device(vault, *store, *keys, target, {password, code.view()});
                    });
  // There is no target argument, since the device is the one running the command. It uses the
  // device check where the command above uses the store and keys, so the two handlers are not
  // interchangeable.
  commands.add_sync("revoke_current_device",
                    params(state<VaultState>("state"), arg<SecretString>("masterPassword"),
                           arg<SecretString>("totpCode")),
                    [devices](VaultState& vault, SecretString password, SecretString code) {
                      return remote::revoke_current_device(vault, *devices, {password, code.view()});
                    });
  commands.add_sync("bootstrap_current_device_authorization",
                    params(state<VaultState>("state"), arg<SecretString>("totpCode")),
                    [store, keys](VaultState& vault, SecretString code) {
                      return remote::bootstrap_current_device_authorization(vault, *store, *keys, code.view());
                    });
  commands.add_sync("bind_device_recovery_telegram",
                    params(state<VaultState>("state"), arg<SecretString>("botToken"), arg<SecretString>("chatId"),
                           arg<SecretString>("totpCode")),
                    [store, keys](VaultState& vault, SecretString bot, SecretString chat, SecretString code) {
                      // All three members of the braced value are views of the same kind, so
                      // swapping bot token, chat id and code would still compile. Keep the order
                      // bot, chat, code.
                      return remote::bind_device_recovery_telegram(vault, *store, *keys,
                                                                   {bot.view(), chat.view(), code.view()});
                    });
}

}  // namespace

// Declared in the header, so it stays outside the unnamed namespace. It calls the status record's
// dedicated writer; sending the record through json_answer would bypass that writer and the shape
// it guarantees.
Result<JsonText> respond_device_authorization_status(const Result<remote::DeviceAuthorizationStatus>& outcome) {
  if (!outcome) return fail(outcome.error());
  return JsonText{remote::device_authorization_status_json(*outcome)};
}

void register_remote_commands(CommandRegistry& commands, std::shared_ptr<const vault::StoreContext> store,
                              std::shared_ptr<const remote::KeyServiceEnv> keys,
                              std::shared_ptr<const remote::DeviceCheckEnv> devices) {
  // The store and keys pointers are passed as copies because the handlers below capture them
  // again. The devices pointer is moved, as this is its last use; a later command that needs it
  // must be registered before this line or the move dropped.
  register_device_commands(commands, store, keys, std::move(devices));
  // The front end sends the key service address it knows; the check always asks the setting.
  commands.add_sync("remote_unlock_server_health", params(arg<std::string>("serverUrl")),
                    [keys](const std::string&) { return json_answer(remote::remote_unlock_server_health(*keys)); });
  // Captures only the key service settings: whether a name is free is asked without a vault state
  // or local store.
  commands.add_sync("remote_vault_name_status", params(arg<std::string>("accountId")), [keys](const std::string& id) {
    return json_answer(remote::remote_vault_name_status(*keys, id));
  });
  // The handler captures nothing, so the new authenticator is made from the label and issuer
  // alone, and the command takes no vault state.
  commands.add_sync("generate_remote_totp_setup", params(arg<std::string>("accountLabel"), arg<std::string>("issuer")),
                    [](const std::string& label, const std::string& issuer) {
                      return json_answer(remote::generate_remote_totp_setup(label, issuer));
                    });
  // Takes both local and remote proof in one request. The flag tells the check whether remote
  // unlock applies; with it false, the account, vault id and code may be empty strings, but they
  // must still be present.
  commands.add_sync("verify_vault_profile_removal",
                    params(state<VaultState>("state"), arg<SecretString>("password"), arg<std::string>("vaultPath"),
                           arg<bool>("remoteUnlockEnabled"), arg<std::string>("accountId"),
                           arg<std::string>("vaultId"), arg<SecretString>("totpCode")),
                    [store, keys](VaultState& vault, SecretString password, const std::string& path, bool remote,
                                  const std::string& account, const std::string& vault_id,
                                  SecretString code) -> Status {
                      // The explicit Status return type lets the fail and ok results below share
                      // one handler. The braced members are positional, with the flag sitting
                      // between the path and the account.
                      const Status proved = remote::verify_profile_removal_credentials(
                          vault, {password, path, remote, account, vault_id, code.view()}, *store, *keys);
                      // The underlying error is dropped and replaced by one fixed code. A wrong
                      // password and a missing vault file therefore look the same to the front
                      // end, and forwarding the real error here would tell them apart.
                      if (!proved) return fail(Error(remote::kProfileRemovalAuthFailed));
                      return ok();
                    });
  // The remote-assisted vaults. Every `serverUrl` the front end sends is accepted and not used:
  // the key and sync services are always the settings'.
  commands.add_sync("create_remote_assisted_vault",
                    params(state<VaultState>("state"), arg<SecretString>("password"), arg<std::string>("vaultPath"),
                           arg<std::string>("serverUrl"), arg<std::string>("accountId"),
                           arg<SecretString>("totpSecret"), arg<SecretString>("totpCode")),
                    [store, keys](VaultState& vault, SecretString password, const std::string& path,
                                  const std::string&, const std::string& account, SecretString secret,
                                  SecretString code) {
                      // The unnamed string parameter holds the place of serverUrl. Removing it
                      // would shift the later arguments against the params list, so both must go
                      // together.
                      return as_json(remote::create_remote_assisted_vault(
                          vault, {password, path, account, secret.view(), code.view()}, *store, *keys));
                    });
  commands.add_sync("enable_remote_unlock_for_current_vault",
                    params(state<VaultState>("state"), arg<SecretString>("currentPassword"),
                           arg<std::string>("serverUrl"), arg<std::string>("accountId"),
                           arg<SecretString>("totpSecret"), arg<SecretString>("totpCode")),
                    [store, keys](VaultState& vault, SecretString password, const std::string&,
                                  const std::string& account, SecretString secret, SecretString code) {
                      // No path or vault id is sent, so the vault state is the argument that
                      // identifies the vault. The password is the current one.
                      return as_json(remote::enable_remote_unlock_for_current_vault(
                          vault, {password, account, secret.view(), code.view()}, *store, *keys));
                    });
  commands.add_sync("replace_remote_unlock_totp",
                    params(state<VaultState>("state"), arg<std::string>("serverUrl"),
                           arg<SecretString>("currentTotpCode"), arg<SecretString>("newTotpSecret"),
                           arg<SecretString>("newTotpCode")),
                    [store, keys](VaultState& vault, const std::string&, SecretString current, SecretString secret,
                                  SecretString code) {
                      // These are separate arguments, not a braced group, in the order current
                      // code, new secret, new code. They are all views, so the compiler would not
                      // notice an exchange.
                      return as_json(remote::replace_remote_unlock_totp(vault, current.view(), secret.view(),
                                                                        code.view(), *store, *keys));
                    });
  commands.add_sync("unlock_remote_assisted_vault",
                    params(state<VaultState>("state"), arg<SecretString>("password"), arg<std::string>("vaultPath"),
                           arg<std::string>("serverUrl"), arg<std::string>("accountId"),
                           arg<std::string>("vaultId"), arg<SecretString>("totpCode")),
                    [store, keys](VaultState& vault, SecretString password, const std::string& path,
                                  const std::string&, const std::string& account, const std::string& vault_id,
                                  SecretString code) {
                      return as_json(remote::unlock_remote_assisted_vault(
                          vault, {password, path, account, vault_id, code.view()}, *store, *keys));
                    });
  commands.add_sync("unlock_remote_server_vault",
                    params(state<VaultState>("state"), arg<SecretString>("password"), arg<std::string>("serverUrl"),
                           arg<SecretString>("syncToken"), arg<std::string>("accountId"),
                           arg<std::string>("vaultId"), arg<SecretString>("syncTotpCode"),
                           arg<bool>("remoteUnlockEnabled"), arg<SecretString>("remoteTotpCode")),
                    [store, keys](VaultState& vault, SecretString password, const std::string&, SecretString token,
                                  const std::string& account, const std::string& vault_id, SecretString sync_code,
                                  bool remote, SecretString remote_code) {
                      // Two different codes are carried: sync_code belongs with the sync token,
                      // remote_code with the remote flag just before it. The member order differs
                      // from the front end's argument order, because serverUrl is left out.
                      return as_json(remote::unlock_remote_server_vault(
                          vault,
                          {password, token.view(), account, vault_id, sync_code.view(), remote, remote_code.view()},
                          *store, *keys));
                    });
  // Takes a vault path, unlike the server unlock above, and neither a sync token nor a
  // remote-unlock flag. Both codes are required arguments.
  commands.add_sync("restore_remote_server_vault",
                    params(state<VaultState>("state"), arg<SecretString>("password"), arg<std::string>("vaultPath"),
                           arg<std::string>("accountId"), arg<std::string>("vaultId"),
                           arg<SecretString>("syncTotpCode"), arg<SecretString>("remoteTotpCode")),
                    [store, keys](VaultState& vault, SecretString password, const std::string& path,
                                  const std::string& account, const std::string& vault_id, SecretString sync_code,
                                  SecretString remote_code) {
                      return as_json(remote::restore_remote_server_vault(
                          vault, {password, path, account, vault_id, sync_code.view(), remote_code.view()}, *store,
                          *keys));
                    });
  commands.add_sync("list_remote_server_vaults", params(arg<std::string>("accountId"), arg<SecretString>("totpCode")),
                    [store](const std::string& account, SecretString code) -> Result<JsonText> {
                      // The call environment is built afresh for each request from the store's
                      // current lookup, so a changed setting takes effect without registering
                      // again. The same lookup is also passed separately to the listing call.
                      sync::SyncCallEnv call;
                      call.env = store->model.getenv;
                      auto listed = remote::list_remote_server_vaults(account, code.view(), call, store->model.getenv);
                      // This is why json_answer is not used here: it would forward the raw error,
                      // while the listing's errors first go through the restore normaliser.
                      // Success is serialised just as json_answer does it.
                      if (!listed) return fail(remote::normalize_remote_restore_error(listed.error()));
                      return JsonText{json::to_json_text(*listed)};
                    });
}

}  // namespace tessaryn::app
