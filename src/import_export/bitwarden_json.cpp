/*
 * Turns the text of a JSON export into import rows in two stages: the text is parsed into a tree,
 * then the tree is walked and each element of `items` becomes a row. Lookups return pointers or
 * views into that tree, so it must stay alive until the rows are built. A member that is missing
 * or has the wrong type reads as empty instead of failing; failures come from the parse, the root
 * checks, the item count or an oversized custom field value, and these end the whole import
 * without partial rows.
 */
#include "import_export/bitwarden_json.hpp"

#include <map>
#include <string>

#include "import_export/csv.hpp"
#include "json/json_wipe.hpp"
#include "import_export/sources.hpp"
#include "json/parse_tree.hpp"
#include "vault/model/builtin_templates.hpp"

namespace tessaryn::import_export {
namespace {

using Json = nlohmann::json;

constexpr std::uint64_t kHiddenFieldType = 1;
// The trailing space is the separator, because the field's name is appended directly.
constexpr std::string_view kHiddenFieldPrefix = "secret ";

// Null means either no such member or that `object` is no object, so callers can pass any element
// unchecked, even a bare 5. A member whose value is JSON null still gives a non-null pointer.
const Json* member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto at = object.find(name);
  return at == object.end() ? nullptr : &*at;
}

const Json* object_member(const Json& object, std::string_view name) {
  const Json* value = member(object, name);
  return value != nullptr && value->is_object() ? value : nullptr;
}

// Borrows the string held in the tree. Accepts a null `object`, so an item without a login needs
// no check by the caller; missing, null and non-string values all read as empty.
std::string_view string_view_member(const Json* object, std::string_view name) {
  const Json* value = object == nullptr ? nullptr : member(*object, name);
  return value != nullptr && value->is_string() ? std::string_view(value->get_ref<const std::string&>())
                                                : std::string_view();
}

WipedString string_member(const Json* object, std::string_view name) {
  return WipedString(string_view_member(object, name));
}

std::string_view item_type(const Json& item) {
  const Json* type = member(item, "type");
  // Requiring an unsigned integer sends -2, 2.0 and "2" to the login default instead of converting
  // them.
  if (type != nullptr && type->is_number_unsigned()) {
    switch (type->get<std::uint64_t>()) {
      case 2: return "secure_note";
      case 3: return "bank_card";
      case 4: return "identity";
      default: break;
    }
  }
  return "login";
}

// The first element of `uris`, when it is a non-empty array; later elements are not read.
WipedString first_uri(const Json* login) {
  const Json* uris = login == nullptr ? nullptr : member(*login, "uris");
  // The emptiness check must come before `front()`, which is undefined on an empty array.
  if (uris == nullptr || !uris->is_array() || uris->empty()) return {};
  return string_member(&uris->front(), "uri");
}

// Folder ids the user never sees, to the names the export's `folders` list gives them.
std::map<std::string_view, std::string_view> folder_names(const Json& root) {
  std::map<std::string_view, std::string_view> names;
  const Json* folders = member(root, "folders");
  if (folders == nullptr || !folders->is_array()) return names;
  for (const Json& folder : *folders) {
    const Json* id = member(folder, "id");
    const Json* name = member(folder, "name");
    // Both members must be strings, or the entry is skipped and its items keep showing the id.
    // `emplace` keeps the first name when an id repeats.
    if (id != nullptr && id->is_string() && name != nullptr && name->is_string())
      names.emplace(id->get_ref<const std::string&>(), name->get_ref<const std::string&>());
  }
  return names;
}

// Card and identity details have no field in a row: say so rather than drop them unseen.
bool holds_details(const Json& item, std::string_view type) {
  const Json* details = type == "bank_card" ? object_member(item, "card")
                        : type == "identity" ? object_member(item, "identity")
                                             : nullptr;
  if (details == nullptr) return false;
  for (const auto& [name, value] : details->items())
    if (!value.is_null() && !(value.is_string() && value.get_ref<const std::string&>().empty())) return true;
  // Reached when the details were all null or "", as in {"number":null,"code":""}. Other values,
  // even 0 or false, count as content.
  return false;
}

Status read_custom_fields(const Json& item, ImportFields& out) {
  const Json* fields = member(item, "fields");
  if (fields == nullptr || !fields->is_array()) return ok();
  // Keyed by the final name, so the result is sorted and holds each name once.
  std::map<WipedString, WipedString, std::less<>, WipingAllocator<std::pair<const WipedString, WipedString>>> gathered;
  for (const Json& field : *fields) {
    const Json* name = member(field, "name");
    const std::string_view value = string_view_member(&field, "value");
    // Checked before the value is stored. A value of exactly the limit passes, and the name's
    // length is not checked.
    if (value.size() > kMaxImportFieldBytes) return fail("import_field_too_large");
    WipedString key = name != nullptr && name->is_string() ? WipedString(name->get_ref<const std::string&>())
                                                            : WipedString("custom");
    // A hidden field (type 1) is a secret whatever its name: one whose name does not say so is
    // named so, and the masked view and reveal then treat it as one.
    if (const Json* type = member(field, "type");
        type != nullptr && type->is_number_unsigned() && type->get<std::uint64_t>() == kHiddenFieldType &&
        !vault::is_secret_import_name(key))
      key = WipedString(kHiddenFieldPrefix) + key;
    // The last value wins: "pin" given as 1 and then 2 ends as 2. Fields without a string name
    // share "custom" and overwrite each other likewise.
    gathered.insert_or_assign(std::move(key), WipedString(value));
  }
  ImportFields::OwnEntries entries;
  entries.reserve(gathered.size());
  // Map keys are const in place; extracting the node lets the key be moved out as well as the
  // value. Taking `begin()` each time keeps the sorted order.
  while (!gathered.empty()) {
    auto node = gathered.extract(gathered.begin());
    entries.emplace_back(std::move(node.key()), std::move(node.mapped()));
  }
  out = ImportFields(std::move(entries));
  return ok();
}

Result<ParsedImport> read_items(const Json& root) {
  if (!root.is_object()) return fail("import_bitwarden_items_missing");
  // Tested before `items`, since an encrypted export may have no such list and must still be
  // reported as encrypted. Only the boolean true matches, not the string "true".
  if (const Json* encrypted = member(root, "encrypted"); encrypted != nullptr && *encrypted == true)
    return fail("import_bitwarden_encrypted");
  const Json* items = member(root, "items");
  if (items == nullptr || !items->is_array()) return fail("import_bitwarden_items_missing");
  if (items->size() > kMaxImportRecords) return fail("import_record_limit");

  // Built once before the loop, so `folders` may stand after `items` in the text.
  const auto folders = folder_names(root);
  ParsedImport parsed;
  parsed.rows.reserve(items->size());
  for (std::size_t i = 0; i < items->size(); ++i) {
    const Json& item = (*items)[i];
    const Json* login = object_member(item, "login");
    ImportRow row;
    row.source_label = std::string(import_source_label(ImportSource::bitwarden_json));
    row.source_id = string_member(&item, "id");
    row.item_type = item_type(item);
    row.title = string_member(&item, "name");
    row.username = string_member(login, "username");
    row.password = string_member(login, "password");
    row.url = first_uri(login);
    row.notes = string_member(&item, "notes");
    const std::string_view folder_id = string_view_member(&item, "folderId");
    const auto folder = folders.find(folder_id);
    // An id with no named folder is shown as it is.
    row.folder = WipedString(folder != folders.end() ? folder->second : folder_id);
    row.totp = string_member(login, "totp");
    if (auto st = read_custom_fields(item, row.custom_fields); !st) return fail(st.error());
    const Json* favorite = member(item, "favorite");
    row.favorite = favorite != nullptr && favorite->is_boolean() && favorite->get<bool>();
    // The issue's number counts from 1, so the first item is reported as 1, and its row is still
    // added below.
    if (holds_details(item, row.item_type))
      parsed.issues.push_back({"content_not_imported", "该条目的卡片或身份信息未导入", i + 1, false});
    parsed.rows.push_back(std::move(row));
  }
  parsed.headers.emplace_back("items");
  parsed.unknown_fields.emplace_back("custom_fields");
  return parsed;
}

}  // namespace

Result<ParsedImport> read_bitwarden_json(std::string_view text) {
  auto tree = tessaryn::json::parse_json_tree(text);
  if (!tree) return fail("import_json_invalid");
  // Declared after `tree`, so it is destroyed first, while the tree still exists, and after the
  // returned rows are built.
  const tessaryn::json::JsonWipe wipe(*tree);
  return read_items(*tree);
}

}  // namespace tessaryn::import_export
