// The three-way merge's output on a few hundred generated cases, compared with what the merge
// gave when the fixtures were written (tests/fixtures/merge/): work on the merge's speed must
// leave every result byte for byte as it was. Each case is a base, two sides edited from it by two
// replicas (every edit recorded by the real stamp walk), and their merge; a fixture holds one
// digest of each case's merged text. Seeds are fixed, so the cases are the same on every run.
// Two kinds of case, each in both modes of the merge (a remote that descends from the base, and a
// sibling that an upload put beside it, edited from an older version):
// - value trees: the tracked sections and the record entities as the merge engine takes them;
// - whole documents: typed vault documents through the merge run's road, from the three
//   documents to the merged document with its metadata.
//
// To write the fixtures again (only when the merge's rules change on purpose), run this test with
// TESSARYN_WRITE_MERGE_FIXTURE set to the fixtures' folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "support/json.hpp"
#include "sync/merge_run.hpp"
#include "sync/record.hpp"
#include "sync_merge/merge.hpp"
#include "sync_merge/recording.hpp"
#include "vault/model/document.hpp"

namespace tessaryn::sync {
namespace {

// The cases' own generator (SplitMix64): its sequence is part of the fixture, so it never changes.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t below(std::uint64_t bound) {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return bound == 0 ? 0 : (z ^ (z >> 31)) % bound;
  }

 private:
  std::uint64_t state_;
};

constexpr int kCases = 300;

std::string pick(Rng& rng, std::initializer_list<const char*> from) {
  return *(from.begin() + rng.below(from.size()));
}

Json record_entity(Rng& rng, const std::string& id) {
  Json fields = Json::object();
  const std::size_t n = rng.below(5);
  for (std::size_t i = 0; i < n; ++i)
    fields[pick(rng, {"host", "username", "password", "notes", "url", "pin"})] = "v" + std::to_string(rng.below(7));
  Json tags = Json::array();
  for (std::size_t i = rng.below(3); i > 0; --i) tags.push_back(pick(rng, {"a", "b", "c"}));
  const bool recycled = rng.below(5) == 0;
  return Json{{"id", id},
              {"location", recycled ? "recycled" : "active"},
              {"record", {{"id", id}, {"title", "t" + std::to_string(rng.below(9))}, {"fields", fields},
                          {"tags", tags}, {"favorite", rng.below(2) == 1}, {"view_count", rng.below(4)}}},
              {"reminders", Json::array()},
              {"deleted_at", recycled ? "2025-01-02T00:00:00Z" : ""},
              {"purge_at", recycled ? "2025-02-01T00:00:00Z" : ""}};
}

// A document's comparable sections: categories, deleted template types, notification settings
// and the record entities, each of a size and shape the seed picks.
Json document(Rng& rng) {
  Json doc = Json::object();
  Json categories = Json::array();
  for (std::size_t i = rng.below(4); i > 0; --i)
    categories.push_back({{"id", "c" + std::to_string(i)}, {"name", "n" + std::to_string(rng.below(5))},
                          {"sort_order", rng.below(3)}});
  doc["categories"] = categories;
  Json types = Json::array();
  for (std::size_t i = rng.below(3); i > 0; --i) types.push_back(pick(rng, {"wifi", "card", "note"}));
  doc["deleted_system_template_types"] = types;
  doc["notification_settings"] = {{"enabled", rng.below(2) == 1}, {"lead_days", rng.below(10)}};
  Json entities = Json::array();
  for (std::size_t i = 0, n = 1 + rng.below(12); i < n; ++i) entities.push_back(record_entity(rng, "r" + std::to_string(i)));
  doc["record_entities"] = entities;
  return doc;
}

// One random edit of the document: a member changed, added or removed, an entity added, moved
// to the bin or deleted, a category renamed or removed, the text array changed.
void edit(Rng& rng, Json& doc) {
  Json& entities = doc["record_entities"];
  switch (rng.below(8)) {
    case 0:
    case 1:
      if (!entities.empty()) entities[rng.below(entities.size())]["record"]["title"] = "e" + std::to_string(rng.below(9));
      break;
    case 2:
      if (!entities.empty())
        entities[rng.below(entities.size())]["record"]["fields"][pick(rng, {"host", "password", "otp"})] =
            "w" + std::to_string(rng.below(9));
      break;
    case 3:
      if (!entities.empty()) {
        Json& fields = entities[rng.below(entities.size())]["record"]["fields"];
        if (!fields.empty()) fields.erase(fields.begin());
      }
      break;
    case 4: entities.push_back(record_entity(rng, "n" + std::to_string(rng.below(1000)))); break;
    case 5:
      if (!entities.empty()) entities.erase(entities.begin() + static_cast<std::ptrdiff_t>(rng.below(entities.size())));
      break;
    case 6:
      if (!doc["categories"].empty()) doc["categories"][0]["name"] = "m" + std::to_string(rng.below(9));
      else doc["categories"].push_back({{"id", "c9"}, {"name", "new"}, {"sort_order", 0}});
      break;
    default: doc["deleted_system_template_types"].push_back("x" + std::to_string(rng.below(3))); break;
  }
}

struct Side {
  Json value;
  SyncMetadata metadata;
};

// The side after `edits` edits, each recorded by the replica at its own time.
Side edited(Rng& rng, const Side& from, const char* replica, std::int64_t start_ms, int edits) {
  Side side = from;
  for (int i = 0; i < edits; ++i) {
    const Json before = side.value;
    edit(rng, side.value);
    const FixedClock clock{std::chrono::system_clock::time_point(std::chrono::milliseconds(start_ms + i * 7))};
    for (const std::string_view section : {"categories", "deleted_system_template_types", "notification_settings"}) {
      const std::string key(section);
      stamp_local_changes(before[key], side.value[key], "/" + key, side.metadata, replica, clock);
    }
    stamp_local_changes(before["record_entities"], side.value["record_entities"], std::string(kRecordEntitiesPath),
                        side.metadata, replica, clock);
  }
  return side;
}

std::string metadata_text(const SyncMetadata& m) {
  Json out = Json::object();
  for (const auto* map : {&m.field_versions, &m.tombstones}) {
    Json entries = Json::object();
    for (const auto& [path, stamp] : *map) entries[path] = {stamp.wall_time_ms, stamp.counter, stamp.device_id};
    out[map == &m.field_versions ? "field_versions" : "tombstones"] = entries;
  }
  out["counter"] = m.logical_counter;
  out["epoch"] = m.security_epoch;
  out["schema"] = m.schema_version;
  return out.dump();
}

std::string digest_of(const std::string& text) { return hex_encode(sha256(text_bytes(text))).substr(0, 32); }

// The digest of one case's merged sections and metadata. A sibling remote is edited from the
// document before the base's own edits, with its own seeds.
std::string merged_digest(int index, RemoteLineage lineage) {
  const bool sibling = lineage == RemoteLineage::sibling;
  Rng rng((sibling ? 0x7369626C696E67ull : 0x6D65726765ull) + static_cast<std::uint64_t>(index));
  const Side origin{document(rng), {}};
  const Side base = edited(rng, origin, "base-replica", 1'000'000, 1 + static_cast<int>(rng.below(3)));
  const std::int64_t local_start = 2'000'000 + static_cast<std::int64_t>(rng.below(50));
  const std::int64_t remote_start = 2'000'000 + static_cast<std::int64_t>(rng.below(50));
  const Side local = edited(rng, base, "local-replica", local_start, 1 + static_cast<int>(rng.below(4)));
  const Side remote =
      edited(rng, sibling ? origin : base, "remote-replica", remote_start, 1 + static_cast<int>(rng.below(4)));
  const MergeEvidence evidence(base.metadata, local.metadata, remote.metadata, lineage);
  Json merged = Json::object();
  for (const std::string_view section :
       {"categories", "deleted_system_template_types", "notification_settings", "record_entities"}) {
    const std::string key(section);
    const std::string path = key == "record_entities" ? std::string(kRecordEntitiesPath) : "/" + key;
    merged[key] = merge_sync_values(base.value[key], local.value[key], remote.value[key], path, evidence);
  }
  return digest_of(merged.dump() + "\n" + metadata_text(merge_sync_metadata(local.metadata, remote.metadata)));
}

// ---- whole documents ----

vault::Record typed_record(Rng& rng, const std::string& id) {
  vault::Record r;
  r.id = id;
  r.category_id = "c" + std::to_string(rng.below(4));
  r.template_id = pick(rng, {"website", "server", "custom"});
  r.title = "t" + std::to_string(rng.below(9));
  for (std::size_t i = rng.below(5); i > 0; --i)
    r.fields[pick(rng, {"host", "username", "password", "notes", "url", "pin"})] = "v" + std::to_string(rng.below(7));
  r.favorite = rng.below(2) == 1;
  r.view_count = rng.below(4);
  for (std::size_t i = rng.below(3); i > 0; --i) r.tags.push_back(pick(rng, {"a", "b", "c"}));
  r.created_at = "2024-01-0" + std::to_string(1 + rng.below(9)) + "T00:00:00Z";
  r.updated_at = r.created_at;
  if (rng.below(4) == 0) r.field_security_metadata["password"] = {r.created_at, "", "", pick(rng, {"", "csv"})};
  if (rng.below(6) == 0) r.username = "old-" + std::to_string(rng.below(3));  // the older flat layout
  if (rng.below(6) == 0) r.category = vault::RecordCategory::server_password;
  if (rng.below(5) == 0) {
    vault::ReminderInput reminder;
    reminder.title = "renew";
    reminder.advance_days = {7, static_cast<std::int32_t>(rng.below(3))};
    r.reminder = reminder;
    r.reminder_enabled = true;
  }
  return r;
}

vault::RecycleBinEntry typed_bin_entry(Rng& rng, vault::Record record) {
  vault::RecycleBinEntry e;
  e.id = record.id;
  e.record = std::move(record);
  if (rng.below(3) == 0) {
    vault::Reminder m;
    m.id = "m-" + e.id;
    m.record_id = e.id;
    m.title = "held";
    e.reminders.push_back(m);
  }
  e.deleted_at = "2025-01-0" + std::to_string(1 + rng.below(9)) + "T00:00:00Z";
  e.purge_at = "2025-02-01T00:00:00Z";
  return e;
}

vault::Category typed_category(Rng& rng, std::size_t i) {
  vault::Category c;
  c.id = "c" + std::to_string(i);
  c.name = "n" + std::to_string(rng.below(5));
  c.sort_order = static_cast<std::int32_t>(rng.below(3));
  return c;
}

// A document of a size and shape the seed picks, with the device's own parts (drafts, sync
// bookkeeping, the remote target's last time) set so that the merge must leave them out. Some
// ids repeat, within the records and between the records and the bin.
vault::VaultData typed_document(Rng& rng) {
  vault::VaultData d;
  d.vault_id = "vault-" + std::to_string(rng.below(3));
  d.created_at = "2024-01-01T00:00:00Z";
  d.updated_at = "2024-06-01T00:00:00Z";
  for (std::size_t i = rng.below(4); i > 0; --i) d.categories.push_back(typed_category(rng, i));
  for (std::size_t i = rng.below(3); i > 0; --i) {
    vault::Project p;
    p.id = "p" + std::to_string(i);
    p.name = "project " + std::to_string(rng.below(4));
    d.projects.push_back(p);
  }
  for (std::size_t i = rng.below(3); i > 0; --i) d.deleted_system_template_types.push_back(pick(rng, {"wifi", "card", "note"}));
  for (std::size_t i = 0, n = 1 + rng.below(12); i < n; ++i)
    d.records.push_back(typed_record(rng, rng.below(15) == 0 && i > 0 ? "r0" : "r" + std::to_string(i)));
  for (std::size_t i = rng.below(4); i > 0; --i)
    d.recycle_bin.push_back(typed_bin_entry(rng, typed_record(rng, rng.below(4) == 0 ? "r1" : "b" + std::to_string(i))));
  for (std::size_t i = rng.below(3); i > 0; --i) {
    vault::Reminder m;
    m.id = "m" + std::to_string(i);
    m.record_id = "r" + std::to_string(rng.below(5));
    m.title = "due " + std::to_string(rng.below(4));
    m.advance_days = {static_cast<std::int32_t>(rng.below(30))};
    d.reminders.push_back(m);
  }
  d.notification_settings.telegram_enabled = rng.below(2) == 1;
  d.notification_settings.telegram_chat_id = "chat" + std::to_string(rng.below(3));
  d.backup_settings.local.keep_latest = static_cast<std::uint32_t>(5 + rng.below(3));
  d.backup_settings.remote.enabled = rng.below(2) == 1;
  d.backup_settings.remote.last_backup_at = "2025-03-0" + std::to_string(1 + rng.below(9)) + "T00:00:00Z";
  d.backup_settings.remote.pending = rng.below(2) == 1;
  d.server_sync.server_url = "https://sync.invalid";
  d.server_sync.remote_hash = "hash" + std::to_string(rng.below(9));
  d.server_sync.status = pick(rng, {"synced", "pending"});
  d.drafts.push_back(vault::VaultDraft{});
  d.drafts.back().id = "draft" + std::to_string(rng.below(9));
  if (rng.below(3) == 0) {
    vault::LoginHistoryEntry h;
    h.id = "h" + std::to_string(rng.below(9));
    d.login_history.push_back(h);
  }
  d.vault_version = static_cast<std::uint32_t>(rng.below(3));
  return d;
}

// One random edit of a typed document, of the kinds a user makes.
void typed_edit(Rng& rng, vault::VaultData& d, int serial) {
  auto& records = d.records;
  auto& bin = d.recycle_bin;
  const auto any = [&](auto& list) { return static_cast<std::ptrdiff_t>(rng.below(list.size())); };
  switch (rng.below(17)) {
    case 0:
    case 1:
      if (!records.empty()) records[static_cast<std::size_t>(any(records))].title = "e" + std::to_string(rng.below(9));
      break;
    case 2:
      if (!records.empty())
        records[static_cast<std::size_t>(any(records))].fields[pick(rng, {"host", "password", "otp"})] =
            "w" + std::to_string(rng.below(9));
      break;
    case 3:
      if (!records.empty()) {
        auto& fields = records[static_cast<std::size_t>(any(records))].fields;
        if (!fields.empty()) fields.erase(fields.begin());
      }
      break;
    case 4: records.push_back(typed_record(rng, "n" + std::to_string(rng.below(1000)))); break;
    case 5:
      if (!records.empty()) records.erase(records.begin() + any(records));
      break;
    case 6:
      if (!records.empty()) {
        const auto at = records.begin() + any(records);
        bin.push_back(typed_bin_entry(rng, *at));
        records.erase(at);
      }
      break;
    case 7:
      if (!bin.empty()) {
        const auto at = bin.begin() + any(bin);
        records.push_back(at->record);
        bin.erase(at);
      }
      break;
    case 8:
      if (!bin.empty()) bin.erase(bin.begin() + any(bin));
      break;
    case 9:
      if (!d.categories.empty()) d.categories[0].name = "m" + std::to_string(rng.below(9));
      else d.categories.push_back(typed_category(rng, 9));
      break;
    case 10: d.deleted_system_template_types.push_back("x" + std::to_string(rng.below(3))); break;
    case 11: d.notification_settings.telegram_message_safe_mode = !d.notification_settings.telegram_message_safe_mode; break;
    case 12:
      if (records.size() > 1) std::swap(records[0], records[records.size() - 1]);
      break;
    case 13: d.backup_settings.local.keep_latest += 1; break;
    case 14:
      if (!d.reminders.empty()) d.reminders[0].title = "moved " + std::to_string(rng.below(9));
      else d.reminders.push_back(vault::Reminder{});
      break;
    case 15:
      if (!d.projects.empty()) d.projects.erase(d.projects.begin());
      break;
    default:
      if (!records.empty()) {
        auto& r = records[static_cast<std::size_t>(any(records))];
        r.tags.push_back("t" + std::to_string(serial));
        r.username = rng.below(2) == 0 ? "" : "flat";
      }
      break;
  }
}

// The document after `edits` edits, each recorded as a commit records it; now and then one is
// left unrecorded, as by a program that did not record, so that some places carry no evidence.
vault::VaultData typed_edited(Rng& rng, const vault::VaultData& from, const char* replica, std::int64_t start_ms,
                              int edits) {
  vault::VaultData doc = from;
  for (int i = 0; i < edits; ++i) {
    vault::VaultData before = doc;
    typed_edit(rng, doc, i);
    if (rng.below(8) == 0) continue;
    const FixedClock clock{std::chrono::system_clock::time_point(std::chrono::milliseconds(start_ms + i * 7))};
    auto old_sections = tracked_sections(before);
    auto new_sections = tracked_sections(doc);
    if (!old_sections || !new_sections) ADD_FAILURE() << "sections";
    for (std::size_t s = 0; s < kTrackedSections.size(); ++s)
      stamp_local_changes((*old_sections)[s], (*new_sections)[s], "/" + std::string(kTrackedSections[s]),
                          doc.sync_metadata, replica, clock);
    stamp_record_entity_changes(before, doc, doc.sync_metadata, replica, clock);
  }
  return doc;
}

std::string document_digest(int index, RemoteLineage lineage) {
  const bool sibling = lineage == RemoteLineage::sibling;
  Rng rng((sibling ? 0x646F632D736962ull : 0x646F632D646573ull) + static_cast<std::uint64_t>(index));
  const vault::VaultData origin = typed_document(rng);
  vault::VaultData base = typed_edited(rng, origin, "base-replica", 1'000'000, 1 + static_cast<int>(rng.below(3)));
  const std::int64_t local_start = 2'000'000 + static_cast<std::int64_t>(rng.below(50));
  // Some cases give both sides the same replica and clock, so that their stamps tie.
  const bool tie = rng.below(4) == 0;
  const std::int64_t remote_start = tie ? local_start : 2'000'000 + static_cast<std::int64_t>(rng.below(50));
  vault::VaultData local = typed_edited(rng, base, "local-replica", local_start, 1 + static_cast<int>(rng.below(5)));
  vault::VaultData remote = typed_edited(rng, sibling ? origin : base, tie ? "local-replica" : "remote-replica",
                                         remote_start, 1 + static_cast<int>(rng.below(5)));
  // Each side's own parts differ, as on two devices.
  local.server_sync.remote_hash = "local-hash";
  local.drafts.clear();
  remote.backup_settings.remote.pending = !remote.backup_settings.remote.pending;
  auto merged = merge_documents(base, local, remote, lineage);
  if (!merged) return "error " + merged.error();
  const WipedString text = vault::write_vault_data_json(*merged);
  return digest_of(std::string(text.data(), text.size()));
}

struct FrozenSet {
  const char* name;
  const char* fixture;  // below tests/fixtures/merge/
  std::string (*digest)(int, RemoteLineage);
  RemoteLineage lineage;
};

const FrozenSet kFrozenSets[] = {
    {"value trees", "frozen-merge-digests.txt", merged_digest, RemoteLineage::descends},
    {"value trees, sibling remote", "frozen-merge-digests-sibling.txt", merged_digest, RemoteLineage::sibling},
    {"documents", "frozen-document-merge-digests.txt", document_digest, RemoteLineage::descends},
    {"documents, sibling remote", "frozen-document-merge-digests-sibling.txt", document_digest,
     RemoteLineage::sibling},
};

TEST(FrozenMerge, EveryCaseMergesAsWhenTheFixtureWasWritten) {
  const char* write_to = std::getenv("TESSARYN_WRITE_MERGE_FIXTURE");
  const char* root = std::getenv("TESSARYN_SOURCE_DIR");
  ASSERT_TRUE(write_to != nullptr || root != nullptr);
  for (const FrozenSet& set : kFrozenSets) {
    SCOPED_TRACE(set.name);
    std::vector<std::string> now;
    for (int i = 0; i < kCases; ++i) now.push_back(set.digest(i, set.lineage));
    if (write_to != nullptr) {
      std::ofstream file(std::string(write_to) + "/" + set.fixture, std::ios::trunc);
      for (const std::string& d : now) file << d << "\n";
      continue;
    }
    const std::string path = std::string(root) + "/tests/fixtures/merge/" + set.fixture;
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    std::vector<std::string> frozen;
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) frozen.push_back(line);
    ASSERT_EQ(frozen.size(), now.size());
    for (int i = 0; i < kCases; ++i)
      EXPECT_EQ(now[static_cast<std::size_t>(i)], frozen[static_cast<std::size_t>(i)]) << "case " << i;
  }
  if (write_to != nullptr) GTEST_SKIP() << "fixtures written to " << write_to;
}

}  // namespace
}  // namespace tessaryn::sync
