#include "main/compose.hpp"

#include "app/browser_integration_commands.hpp"
#include "app/content_catalogue_commands.hpp"
#include "app/content_records_commands.hpp"
#include "app/extension_download.hpp"
#include "app/generator_commands.hpp"
#include "app/health_commands.hpp"
#include "app/import_export_commands.hpp"
#include "app/remote_commands.hpp"
#include "app/server_connection.hpp"
#include "app/sync_commands.hpp"
#include "app/update_commands.hpp"
#include "app/vault_commands.hpp"
#include "import_export/backups.hpp"
#include "import_export/preview.hpp"
#include "remote/device_check.hpp"
#include "remote/store_hooks.hpp"
#include "sync/device_state.hpp"
#include "sync/record.hpp"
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
  if (options.new_vault_kdf) contexts->store.env.new_kdf_params = *options.new_vault_kdf;
  if (options.clock) {
    contexts->store.env.clock = options.clock;
    contexts->store.model.clock = options.clock;
  }
  const std::shared_ptr<const vault::StoreContext> store(contexts, &contexts->store);
  // One cache of the backup listings for the commit step's backups and the commands, so the list
  // after a save reads only the backup that save made.
  auto backups = std::make_shared<import_export::BackupEntryCache>();
  contexts->store.hooks.backups.create_versioned_backup =
      [env = &contexts->store.env, backups](const std::string& vault_path, const std::string& backup_dir,
                                            std::uint32_t keep_latest) -> Status {
    auto made = import_export::create_versioned_backup_core(vault_path, backup_dir, keep_latest, *env, backups.get());
    if (!made) return fail(made.error());
    return ok();
  };
  contexts->store.hooks.backups.remove_interrupted_backups = [env = &contexts->store.env](
                                                                  const std::string& vault_path,
                                                                  const std::string& backup_dir) {
    import_export::remove_interrupted_backups(vault_path, backup_dir, *env->files);
  };
  // Every commit stamps what it changed for sync before it seals.
  sync::install_change_recording(contexts->store);
  // The device sync state follows every commit and is applied at every unlock.
  sync::install_device_state_hooks(contexts->store);
  // Every key-service call goes to the one setting; the master-password change of a
  // remote-assisted vault proves its code through the same release.
  auto keys = std::make_shared<const remote::KeyServiceEnv>(remote::key_service_env());
  remote::install_release_hooks(contexts->store.hooks.remote_unlock, keys);
  // Every unlock ends with this device's check at the key service, which applies the device sync
  // state itself: it takes the place of the state-only hook installed just before.
  auto device_check = std::make_shared<remote::DeviceCheckEnv>();
  device_check->store = &contexts->store;
  device_check->keys = *keys;
  device_check->sync = remote::server_sync_steps(contexts->store);
  remote::install_device_check_hook(contexts->store.hooks.remote_unlock, device_check);
  app::register_vault_store_commands(app->commands, store);
  app::register_content_records_commands(app->commands,
                                         std::shared_ptr<const vault::ContentContext>(contexts, &contexts->content));
  app::register_content_catalogue_commands(app->commands, store, std::make_shared<const vault::LoginNoticeEnv>());
  app::register_generator_commands(app->commands);
  import_export::install_import_slot(*app->states.find<app::VaultState>());
  app::register_import_export_commands(app->commands, store, backups);
  auto download = std::make_shared<app::ExtensionDownloadContext>();
  if (options.extension_package_digest) download->expected_digest = *options.extension_package_digest;
  app::register_extension_download_commands(app->commands, std::move(download));
  app::register_server_connection_commands(app->commands,
                                           std::make_shared<const app::ConnectionLauncher>(app::desktop_connection_launcher()));
  app::register_update_commands(*app, options.update ? *options.update : app::UpdateCommandsContext{});
  app::register_health_commands(app->commands, store);
  app::register_remote_commands(app->commands, store, keys, device_check);
  auto sync_commands = std::make_shared<app::SyncCommandsContext>();
  sync_commands->store = store;
  // The bootstrap's 409: one of the vault's devices approved this one at the key service.
  sync_commands->request_device_sync_credentials = remote::signed_sync_credentials_request(*keys);
  // The automatic run re-verifies a device whose token is refused, and signs out a revoked one;
  // the unlock leaves the work copies of a run in flight alone.
  sync_commands->auto_sync.verify_device = [device_check](vault::VaultSession& session, const CancelToken& cancel,
                                                          std::string* used_vault_id) {
    return remote::verify_device_authorization(session, *device_check, cancel, used_vault_id);
  };
  sync_commands->auto_sync.revoked_device = [device_check](vault::VaultState& state, std::string_view vault_id) {
    return remote::handle_revoked_device(state, *device_check, vault_id);
  };
  app::install_sync_run_hooks(contexts->store, *sync_commands);
  app::register_sync_commands(app->commands, std::move(sync_commands));
  app::register_browser_integration_commands(
      app->commands,
      std::make_shared<const browser_integration::IntegrationContext>(
          options.integration.value_or(browser_integration::integration_context_from_environment())),
      store);
  return app;
}

}  // namespace tessaryn::composition
