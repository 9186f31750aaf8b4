/*
 * Binds the vault store's functions to command names. The handlers are thin: they take the decoded
 * arguments, add the VaultState or the store context where the function needs it, and hand back
 * its result, in some cases turned into JSON. Session state lives in VaultState, which the
 * registry supplies for each call, while the context is shared by the handlers that capture it.
 * The two locking commands are registered with add_lock, the others with add_sync.
 */
#include "app/vault_commands.hpp"

#include "platform/protect.hpp"
#include "vault/store/app_lock.hpp"
#include "vault/store/master_password.hpp"
#include "vault/store/paths.hpp"
#include "vault/store/session.hpp"
#include "vault/store/session_commands.hpp"

namespace tessaryn::app {

namespace {

}  // namespace

// ctx must not be null: the handlers dereference it without a check, and only when a command runs,
// so a null would go unnoticed at registration. Their shared_ptr copies keep the context alive
// after the caller lets go of its own.
void register_vault_store_commands(CommandRegistry& commands, std::shared_ptr<const vault::StoreContext> ctx) {
  using vault::StoreContext;
  // Takes no VaultState, unlike unlock_vault below, so the handler has no session to hand to the
  // new vault.
  commands.add_sync("create_vault", params(arg<SecretString>("password"), arg<std::string>("vaultPath")),
                    [ctx](SecretString password, const std::string& path) {
                      return vault::create_vault(password, path, *ctx);
                    });
  commands.add_sync("unlock_vault",
                    params(state<VaultState>("state"), arg<SecretString>("password"), arg<std::string>("vaultPath")),
                    [ctx](VaultState& vault, SecretString password, const std::string& path) {
                      return as_json(vault::unlock_vault(vault, password, path, *ctx));
                    });
  // The locks run on the lock thread: they cancel the calls a long command makes for the session
  // and then wait only for the session lock, never behind the command queue.
  commands.add_lock("lock_vault", params(state<VaultState>("state")),
                    [](VaultState& vault) { return vault::lock_vault(vault); });
  // The remaining delay is worked out against the context's clock, so env.clock must be set before
  // this command runs.
  commands.add_sync("unlock_delay_remaining", params(state<VaultState>("state")), [ctx](VaultState& vault) {
    return vault::unlock_delay_remaining(vault, *ctx->env.clock);
  });
  commands.add_sync("vault_exists", params(arg<std::string>("vaultPath")),
                    [ctx](const std::string& path) { return vault::vault_exists(path, *ctx); });
  // locations() is asked on each call and not at registration, so the answer follows what it
  // returns at that moment.
  commands.add_sync("resolved_vault_path", params(arg<std::string>("vaultPath")), [ctx](const std::string& path) {
    return vault::resolved_vault_path(path, ctx->locations());
  });
  // The code is optional here, so a caller can leave it out. configure_app_lock takes a plain
  // string and can't tell a missing code from an empty one.
  commands.add_sync("change_master_password",
                    params(state<VaultState>("state"), arg<SecretString>("currentPassword"),
                           arg<SecretString>("newPassword"), arg<std::optional<std::string>>("remoteTotpCode")),
                    [ctx](VaultState& vault, SecretString current, SecretString next, std::optional<std::string> code) {
                      return vault::change_master_password(vault, current, next, std::move(code), *ctx);
                    });
  commands.add_sync("save_vault", params(state<VaultState>("state")),
                    [ctx](VaultState& vault) { return vault::save_vault(vault, *ctx); });
  commands.add_lock("lock_vault_session", params(state<VaultState>("state")),
                    [](VaultState& vault) -> Result<nlohmann::json> {
                      auto required = vault::lock_vault_session(vault);
                      // The error has to be returned before *required is read, since a failed
                      // result holds no value. On success a true value becomes
                      // {"app_lock_required": true}.
                      if (!required) return fail(required.error());
                      return nlohmann::json{{"app_lock_required", *required}};
                    });
  commands.add_sync("unlock_app_lock", params(state<VaultState>("state"), arg<SecretString>("appPassword")),
                    [ctx](VaultState& vault, SecretString password) {
                      return as_json(vault::unlock_app_lock(vault, password, *ctx));
                    });
  commands.add_sync("app_lock_delay_remaining", params(state<VaultState>("state")), [ctx](VaultState& vault) {
    return vault::app_lock_delay_remaining(vault, *ctx->env.clock);
  });
  commands.add_sync("configure_app_lock",
                    params(state<VaultState>("state"), arg<bool>("enabled"), arg<SecretString>("currentPassword"),
                           arg<SecretString>("newAppPassword"), arg<std::string>("remoteTotpCode")),
                    [ctx](VaultState& vault, bool enabled, SecretString current, SecretString app_password,
                          std::string code) {
                      // The answer is kept in a local so that the wipe below can run between the
                      // call and the return.
                      auto answer = as_json(vault::configure_app_lock(vault, enabled, current, app_password, code, *ctx));
                      // The code arrives as a plain std::string, not as a SecretString like the
                      // two passwords, so this handler clears its own copy by hand.
                      wipe_string(code);
                      return answer;
                    });
  commands.add_sync("default_vault_path", [ctx] { return vault::default_vault_path(ctx->locations()); });
  commands.add_sync("verify_windows_hello", [] { return vault::verify_windows_hello(); });
  commands.add_sync("windows_hello_availability", [] { return vault::windows_hello_check(); });
  // Where the per-user key of the device store lives: "secret_service" (the desktop's keyring) or
  // "file" (user.key, only as safe as the home folder), for the settings to say so.
  commands.add_sync("device_key_storage_status", [ctx] {
    // A key store in the context takes precedence, so the answer describes the one in use there.
    // Without one, the platform is asked.
    const platform::UserKeyStorage storage =
        ctx->env.user_keys ? ctx->env.user_keys->storage() : platform::user_key_storage();
    // Anything other than secret_service is reported as "file", so a new storage kind would need
    // its own branch here.
    return std::string(storage == platform::UserKeyStorage::secret_service ? "secret_service" : "file");
  });
}

}  // namespace tessaryn::app
