// Any text through the Bitwarden reader: rows or one of its failure texts. The reader checks the
// whole text without a tree before it walks it, so that check must pass exactly what the tree
// parser passes; and a text either fails as JSON in both or in neither.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "import_export/bitwarden_json.hpp"
#include "import_export/csv.hpp"
#include "json/parse_tree.hpp"

using namespace tessaryn;
using namespace tessaryn::import_export;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool tree = json::parse_json_tree(text).has_value();
  const auto checked = json::check_json_text(text);
  if (checked.has_value() != tree) std::abort();
  if (!checked && checked.error().empty()) std::abort();

  auto parsed = read_bitwarden_json(text);
  if (!parsed) {
    if ((parsed.error() == "import_json_invalid") == tree) std::abort();
    for (std::string_view code : {"import_json_invalid", "import_bitwarden_encrypted", "import_bitwarden_items_missing",
                                  "import_record_limit", "import_field_too_large"})
      if (parsed.error() == code) return 0;
    std::abort();
  }
  if (!tree || parsed->rows.size() > kMaxImportRecords) std::abort();
  for (const auto& issue : parsed->issues)
    if (issue.row == 0 || issue.row > parsed->rows.size()) std::abort();
  return 0;
}
