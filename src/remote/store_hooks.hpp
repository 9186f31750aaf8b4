#pragma once
// What the store asks of the key service, for the app to put into the store's hooks: the
// release input rule and the release itself, both against the key service setting (never the
// server the vault's own settings name).
#include <memory>

#include "remote/key_service.hpp"
#include "vault/store/store_context.hpp"

namespace tessaryn::remote {

// Fills validate_release_input and release_key_share; the device check is left as it is.
void install_release_hooks(vault::RemoteUnlockHooks& hooks, std::shared_ptr<const KeyServiceEnv> keys);

}  // namespace tessaryn::remote
