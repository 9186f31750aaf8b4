#include "import_export/sources.hpp"

#include <algorithm>
#include <array>

#include "import_export/bitwarden_json.hpp"
#include "import_export/csv.hpp"
#include "json/json_wipe.hpp"
#include "import_export/keepass_xml.hpp"
#include "import_export/text.hpp"
#include "json/parse_tree.hpp"

namespace tessaryn::import_export {
namespace {

using Names = std::span<const std::string_view>;

constexpr std::string_view kChromeColumns[] = {"name", "url", "username", "password", "note"};
constexpr std::string_view kFirefoxColumns[] = {"url",  "username", "password",    "httprealm",
                                                "formactionorigin", "guid", "timecreated", "timepasswordchanged"};
constexpr std::string_view kSafariColumns[] = {"title", "url", "username", "password", "notes", "otpauth"};
constexpr std::string_view kBitwardenColumns[] = {"folder", "favorite", "type",           "name",           "notes",
                                                  "fields", "reprompt", "login_uri", "login_username", "login_password",
                                                  "login_totp"};
constexpr std::string_view kOnePasswordColumns[] = {"title",    "url",      "username", "password", "otpauth",
                                                    "favorite", "archived", "tags",     "notes"};
constexpr std::string_view kLastPassColumns[] = {"url", "username", "password", "extra", "name", "grouping", "fav"};
constexpr std::string_view kKeePassColumns[] = {"group", "title", "username", "password", "url", "notes", "totp"};
constexpr std::string_view kGenericColumns[] = {"formula_escape_version", "title", "url",      "username",
                                                "password",               "notes", "tags",     "category",
                                                "template",               "project", "custom_fields_json"};

struct SourceInfo {
  std::string_view id;
  std::string_view label;
  Names columns;
};

constexpr SourceInfo kSources[kImportSourceCount] = {
    {"chrome_csv", "Chrome CSV", kChromeColumns},
    {"edge_csv", "Microsoft Edge CSV", kChromeColumns},
    {"firefox_csv", "Firefox CSV", kFirefoxColumns},
    {"safari_csv", "Safari CSV", kSafariColumns},
    {"bitwarden_json", "Bitwarden JSON", {}},
    {"bitwarden_csv", "Bitwarden CSV", kBitwardenColumns},
    {"one_password_csv", "1Password CSV", kOnePasswordColumns},
    {"lastpass_csv", "LastPass CSV", kLastPassColumns},
    {"keepass_csv", "KeePass CSV", kKeePassColumns},
    {"keepass_xml", "KeePass XML", {}},
    {"generic_csv", "通用 CSV", kGenericColumns},
};

const SourceInfo& info(ImportSource source) { return kSources[static_cast<std::size_t>(source)]; }

// The alias table: the columns that fill each field, in order of preference.
constexpr std::string_view kSourceIdAliases[] = {"id", "guid", "uuid"};
constexpr std::string_view kItemTypeAliases[] = {"type", "kind"};
constexpr std::string_view kTitleAliases[] = {"name", "title"};
constexpr std::string_view kUsernameAliases[] = {"username", "login_username", "user", "email"};
constexpr std::string_view kPasswordAliases[] = {"password", "login_password", "pass"};
constexpr std::string_view kUrlAliases[] = {"url", "uri", "login_uri", "hostname"};
constexpr std::string_view kNotesAliases[] = {"notes", "note", "extra"};
constexpr std::string_view kFolderAliases[] = {"folder", "group", "grouping"};
constexpr std::string_view kTagsAliases[] = {"tags"};
constexpr std::string_view kFavoriteAliases[] = {"favorite", "fav"};
constexpr std::string_view kTotpAliases[] = {"totp", "login_totp", "otpauth", "otp"};
constexpr std::string_view kCreatedAliases[] = {"created", "created_at", "timecreated"};
constexpr std::string_view kUpdatedAliases[] = {"updated", "updated_at", "timepasswordchanged"};

constexpr std::string_view kFormulaEscapeAliases[] = {"formula_escape_version"};

bool contains(Names names, std::string_view name) { return std::find(names.begin(), names.end(), name) != names.end(); }

WipedString alias(const ImportFields& record, Names aliases) { return WipedString(first_alias_value(record, aliases)); }

// "'=SUM(A1)" back to "=SUM(A1)"; every other value stays.
std::string_view undo_formula_escape(std::string_view value) {
  if (value.size() > 1 && value[0] == '\'' && std::string_view("=+-@").find(value[1]) != std::string_view::npos)
    return value.substr(1);
  return value;
}

// The members of an export's custom_fields_json column, when it is one object of strings.
// The record keys an export writes each column from: a member under one of them that repeats its
// column is that column again, not a field of its own.
struct ExportColumnKeys {
  WipedString ImportRow::*column;
  std::array<std::string_view, 3> keys;  // unused places stay empty
};
constexpr ExportColumnKeys kExportColumnKeys[] = {
    {&ImportRow::title, {"title"}},
    {&ImportRow::url, {"url", "host", "panel_url"}},
    {&ImportRow::username, {"username", "account_email"}},
    {&ImportRow::password, {"password", "login_password", "api_secret"}},
    {&ImportRow::notes, {"notes"}},
};

bool repeats_export_column(const ImportRow& row, std::string_view name, std::string_view value) {
  for (const ExportColumnKeys& c : kExportColumnKeys)
    if (std::find(c.keys.begin(), c.keys.end(), name) != c.keys.end() && std::string_view(row.*c.column) == value)
      return true;
  return false;
}

void add_export_custom_fields(std::string_view json_text, ImportRow& row) {
  auto tree = json::parse_json_tree(json_text);
  if (!tree) return;
  const tessaryn::json::JsonWipe wipe(*tree);
  if (!tree->is_object()) return;
  for (const auto& [name, value] : tree->items())
    if (!value.is_string()) return;
  for (const auto& [name, value] : tree->items()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text.empty() || repeats_export_column(row, name, text)) continue;
    if (name == "totp" && row.totp.empty()) {
      row.totp = WipedString(text);
      continue;
    }
    if (!row.custom_fields.contains(name)) row.custom_fields.set(name, text);
  }
}

ImportRowMapper kind_mapper(ImportSource source) {
  const Names columns = info(source).columns;
  if (source == ImportSource::generic_csv) return read_own_export_csv;
  if (source != ImportSource::bitwarden_csv)
    return [columns](const ImportFields& record) { return map_import_row(record, columns); };
  return [columns](const ImportFields& record) {
    ImportRow row = map_import_row(record, columns);
    if (const auto fields = record.find("fields"); fields && !fields->empty())
      row.custom_fields.set("bitwarden_fields", *fields);
    return row;
  };
}

}  // namespace

std::string_view import_source_id(ImportSource source) { return info(source).id; }
std::string_view import_source_label(ImportSource source) { return info(source).label; }
std::span<const std::string_view> import_source_columns(ImportSource source) { return info(source).columns; }

std::optional<ImportSource> import_source_from_id(std::string_view id) {
  for (std::size_t i = 0; i < kImportSourceCount; ++i)
    if (kSources[i].id == id) return static_cast<ImportSource>(i);
  return std::nullopt;
}

std::string_view first_alias_value(const ImportFields& record, std::span<const std::string_view> aliases) {
  for (std::string_view name : aliases)
    if (const auto value = record.find(name)) return *value;
  return {};
}

WipedVector<WipedString> split_import_tags(std::string_view text) {
  WipedVector<WipedString> tags;
  while (true) {
    const std::size_t cut = std::min(text.find_first_of(",;"), text.size());
    const std::string_view piece = trim_import_text(text.substr(0, cut));
    if (!piece.empty()) tags.emplace_back(piece);
    if (cut == text.size()) return tags;
    text.remove_prefix(cut + 1);
  }
}

ImportRow map_import_row(const ImportFields& record, std::span<const std::string_view> columns) {
  ImportRow row;
  row.source_id = alias(record, kSourceIdAliases);
  row.item_type = alias(record, kItemTypeAliases);
  row.title = alias(record, kTitleAliases);
  row.username = alias(record, kUsernameAliases);
  row.password = alias(record, kPasswordAliases);
  row.url = alias(record, kUrlAliases);
  row.notes = alias(record, kNotesAliases);
  row.folder = alias(record, kFolderAliases);
  row.tags = split_import_tags(first_alias_value(record, kTagsAliases));
  const WipedString favorite = ascii_lower(first_alias_value(record, kFavoriteAliases));
  row.favorite = favorite == "true" || favorite == "yes" || favorite == "1";
  row.totp = alias(record, kTotpAliases);
  row.created = alias(record, kCreatedAliases);
  row.updated = alias(record, kUpdatedAliases);
  row.custom_fields = record;
  row.custom_fields.retain(
      [&](std::string_view name, std::string_view value) { return !value.empty() && !contains(columns, name); });
  row.raw_fields = record;
  return row;
}

ImportRow read_own_export_csv(const ImportFields& record) {
  const ImportFields copy = first_alias_value(record, kFormulaEscapeAliases) == "apostrophe_v1"
                                ? record.with_values_changed(undo_formula_escape)
                                : record;
  ImportRow row = map_import_row(copy, kGenericColumns);
  if (const auto json_text = copy.find("custom_fields_json")) add_export_custom_fields(*json_text, row);
  return row;
}

Result<ParsedImport> read_csv_source(ImportSource source, std::string_view text, const ImportRowMapper& mapper) {
  auto table = read_import_csv(text);
  if (!table) return fail(table.error());
  ParsedImport parsed;
  parsed.rows.reserve(table->records.size());
  for (ImportFields& record : table->records) {
    ImportRow row = mapper(record);
    record = ImportFields();  // a row that changed its values holds them itself now
    row.source_label = std::string(import_source_label(source));
    if (trim_import_text(row.title).empty()) row.title = trim_import_text(row.url).empty() ? row.username : row.url;
    parsed.rows.push_back(std::move(row));
  }
  parsed.issues = std::move(table->issues);
  parsed.headers = table->headers->names();
  for (const WipedString& name : parsed.headers)
    if (!contains(HANDLED_IMPORT_COLUMNS, name)) parsed.unknown_fields.push_back(name);
  return parsed;
}

Result<ParsedImport> parse_import_source(ImportSource source, std::string_view text) {
  if (is_csv_import_source(source)) return read_csv_source(source, text, kind_mapper(source));
  if (source == ImportSource::bitwarden_json) return read_bitwarden_json(text);
  return read_keepass_xml(text);
}

}  // namespace tessaryn::import_export
