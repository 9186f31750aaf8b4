#pragma once
// The unencrypted XML export of KeePass: one row per Entry, from its String elements.
#include <string_view>

#include "common/result.hpp"
#include "import_export/rows.hpp"

namespace tessaryn::import_export {

inline constexpr std::size_t kMaxXmlDepth = 64;
inline constexpr std::size_t kMaxXmlElements = 1'000'000;

// Failures: "import_xml_dtd_forbidden" (any "<!DOCTYPE" or "<!ENTITY" in the text),
// "import_xml_invalid", "import_xml_invalid_text" (an undefined entity or a bad character
// reference), "import_xml_limit" (more than 64 open elements or 1,000,000 element starts),
// "import_field_too_large" (a run of text over 1 MiB in a String), "import_record_limit" (a
// 100,001st entry). The earlier versions KeePass keeps in an entry's History are skipped whole:
// the entry's row holds its current values. Entries under the recycle bin (the group
// Meta/RecycleBinUUID names, while Meta/RecycleBinEnabled is True) were deleted in the source:
// they give no rows, and the non-blocking issue "recycle_bin_entries_skipped" counts them. No
// entry at all gives the blocking issue "no_entries".
Result<ParsedImport> read_keepass_xml(std::string_view text);

}  // namespace tessaryn::import_export
