#pragma once
// The remote-unlock commands that need no unlocked vault: the key service's health and a name's
// availability, a new authenticator for the setup screens, and the proof before the vault
// chooser forgets a profile.
#include <memory>

#include "app/dispatcher.hpp"
#include "remote/key_service.hpp"
#include "vault/store/store_context.hpp"

namespace tessaryn::app {

void register_remote_commands(CommandRegistry& commands, std::shared_ptr<const vault::StoreContext> store,
                              std::shared_ptr<const remote::KeyServiceEnv> keys);

}  // namespace tessaryn::app
