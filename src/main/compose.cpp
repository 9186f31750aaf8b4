#include "main/compose.hpp"

#include "app/content_catalogue_commands.hpp"
#include "app/content_records_commands.hpp"
#include "app/generator_commands.hpp"
#include "app/vault_commands.hpp"
#include "vault/content/content_context.hpp"
#include "vault/content/telegram.hpp"
#include "vault/store/store_context.hpp"

namespace tessaryn::composition {

std::unique_ptr<app::App> compose_app(const ComposeOptions& options) {
  std::unique_ptr<app::App> app = app::build_app();
  // One store context for every vault command, so an unlock answers the same masked view (with
  // this device's view counts) as get_vault_data does. The features built above the store fill
  // its hook groups here as they arrive.
  struct Contexts {
    vault::StoreContext store;
    vault::ContentContext content;
  };
  auto contexts = std::make_shared<Contexts>();
  contexts->content.store = &contexts->store;
  if (options.presence) contexts->store.presence = options.presence;
  const std::shared_ptr<const vault::StoreContext> store(contexts, &contexts->store);
  app::register_vault_store_commands(app->commands, store);
  app::register_content_records_commands(app->commands,
                                         std::shared_ptr<const vault::ContentContext>(contexts, &contexts->content));
  app::register_content_catalogue_commands(app->commands, store, std::make_shared<const vault::LoginNoticeEnv>());
  app::register_generator_commands(app->commands);
  return app;
}

}  // namespace tessaryn::composition
