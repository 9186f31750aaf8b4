#pragma once
// Registers the commands of the import preview, the plaintext export and the encrypted backups
// (versioned backups and their list, export, restore and the backup settings).
#include <memory>

#include "app/dispatcher.hpp"
#include "import_export/backups.hpp"
#include "import_export/plaintext_export.hpp"
#include "vault/store/store_context.hpp"

namespace tessaryn::app {

// {"path","blake3_hash","size_bytes","created_at"} in that order.
void write_backup_entry(json::JsonOut& out, const import_export::EncryptedBackupEntry& entry);
// The answer of a command giving one entry: the entry's object, or the error text unchanged.
Result<JsonText> respond_backup_entry(Result<import_export::EncryptedBackupEntry> entry);

// {"path","record_count","size_bytes","created_at"} in that order, or the error text unchanged.
Result<JsonText> respond_plaintext_export(Result<import_export::PlaintextExportResult> result);

// The import commands need the import slot, installed in the vault state (install_import_slot).
// `ctx` and `cache` live as long as the registry; the cache is the one the store's backup hook uses.
void register_import_export_commands(CommandRegistry& commands, std::shared_ptr<const vault::StoreContext> ctx,
                                     std::shared_ptr<import_export::BackupEntryCache> cache);

}  // namespace tessaryn::app
