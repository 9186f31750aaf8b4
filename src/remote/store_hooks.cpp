/*
 * Connects the store's remote unlock hooks to the key service, so that the store can check a
 * release request and then fetch the key share. Each lambda holds its own copy of the shared
 * pointer, which keeps the settings alive as long as the hook exists.
 */
#include "remote/store_hooks.hpp"

#include "common/utf8.hpp"
#include "remote/release.hpp"

namespace tessaryn::remote {

void install_release_hooks(vault::RemoteUnlockHooks& hooks, std::shared_ptr<const KeyServiceEnv> keys) {
  hooks.validate_release_input = [keys](const vault::RemoteUnlockSettings& settings, std::string_view code) {
    return validate_remote_unlock_release_input(keys->base_url, settings.account_id, settings.vault_id, code);
  };
  hooks.release_key_share = [keys](const vault::RemoteUnlockSettings& settings, std::string_view code,
                                   const std::optional<LocalDeviceCredential>& credential)
      -> Result<vault::ReleasedKeyShare> {
    // Trimmed here because the settings and the code arrive as they were stored or typed.
    auto released = release_remote_key_share(*keys, trim_white_space(settings.account_id),
                                             trim_white_space(settings.vault_id), trim_white_space(code), credential);
    if (!released) return fail(released.error());
    return vault::ReleasedKeyShare{released->server_share_version, SecretString(released->server_key_share)};
  };
}

}  // namespace tessaryn::remote
