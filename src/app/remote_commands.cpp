#include "app/remote_commands.hpp"

#include "app/managed_states.hpp"
#include "remote/profile_removal.hpp"
#include "remote/service_checks.hpp"
#include "remote/totp_setup.hpp"

namespace tessaryn::app {

namespace {

template <typename T>
Result<JsonText> json_answer(const Result<T>& outcome) {
  if (!outcome) return fail(outcome.error());
  return JsonText{json::to_json_text(*outcome)};
}

}  // namespace

void register_remote_commands(CommandRegistry& commands, std::shared_ptr<const vault::StoreContext> store,
                              std::shared_ptr<const remote::KeyServiceEnv> keys) {
  // The front end sends the key service address it knows; the check always asks the setting.
  commands.add_sync("remote_unlock_server_health", params(arg<std::string>("serverUrl")),
                    [keys](const std::string&) { return json_answer(remote::remote_unlock_server_health(*keys)); });
  commands.add_sync("remote_vault_name_status", params(arg<std::string>("accountId")), [keys](const std::string& id) {
    return json_answer(remote::remote_vault_name_status(*keys, id));
  });
  commands.add_sync("generate_remote_totp_setup", params(arg<std::string>("accountLabel"), arg<std::string>("issuer")),
                    [](const std::string& label, const std::string& issuer) {
                      return json_answer(remote::generate_remote_totp_setup(label, issuer));
                    });
  commands.add_sync("verify_vault_profile_removal",
                    params(state<VaultState>("state"), arg<SecretString>("password"), arg<std::string>("vaultPath"),
                           arg<bool>("remoteUnlockEnabled"), arg<std::string>("accountId"),
                           arg<std::string>("vaultId"), arg<SecretString>("totpCode")),
                    [store, keys](VaultState& vault, SecretString password, const std::string& path, bool remote,
                                  const std::string& account, const std::string& vault_id,
                                  SecretString code) -> Status {
                      const Status proved = remote::verify_profile_removal_credentials(
                          vault, {password, path, remote, account, vault_id, code.view()}, *store, *keys);
                      if (!proved) return fail(Error(remote::kProfileRemovalAuthFailed));
                      return ok();
                    });
}

}  // namespace tessaryn::app
