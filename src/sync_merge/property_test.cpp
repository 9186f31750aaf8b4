// Properties of recording and merging together, over small generated documents edited by three
// replicas with pinned clocks: each edit is recorded by the real stamp walk, each merge is the
// real three-way merge with the merged metadata. Seeds are fixed, so a failure repeats.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sync_merge/merge.hpp"
#include "sync_merge/recording.hpp"
#include "vault/model/model_test_support.hpp"

namespace tessaryn::sync {
namespace {

using Json = nlohmann::json;

using Rng = vault::testing::SeededRandom;

constexpr std::array<const char*, 3> kReplicas = {"11111111-1111-4111-8111-111111111111",
                                                  "22222222-2222-4222-8222-222222222222",
                                                  "33333333-3333-4333-8333-333333333333"};
constexpr std::array<const char*, 4> kSections = {"categories", "deleted_system_template_types",
                                                  "notification_settings", "record_entities"};

struct Doc {
  Json value;
  SyncMetadata metadata;
  bool operator==(const Doc&) const = default;
};

// One replica's clock, pinned: each edit moves it on by a step the test picks.
struct Replica {
  const char* id;
  FixedClock clock{std::chrono::system_clock::time_point(std::chrono::milliseconds(1'000'000))};
};

Json entity(const std::string& id, const std::string& title) {
  return {{"id", id}, {"location", "active"}, {"deleted_at", ""}, {"record", {{"title", title}, {"favorite", false}}}};
}

Doc generated(Rng& rng) {
  Doc d;
  d.value = Json::object();
  Json categories = Json::array();
  Json entities = Json::array();
  for (int i = 0; i < 4; ++i) {
    categories.push_back({{"id", "c" + std::to_string(i)}, {"name", "cat" + std::to_string(rng.below(9))}});
    entities.push_back(entity("r" + std::to_string(i), "t" + std::to_string(rng.below(9))));
  }
  d.value["categories"] = categories;
  d.value["record_entities"] = entities;
  d.value["deleted_system_template_types"] = Json::array({"a"});
  d.value["notification_settings"] = {{"a", "x"}, {"b", false}, {"c", 1}};
  return d;
}

// The id-keyed arrays stay sorted by id, as a merge leaves them, so documents compare as values.
void insert_sorted(Json& array, Json element) {
  const std::string id = element["id"];
  auto it = std::find_if(array.begin(), array.end(), [&](const Json& e) { return e["id"].get<std::string>() > id; });
  array.insert(it, std::move(element));
}

Json* find_id(Json& array, const std::string& id) {
  for (Json& e : array)
    if (e["id"] == id) return &e;
  return nullptr;
}

// Applies `edit` to a copy of the document's value and records the difference, as a commit does.
template <typename Edit>
void commit(Doc& d, Replica& replica, Edit&& edit, std::int64_t advance_ms = 10) {
  Json after = d.value;
  edit(after);
  replica.clock.advance(std::chrono::milliseconds(advance_ms));
  for (const char* section : kSections)
    stamp_local_changes(d.value.value(section, Json()), after.value(section, Json()), std::string("/") + section,
                        d.metadata, replica.id, replica.clock);
  d.value = std::move(after);
}

// A random edit: rename, retitle, star, add, delete or bin a record, settings, the text list.
void random_edit(Json& v, Rng& rng, const std::string& tag) {
  Json& entities = v["record_entities"];
  switch (rng.below(7)) {
    case 0:
      if (!v["categories"].empty()) v["categories"][rng.below(v["categories"].size())]["name"] = tag;
      break;
    case 1:
      if (!entities.empty()) entities[rng.below(entities.size())]["record"]["title"] = tag;
      break;
    case 2:
      if (!entities.empty()) {
        Json& favorite = entities[rng.below(entities.size())]["record"]["favorite"];
        favorite = !favorite.get<bool>();
      }
      break;
    case 3:
      insert_sorted(entities, entity("n-" + tag, tag));
      break;
    case 4:
      if (!entities.empty()) entities.erase(entities.begin() + static_cast<std::ptrdiff_t>(rng.below(entities.size())));
      break;
    case 5:
      v["notification_settings"][std::string(1, static_cast<char>('a' + rng.below(3)))] = tag;
      break;
    default:
      v["deleted_system_template_types"].push_back(tag);
      break;
  }
}

Doc merge(const Doc& base, const Doc& local, const Doc& remote, RemoteLineage lineage = RemoteLineage::descends) {
  const MergeEvidence evidence(base.metadata, local.metadata, remote.metadata, lineage);
  Doc out;
  out.value = Json::object();
  for (const char* section : kSections)
    out.value[section] = merge_sync_values(base.value.value(section, Json()), local.value.value(section, Json()),
                                           remote.value.value(section, Json()), std::string("/") + section, evidence);
  out.metadata = merge_sync_metadata(local.metadata, remote.metadata);
  return out;
}

constexpr std::array<std::uint64_t, 6> kSeeds = {1, 2, 3, 17, 4242, 90210};

TEST(MergeProperties, BothSidesEqualGiveThatSide) {
  for (const std::uint64_t seed : kSeeds) {
    Rng rng(seed);
    std::array<Replica, 3> replicas{Replica{kReplicas[0]}, Replica{kReplicas[1]}, Replica{kReplicas[2]}};
    const Doc base = generated(rng);
    Doc x = base;
    for (int i = 0; i < 5; ++i)
      commit(x, replicas[rng.below(3)], [&](Json& v) { random_edit(v, rng, "e" + std::to_string(i)); });
    EXPECT_EQ(merge(base, x, x).value, x.value) << "seed " << seed;
    EXPECT_EQ(merge(x, x, x).value, x.value) << "seed " << seed;
  }
}

TEST(MergeProperties, OneSidedChangesAreKept) {
  for (const std::uint64_t seed : kSeeds) {
    Rng rng(seed);
    Replica a{kReplicas[0]};
    const Doc base = generated(rng);
    Doc changed = base;
    for (int i = 0; i < 4; ++i) commit(changed, a, [&](Json& v) { random_edit(v, rng, "e" + std::to_string(i)); });
    EXPECT_EQ(merge(base, changed, base).value, changed.value) << "seed " << seed;
    EXPECT_EQ(merge(base, base, changed).value, changed.value) << "seed " << seed;
  }
}

TEST(MergeProperties, DisjointEditsAllSurvive) {
  for (const std::uint64_t seed : kSeeds) {
    Rng rng(seed);
    Replica a{kReplicas[0]}, b{kReplicas[1]};
    const Doc base = generated(rng);
    // a touches the even records, the first category and setting a; b the odd ones, the last
    // category and setting c; each adds a record of its own and deletes one of its own.
    const auto edits_of = [&](int parity, const std::string& tag, std::size_t category, const char* setting) {
      return [=](Json& v) {
        Json& entities = v["record_entities"];
        for (int i = parity; i < 4; i += 2)
          if (Json* e = find_id(entities, "r" + std::to_string(i))) (*e)["record"]["title"] = tag + std::to_string(i);
        v["categories"][category]["name"] = tag;
        v["notification_settings"][setting] = tag;
        insert_sorted(entities, entity("n-" + tag, tag));
        entities.erase(std::find_if(entities.begin(), entities.end(),
                                    [&](const Json& e) { return e["id"] == "r" + std::to_string(parity + 2); }));
      };
    };
    const auto edit_a = edits_of(0, "A", 0, "a");
    const auto edit_b = edits_of(1, "B", 3, "c");
    Doc local = base, remote = base;
    commit(local, a, edit_a, static_cast<std::int64_t>(1 + rng.below(50)));
    commit(remote, b, edit_b, static_cast<std::int64_t>(1 + rng.below(50)));
    Json expected = base.value;
    edit_a(expected);
    edit_b(expected);
    EXPECT_EQ(merge(base, local, remote).value, expected) << "seed " << seed;
    EXPECT_EQ(merge(base, remote, local).value, expected) << "seed " << seed;
  }
}

TEST(MergeProperties, TheSameLeafGoesToTheLaterStampInEitherOrder) {
  for (const std::uint64_t seed : kSeeds) {
    Rng rng(seed);
    Replica a{kReplicas[0]}, b{kReplicas[1]};
    const Doc base = generated(rng);
    const std::size_t i = rng.below(4);
    Doc early = base, late = base;
    commit(early, a, [&](Json& v) { v["record_entities"][i]["record"]["title"] = "early"; }, 10);
    commit(late, b, [&](Json& v) { v["record_entities"][i]["record"]["title"] = "late"; }, 20);
    for (const Doc* local : {&early, &late}) {
      const Doc& remote = local == &early ? late : early;
      EXPECT_EQ(merge(base, *local, remote).value["record_entities"][i]["record"]["title"], "late") << "seed " << seed;
    }
  }
}

// One side deletes (or bins) record r1, the other edits it, at chosen times.
struct Conflict {
  Doc base, deleter, editor;
};

Conflict delete_against_edit(std::uint64_t seed, std::int64_t delete_ms, std::int64_t edit_ms, bool bin) {
  Rng rng(seed);
  Replica a{kReplicas[0]}, b{kReplicas[1]};
  Conflict c{generated(rng), {}, {}};
  c.deleter = c.base;
  c.editor = c.base;
  commit(c.deleter, a,
         [&](Json& v) {
           Json& entities = v["record_entities"];
           if (bin) {
             Json* e = find_id(entities, "r1");
             (*e)["location"] = "recycled";
             (*e)["deleted_at"] = "2030-01-01T00:00:00Z";
           } else {
             entities.erase(entities.begin() + 1);
           }
         },
         delete_ms);
  commit(c.editor, b, [&](Json& v) { (*find_id(v["record_entities"], "r1"))["record"]["title"] = "edited"; }, edit_ms);
  return c;
}

TEST(MergeProperties, AnEditSurvivesADeletionOnlyWhenStrictlyNewer) {
  for (const std::uint64_t seed : kSeeds) {
    for (const auto& [delete_ms, edit_ms, survives] : {std::tuple{10, 20, true}, std::tuple{20, 10, false}}) {
      const Conflict c = delete_against_edit(seed, delete_ms, edit_ms, false);
      for (const bool deleter_is_local : {true, false}) {
        const Doc merged =
            deleter_is_local ? merge(c.base, c.deleter, c.editor) : merge(c.base, c.editor, c.deleter);
        Json entities = merged.value["record_entities"];
        const Json* r1 = find_id(entities, "r1");
        EXPECT_EQ(r1 != nullptr, survives) << "seed " << seed << " delete " << delete_ms << " edit " << edit_ms;
        if (r1 != nullptr) {
          EXPECT_EQ((*r1)["record"]["title"], "edited");
        }
      }
    }
  }
}

TEST(MergeProperties, BinningAgainstAnEditKeepsBoth) {
  for (const std::uint64_t seed : kSeeds) {
    for (const auto& [bin_ms, edit_ms] : {std::pair{10, 20}, std::pair{20, 10}}) {
      const Conflict c = delete_against_edit(seed, bin_ms, edit_ms, true);
      for (const bool binner_is_local : {true, false}) {
        Doc merged = binner_is_local ? merge(c.base, c.deleter, c.editor) : merge(c.base, c.editor, c.deleter);
        const Json* r1 = find_id(merged.value["record_entities"], "r1");
        ASSERT_NE(r1, nullptr);
        EXPECT_EQ((*r1)["location"], "recycled") << "seed " << seed;
        EXPECT_EQ((*r1)["record"]["title"], "edited") << "seed " << seed;
      }
    }
  }
}

// Three devices that each hold the server copy and have it as their base, with their clocks.
struct Fleet {
  struct Device {
    Doc doc, base;
  };
  std::array<Replica, 3> replicas{Replica{kReplicas[0]}, Replica{kReplicas[1]}, Replica{kReplicas[2]}};
  Doc server;
  std::array<Device, 3> devices;

  explicit Fleet(Rng& rng)
      : server(generated(rng)), devices{Device{server, server}, Device{server, server}, Device{server, server}} {}

  // The device merges the copy it fetched with its document against its base, in the mode the
  // metadata gives, and uploads the result over whatever the server holds.
  void merge_and_upload(Device& d, const Doc& fetched) {
    const RemoteLineage lineage =
        descends_from(fetched.metadata, d.base.metadata) ? RemoteLineage::descends : RemoteLineage::sibling;
    d.doc = merge(d.base, d.doc, fetched, lineage);
    d.base = d.doc;
    server = d.doc;
  }
  void edit(std::size_t who, Rng& rng, const std::string& tag) {
    commit(devices[who].doc, replicas[who], [&](Json& v) { random_edit(v, rng, tag); },
           static_cast<std::int64_t>(1 + rng.below(30)));
  }
  // Two quiet rounds: afterwards everyone holds the same document.
  void settle() {
    for (int round = 0; round < 2; ++round)
      for (Device& d : devices) merge_and_upload(d, server);
  }
};

// Three devices edit and sync with one server copy in a random order; each sync merges the
// device's document with the server's against the device's last synced one. After a quiet round
// everyone holds the same document.
TEST(MergeProperties, ThreeDevicesSyncingInRandomOrdersConverge) {
  for (const std::uint64_t seed : kSeeds) {
    Rng rng(seed);
    Fleet fleet(rng);
    for (int step = 0; step < 60; ++step) {
      const std::size_t who = rng.below(3);
      if (rng.below(3) == 0) fleet.merge_and_upload(fleet.devices[who], fleet.server);
      else fleet.edit(who, rng, "s" + std::to_string(seed) + "-" + std::to_string(step));
    }
    fleet.settle();
    for (const Fleet::Device& d : fleet.devices) {
      EXPECT_EQ(d.doc.value, fleet.server.value) << "seed " << seed;
      EXPECT_EQ(d.doc.metadata, fleet.server.metadata) << "seed " << seed;
    }
    EXPECT_EQ(merge(fleet.server, fleet.server, fleet.server), fleet.server) << "seed " << seed;
  }
}

std::set<std::string> entity_ids(const Json& value) {
  std::set<std::string> out;
  for (const Json& e : value["record_entities"]) out.insert(e["id"].get<std::string>());
  return out;
}

// The upload route replaces whatever the server holds: two devices fetch the same copy and both
// upload, the later one over the earlier unseen. After quiet rounds everyone holds the same
// document, and every record that was added and never deleted is in it.
TEST(MergeProperties, UploadsOverwrittenUnseenLoseNothing) {
  for (const std::uint64_t seed : kSeeds) {
    Rng rng(seed);
    Fleet fleet(rng);
    std::set<std::string> added = entity_ids(fleet.server.value), deleted;
    for (int step = 0; step < 60; ++step) {
      const std::size_t who = rng.below(3);
      switch (rng.below(4)) {
        case 0:
          fleet.merge_and_upload(fleet.devices[who], fleet.server);
          break;
        case 1: {
          const Doc fetched = fleet.server;
          fleet.merge_and_upload(fleet.devices[who], fetched);
          fleet.merge_and_upload(fleet.devices[(who + 1 + rng.below(2)) % 3], fetched);
          break;
        }
        default: {
          const std::set<std::string> before = entity_ids(fleet.devices[who].doc.value);
          fleet.edit(who, rng, "s" + std::to_string(seed) + "-" + std::to_string(step));
          const std::set<std::string> after = entity_ids(fleet.devices[who].doc.value);
          for (const std::string& id : before)
            if (!after.count(id)) deleted.insert(id);
          added.insert(after.begin(), after.end());
          break;
        }
      }
    }
    fleet.settle();
    for (const Fleet::Device& d : fleet.devices) EXPECT_EQ(d.doc, fleet.server) << "seed " << seed;
    const std::set<std::string> held = entity_ids(fleet.server.value);
    for (const std::string& id : added)
      if (!deleted.count(id)) EXPECT_TRUE(held.count(id)) << "seed " << seed << ": record " << id << " lost";
  }
}

}  // namespace
}  // namespace tessaryn::sync
