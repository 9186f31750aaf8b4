#pragma once
// The schema engine's readers of the vault model's types, over both sources, compiled once (in
// read_instances_text.cpp and read_instances_tree.cpp) rather than again in every file that reads
// these types: under the sanitizers the engine's instantiations are most of such a file's compile
// time. Files that read vault types through the engine include this header in place of
// json/read.hpp.
#include "json/read.hpp"
#include "vault/model/health_records.hpp"
#include "vault/model/sync_types.hpp"
#include "vault/model/types.hpp"
#include "vault/model/vault_file.hpp"

// Every record type of the vault document and of the file's envelope.
#define TESSARYN_VAULT_READ_TYPES(X)                                                                     \
  X(vault::VaultFile) X(vault::KdfParams) X(vault::VaultData) X(vault::Record) X(vault::Category)     \
  X(vault::Project) X(vault::Template) X(vault::TemplateField) X(vault::Reminder) X(vault::VaultDraft) \
  X(vault::RecycleBinEntry) X(vault::LoginHistoryEntry) X(vault::NotificationSettings)                 \
  X(vault::AppLockSettings) X(vault::BackupAutomationSettings) X(vault::BackupAutomationTarget)        \
  X(vault::ServerSyncSettings) X(vault::RemoteUnlockSettings) X(vault::PasswordHealthState)            \
  X(vault::SyncMetadata) X(vault::HlcStamp)

#define TESSARYN_VAULT_READER(prefix, Source, T) prefix template Status read_value<Source, T>(Source&, T&);
#define TESSARYN_VAULT_READERS(prefix, T) \
  TESSARYN_VAULT_READER(prefix, TextSource, T) TESSARYN_VAULT_READER(prefix, TreeSource, T)
#define TESSARYN_VAULT_READERS_EXTERN(T) TESSARYN_VAULT_READERS(extern, T)

namespace tessaryn::json {
TESSARYN_VAULT_READ_TYPES(TESSARYN_VAULT_READERS_EXTERN)
}  // namespace tessaryn::json
