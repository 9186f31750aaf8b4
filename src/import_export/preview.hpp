#pragma once
// The import preview: the parsed file kept as the one import session between preview and
// execution, what the preview shows of its rows and columns (masked), and the two commands that
// make and forget the session.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"
#include "import_export/rows.hpp"
#include "import_export/sources.hpp"
#include "json/json_out.hpp"
#include "json/schema.hpp"
#include "platform/atomic_file.hpp"
#include "vault/store/store_context.hpp"
#include "vault/store/vault_state.hpp"

namespace tessaryn::json {
template <>
struct EnumNames<import_export::ImportSource> {
  using S = import_export::ImportSource;
  static constexpr std::array<std::pair<S, std::string_view>, import_export::kImportSourceCount> names = {{
      {S::chrome_csv, "chrome_csv"},
      {S::edge_csv, "edge_csv"},
      {S::firefox_csv, "firefox_csv"},
      {S::safari_csv, "safari_csv"},
      {S::bitwarden_json, "bitwarden_json"},
      {S::bitwarden_csv, "bitwarden_csv"},
      {S::one_password_csv, "one_password_csv"},
      {S::lastpass_csv, "lastpass_csv"},
      {S::keepass_csv, "keepass_csv"},
      {S::keepass_xml, "keepass_xml"},
      {S::generic_csv, "generic_csv"},
  }};
};
}  // namespace tessaryn::json

namespace tessaryn::import_export {

inline constexpr std::uint64_t kMaxImportFileBytes = 67'108'864;  // 64 MiB
inline constexpr std::size_t kPreviewRecordLimit = 100;
inline constexpr std::string_view kMissingTitleCode = "missing_title";
inline constexpr std::string_view kMissingTitleMessage = "记录缺少标题";
inline constexpr std::string_view kMissingTitleShown = "（缺少标题）";

inline constexpr std::string_view kImportFileUnavailable = "import_file_unavailable";
inline constexpr std::string_view kImportEmptyFile = "import_empty_file";
inline constexpr std::string_view kImportFileTooLarge = "import_file_too_large";
inline constexpr std::string_view kImportSessionUnavailable = "import_session_unavailable";

// The parsed file between preview and execution; memory only, never written to disk. Its rows
// hold every secret of the file in wiping buffers, so dropping a session wipes them.
struct ImportSession {
  std::string session_id;  // UUID v4
  std::string file_hash;   // unkeyed BLAKE3 of the raw bytes, 64 lower-case hex digits
  WipedVector<ImportRow> rows;
  std::vector<ImportIssue> issues;
  ImportSource source = ImportSource::generic_csv;
};

// The import slot: one session or none, behind its own lock. Installed once in the vault state's
// import feature slot; every lock of the vault empties it before the session lock is taken.
struct ImportSlot {
  using FileReader = std::function<tl::expected<platform::RegularFileRead, platform::RegularReadFault>(
      const std::string& path, std::uint64_t max_bytes)>;

  Guarded<std::optional<ImportSession>> session;
  // Counts the drops (every lock runs one before and one after the session goes): a preview
  // parsed while a drop ran belongs to a session that is gone.
  std::atomic<std::uint64_t> drops{0};
  // How a preview reads its file; tests hold a read here to lock the vault in the middle.
  FileReader read_file = platform::read_regular_file;
};

// Installs the slot and its drop; once, while the application is built.
// The issues as the preview lists them: one numbering and in its order, file-wide ones first. A CSV
// kind numbers by the file's line as its reader counts (the header is line 1, so the title check's
// data row n is line n + 1); the other kinds by their 1-based row. The session keeps its own rows,
// which the blocked-row rule reads.
std::vector<ImportIssue> shown_import_issues(const ImportSession& session);

ImportSlot& install_import_slot(vault::VaultState& state);
// The installed slot, or nullptr when the import feature is not wired.
ImportSlot* find_import_slot(vault::VaultState& state);

struct ImportPreviewRecord {
  std::uint64_t index = 0;
  WipedString title;
  WipedString source_type;
  WipedString username_masked;
  WipedString url_display;
  std::string target_template_type;
  bool valid = true;
};

struct ImportFieldSuggestion {
  WipedString source_field;
  WipedString sample_masked;
  std::string suggested_target;
  bool sensitive = false;
};

// "" for "", two bullets for one or two characters, else the first character, min(n − 2, 10)
// bullets and the last character (characters being Unicode scalar values).
WipedString mask_import_value(std::string_view text);

// The template type a record made from a row of this `item_type` gets ("website" for anything
// not known).
std::string import_target_template_type(std::string_view item_type);

// Whether a source column holds secrets: its ASCII-lower-cased name holds a fragment of the
// column list, or the field classifier finds a secret in a field named and labelled so ("密码",
// "wifi", "证件号" and the like would otherwise show their sample in clear).
bool is_secret_import_column(std::string_view header);

// The 0-based indexes of the rows that a blocking issue with a row number names, ascending.
std::set<std::uint64_t> collect_blocked_import_rows(const std::vector<ImportIssue>& issues);

std::vector<ImportPreviewRecord> build_import_preview_records(const WipedVector<ImportRow>& rows,
                                                              const std::set<std::uint64_t>& blocked,
                                                              std::size_t limit);
std::vector<ImportFieldSuggestion> build_import_field_suggestions(const WipedVector<ImportRow>& rows,
                                                                  const WipedVector<WipedString>& headers);

// After parsing: blank source ids become "row:{n}", and every row whose trimmed title is empty
// gets a blocking "missing_title" issue, appended in row order.
void complete_import_rows(WipedVector<ImportRow>& rows, std::vector<ImportIssue>& issues);

// The preview's JSON for a session made from `parsed`'s headers and unknown fields.
WipedString write_import_preview(const ImportSession& session, std::uint64_t file_size_bytes,
                                 std::string_view detected_encoding, const WipedVector<WipedString>& headers,
                                 const WipedVector<WipedString>& unknown_fields);

// ---- the command bodies ----

// Reads, checks, decodes and parses the file, keeps it as the import session (replacing the one
// before; a failure keeps that one) and answers the preview's JSON.
Result<WipedString> prepare_import_preview(vault::VaultState& state, ImportSource source, const std::string& file_path,
                                           const vault::StoreContext& ctx);
// Forgets the session; answers even while the vault is locked.
Status clear_import_preview(vault::VaultState& state);

}  // namespace tessaryn::import_export
