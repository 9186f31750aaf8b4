#pragma once
// Decoded text to a table of column names and records, in the import's CSV dialect: comma and
// double quote, a doubled quote inside a quoted field stands for one, records end at CR LF, LF or
// CR, lines that hold nothing are skipped, records may have any number of fields, nothing is
// trimmed. The first record is the header.
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "import_export/fields.hpp"
#include "import_export/rows.hpp"

namespace tessaryn::import_export {

inline constexpr std::size_t kMaxCsvColumns = 256;
inline constexpr std::size_t kMaxImportRecords = 100'000;
inline constexpr std::size_t kMaxImportFieldBytes = 1'048'576;

struct ImportCsvTable {
  // The header names: trimmed of white space, leading U+FEFF removed, ASCII letters lower-cased;
  // distinct and never empty.
  std::shared_ptr<const ImportColumns> headers;
  // One map per data record, with exactly one entry per header name (missing fields empty).
  std::vector<ImportFields> records;
  std::vector<ImportIssue> issues;  // "extra_columns" for records wider than the header
};

// Row numbers count records as read, the header being row 1: a quoted line break does not advance
// them and skipped blank lines are not counted. Failures: "import_empty_file",
// "import_csv_missing_header", "import_csv_column_limit", "import_csv_empty_header",
// "import_csv_duplicate_header:{name}", "import_record_limit", "import_csv_invalid_row:{row}",
// "import_field_too_large:{row}" (also row 1, for a header whose cells together are over the field
// limit). A quoted field still open at the end of the text is the
// unreadable record (the header: "import_csv_missing_header"); characters after a closing quote
// are kept as part of the field.
Result<ImportCsvTable> read_import_csv(std::string_view text);

}  // namespace tessaryn::import_export
