// Any text through the KeePass XML reader: rows or one of its failure texts, never more than
// the record limit, and a blocking issue saying there were none to take exactly when no row
// was taken.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/utf8.hpp"
#include "import_export/csv.hpp"
#include "import_export/keepass_xml.hpp"

using namespace tessaryn;
using namespace tessaryn::import_export;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!is_valid_utf8(text)) return 0;  // the reader takes decoded text
  auto parsed = read_keepass_xml(text);
  if (!parsed) {
    for (std::string_view code : {"import_xml_dtd_forbidden", "import_xml_invalid", "import_xml_invalid_text",
                                  "import_xml_limit", "import_field_too_large", "import_record_limit"})
      if (parsed.error() == code) return 0;
    std::abort();
  }
  if (parsed->rows.size() > kMaxImportRecords || parsed->headers.size() != 6) std::abort();
  // A file with no rows says so (after the note of skipped recycle-bin entries, if any).
  const bool says_none = std::any_of(parsed->issues.begin(), parsed->issues.end(),
                                     [](const ImportIssue& issue) { return issue.code == "no_entries" && issue.blocking; });
  if (parsed->rows.empty() != says_none) std::abort();
  return 0;
}
