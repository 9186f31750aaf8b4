#pragma once
// Registers the vault-content commands over categories, projects, templates, reminders, the
// login history and the Telegram notifications.
#include <memory>

#include "app/dispatcher.hpp"
#include "vault/content/telegram.hpp"
#include "vault/store/store_context.hpp"

namespace tessaryn::app {

// `ctx` and `notice` are shared by the registered bodies and live as long as the registry.
void register_content_catalogue_commands(CommandRegistry& commands, std::shared_ptr<const vault::StoreContext> ctx,
                                         std::shared_ptr<const vault::LoginNoticeEnv> notice);

}  // namespace tessaryn::app
