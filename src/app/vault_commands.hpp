#pragma once
// Registers the vault store's commands: create, unlock, lock and save, the master password, the
// application lock, the vault paths and the two user-presence checks.
#include <memory>

#include "app/dispatcher.hpp"
#include "vault/store/store_context.hpp"

namespace tessaryn::app {

// `ctx` is shared by the registered bodies and lives as long as the registry.
void register_vault_store_commands(CommandRegistry& commands, std::shared_ptr<const vault::StoreContext> ctx);

}  // namespace tessaryn::app
