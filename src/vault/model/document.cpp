#include "vault/model/document.hpp"

#include <algorithm>
#include <atomic>
#include <type_traits>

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
WrittenEntities write_record_entities_json(const VaultData& doc) {
  const std::size_t hint = last_document_size.load(std::memory_order_relaxed);
  return {json::to_json_text(doc.records, hint + hint / 16), json::to_json_text(doc.recycle_bin)};
}

WipedString write_vault_data_json(const VaultData& doc, const WrittenEntities& entities) {
  const std::size_t hint = last_document_size.load(std::memory_order_relaxed);
  json::JsonOut out;
  out.reserve(std::max(hint + hint / 16, entities.records.size() + entities.recycle_bin.size() + 4096));
  // As json::write_record writes the document, with the two lists' texts in their places.
  out.begin_object();
  json::for_each_field<VaultData>([&](const auto& f) {
    const auto& v = doc.*(f.member);
    if (f.emit == json::Emit::Never || (f.emit == json::Emit::UnlessUnset && json::is_unset(v))) return;
    out.plain_key(f.key);
    using Member = std::decay_t<decltype(v)>;
    if constexpr (std::is_same_v<Member, std::vector<Record>>) {
      if (&v == &doc.records) return out.raw_value(std::string_view(entities.records.data(), entities.records.size()));
    } else if constexpr (std::is_same_v<Member, std::vector<RecycleBinEntry>>) {
      if (&v == &doc.recycle_bin)
        return out.raw_value(std::string_view(entities.recycle_bin.data(), entities.recycle_bin.size()));
    }
    json::write_value(out, v);
  });
  out.end_object();
  WipedString text = out.take();
  last_document_size.store(text.size(), std::memory_order_relaxed);
  return text;
}

WipedString write_record_json(const Record& record) { return json::to_json_text(record); }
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
