#pragma once
// The JSON forms of the vault document and its members: compact text (key order of the
// declarations, written in one pass into one buffer) and the value tree (keys sorted), both
// driven by the schema tables in types.hpp. Lists of members are written element by element
// in their own forms.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/secret.hpp"
#include "vault/model/types.hpp"

namespace tessaryn::vault {

// Forms that can hold a secret (field values, tokens, the lock hash) come in buffers that wipe
// themselves when released; the others are plain text.
WipedString write_vault_data_json(const VaultData& doc);
WipedString write_record_json(const Record& record);
WipedString write_recycle_bin_entry_json(const RecycleBinEntry& entry);

// A list written as write_vault_data_json writes it, in parts that follow one another (written
// at once on threads of their own), with where each element's text lies.
struct WrittenList {
  struct Place {
    std::uint32_t part;
    std::uint32_t begin;
    std::uint32_t end;
  };
  std::vector<WipedString> parts;  // one after the other: the list's text
  std::vector<Place> places;       // of each element, in list order
  // Or, when the list was written from a RecordTexts, each element's text apart (held there), the
  // brackets and commas between them left to whoever writes the list.
  std::vector<std::string_view> elements;
  bool by_element = false;
  // The compact text of element i, as it is written alone.
  std::string_view element(std::size_t i) const {
    if (by_element) return elements[i];
    const Place& p = places[i];
    return {parts[p.part].data() + p.begin, p.end - p.begin};
  }
};

// The records' texts as a commit wrote them, each beside a copy of the record it was written
// from: at the next commit a record equal to its copy keeps its text, and the keyed digest the
// change recording took of it, so one edit writes one record. Held by the session (its heap is
// wiped when freed, like the rest of the document) and never shared between sessions. A copy
// that differs from the record only costs the text being written again: nothing here can give a
// record a text that is not its own.
struct RecordTexts {
  struct Entry {
    Record record;
    WipedString text;
    std::optional<std::array<std::uint8_t, 16>> digest;  // under `digest_key`; none when not taken
  };
  std::vector<std::unique_ptr<Entry>> entries;  // in the order of the document's records
  std::shared_ptr<const void> digest_key;       // the key every present digest was taken under
};

// The records and the recycle bin written apart, each as write_vault_data_json writes it, so a
// commit can write them while it works out the rest of the document, and the change recording can
// tell an unchanged entity by its text. The records are written in two halves at once.
struct WrittenEntities {
  WrittenList records;
  WrittenList recycle_bin;
  // When written with a RecordTexts: the texts of `records` and their digests, for the next commit.
  std::shared_ptr<RecordTexts> record_texts;
};
WrittenEntities write_record_entities_json(const VaultData& doc);
// The same texts, the records taken from `previous` where they equal their copies there (its
// entries are moved into the result's record_texts, so `previous` must not be in use elsewhere).
WrittenEntities write_record_entities_json(const VaultData& doc, std::shared_ptr<RecordTexts> previous);
// write_vault_data_json(doc) byte for byte, the records and recycle bin taken from `entities`,
// which must have been written from this document's records and recycle bin as they are.
WipedString write_vault_data_json(const VaultData& doc, const WrittenEntities& entities);
WipedString write_vault_draft_json(const VaultDraft& draft);
WipedString write_app_lock_json(const AppLockSettings& app_lock);
WipedString write_notification_settings_json(const NotificationSettings& settings);

std::string write_project_json(const Project& project);
std::string write_category_json(const Category& category);
std::string write_template_json(const Template& tmpl);
std::string write_reminder_json(const Reminder& reminder);
std::string write_backup_settings_json(const BackupAutomationSettings& settings);

nlohmann::json vault_data_to_value(const VaultData& doc);
nlohmann::json record_to_value(const Record& record);

}  // namespace tessaryn::vault
