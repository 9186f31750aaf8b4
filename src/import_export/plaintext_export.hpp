#pragma once
// The plaintext CSV export: every record of the open vault, secrets included, as one CSV file
// that the generic CSV import reads back. Guarded by an explicit confirmation and the current
// master password; written 0600 without ever replacing a file, and checked by reading it back.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "vault/model/types.hpp"
#include "vault/store/store_context.hpp"
#include "vault/store/vault_state.hpp"

namespace tessaryn::import_export {

inline constexpr std::string_view kExportConfirmationRequired = "plaintext_export_confirmation_required";
inline constexpr std::string_view kExportPathRequired = "plaintext_export_path_required";
inline constexpr std::string_view kExportTargetExists = "plaintext_export_target_exists";
inline constexpr std::string_view kExportStorageFailed = "plaintext_export_storage_failed";
inline constexpr std::string_view kExportFailed = "plaintext_export_failed";
inline constexpr std::string_view kExportVerifyFailed = "plaintext_export_verify_failed";
inline constexpr std::string_view kFormulaEscapeVersion = "apostrophe_v1";
// The temporary file is ".{name}.tessaryn-export-{uuid}.tmp"; "export.csv" stands in for a name
// that is missing or not UTF-8.
inline constexpr std::string_view kExportTempTag = "tessaryn-export";
inline constexpr std::string_view kExportFallbackName = "export.csv";

struct PlaintextExportResult {
  std::string path;
  std::uint64_t record_count = 0;
  std::uint64_t size_bytes = 0;
  std::string created_at;
};

// A value with an apostrophe in front when it starts with "=", "+", "-" or "@".
WipedString apostrophe_escape(std::string_view value);

// The header and one record per vault record, CR LF after each.
Result<WipedString> format_plaintext_export(const vault::VaultData& doc);

// The bytes are UTF-8 and read as an import CSV with exactly `expected_records` data records;
// "plaintext_export_verify_failed" otherwise.
Status verify_plaintext_export(std::span<const std::uint8_t> bytes, std::uint64_t expected_records);

// The command body, under the session lock for its whole run.
Result<PlaintextExportResult> export_plaintext_csv(vault::VaultState& state, const std::string& export_path,
                                                   const SecretString& current_password,
                                                   std::string_view remote_totp_code, bool confirm_export_all,
                                                   const vault::StoreContext& ctx);

}  // namespace tessaryn::import_export
