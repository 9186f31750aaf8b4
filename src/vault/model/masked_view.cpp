#include "vault/model/masked_view.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <future>
#include <span>
#include <type_traits>

#include "common/utf8.hpp"
#include "json/schema.hpp"
#include "vault/model/builtin_templates.hpp"
#include "vault/model/document.hpp"
#include "vault/model/field_classification.hpp"
#include "vault/model/normalize.hpp"

namespace tessaryn::vault {

namespace {

// A field of type "password" holds a password whether or not its "敏感" box is ticked: the
// health centre judges it as one, so the view and the search treat it as one too.
bool marks_sensitive(const TemplateField& f) { return f.sensitive || f.field_type == "password"; }

bool template_marks_sensitive(const Template* tmpl, std::string_view key) {
  if (tmpl == nullptr) return false;
  for (const TemplateField& f : tmpl->fields)
    if (f.key == key) return marks_sensitive(f);
  const std::string normalized = normalize_field_key(key);
  if (normalized.empty() || normalized == key) return false;
  for (const TemplateField& f : tmpl->fields)
    if (f.key == normalized) return marks_sensitive(f);
  return false;
}

// The keys a record's one-time-password seed is kept under (an import writes its TOTP column to
// the first); no built-in template has them, so neither the key test nor a template would hide it.
bool is_record_totp_key(std::string_view key) { return key == "totp" || key == "otp"; }

// A free text whose "是否敏感内容" box is ticked (the default) keeps its content as a secret.
bool flagged_sensitive_content(const FieldMap* fields) {
  if (fields == nullptr) return false;
  auto it = fields->find("sensitive_content");
  return it != fields->end() && it->second == "true";
}

// The one test of the masked view and of reveal: a secret key, a field its template marks, a
// field an import made from a column whose name holds secrets, the record's TOTP seed, or the
// content of a record that flags it sensitive.
bool sensitive_in(const Template* tmpl, std::string_view key, bool content_flagged) {
  return is_sensitive_field_key(key) || template_marks_sensitive(tmpl, key) || is_secret_import_key(key) ||
         is_record_totp_key(key) || (content_flagged && key == "content");
}

std::string marker_key(std::string_view key) {
  std::string marker;
  marker.reserve(kSecretPresenceMarker.size() + key.size());
  marker.append(kSecretPresenceMarker).append(key);
  return marker;
}

}  // namespace

void mask_fields(const VaultData& doc, std::string_view template_id,
                 std::unordered_map<std::string, std::string>& fields) {
  const Template* tmpl = find_template(doc.templates, template_id);
  const bool flagged = flagged_sensitive_content(&fields);
  std::vector<std::string> markers;
  for (auto& [key, value] : fields) {
    if (!sensitive_in(tmpl, key, flagged)) continue;
    if (!trim_white_space(value).empty()) markers.push_back(marker_key(key));
    wipe_string(value);
    value.clear();
  }
  for (std::string& marker : markers) fields.insert_or_assign(std::move(marker), "1");
}

void mask_record(const VaultData& doc, Record& record) {
  mask_fields(doc, record.template_id, record.fields);
  wipe_string(record.secret);
  record.secret.clear();
}

bool is_sensitive_field(const VaultData& doc, std::string_view template_id, std::string_view key,
                        const std::unordered_map<std::string, std::string>* fields) {
  return sensitive_in(find_template(doc.templates, template_id), key, flagged_sensitive_content(fields));
}

bool any_open_field(const VaultData& doc, const Record& record,
                    const std::function<bool(std::string_view value)>& test) {
  const Template* tmpl = find_template(doc.templates, record.template_id);
  const bool flagged = flagged_sensitive_content(&record.fields);
  for (const auto& [key, value] : record.fields)
    if (!sensitive_in(tmpl, key, flagged) && test(value)) return true;
  return false;
}

namespace {

// The masked view is about as long at every unlock and view; reserving that length spares the
// regrowth copies and the wiping of the outgrown buffers.
std::atomic<std::size_t> last_view_size{0};

// Writes fields as mask_fields would leave them, straight from the record: a sensitive value as
// "", plus a marker set to "1" for each that held text (a marker replaces a field of its name),
// in ascending key order like every map. No value is copied, so no secret is either.
void write_masked_fields(json::JsonOut& out, const VaultData& doc, std::string_view template_id,
                         const std::unordered_map<std::string, std::string>& fields) {
  const Template* tmpl = find_template(doc.templates, template_id);
  struct Entry {
    std::string_view key;
    std::string_view value;
    bool marker;
  };
  std::vector<Entry> entries;
  std::vector<std::string> marker_keys;
  entries.reserve(2 * fields.size());
  marker_keys.reserve(fields.size());  // never reallocated: the entries view these keys
  const bool flagged = flagged_sensitive_content(&fields);
  for (const auto& [key, value] : fields) {
    if (!sensitive_in(tmpl, key, flagged)) {
      entries.push_back({key, value, false});
      continue;
    }
    entries.push_back({key, {}, false});
    if (!trim_white_space(value).empty()) {
      marker_keys.push_back(marker_key(key));
      entries.push_back({marker_keys.back(), "1", true});
    }
  }
  // A marker sorts before a field of the same name, which is then dropped.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.key != b.key ? a.key < b.key : a.marker > b.marker;
  });
  out.begin_object();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0 && entries[i].key == entries[i - 1].key) continue;
    out.key(entries[i].key);
    out.string(entries[i].value);
  }
  out.end_object();
}

// The JSON text of mask_record's result, written from the record itself.
void write_masked_record(json::JsonOut& out, const VaultData& doc, const Record& record,
                         const ViewCountLookup* counts) {
  out.begin_object();
  json::for_each_field<Record>([&](const auto& f) {
    using M = typename std::decay_t<decltype(f)>::Member;
    const M& value = record.*(f.member);
    if constexpr (std::is_same_v<M, std::string>) {
      if (f.member == &Record::secret) return;  // masked to "", which is never written
    }
    if (f.emit == json::Emit::Never || (f.emit == json::Emit::UnlessUnset && json::is_unset(value))) return;
    out.plain_key(f.key);
    if constexpr (std::is_same_v<M, std::unordered_map<std::string, std::string>>) {
      if (f.member == &Record::fields) return write_masked_fields(out, doc, record.template_id, value);
    }
    if constexpr (std::is_same_v<M, std::uint64_t>) {
      if (f.member == &Record::view_count && counts != nullptr) {
        if (auto count = (*counts)(record.id)) return out.u64(*count);
      }
    }
    json::write_value(out, value);
  });
  out.end_object();
}

// How many records ahead of the one being written their fields are asked for.
constexpr std::size_t kPrefetchAhead = 6;

// Asks for the memory around a record's first field node. A map's nodes are allocated one after
// the other as its fields are read, with their longer values beside them, and the first node
// iterated is the last one allocated: most of a record's fields lie in the 1.5 KiB below it.
// Only a hint: the addresses are computed as integers and never dereferenced.
void prefetch_fields(const Record& record) {
  if (record.fields.empty()) return;
  const auto first = reinterpret_cast<std::uintptr_t>(&*record.fields.begin());
  for (int line = -24; line < 8; ++line)
    __builtin_prefetch(reinterpret_cast<const void*>(first + static_cast<std::uintptr_t>(std::intptr_t{64} * line)));
}

// Writes `list` as a JSON array, each element masked in one scratch copy that is reused from
// element to element, so no masked copy of the whole list is ever made.
template <typename T, typename Mask>
void write_masked_list(json::JsonOut& out, const std::vector<T>& list, Mask&& mask) {
  out.begin_array();
  T scratch;
  for (const T& element : list) {
    scratch = element;
    mask(scratch);
    json::write_value(out, scratch);
  }
  out.end_array();
}

// From this many records on, the view writes the later two thirds of them on two other threads.
constexpr std::size_t kRecordsInPartsFrom = 1024;
constexpr std::size_t kRecordParts = 3;

// Records [from, to) as the array writes them, without the brackets: a comma between two.
WipedString masked_records_part(const VaultData& doc, std::span<const Record> records, const ViewCountLookup* counts,
                                std::size_t reserve) {
  json::JsonOut out;  // at depth 0 it writes no separator of its own
  if (reserve != 0) out.reserve(reserve);
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out.raw_value(",");
    if (i + kPrefetchAhead < records.size()) prefetch_fields(records[i + kPrefetchAhead]);
    write_masked_record(out, doc, records[i], counts);
  }
  return out.take();
}

// The records array of the view. A large vault's records are nearly all of the view and writing
// them is memory-bound, so the later thirds are written on threads of their own and put in after
// the first, each after a comma; the text is the one a single writer writes.
void write_masked_records(json::JsonOut& out, const VaultData& doc, const std::vector<Record>& records,
                          const ViewCountLookup* counts, std::size_t hint) {
  out.begin_array();
  const std::size_t parts = records.size() >= kRecordsInPartsFrom ? kRecordParts : 1;
  const auto bound = [&](std::size_t p) { return records.size() * p / parts; };
  std::array<std::future<WipedString>, kRecordParts> later;
  for (std::size_t p = 1; p < parts; ++p) {
    const std::span<const Record> part = std::span(records).subspan(bound(p), bound(p + 1) - bound(p));
    later[p] = std::async(std::launch::async | std::launch::deferred, [&doc, part, counts, hint, parts] {
      return masked_records_part(doc, part, counts, hint / parts + hint / 16);
    });
  }
  const std::size_t first = bound(1);
  for (std::size_t i = 0; i < first; ++i) {
    if (i + kPrefetchAhead < first) prefetch_fields(records[i + kPrefetchAhead]);
    write_masked_record(out, doc, records[i], counts);
  }
  for (std::size_t p = 1; p < parts; ++p) {
    const WipedString text = later[p].get();
    if (text.size() != 0) out.raw_value(std::string_view(text.data(), text.size()));
  }
  out.end_array();
}

}  // namespace

WipedString masked_vault_view(const VaultData& document, const ViewCountLookup* counts) {
  // Written member by member in the document's own key order: the members holding secrets are
  // masked in copies of their own (records one at a time), every other member is written from the
  // document as it is. Copying the whole document first would cost more than writing it.
  json::JsonOut out;
  const std::size_t hint = last_view_size.load(std::memory_order_relaxed);
  if (hint != 0) out.reserve(hint + hint / 16);
  out.begin_object();
  json::for_each_field<VaultData>([&](const auto& f) {
    using M = typename std::decay_t<decltype(f)>::Member;
    const M& value = document.*(f.member);
    if (f.emit == json::Emit::Never || (f.emit == json::Emit::UnlessUnset && json::is_unset(value))) return;
    out.plain_key(f.key);
    if constexpr (std::is_same_v<M, std::vector<Record>>) {
      write_masked_records(out, document, value, counts, hint);
    } else if constexpr (std::is_same_v<M, std::vector<RecycleBinEntry>>) {
      write_masked_list(out, value, [&](RecycleBinEntry& e) {
        mask_record(document, e.record);
        e.reminders.clear();
      });
    } else if constexpr (std::is_same_v<M, std::vector<VaultDraft>>) {
      write_masked_list(out, value, [&](VaultDraft& d) { mask_fields(document, d.template_id, d.fields); });
    } else if constexpr (std::is_same_v<M, AppLockSettings>) {
      AppLockSettings app_lock = value;
      wipe_string(app_lock.password_hash);
      app_lock.password_hash.clear();
      json::write_value(out, app_lock);
    } else if constexpr (std::is_same_v<M, ServerSyncSettings>) {
      ServerSyncSettings sync = value;
      for (std::string* token : {&sync.backup_upload_token, &sync.device_sync_token, &sync.sync_token}) {
        wipe_string(*token);
        token->clear();
      }
      json::write_value(out, sync);
    } else if constexpr (std::is_same_v<M, PasswordHealthState>) {
      PasswordHealthState health = value;
      AccountBreachSettings& breach = health.account_breach;
      breach.hibp_api_key_configured = !trim_white_space(breach.hibp_api_key).empty();
      wipe_string(breach.hibp_api_key);
      breach.hibp_api_key.clear();
      json::write_value(out, health);
    } else {
      json::write_value(out, value);
    }
  });
  out.end_object();
  last_view_size.store(out.view().size(), std::memory_order_relaxed);
  return out.take();
}

WipedString masked_records_json(const VaultData& document, const std::function<bool(const Record&)>& keep,
                                const ViewCountLookup* counts) {
  // No length is reserved: a search answers anything from none to every record, and an outsized
  // reservation would cost more to wipe on release than the regrowth it spares.
  json::JsonOut out;
  out.begin_array();
  // Each record is written as soon as it is chosen, while it is still in the cache. The fields of
  // a record a few places ahead are fetched meanwhile: their nodes lie together but apart from the
  // records, and a large vault does not fit in the cache.
  const std::vector<Record>& records = document.records;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i + kPrefetchAhead < records.size()) prefetch_fields(records[i + kPrefetchAhead]);
    if (keep(records[i])) write_masked_record(out, document, records[i], counts);
  }
  out.end_array();
  return out.take();
}

}  // namespace tessaryn::vault
