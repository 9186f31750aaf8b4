#include "vault/model/document.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <type_traits>
#include <unordered_map>

#include "json/schema.hpp"

namespace tessaryn::vault {
namespace {

std::string plain(const WipedString& text) { return std::string(text.data(), text.size()); }

// The document is written at every commit and view, each time about as long as the last: reserving
// that length up front spares the regrowth copies and the wiping of the outgrown buffers.
std::atomic<std::size_t> last_document_size{0};

}  // namespace

WipedString write_vault_data_json(const VaultData& doc) {
  const std::size_t hint = last_document_size.load(std::memory_order_relaxed);
  WipedString text = json::to_json_text(doc, hint + hint / 16);
  last_document_size.store(text.size(), std::memory_order_relaxed);
  return text;
}
namespace {

// Elements [from, to) of a list as json::to_json_text writes the whole list (the bracket before
// the first, a comma before every other, the bracket after the last), as part `part`.
template <typename T>
WipedString write_list_part(const std::vector<T>& list, std::size_t from, std::size_t to, std::uint32_t part,
                            std::size_t reserve, std::vector<WrittenList::Place>& places) {
  json::JsonOut out;  // at depth 0 it writes no separator of its own
  if (reserve) out.reserve(reserve);
  for (std::size_t i = from; i < to; ++i) {
    out.raw_value(i == 0 ? "[" : ",");
    const auto begin = static_cast<std::uint32_t>(out.view().size());
    json::write_value(out, list[i]);
    places[i] = {part, begin, static_cast<std::uint32_t>(out.view().size())};
  }
  if (to == list.size()) out.raw_value(list.empty() ? "[]" : "]");
  return out.take();
}

// A list in `parts` parts written at once, each but the first on a thread of its own.
template <typename T>
WrittenList write_list(const std::vector<T>& list, std::size_t parts, std::size_t reserve) {
  WrittenList out;
  out.places.resize(list.size());
  out.parts.resize(parts);
  const auto bound = [&](std::size_t p) { return list.size() * p / parts; };
  std::vector<std::future<void>> others;
  for (std::size_t p = 1; p < parts; ++p)
    others.push_back(std::async(std::launch::async | std::launch::deferred, [&, p] {
      out.parts[p] = write_list_part(list, bound(p), bound(p + 1), static_cast<std::uint32_t>(p), reserve / parts,
                                     out.places);
    }));
  out.parts[0] = write_list_part(list, 0, bound(1), 0, reserve / parts, out.places);
  for (auto& other : others) other.get();
  return out;
}

// A list's parts as one raw value.
void put_list(json::JsonOut& out, const WrittenList& list) {
  std::vector<std::string_view> parts;
  if (list.by_element) {
    // As write_list_part puts them: a bracket before the first, a comma before every other.
    parts.reserve(2 * list.elements.size() + 1);
    for (std::size_t i = 0; i < list.elements.size(); ++i) {
      parts.emplace_back(i == 0 ? "[" : ",");
      parts.push_back(list.elements[i]);
    }
    parts.emplace_back(list.elements.empty() ? "[]" : "]");
  } else {
    for (const WipedString& part : list.parts) parts.emplace_back(part.data(), part.size());
  }
  out.raw_value_in_parts(parts);
}

std::size_t text_size(const WrittenList& list) {
  std::size_t n = 0;
  for (const WipedString& part : list.parts) n += part.size();
  for (std::string_view element : list.elements) n += element.size() + 1;
  return n;
}

}  // namespace

WrittenEntities write_record_entities_json(const VaultData& doc) {
  const std::size_t hint = last_document_size.load(std::memory_order_relaxed);
  // Writing a large vault's records is memory-bound: two writers at once finish in about half
  // the time.
  WrittenEntities out;
  out.records = write_list(doc.records, doc.records.size() >= 64 ? 2 : 1, hint + hint / 16);
  out.recycle_bin = write_list(doc.recycle_bin, 1, 0);
  return out;
}

// `work(from, to)` over [0, n) in two halves at once when n is large, the second on a thread of its own.
template <typename Work>
void in_halves(std::size_t n, const Work& work) {
  if (n < 64) return work(0, n);
  auto other = std::async(std::launch::async | std::launch::deferred, [&] { work(n / 2, n); });
  work(0, n / 2);
  other.get();
}

WrittenEntities write_record_entities_json(const VaultData& doc, std::shared_ptr<RecordTexts> previous) {
  auto next = std::make_shared<RecordTexts>();
  if (previous) next->digest_key = previous->digest_key;
  const std::size_t n = doc.records.size();
  next->entries.resize(n);
  // The entry at `at` of `previous` when it was written from a record equal to `record`.
  const auto take = [&](std::size_t at, const Record& record) -> std::unique_ptr<RecordTexts::Entry> {
    if (!previous || at >= previous->entries.size()) return nullptr;
    auto& entry = previous->entries[at];
    if (!entry || entry->record.id != record.id || !(entry->record == record)) return nullptr;
    return std::move(entry);
  };
  // An edit keeps every record in its place, so each is looked for first where it was (the
  // comparisons, most of the work, in two halves at once); ids are indexed only for what is not
  // found there, and the records found nowhere are written anew, again in two halves.
  if (previous) {
    in_halves(n, [&](std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to; ++i) next->entries[i] = take(i, doc.records[i]);
    });
    std::unordered_map<std::string_view, std::size_t> by_id;
    bool indexed = false;
    for (std::size_t i = 0; i < n; ++i) {
      if (next->entries[i]) continue;
      if (!indexed) {
        for (std::size_t k = 0; k < previous->entries.size(); ++k)
          if (previous->entries[k]) by_id.emplace(previous->entries[k]->record.id, k);
        indexed = true;
      }
      if (auto found = by_id.find(doc.records[i].id); found != by_id.end()) {
        const std::size_t at = found->second;
        by_id.erase(found);  // each entry is taken at most once
        next->entries[i] = take(at, doc.records[i]);
      }
    }
    previous.reset();  // what was not taken: records since changed or gone
  }
  in_halves(n, [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
      if (!next->entries[i])
        next->entries[i] = std::make_unique<RecordTexts::Entry>(
            RecordTexts::Entry{doc.records[i], write_record_json(doc.records[i]), {}});
  });

  WrittenEntities out;
  out.records.by_element = true;
  out.records.elements.reserve(n);
  for (const auto& entry : next->entries) out.records.elements.emplace_back(entry->text.data(), entry->text.size());
  out.recycle_bin = write_list(doc.recycle_bin, 1, 0);
  out.record_texts = std::move(next);
  return out;
}

WipedString write_vault_data_json(const VaultData& doc, const WrittenEntities& entities) {
  const std::size_t hint = last_document_size.load(std::memory_order_relaxed);
  json::JsonOut out;
  out.reserve(std::max(hint + hint / 16, text_size(entities.records) + text_size(entities.recycle_bin) + 4096));
  // As json::write_record writes the document, with the two lists' texts in their places.
  out.begin_object();
  json::for_each_field<VaultData>([&](const auto& f) {
    const auto& v = doc.*(f.member);
    if (f.emit == json::Emit::Never || (f.emit == json::Emit::UnlessUnset && json::is_unset(v))) return;
    out.plain_key(f.key);
    using Member = std::decay_t<decltype(v)>;
    if constexpr (std::is_same_v<Member, std::vector<Record>>) {
      if (&v == &doc.records) return put_list(out, entities.records);
    } else if constexpr (std::is_same_v<Member, std::vector<RecycleBinEntry>>) {
      if (&v == &doc.recycle_bin)
        return put_list(out, entities.recycle_bin);
    }
    json::write_value(out, v);
  });
  out.end_object();
  WipedString text = out.take();
  last_document_size.store(text.size(), std::memory_order_relaxed);
  return text;
}

WipedString write_record_json(const Record& record) { return json::to_json_text(record); }
WipedString write_recycle_bin_entry_json(const RecycleBinEntry& entry) { return json::to_json_text(entry); }
WipedString write_vault_draft_json(const VaultDraft& draft) { return json::to_json_text(draft); }
WipedString write_app_lock_json(const AppLockSettings& app_lock) { return json::to_json_text(app_lock); }
WipedString write_notification_settings_json(const NotificationSettings& settings) {
  return json::to_json_text(settings);
}

std::string write_project_json(const Project& project) { return plain(json::to_json_text(project)); }
std::string write_category_json(const Category& category) { return plain(json::to_json_text(category)); }
std::string write_template_json(const Template& tmpl) { return plain(json::to_json_text(tmpl)); }
std::string write_reminder_json(const Reminder& reminder) { return plain(json::to_json_text(reminder)); }
std::string write_backup_settings_json(const BackupAutomationSettings& settings) {
  return plain(json::to_json_text(settings));
}

nlohmann::json vault_data_to_value(const VaultData& doc) { return json::to_value(doc); }
nlohmann::json record_to_value(const Record& record) { return json::to_value(record); }

}  // namespace tessaryn::vault
