#include "app/import_export_commands.hpp"

#include "vault/model/document.hpp"

namespace tessaryn::app {

using import_export::EncryptedBackupEntry;

void write_backup_entry(json::JsonOut& out, const EncryptedBackupEntry& entry) {
  out.begin_object();
  out.key("path");
  out.string(entry.path);
  out.key("blake3_hash");
  out.string(entry.blake3_hash);
  out.key("size_bytes");
  out.u64(entry.size_bytes);
  out.key("created_at");
  out.string(entry.created_at);
  out.end_object();
}

Result<JsonText> respond_backup_entry(Result<EncryptedBackupEntry> entry) {
  if (!entry) return fail(entry.error());
  json::JsonOut out;
  write_backup_entry(out, *entry);
  return JsonText{out.take()};
}

namespace {

Result<JsonText> respond_backup_entries(Result<std::vector<EncryptedBackupEntry>> entries) {
  if (!entries) return fail(entries.error());
  json::JsonOut out;
  out.begin_array();
  for (const EncryptedBackupEntry& entry : *entries) write_backup_entry(out, entry);
  out.end_array();
  return JsonText{out.take()};
}

}  // namespace

void register_import_export_commands(CommandRegistry& commands, std::shared_ptr<const vault::StoreContext> ctx,
                                     std::shared_ptr<import_export::BackupEntryCache> cache) {
  namespace ie = import_export;
  const auto vault_state = [] { return state<VaultState>("state"); };
  commands.add_sync("create_versioned_backup", params(vault_state(), arg<std::string>("backupDir")),
                    [ctx, cache](VaultState& v, const std::string& dir) {
                      return respond_backup_entry(ie::create_versioned_backup(v, dir, *ctx, cache.get()));
                    });
  commands.add_sync("list_encrypted_backups", params(vault_state(), arg<std::string>("backupDir")),
                    [ctx, cache](VaultState& v, const std::string& dir) {
                      return respond_backup_entries(ie::list_encrypted_backups(v, dir, *ctx, cache.get()));
                    });
  commands.add_sync("export_encrypted_backup", params(vault_state(), arg<std::string>("backupPath")),
                    [ctx](VaultState& v, const std::string& path) {
                      return respond_backup_entry(ie::export_encrypted_backup(v, path, *ctx));
                    });
  commands.add_sync("restore_encrypted_backup",
                    params(vault_state(), arg<std::string>("backupPath"), arg<std::string>("vaultPath")),
                    [ctx](VaultState& v, const std::string& backup, const std::string& vault_path) {
                      return respond_backup_entry(ie::restore_encrypted_backup(v, backup, vault_path, *ctx));
                    });
  // The settings are read before the state: an argument error answers even while locked.
  commands.add_sync("save_backup_settings",
                    params(arg<vault::BackupAutomationSettings>("settings"), vault_state()),
                    [ctx](vault::BackupAutomationSettings settings, VaultState& v) -> Result<JsonText> {
                      auto saved = ie::save_backup_settings(v, std::move(settings), *ctx);
                      if (!saved) return fail(saved.error());
                      const std::string text = vault::write_backup_settings_json(*saved);
                      return JsonText{WipedString(text.begin(), text.end())};
                    });
}

}  // namespace tessaryn::app
