// Any text through the CSV reader: a table or one of its failure texts. A table's header names
// are trimmed, unmarked, lower-cased and distinct, and every record has one value per name.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/utf8.hpp"
#include "import_export/csv.hpp"

using namespace tessaryn;
using namespace tessaryn::import_export;

namespace {

constexpr std::string_view kMark = "\xEF\xBB\xBF";

bool known_failure(std::string_view error) {
  for (std::string_view code : {"import_empty_file", "import_csv_missing_header", "import_csv_column_limit",
                                "import_csv_empty_header", "import_record_limit"})
    if (error == code) return true;
  for (std::string_view prefix : {"import_csv_duplicate_header:", "import_csv_invalid_row:", "import_field_too_large:"})
    if (error.starts_with(prefix)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The reader takes decoded text: strict UTF-8.
  if (!is_valid_utf8(text)) return 0;
  auto table = read_import_csv(text);
  if (!table) {
    if (!known_failure(table.error())) std::abort();
    return 0;
  }
  const auto& names = table->headers->names();
  if (names.empty() || names.size() > kMaxCsvColumns) std::abort();
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string_view name(names[i].data(), names[i].size());
    if (name.empty() || trim_white_space(name) != name || name.starts_with(kMark)) std::abort();
    if (std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) std::abort();
    for (std::size_t j = 0; j < i; ++j)
      if (names[j] == names[i]) std::abort();
  }
  for (const auto& record : table->records) {
    if (record.size() != names.size()) std::abort();
    for (const auto& name : names)
      if (!record.find(std::string_view(name.data(), name.size()))) std::abort();
  }
  return 0;
}
