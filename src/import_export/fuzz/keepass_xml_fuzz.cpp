// Any text through the KeePass XML reader: rows or one of its failure texts, never more than
// the record limit, and no rows without an issue saying there were none to take.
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
  if (parsed->rows.empty() && (parsed->issues.empty() || parsed->issues[0].code != "no_entries")) std::abort();
  return 0;
}
