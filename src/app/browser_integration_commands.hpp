#pragma once
// The six browser-integration commands: registration, removal, status and preferences over the
// integration context, and the listing and decision of capture proposals over the vault.
#include <memory>

#include "app/dispatcher.hpp"
#include "browser_integration/native_host.hpp"
#include "vault/store/store_context.hpp"

namespace tessaryn::app {

void register_browser_integration_commands(CommandRegistry& commands,
                                           std::shared_ptr<const browser_integration::IntegrationContext> integration,
                                           std::shared_ptr<const vault::StoreContext> store);

}  // namespace tessaryn::app
