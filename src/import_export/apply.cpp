/*
 * Turns the rows of an import session into records on a copy of the vault document. A dry run
 * comes first and supplies the duplicate matches and the ready flag. Each row that is not blocked
 * then gets a template, a category that may depend on that template, and, unless it is skipped, a
 * complete record that is added, put over its match or merged into it. Normalising and validating
 * the whole copy come last, and an error at any step returns no document at all.
 */
#include "import_export/apply.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <unordered_set>

#include "common/time.hpp"
#include "common/utf8.hpp"
#include "import_export/text.hpp"
#include "vault/model/field_classification.hpp"
#include "vault/model/normalize.hpp"

namespace tessaryn::import_export {
namespace {

using vault::Record;
using vault::Template;

// The order is a preference: first_template_key takes the first of these that the template has.
constexpr std::array<std::string_view, 4> kPasswordKeys = {"password", "login_password", "api_secret", "license_key"};
constexpr std::array<std::string_view, 3> kUrlKeys = {"url", "host", "panel_url"};
// A merge never keeps an existing value silently under a key holding one of these.
constexpr std::array<std::string_view, 9> kMergeSensitiveFragments = {
    "password", "secret", "totp", "otp", "private_key", "mnemonic", "cvv", "card_number", "recovery"};

bool template_has_key(const Template& t, std::string_view key) {
  return std::any_of(t.fields.begin(), t.fields.end(), [&](const vault::TemplateField& f) { return f.key == key; });
}

// Gives a key even when the template has none of them, so the value is still stored: a template
// with only "host" gets the address there, one with no such key gets it under "url".
template <std::size_t N>
std::string first_template_key(const Template& t, const std::array<std::string_view, N>& keys) {
  for (std::string_view key : keys)
    if (template_has_key(t, key)) return std::string(key);
  return std::string(keys.front());
}

// A requested template id must exist; an unknown one is an error and does not fall back. Without a
// request, the type derived from the row's item type is tried first, then "free_text". The result
// points into doc.templates, so that vector must not change while it is in use.
Result<const Template*> choose_template(const vault::VaultData& doc, const ImportPlanRequest& plan, const ImportRow& row) {
  if (!plan.target_template_id.empty()) {
    for (const Template& t : doc.templates)
      if (t.id == plan.target_template_id) return &t;
    return fail(Error(kImportTemplateInvalid));
  }
  const std::string wanted = import_target_template_type(row.item_type);
  for (const Template& t : doc.templates)
    if (t.type == wanted) return &t;
  for (const Template& t : doc.templates)
    if (t.type == "free_text") return &t;
  return fail(Error(kImportTemplateMissing));
}

// Works like choose_template: a requested id or an error, then the first category whose default
// template is the chosen one, then the category with the exact fallback name. The template
// therefore has to be chosen first.
Result<const vault::Category*> choose_category(const vault::VaultData& doc, const ImportPlanRequest& plan,
                                               const Template& tmpl) {
  if (!plan.target_category_id.empty()) {
    for (const vault::Category& c : doc.categories)
      if (c.id == plan.target_category_id) return &c;
    return fail(Error(kImportCategoryInvalid));
  }
  for (const vault::Category& c : doc.categories)
    if (c.default_template_id == tmpl.id) return &c;
  for (const vault::Category& c : doc.categories)
    if (c.name == "其他") return &c;
  return fail(Error(kImportCategoryMissing));
}

// Both names are lower-cased before comparing, so a mapping for "PIN" also drops a column called
// "pin".
bool maps_to_ignore(const ImportPlanRequest& plan, std::string_view column) {
  const WipedString lowered = import_export::ascii_lower(column);
  for (const FieldMapping& m : plan.mappings)
    if (m.target_field == "ignore" && import_export::ascii_lower(m.source_field) == lowered) return true;
  return false;
}

// Runs after the standard and custom fields are stored, so a mapped value replaces what is already
// under its target key. If several mappings share a target, the last one with a non-empty value
// wins.
void apply_mappings(RecordFields& fields, const ImportPlanRequest& plan, const ImportRow& row) {
  for (const FieldMapping& m : plan.mappings) {
    if (m.target_field == "ignore") continue;
    // Looked up by the lower-cased column name; a column this row does not have is passed over.
    const auto value = row.raw_fields.find(import_export::ascii_lower(m.source_field));
    if (!value) continue;
    const std::string key =
        m.target_field == "custom_field" ? std::string(kImportFieldPrefix) + sanitize_import_field_key(m.source_field)
                                         : m.target_field;
    insert_import_field(fields, key, *value);
  }
}

Record build_record(const ImportSession& session, const ImportRow& row, const ImportPlanRequest& plan,
                    const Template& tmpl, const vault::Category& category, const vault::VaultData& working,
                    const std::string& now, const vault::ModelEnv& env) {
  Record r = vault::default_record(env);
  r.id = vault::new_id(env);
  r.category_id = category.id;
  r.template_id = tmpl.id;
  r.project_id = plan.target_project_id;
  r.title = std::string(trim_import_text(row.title));
  RecordFields& f = r.fields;
  f["title"] = r.title;
  insert_import_field(f, "username", row.username);
  insert_import_field(f, first_template_key(tmpl, kPasswordKeys), row.password);
  insert_import_field(f, first_template_key(tmpl, kUrlKeys), row.url);
  insert_import_field(f, "notes", row.notes);
  insert_import_field(f, "totp", row.totp);
  insert_import_field(f, "import_folder", row.folder);
  // A further column the user mapped to "ignore" is left out; otherwise it would come in as a
  // custom field whatever the mapping said.
  ImportFields kept_custom = row.custom_fields;
  kept_custom.retain([&](std::string_view name, std::string_view) { return !maps_to_ignore(plan, name); });
  for (const auto& [key, value] : import_custom_field_keys(kept_custom)) insert_import_field(f, key, value);
  apply_mappings(f, plan, row);
  // Written after the mappings and without the check for empty values, so no mapping can replace
  // these three and they exist even when empty.
  f["import_source"] = row.source_label;
  f["import_source_id"] = std::string(row.source_id);
  f["import_file_hash"] = session.file_hash;
  r.favorite = row.favorite;
  r.view_count = 0;
  for (const auto& tag : row.tags) r.tags.emplace_back(tag);
  // A time that does not parse becomes the time of the import. Both are set before the stamping
  // below, which takes updated_at as an argument.
  r.created_at = normalize_import_timestamp(row.created).value_or(now);
  r.updated_at = normalize_import_timestamp(row.updated).value_or(now);
  vault::stamp_field_security_metadata(working.templates, r, r.updated_at,
                                        trim_import_text(row.source_label), now);
  return r;
}

// A substring test, so longer keys count too: "login_password" matches through "password" and
// "import_totp" through "totp".
bool merge_sensitive_key(std::string_view key) {
  return std::any_of(kMergeSensitiveFragments.begin(), kMergeSensitiveFragments.end(),
                     [&](std::string_view f) { return key.find(f) != std::string_view::npos; });
}

// Fills gaps only: a non-empty existing value is never replaced. A different value under an
// ordinary key is dropped, under a sensitive key it is an error. Keys merged before that error
// stay merged, so the caller must discard the document, as apply_import_plan does.
Status merge_into(Record& existing, const Record& incoming, const std::string& now) {
  // Keys in order, so that which sensitive conflict is met first does not depend on hashing.
  std::vector<const std::pair<const std::string, std::string>*> entries;
  for (const auto& entry : incoming.fields) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const auto* entry : entries) {
    const auto& [key, value] = *entry;
    if (value.empty()) continue;
    auto it = existing.fields.find(key);
    if (it == existing.fields.end() || it->second.empty()) {
      existing.fields[key] = value;
      // Metadata is copied only along with its value; a field that keeps its existing value keeps
      // its existing metadata.
      if (auto m = incoming.field_security_metadata.find(key); m != incoming.field_security_metadata.end())
        existing.field_security_metadata.insert_or_assign(key, m->second);
      continue;
    }
    // Equal values are no conflict even under a sensitive key, so this test has to come before the
    // next one.
    if (it->second == value) continue;
    if (merge_sensitive_key(key)) return fail(Error(kImportSensitiveConflict));
  }
  for (const std::string& tag : incoming.tags)
    if (std::find(existing.tags.begin(), existing.tags.end(), tag) == existing.tags.end()) existing.tags.push_back(tag);
  existing.favorite = existing.favorite || incoming.favorite;
  existing.updated_at = now;
  return ok();
}

// The pointer leads into doc.records and may dangle after the next push_back, so it must not be
// kept from one row to another.
Record* find_record(vault::VaultData& doc, std::string_view id) {
  for (Record& r : doc.records)
    if (r.id == id) return &r;
  return nullptr;
}

}  // namespace

// An empty value leaves an earlier one standing: a blank column mapped to "notes" does not clear
// the row's own notes.
void insert_import_field(RecordFields& fields, const std::string& key, std::string_view value) {
  if (!value.empty()) fields.insert_or_assign(key, std::string(value));
}

std::string sanitize_import_field_key(std::string_view name) {
  std::string key;
  std::size_t chars = 0;
  // The limit counts characters while i counts bytes, so a multi-byte character is never cut and a
  // key can be longer than 80 bytes.
  for (std::size_t i = 0; i < name.size() && chars < kImportFieldKeyChars; ++chars) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    const Utf8Char decoded = decode_utf8(name, i);
    // A length of zero marks a byte that does not decode; stepping over one byte keeps the loop
    // moving.
    const std::size_t length = decoded.length == 0 ? 1 : decoded.length;
    // Letters beyond ASCII stay, so "交易密码" and "卡号" remain told apart, readable and found by
    // the secret-name test; separators, controls and bytes that do not decode become "_".
    const bool kept_beyond_ascii = decoded.length > 1 && decoded.code_point > 0x9F &&
                                   !is_white_space(decoded.code_point) && decoded.code_point != 0xFEFF;
    // Only ASCII bytes reach isalnum and tolower, so a locale cannot treat part of a multi-byte
    // character as a letter. "API Key" becomes "api_key".
    if (c < 0x80 && std::isalnum(c))
      key.push_back(static_cast<char>(std::tolower(c)));
    else if (kept_beyond_ascii)
      key.append(name.substr(i, length));
    else
      key.push_back('_');
    i += length;
  }
  return key;
}

// The returned views refer to values held by custom_fields, which must outlive them.
std::vector<std::pair<std::string, std::string_view>> import_custom_field_keys(const ImportFields& custom_fields) {
  std::vector<std::pair<std::string, std::string_view>> keys;
  std::unordered_set<std::string> used;
  for (const auto& [name, value] : custom_fields) {
    // A name our own export wrote from an imported field keeps its key rather than doubling it.
    std::string sanitised = sanitize_import_field_key(name);
    const std::string base = sanitised.starts_with(kImportFieldPrefix) ? std::move(sanitised)
                                                                        : std::string(kImportFieldPrefix) + sanitised;
    std::string key = base;
    // Each candidate is checked against all keys given so far, including numbered ones: "PIN",
    // "pin" and "pin_2" become "import_pin", "import_pin_2" and "import_pin_2_2".
    for (std::size_t n = 2; used.contains(key); ++n) key = base + "_" + std::to_string(n);
    used.insert(key);
    keys.emplace_back(std::move(key), value);
  }
  return keys;
}

std::optional<std::string> normalize_import_timestamp(std::string_view text) {
  auto parsed = parse_rfc3339_parts(text, true);
  if (!parsed) return std::nullopt;
  return format_rfc3339_in_offset(parsed->utc, parsed->offset_minutes);
}

// Checks every record, not just imported ones. The sets hold views into the document's own
// strings, which is enough as it does not change here. An empty project id means no project and
// passes, while category and template must both resolve.
Status validate_imported_vault(const vault::VaultData& document) {
  std::unordered_set<std::string_view> categories, templates, projects, records;
  for (const auto& c : document.categories) categories.insert(c.id);
  for (const auto& t : document.templates) templates.insert(t.id);
  for (const auto& p : document.projects) projects.insert(p.id);
  for (const Record& r : document.records) {
    if (r.id.empty() || !records.insert(r.id).second) return fail(Error(kImportRecordIdDuplicate));
    if (trim_import_text(r.title).empty()) return fail(Error(kImportCandidateInvalid));
    if (!categories.contains(r.category_id) || !templates.contains(r.template_id))
      return fail(Error(kImportCandidateInvalid));
    if (!r.project_id.empty() && !projects.contains(r.project_id)) return fail(Error(kImportCandidateInvalid));
  }
  return ok();
}

Result<AppliedImport> apply_import_plan(const ImportSession& session, const vault::VaultData& document,
                                        const ImportPlanRequest& plan, const vault::ModelEnv& env) {
  auto counts = dry_run_import_plan(session, document, plan);
  if (!counts) return fail(counts.error());
  if (!counts->ready) return fail(Error(kImportSensitiveConflict));

  // The dry run's result moves into out, so from here on only out.counts may be read.
  AppliedImport out{document, std::move(*counts)};
  vault::VaultData& working = out.document;
  const std::set<std::uint64_t> invalid = collect_blocked_import_rows(session.issues);
  const std::string now = vault::now_text(env);
  // The cursor advances only when its import_index equals the current row. This relies on the
  // matches being in ascending order with none for a blocked row: the cursor would stay on such a
  // match, and later duplicates would be added as new records.
  auto match = out.counts.duplicates.begin();  // in row order, like the walk below
  for (std::uint64_t i = 0; i < session.rows.size(); ++i) {
    if (invalid.contains(i)) continue;
    const ImportRow& row = session.rows[i];
    const ImportDuplicate* duplicate = nullptr;
    if (match != out.counts.duplicates.end() && match->import_index == i) duplicate = &*match++;

    auto tmpl = choose_template(working, plan, row);
    if (!tmpl) return fail(tmpl.error());
    auto category = choose_category(working, plan, **tmpl);
    if (!category) return fail(category.error());
    // A row without a match has nothing to replace or merge into, so it is added without asking
    // the plan for a decision.
    const DuplicateAction action = duplicate ? decided_action(plan, i) : DuplicateAction::keep_both;
    // Comes after the template and category choice, so even a skipped row fails the import when
    // neither can be found.
    if (action == DuplicateAction::skip) continue;
    Record record = build_record(session, row, plan, **tmpl, **category, working, now, env);

    if (action == DuplicateAction::keep_both) {
      working.records.push_back(std::move(record));
      continue;
    }
    // The match is not null here, since rows without one left through keep_both. The record is
    // searched by id for each row because earlier additions may have moved the records in memory.
    Record* existing = find_record(working, duplicate->existing_record_id);
    if (existing == nullptr) return fail(Error(kImportDuplicateChanged));
    if (action == DuplicateAction::overwrite) {
      // Id and creation time are carried over before the move replaces the whole record; the rest,
      // such as tags, favourite and view count, comes from the import.
      record.id = existing->id;
      record.created_at = existing->created_at;
      *existing = std::move(record);
      continue;
    }
    if (auto st = merge_into(*existing, record, now); !st) return fail(st.error());
  }
  // Normalising comes first so that validation judges the document exactly as it is returned.
  vault::normalize_vault_data(working, env);
  if (auto st = validate_imported_vault(working); !st) return fail(st.error());
  return out;
}

}  // namespace tessaryn::import_export
