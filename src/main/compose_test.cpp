/*
 * Builds the whole application with default options and looks up a fixed list of command names in
 * its registry, so a registration dropped from the composition shows up here. No command is run.
 */
#include "main/compose.hpp"

#include <gtest/gtest.h>


namespace tessaryn::composition {
namespace {

TEST(ComposeApp, RegistersEveryFeaturesCommands) {
  auto app = compose_app();
  // EXPECT_NE carries on after a failure, so one run reports each missing name. A command absent
  // from this list is not checked.
  for (const char* name : {"create_vault", "unlock_vault", "lock_vault", "unlock_delay_remaining", "vault_exists",
                           "resolved_vault_path", "change_master_password", "save_vault", "lock_vault_session",
                           "unlock_app_lock", "app_lock_delay_remaining", "configure_app_lock", "default_vault_path",
                           "verify_windows_hello", "windows_hello_availability", "get_vault_data", "add_record",
                           "add_category", "generate_secure_password", "set_close_to_tray", "create_versioned_backup",
                           "list_encrypted_backups", "export_encrypted_backup", "restore_encrypted_backup",
                           "save_backup_settings", "run_local_password_health_scan", "cancel_password_health_scan",
                           "save_password_health_settings", "ignore_password_health_issue",
                           "restore_password_health_issue"})
    EXPECT_NE(app->commands.find(name), nullptr) << name;
}

}  // namespace
}  // namespace tessaryn::composition
