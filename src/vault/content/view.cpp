#include "vault/content/view.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "json/schema.hpp"
#include "vault/model/catalogue.hpp"
#include "vault/model/constructors.hpp"
#include "vault/model/document.hpp"
#include "vault/store/session.hpp"

namespace tessaryn::vault {

namespace {

// The key a template field gets when its template is normalised: ASCII letters lowered, every
// other character (one per code point) replaced by "_", "_" cut from both ends.
std::string normalized_template_key(std::string_view key) {
  key = trim_white_space(key);
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    if ((c & 0xC0) == 0x80 && i > 0) continue;  // continuation byte: counted with its lead
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_') out.push_back(static_cast<char>(c));
    else if (c >= 'A' && c <= 'Z') out.push_back(static_cast<char>(c - 'A' + 'a'));
    else out.push_back('_');
  }
  const auto first = out.find_first_not_of('_');
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of('_') - first + 1);
}

const Template* find_template(const VaultData& doc, std::string_view id) {
  for (const Template& t : doc.templates)
    if (t.id == id) return &t;
  return nullptr;
}

bool template_marks_sensitive(const Template& t, std::string_view key) {
  for (const TemplateField& f : t.fields)
    if (f.key == key) return f.sensitive;
  const std::string normalized = normalized_template_key(key);
  if (normalized.empty() || normalized == key) return false;
  for (const TemplateField& f : t.fields)
    if (f.key == normalized) return f.sensitive;
  return false;
}

void apply_usage(std::vector<Record>& summaries, const VaultData& doc, const DeviceStore& device) {
  auto usage = device.load_record_usage(doc.vault_id);
  if (!usage || !*usage || summaries.empty() || (*usage)->view_counts.empty()) return;
  for (Record& r : summaries)
    if (auto it = (*usage)->view_counts.find(r.id); it != (*usage)->view_counts.end()) r.view_count = it->second;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `keyword` is lower-cased already. ASCII text lowers to ASCII letter by letter, so it is searched
// in place; only other text takes the full Unicode lowering (a copy, wiped after use, since the
// text may be a field value).
bool contains(std::string_view text, std::string_view keyword) {
  bool ascii = true;
  for (const char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (!ascii) {
    std::string lowered = lower_text(text);
    const bool found = lowered.find(keyword) != std::string::npos;
    wipe_string(lowered);
    return found;
  }
  if (keyword.empty()) return true;
  if (keyword.size() > text.size()) return false;
  const std::size_t last = text.size() - keyword.size();
  for (std::size_t i = 0; i <= last; ++i) {
    if (ascii_lower(text[i]) != keyword[0]) continue;
    std::size_t k = 1;
    while (k < keyword.size() && ascii_lower(text[i + k]) == keyword[k]) ++k;
    if (k == keyword.size()) return true;
  }
  return false;
}

}  // namespace

bool is_sensitive_field(const VaultData& doc, std::string_view template_id, std::string_view key) {
  if (is_sensitive_field_key(key)) return true;
  const Template* t = find_template(doc, template_id);
  return t != nullptr && template_marks_sensitive(*t, key);
}

Result<SecretString> sensitive_field_value(const VaultData& doc, std::string_view record_id,
                                           std::string_view field_key) {
  for (const Record& r : doc.records) {
    if (r.id != record_id) continue;
    if (!is_sensitive_field(doc, r.template_id, field_key)) return fail(std::string(kFieldNotSensitive));
    auto it = r.fields.find(std::string(field_key));
    return it == r.fields.end() ? SecretString() : SecretString(it->second);
  }
  return fail(std::string(kRecordNotFound));
}

std::unordered_map<std::string, std::string> mask_fields(const VaultData& doc, std::string_view template_id,
                                                         const std::unordered_map<std::string, std::string>& fields) {
  std::unordered_map<std::string, std::string> masked;
  masked.reserve(fields.size());
  for (const auto& [key, value] : fields) {
    if (!is_sensitive_field(doc, template_id, key)) {
      masked.emplace(key, value);
      continue;
    }
    masked.emplace(key, std::string());
    if (!trim_white_space(value).empty()) masked.emplace(std::string(kSecretPresenceMarker) + key, "1");
  }
  return masked;
}

Record mask_secret_fields(const VaultData& doc, const Record& record) {
  Record masked = record;
  for (auto& [key, value] : masked.fields) wipe_string(value);
  masked.fields = mask_fields(doc, record.template_id, record.fields);
  // The flat secret an older file may still hold is never part of a view.
  wipe_string(masked.secret);
  masked.secret.clear();
  return masked;
}

VaultDraft mask_draft(const VaultData& doc, const VaultDraft& draft) {
  VaultDraft masked = draft;
  for (auto& [key, value] : masked.fields) wipe_string(value);
  masked.fields = mask_fields(doc, draft.template_id, draft.fields);
  return masked;
}

std::vector<Record> build_record_summaries(const VaultData& doc, const std::vector<Record>& records,
                                           const DeviceStore& device) {
  std::vector<Record> summaries;
  summaries.reserve(records.size());
  for (const Record& r : records) summaries.push_back(mask_secret_fields(doc, r));
  apply_usage(summaries, doc, device);
  return summaries;
}

VaultData build_vault_view(const VaultData& doc, const DeviceStore& device) {
  // Built member by member, so no unmasked copy of the records, bin or drafts is ever made.
  VaultData view;
  view.vault_data_version = doc.vault_data_version;
  view.vault_id = doc.vault_id;
  view.created_at = doc.created_at;
  view.updated_at = doc.updated_at;
  view.categories = doc.categories;
  view.projects = doc.projects;
  view.templates = doc.templates;
  view.deleted_system_template_types = doc.deleted_system_template_types;
  view.records = build_record_summaries(doc, doc.records, device);
  view.recycle_bin.reserve(doc.recycle_bin.size());
  for (const RecycleBinEntry& e : doc.recycle_bin)
    view.recycle_bin.push_back({e.id, mask_secret_fields(doc, e.record), {}, e.deleted_at, e.purge_at});
  view.drafts.reserve(doc.drafts.size());
  for (const VaultDraft& d : doc.drafts) view.drafts.push_back(mask_draft(doc, d));
  view.login_history = doc.login_history;
  view.reminders = doc.reminders;
  view.notification_settings = doc.notification_settings;
  view.app_lock.enabled = doc.app_lock.enabled;
  view.backup_settings = doc.backup_settings;
  view.server_sync = doc.server_sync;
  for (std::string* token : {&view.server_sync.sync_token, &view.server_sync.backup_upload_token,
                             &view.server_sync.device_sync_token}) {
    wipe_string(*token);
    token->clear();
  }
  view.remote_unlock = doc.remote_unlock;
  view.password_health = doc.password_health;
  AccountBreachSettings& breach = view.password_health.account_breach;
  breach.hibp_api_key_configured = !trim_white_space(doc.password_health.account_breach.hibp_api_key).empty();
  wipe_string(breach.hibp_api_key);
  breach.hibp_api_key.clear();
  view.sync_metadata = doc.sync_metadata;
  view.vault_version = doc.vault_version;
  return view;
}

WipedString vault_view_json(const VaultData& doc, const DeviceStore& device) {
  return write_vault_data_json(build_vault_view(doc, device));
}

std::string lower_text(std::string_view text) {
  bool ascii = true;
  for (const char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool record_matches_keyword(const Record& record, std::string_view keyword) {
  if (contains(record.title, keyword)) return true;
  for (const std::string& tag : record.tags)
    if (contains(tag, keyword)) return true;
  for (const auto& [key, value] : record.fields)
    if (!is_sensitive_field_key(key) && contains(value, keyword)) return true;
  return false;
}

Result<WipedString> get_vault_data(VaultState& state, const ContentContext& ctx) {
  return require_unlocked_vault(state, [&](VaultSession& s) -> Result<WipedString> {
    return vault_view_json(s.data, ctx.device_store());
  });
}

Result<WipedString> get_records(VaultState& state, const ContentContext& ctx) {
  return require_unlocked_vault(state, [&](VaultSession& s) -> Result<WipedString> {
    return json::to_json_text(build_record_summaries(s.data, s.data.records, ctx.device_store()));
  });
}

Result<WipedString> search_records(VaultState& state, std::string_view keyword, const ContentContext& ctx) {
  return require_unlocked_vault(state, [&](VaultSession& s) -> Result<WipedString> {
    const std::string lowered = lower_text(trim_white_space(keyword));
    if (lowered.empty()) return json::to_json_text(build_record_summaries(s.data, s.data.records, ctx.device_store()));
    // The matches are masked straight from the document: no unmasked copy of them is made.
    std::vector<Record> summaries;
    for (const Record& r : s.data.records)
      if (record_matches_keyword(r, lowered)) summaries.push_back(mask_secret_fields(s.data, r));
    apply_usage(summaries, s.data, ctx.device_store());
    return json::to_json_text(summaries);
  });
}

Result<WipedString> get_record_for_edit(VaultState& state, std::string_view record_id) {
  return require_unlocked_vault(state, [&](VaultSession& s) -> Result<WipedString> {
    for (const Record& r : s.data.records)
      if (r.id == record_id) return json::to_json_text(r);
    return fail(std::string(kRecordNotFound));
  });
}

}  // namespace tessaryn::vault
