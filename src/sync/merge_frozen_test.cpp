// The three-way merge's output on a few hundred generated documents, compared with what the merge
// gave when this fixture was written (tests/fixtures/merge/frozen-merge-digests.txt): work on the
// merge's speed must leave every result byte for byte as it was. Each case is a base document,
// two sides edited from it by two replicas (every edit recorded by the real stamp walk), and the
// merge of the tracked sections, the record entities and the metadata; the fixture holds one
// digest of each case's merged text. Seeds are fixed, so the cases are the same on every run.
//
// To write the fixture again (only when the merge's rules change on purpose), run this test with
// TESSARYN_WRITE_MERGE_FIXTURE set to the fixture's path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "sync_merge/merge.hpp"
#include "sync_merge/recording.hpp"

namespace tessaryn::sync {
namespace {

using Json = nlohmann::json;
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
constexpr const char* kFixture = "/tests/fixtures/merge/frozen-merge-digests.txt";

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

// The digest of one case's merged sections and metadata.
std::string merged_digest(int index) {
  Rng rng(0x6D65726765ull + static_cast<std::uint64_t>(index));
  Side base{document(rng), {}};
  base = edited(rng, base, "base-replica", 1'000'000, 1 + static_cast<int>(rng.below(3)));
  const std::int64_t local_start = 2'000'000 + static_cast<std::int64_t>(rng.below(50));
  const std::int64_t remote_start = 2'000'000 + static_cast<std::int64_t>(rng.below(50));
  const Side local = edited(rng, base, "local-replica", local_start, 1 + static_cast<int>(rng.below(4)));
  const Side remote = edited(rng, base, "remote-replica", remote_start, 1 + static_cast<int>(rng.below(4)));
  const MergeEvidence evidence(base.metadata, local.metadata, remote.metadata);
  Json merged = Json::object();
  for (const std::string_view section :
       {"categories", "deleted_system_template_types", "notification_settings", "record_entities"}) {
    const std::string key(section);
    const std::string path = key == "record_entities" ? std::string(kRecordEntitiesPath) : "/" + key;
    merged[key] = merge_sync_values(base.value[key], local.value[key], remote.value[key], path, evidence);
  }
  const std::string text = merged.dump() + "\n" + metadata_text(merge_sync_metadata(local.metadata, remote.metadata));
  return hex_encode(sha256(text_bytes(text))).substr(0, 32);
}

TEST(FrozenMerge, EveryCaseMergesAsWhenTheFixtureWasWritten) {
  std::vector<std::string> now;
  for (int i = 0; i < kCases; ++i) now.push_back(merged_digest(i));

  if (const char* out = std::getenv("TESSARYN_WRITE_MERGE_FIXTURE")) {
    std::ofstream file(out, std::ios::trunc);
    for (const std::string& d : now) file << d << "\n";
    GTEST_SKIP() << "fixture written to " << out;
  }
  const char* root = std::getenv("TESSARYN_SOURCE_DIR");
  ASSERT_NE(root, nullptr);
  std::ifstream in(std::string(root) + kFixture);
  ASSERT_TRUE(in) << kFixture;
  std::vector<std::string> frozen;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) frozen.push_back(line);
  ASSERT_EQ(frozen.size(), now.size());
  for (int i = 0; i < kCases; ++i) EXPECT_EQ(now[static_cast<std::size_t>(i)], frozen[static_cast<std::size_t>(i)]) << "case " << i;
}

}  // namespace
}  // namespace tessaryn::sync
