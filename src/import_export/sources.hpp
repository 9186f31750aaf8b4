#pragma once
// The eleven kinds of file the user can import, and the reading of each into ImportRows: nine CSV
// kinds through one alias table, the Bitwarden JSON and the KeePass XML export. The user picks the
// kind; the text is never sniffed for it.
#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "import_export/fields.hpp"
#include "import_export/rows.hpp"

namespace tessaryn::import_export {

// In declaration order: the index of a kind is its position.
enum class ImportSource {
  chrome_csv,
  edge_csv,
  firefox_csv,
  safari_csv,
  bitwarden_json,
  bitwarden_csv,
  one_password_csv,
  lastpass_csv,
  keepass_csv,
  keepass_xml,
  generic_csv,
};

inline constexpr std::size_t kImportSourceCount = 11;

// The snake_case id that names the kind in JSON ("chrome_csv", ...).
std::string_view import_source_id(ImportSource source);
// The label that the preview shows and every row of such a file carries ("Chrome CSV", ...).
std::string_view import_source_label(ImportSource source);
std::optional<ImportSource> import_source_from_id(std::string_view id);
// The columns that belong to a CSV kind's format and so never become custom fields (empty for the
// JSON and XML kinds).
std::span<const std::string_view> import_source_columns(ImportSource source);

// The column names that count as handled when the unknown ones are listed.
inline constexpr std::array<std::string_view, 27> HANDLED_IMPORT_COLUMNS = {
    "name",     "title", "url",   "uri",      "login_uri", "username", "login_username", "password", "login_password",
    "notes",    "extra", "folder", "group",   "grouping",  "tags",     "favorite",       "fav",      "totp",
    "login_totp", "otpauth", "type", "id",    "guid",      "created",  "created_at",     "updated",  "updated_at",
};

// Whether the kind is read as a CSV table (all but the Bitwarden JSON and the KeePass XML).
constexpr bool is_csv_import_source(ImportSource source) {
  return source != ImportSource::bitwarden_json && source != ImportSource::keepass_xml;
}

// Reads `text` (decoded) as the chosen kind. Fails with the reader's text.
Result<ParsedImport> parse_import_source(ImportSource source, std::string_view text);

// One CSV record to a row.
using ImportRowMapper = std::function<ImportRow(const ImportFields& record)>;

// The common road of the CSV kinds: read the table, map every record, set the label, fill a blank
// title from the url or else the username, and list the header names that are not handled.
Result<ParsedImport> read_csv_source(ImportSource source, std::string_view text, const ImportRowMapper& mapper);

// The mapper all CSV kinds share: fields through the alias table, tags, favourite, and as custom
// fields every non-empty column outside the kind's `columns`.
ImportRow map_import_row(const ImportFields& record, std::span<const std::string_view> columns);

// The value of the first alias that is a column of the record, even when it is empty; "" when
// none is.
std::string_view first_alias_value(const ImportFields& record, std::span<const std::string_view> aliases);

// Pieces between "," and ";", trimmed of white space, empty ones dropped, in order.
WipedVector<WipedString> split_import_tags(std::string_view text);

// The mapper of the generic kind, which reads this program's own plaintext export: the formula
// escape "apostrophe_v1" undone, then the shared mapper, then the members of custom_fields_json
// that no column already gave.
ImportRow read_own_export_csv(const ImportFields& record);

}  // namespace tessaryn::import_export
