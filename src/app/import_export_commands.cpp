/*
 * Binds the import, plaintext export and backup commands to the functions of import_export and
 * turns their results into JSON text. A handler receives the vault state and its decoded
 * arguments, calls one function there, and passes an error on unchanged or wraps the value as the
 * answer. Entries and export results are written field by field here, while previews and import
 * answers arrive as finished text. The handlers share the store context, and those that create or
 * list backups or execute an import also share one backup entry cache.
 */
#include "app/import_export_commands.hpp"

#include "import_export/execute.hpp"
#include "import_export/plaintext_export.hpp"
#include "import_export/plan.hpp"
#include "import_export/preview.hpp"
#include "vault/model/document.hpp"

namespace tessaryn::app {

using import_export::EncryptedBackupEntry;

// Writes one complete object at the writer's current position, so the same code serves a single
// answer and the elements of a list. An entry therefore reads the same in both, character for
// character.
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
  // The value may be read only after this check; the error text goes to the caller as it is.
  if (!entry) return fail(entry.error());
  json::JsonOut out;
  write_backup_entry(out, *entry);
  return JsonText{out.take()};
}

namespace {

// Keeps the order of the vector it is given. No entries give "[]", which is an answer and not an
// error.
Result<JsonText> respond_backup_entries(Result<std::vector<EncryptedBackupEntry>> entries) {
  if (!entries) return fail(entries.error());
  json::JsonOut out;
  out.begin_array();
  for (const EncryptedBackupEntry& entry : *entries) write_backup_entry(out, entry);
  out.end_array();
  return JsonText{out.take()};
}

}  // namespace

Result<JsonText> respond_plaintext_export(Result<import_export::PlaintextExportResult> result) {
  if (!result) return fail(result.error());
  json::JsonOut out;
  out.begin_object();
  out.key("path");
  out.string(result->path);
  out.key("record_count");
  out.u64(result->record_count);
  out.key("size_bytes");
  out.u64(result->size_bytes);
  out.key("created_at");
  out.string(result->created_at);
  out.end_object();
  return JsonText{out.take()};
}

// The handlers capture the shared pointers by value, so context and cache stay alive as long as a
// registered handler does, even after the caller has let go of its own.
void register_import_export_commands(CommandRegistry& commands, std::shared_ptr<const vault::StoreContext> ctx,
                                     std::shared_ptr<import_export::BackupEntryCache> cache) {
  namespace ie = import_export;
  const auto vault_state = [] { return state<VaultState>("state"); };
  commands.add_sync("create_versioned_backup", params(vault_state(), arg<std::string>("backupDir")),
                    [ctx, cache](VaultState& v, const std::string& dir) {
                      return respond_backup_entry(ie::create_versioned_backup(v, dir, *ctx, cache.get()));
                    });
  // Uses the same cache object as the create command, so both work on one set of entries.
  commands.add_sync("list_encrypted_backups", params(vault_state(), arg<std::string>("backupDir")),
                    [ctx, cache](VaultState& v, const std::string& dir) {
                      return respond_backup_entries(ie::list_encrypted_backups(v, dir, *ctx, cache.get()));
                    });
  commands.add_sync("export_encrypted_backup", params(vault_state(), arg<std::string>("backupPath")),
                    [ctx](VaultState& v, const std::string& path) {
                      return respond_backup_entry(ie::export_encrypted_backup(v, path, *ctx));
                    });
  // Both paths are plain strings, so the compiler would not notice a swap. The order in params, in
  // the lambda and in the call must stay backup first, vault second.
  commands.add_sync("restore_encrypted_backup",
                    params(vault_state(), arg<std::string>("backupPath"), arg<std::string>("vaultPath")),
                    [ctx](VaultState& v, const std::string& backup, const std::string& vault_path) {
                      return respond_backup_entry(ie::restore_encrypted_backup(v, backup, vault_path, *ctx));
                    });
  commands.add_sync("prepare_import_preview",
                    params(vault_state(), arg<ie::ImportSource>("source"), arg<std::string>("filePath")),
                    [ctx](VaultState& v, ie::ImportSource source, const std::string& path) -> Result<JsonText> {
                      auto preview = ie::prepare_import_preview(v, source, path, *ctx);
                      if (!preview) return fail(preview.error());
                      // Moved, not copied: the preview text may hold imported secrets, and a move
                      // leaves no second copy of it behind.
                      return JsonText{std::move(*preview)};
                    });
  commands.add_sync("clear_import_preview", params(vault_state()),
                    [](VaultState& v) { return ie::clear_import_preview(v); });
  // Takes the same request type as execute_import, so one plan can be tried and then executed. It
  // gets neither the store context nor the cache.
  commands.add_sync("dry_run_import", params(vault_state(), arg<ie::ImportPlanRequest>("request")),
                    [](VaultState& v, const ie::ImportPlanRequest& plan) -> Result<JsonText> {
                      auto answer = ie::dry_run_import(v, plan);
                      if (!answer) return fail(answer.error());
                      return JsonText{std::move(*answer)};
                    });
  commands.add_sync("execute_import", params(vault_state(), arg<ie::ImportPlanRequest>("request")),
                    [ctx, cache](VaultState& v, const ie::ImportPlanRequest& plan) -> Result<JsonText> {
                      auto answer = ie::execute_import(v, plan, *ctx, cache.get());
                      if (!answer) return fail(answer.error());
                      return JsonText{std::move(*answer)};
                    });
  commands.add_sync("export_plaintext_csv",
                    params(vault_state(), arg<std::string>("exportPath"), arg<SecretString>("currentPassword"),
                           arg<SecretString>("remoteTotpCode"), arg<bool>("confirmExportAll")),
                    [ctx](VaultState& v, const std::string& path, const SecretString& password,
                          const SecretString& totp, bool confirm) {
                      // The code is passed as a view into the argument, which is valid because the
                      // handler finishes the call before it returns.
                      return respond_plaintext_export(
                          ie::export_plaintext_csv(v, path, password, totp.view(), confirm, *ctx));
                    });
  // The settings are read before the state: an argument error answers even while locked.
  commands.add_sync("save_backup_settings",
                    params(arg<vault::BackupAutomationSettings>("settings"), vault_state()),
                    [ctx](vault::BackupAutomationSettings settings, VaultState& v) -> Result<JsonText> {
                      // The answer is built from what was saved, not from what was sent. A request
                      // with keep_latest 250, for example, is answered with 100.
                      auto saved = ie::save_backup_settings(v, std::move(settings), *ctx);
                      if (!saved) return fail(saved.error());
                      const std::string text = vault::write_backup_settings_json(*saved);
                      // Copied character by character because the writer returns a std::string,
                      // while the answer type holds a WipedString.
                      return JsonText{WipedString(text.begin(), text.end())};
                    });
}

}  // namespace tessaryn::app
