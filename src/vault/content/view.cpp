/*
 * Builds what callers may read from an unlocked vault: the whole view, the record list, search
 * results, one record for editing and one sensitive field value. Lists and searches share
 * record_summaries_json, which writes masked records. get_record_for_edit writes a single record
 * as it is held, and sensitive_field_value gives out a single value. Texts that may hold field
 * values travel in WipedString or SecretString.
 */
#include "vault/content/view.hpp"

#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "json/schema.hpp"
#include "vault/model/builtin_templates.hpp"
#include "vault/model/constructors.hpp"
#include "vault/model/document.hpp"
#include "vault/store/session.hpp"

namespace tessaryn::vault {

namespace {

// The masked records that pass `keep`, with this device's view counts.
WipedString record_summaries_json(const VaultData& doc, const StoreContext& store,
                                  const std::function<bool(const Record&)>& keep) {
  // The JSON is written inside the callback, because the view counts are handed over there.
  return with_device_view_counts(store, doc, [&](const ViewCountLookup* counts) {
    return masked_records_json(doc, keep, counts);
  });
}

// `keyword` is lower-cased already. ASCII text lowers to ASCII letter by letter, so it is searched
// in place; only other text takes the full Unicode lowering (a copy, wiped after use, since the
// text may be a field value).
bool contains(std::string_view text, std::string_view keyword) {
  // All ASCII means that skip_ascii runs to the end of the text.
  if (skip_ascii(text, 0) != text.size()) {
    std::string lowered = lower_text(text);
    const bool found = lowered.find(keyword) != std::string::npos;
    wipe_string(lowered);
    return found;
  }
  // Must come first: keyword[0] is read in the loop below.
  if (keyword.empty()) return true;
  if (keyword.size() > text.size()) return false;
  // Cannot wrap, as the keyword is no longer than the text. For "WiFi Home" and "home" it is 9 - 4
  // = 5, where the match is found; text[i + k] stays in range for the same reason.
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

Result<SecretString> sensitive_field_value(const VaultData& doc, std::string_view record_id,
                                           std::string_view field_key) {
  for (const Record& r : doc.records) {
    if (r.id != record_id) continue;
    // Fields that are not sensitive are refused here. A sensitive field that the record does not
    // hold gives an empty value, not an error.
    if (!is_sensitive_field(doc, r.template_id, field_key, &r.fields)) return fail(std::string(kFieldNotSensitive));
    auto it = r.fields.find(std::string(field_key));
    return it == r.fields.end() ? SecretString() : SecretString(it->second);
  }
  return fail(std::string(kRecordNotFound));
}

Record mask_secret_fields(const VaultData& doc, const Record& record) {
  // Masking changes the record in place, so it works on a copy and the document keeps the real
  // values.
  Record masked = record;
  mask_record(doc, masked);
  return masked;
}

// The keyword must be lower-cased by the caller. Field values come through any_open_field and not
// straight from record.fields, so a match depends on the values it lets through.
bool record_matches_keyword(const VaultData& doc, const Record& record, std::string_view keyword) {
  if (contains(record.title, keyword)) return true;
  for (const std::string& tag : record.tags)
    if (contains(tag, keyword)) return true;
  return any_open_field(doc, record, [&](std::string_view value) { return contains(value, keyword); });
}

Result<WipedString> get_vault_data(VaultState& state, const ContentContext& ctx) {
  return require_unlocked_vault(state, [&](VaultSession& s) -> Result<WipedString> {
    return vault_view(*ctx.store, s.data);
  });
}

Result<WipedString> get_records(VaultState& state, const ContentContext& ctx) {
  return require_unlocked_vault(state, [&](VaultSession& s) -> Result<WipedString> {
    return record_summaries_json(s.data, *ctx.store, [](const Record&) { return true; });
  });
}

Result<WipedString> search_records(VaultState& state, std::string_view keyword, const ContentContext& ctx) {
  return require_unlocked_vault(state, [&](VaultSession& s) -> Result<WipedString> {
    // Trimmed and lowered once for the whole search: "  WiFi " looks for "wifi". A blank keyword
    // becomes empty and lists each record.
    const std::string lowered = lower_text(trim_white_space(keyword));
    // The matches are written masked straight from the document: no copy of them is made.
    return record_summaries_json(s.data, *ctx.store, [&](const Record& r) {
      return lowered.empty() || record_matches_keyword(s.data, r, lowered);
    });
  });
}

Result<WipedString> get_record_for_edit(VaultState& state, std::string_view record_id) {
  return require_unlocked_vault(state, [&](VaultSession& s) -> Result<WipedString> {
    // Written without masking, since an editor needs the real values; an unknown id is an error.
    for (const Record& r : s.data.records)
      if (r.id == record_id) return json::to_json_text(r);
    return fail(std::string(kRecordNotFound));
  });
}

}  // namespace tessaryn::vault
