#pragma once
// The JSON export of Bitwarden: one row per element of `items`.
#include <string_view>

#include "common/result.hpp"
#include "import_export/rows.hpp"

namespace tessaryn::import_export {

// Failures: "import_json_invalid", "import_bitwarden_encrypted" (an export whose contents are
// ciphertexts), "import_bitwarden_items_missing", "import_record_limit" (more than 100,000 items),
// "import_field_too_large" (a custom field's value over 1 MiB). A folder is shown by the name its
// top-level `folders` entry gives; a card or identity whose details would be left behind gets the
// non-blocking issue "content_not_imported". A hidden custom field (type 1) whose name names no
// secret is named "secret {name}".
Result<ParsedImport> read_bitwarden_json(std::string_view text);

}  // namespace tessaryn::import_export
