#pragma once
// Carrying out an import plan on the unlocked vault as one transaction: the plan applied to a copy
// of the document, a recovery point taken of the vault file as it is, the new document written
// through a working session, the written file read back and checked, and the original bytes put
// back when the check fails. Only a verified write replaces the session's document and consumes
// the import session.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "import_export/backups.hpp"
#include "import_export/plan.hpp"
#include "vault/store/store_context.hpp"
#include "vault/store/vault_state.hpp"

namespace tessaryn::import_export {

inline constexpr std::string_view kImportOriginalReadFailed = "import_original_read_failed";
inline constexpr std::string_view kImportPostWriteInvalid = "import_post_write_invalid";
inline constexpr std::string_view kImportPostWriteDecryptFailed = "import_post_write_decrypt_failed";
inline constexpr std::string_view kImportPostWriteDataInvalid = "import_post_write_data_invalid";
inline constexpr std::string_view kImportPostWriteCountMismatch = "import_post_write_count_mismatch";
inline constexpr std::string_view kImportRollbackFailed = "import_rollback_failed";

struct ImportExecutionResult {
  std::string source;
  std::uint64_t original_count = 0;
  std::uint64_t success_count = 0;
  std::uint64_t skipped_count = 0;
  std::uint64_t merged_count = 0;
  std::uint64_t overwritten_count = 0;
  std::uint64_t kept_both_count = 0;
  std::uint64_t invalid_count = 0;
  std::uint64_t warning_count = 0;
  std::string executed_at;
  std::string recovery_point;
};

WipedString write_import_execution(const ImportExecutionResult& result);

// Called with the vault file's path right after the working session was persisted, before the
// read-back; tests use it to damage the written file.
using AfterImportWrite = std::function<void(const std::string& vault_path)>;

// Persists the working session and checks the file it wrote: the envelope loads, opens with the
// session's key, holds a readable document that validates and has as many records.
Status verify_import_write(vault::VaultSession& working, const vault::StoreContext& ctx,
                           const AfterImportWrite& after_write = {});

// The command body of execute_import. `cache` (may be null) is the backup listings' cache.
Result<WipedString> execute_import(vault::VaultState& state, const ImportPlanRequest& plan,
                                   const vault::StoreContext& ctx, BackupEntryCache* cache,
                                   const AfterImportWrite& after_write = {});

}  // namespace tessaryn::import_export
