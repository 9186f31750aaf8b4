#pragma once
// The work database: one SQLite file per vault file in {data}/workdb, holding a copy of the
// envelope's key-derivation and cipher description and the schema version. It is written on
// every save, unlock, create, restore and sync install, and never read back by the program; no
// secret or record content goes into it. The connection stays open between calls (one for the
// database written last, shared by the process under a lock), and each call writes its two rows
// in one transaction: a save pays for one commit, not for an open and a close.
#include <filesystem>
#include <string_view>

#include "common/random.hpp"
#include "common/result.hpp"
#include "vault/model/vault_file.hpp"
#include "vault/store/vault_state.hpp"

namespace tessaryn::vault {

inline constexpr std::string_view kWorkDbDirCreateFailed = "无法创建 SQLite 目录";
inline constexpr std::string_view kWorkDbOpenFailed = "无法打开 SQLite 数据库";
inline constexpr std::string_view kWorkDbMigrationFailed = "SQLite 迁移失败";
inline constexpr std::string_view kWorkDbMetadataFailed = "SQLite 元数据保存失败";

inline constexpr std::string_view kWorkDbSchemaVersion = "2";

// {data}/workdb/{stem}-{first 8 bytes of SHA-256 of the vault path text, hex}.sqlite, the stem
// being the vault file's name without its extension with every character other than ASCII
// letters and digits, space, "-", "." "_" and U+4E00..U+9FFF replaced by "_" ("vault" when
// there is none).
std::filesystem::path work_database_path(const std::filesystem::path& data_dir,
                                         const std::filesystem::path& vault_path);

// Creates or updates the database of `vault_path` from its envelope; answers its path. The
// schema batch runs whenever a connection is opened; a failed call leaves the database as it was.
Result<std::filesystem::path> open_work_database(const std::filesystem::path& data_dir,
                                                 const std::filesystem::path& vault_path, const VaultFile& envelope,
                                                 const Clock& clock = system_clock());

// Closes the connection kept open between writes; the next write opens one again. For a process
// about to fork: a child must not inherit an open database connection.
void close_kept_work_database();

// open_work_database for the session's vault file; nothing for a memory-only session from the
// server or a work copy. The session does not carry its path, so the caller passes the resolved one.
Status refresh_work_database(const std::filesystem::path& data_dir, const VaultSession& session,
                             const std::filesystem::path& vault_path, const Clock& clock = system_clock());

}  // namespace tessaryn::vault
