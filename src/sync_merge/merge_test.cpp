/*
 * Checks the three-way merge on small JSON documents and the merge of their metadata. Value cases
 * are written as JSON text with short lists of stamps; helpers turn these into trees and
 * SyncMetadata, run the merge and compare the whole result. One table covers a remote that
 * descends from the base and another a sibling remote, and a separate test runs an undone change
 * in both directions. The tests share no mutable state.
 */
#include "sync_merge/merge.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaryn::sync {
namespace {

using Json = nlohmann::json;

// One number fills both the time and the counter, so a larger number is a newer stamp, and equal
// numbers on the same device are a true tie.
HlcStamp at(std::int64_t ms, const char* device = "d") { return HlcStamp{ms, static_cast<std::uint64_t>(ms), device}; }

// One stamp at a path. It is a field version unless the third value is true, which makes it a
// tombstone.
struct Stamped {
  const char* path;
  std::int64_t ms;
  bool tombstone = false;
};

SyncMetadata metadata_of(const std::vector<Stamped>& entries) {
  SyncMetadata m;
  // The flag picks the map that receives the entry. A path listed twice for the same map keeps the
  // last stamp.
  for (const Stamped& e : entries) (e.tombstone ? m.tombstones : m.field_versions)[e.path] = at(e.ms, "d");
  return m;
}

// Rows are filled by position, so the order of the members matters. Values are JSON text, in which
// a string needs its own quotes: R"("x")" is the string x. The text null stands for a missing
// value.
struct RuleCase {
  const char* name;
  const char* path;
  const char* base;
  const char* local;
  const char* remote;
  // Kept in the order base, local, remote, like the values above; an empty list means that side
  // offers no evidence.
  std::vector<Stamped> base_stamps, local_stamps, remote_stamps;
  const char* expected;
};

Json merged(const RuleCase& c, RemoteLineage lineage = RemoteLineage::descends) {
  // Named locals, because MergeEvidence keeps pointers into the metadata and must not outlive it.
  const SyncMetadata b = metadata_of(c.base_stamps), l = metadata_of(c.local_stamps), r = metadata_of(c.remote_stamps);
  return merge_sync_values(Json::parse(c.base), Json::parse(c.local), Json::parse(c.remote), c.path,
                           MergeEvidence(b, l, r, lineage));
}

TEST(MergeSyncValues, RuleTable) {
  // With a deletion on one side, tombstone and edit are compared: tombstone 5 against edit 6 keeps
  // the element, 6 against 5 drops it, and 6 against 6 drops it too, as a tie goes to the local
  // side, which deleted. Without stamps the greater compact text wins, quotes included: "ab" beats
  // "a" because the letter b sorts after the closing quote.
  const RuleCase cases[] = {
      {"all null", "/s", "null", "null", "null", {}, {}, {}, "null"},
      {"local equals remote", "/s", R"("b")", R"("x")", R"("x")", {}, {}, {}, R"("x")"},
      {"only remote renamed", "/categories", R"([{"id":"c","name":"a"}])", R"([{"id":"c","name":"a"}])",
       R"([{"id":"c","name":"r"}])", {}, {}, {{"/categories/c/name", 5}}, R"([{"id":"c","name":"r"}])"},
      // Local renamed c and renamed it back after remote's rename: the newer local stamps keep
      // the base's name (the revert itself holds).
      {"local change undone wins the place", "/categories", R"([{"id":"c","name":"a"}])",
       R"([{"id":"c","name":"a"}])", R"([{"id":"c","name":"r"}])", {}, {{"/categories/c/name", 9}},
       {{"/categories/c/name", 5}}, R"([{"id":"c","name":"a"}])"},
      {"same text, local stamp newer", "/s/t", R"("a")", R"("l")", R"("r")", {}, {{"/s/t", 9}}, {{"/s/t", 5}},
       R"("l")"},
      {"same text, remote stamp newer", "/s/t", R"("a")", R"("l")", R"("r")", {}, {{"/s/t", 5}}, {{"/s/t", 9}},
       R"("r")"},
      {"same text, no stamps: greater text", "/s/t", R"("x")", R"("a")", R"("b")", {}, {}, {}, R"("b")"},
      {"same text, no stamps: longer text", "/s/t", R"("x")", R"("ab")", R"("a")", {}, {}, {}, R"("ab")"},
      {"same text, equal stamps: greater text", "/s/t", R"("x")", R"("b")", R"("a")", {}, {{"/s/t", 5}},
       {{"/s/t", 5}}, R"("b")"},
      {"different members both kept", "/notification_settings", R"({"a":1,"b":1})", R"({"a":2,"b":1})",
       R"({"a":1,"b":2})", {}, {{"/notification_settings/a", 5}}, {{"/notification_settings/b", 6}},
       R"({"a":2,"b":2})"},
      {"a member merging to null is absent", "/s", R"({"a":1,"b":1,"c":1})", R"({"b":2,"c":1})",
       R"({"a":1,"b":1,"c":2})", {}, {{"/s/a", 5}, {"/s/b", 5}}, {{"/s/c", 6}}, R"({"b":2,"c":2})"},
      {"deleted locally, edited remotely later", "/r", R"([{"id":"r","v":1}])", R"([])", R"([{"id":"r","v":2}])", {},
       {{"/r/r", 5, true}}, {{"/r/r/v", 6}}, R"([{"id":"r","v":2}])"},
      {"deleted locally, edited remotely earlier", "/r", R"([{"id":"r","v":1}])", R"([])", R"([{"id":"r","v":2}])", {},
       {{"/r/r", 6, true}}, {{"/r/r/v", 5}}, "[]"},
      {"deleted locally, edited remotely at the same stamp", "/r", R"([{"id":"r","v":1}])", R"([])",
       R"([{"id":"r","v":2}])", {}, {{"/r/r", 6, true}}, {{"/r/r/v", 6}}, "[]"},
      {"deleted remotely, no evidence: local keeps it", "/r", R"([{"id":"r","v":1},{"id":"s"}])",
       R"([{"id":"r","v":2},{"id":"s"}])", R"([{"id":"s"}])", {}, {}, {}, R"([{"id":"r","v":2},{"id":"s"}])"},
      {"deleted on both sides", "/r", R"([{"id":"r"},{"id":"s"}])", R"([{"id":"s","v":1}])", R"([{"id":"s"}])", {},
       {{"/r/r", 5, true}, {"/r/s/v", 5}}, {{"/r/r", 6, true}}, R"([{"id":"s","v":1}])"},
      {"added on both sides with no base", "/r", "[]", R"([{"id":"r","v":"a"}])", R"([{"id":"r","v":"b"}])", {},
       {{"/r/r", 5}}, {{"/r/r", 5}}, R"([{"id":"r","v":"b"}])"},
      {"local reorders, remote changes one", "/r", R"([{"id":"a"},{"id":"b"}])", R"([{"id":"b"},{"id":"a"}])",
       R"([{"id":"a","v":1},{"id":"b"}])", {}, {}, {{"/r/a/v", 5}}, R"([{"id":"a","v":1},{"id":"b"}])"},
      {"array of texts changed on both sides", "/deleted_system_template_types", R"(["a"])", R"(["a","l"])",
       R"(["a","r"])", {}, {{"/deleted_system_template_types", 6}}, {{"/deleted_system_template_types", 5}},
       R"(["a","l"])"},
      {"remote mixes in elements without id", "/r", R"([{"id":"a"}])", R"([{"id":"a","v":1}])",
       R"([{"id":"a"},{"id":"b"},"stray"])", {}, {{"/r/a/v", 5}}, {{"/r/b", 6}}, R"([{"id":"a","v":1},{"id":"b"}])"},
      {"both add a member the base lacks: one whole value", "/s", R"({})", R"({"m":{"x":1}})", R"({"m":{"y":1}})", {},
       {{"/s/m", 5}}, {{"/s/m", 6}}, R"({"m":{"y":1}})"},
      {"only in the base: gone", "/s", R"({"a":1})", R"({"b":1})", R"({"c":1})", {}, {{"/s/b", 5}, {"/s/a", 5}},
       {{"/s/c", 5}, {"/s/a", 5}}, R"({"b":1,"c":1})"},
  };
  // In the row with "stray", local and remote are no id-keyed pair, but base and local are, so the
  // arrays still merge by id and the element without an id drops out. The reordering row shows
  // that a merge by id returns elements in id order, not in the local order. The row name is
  // printed on failure, since all rows share this one check.
  for (const RuleCase& c : cases) EXPECT_EQ(merged(c), Json::parse(c.expected)) << c.name;
}

// A remote that an upload put beside the base without seeing it: nothing is taken whole for being
// equal to the base, so what the remote never saw stays, while its tombstones and newer edits
// still win by their stamps. The first and the fourth row go the other way when the remote
// descends from the base (checked below), which is what loses an upload overwritten unseen.
TEST(MergeSyncValues, SiblingRuleTable) {
  // In the first row the remote lacks a but has no tombstone for it, so local stamp 5 meets no
  // evidence and a stays. In the row with a null base, an empty object takes its place and the
  // merge goes member by member: a is 3 from the remote's stamp 9, b is 2 because local 9 beats 5.
  const RuleCase cases[] = {
      {"a record the remote never saw is kept beside the remote's own", "/r", R"([{"id":"a","v":1}])",
       R"([{"id":"a","v":1}])", R"([{"id":"b","v":1}])", {{"/r/a", 5}}, {{"/r/a", 5}}, {{"/r/b", 6}},
       R"([{"id":"a","v":1},{"id":"b","v":1}])"},
      {"a deletion with a tombstone still wins", "/r", "[]", "[]", R"([{"id":"a","v":1}])", {},
       {{"/r/a", 9, true}}, {{"/r/a", 5}}, "[]"},
      {"an edit newer than the tombstone still wins", "/r", "[]", "[]", R"([{"id":"a","v":2}])", {},
       {{"/r/a", 5, true}}, {{"/r/a", 4}, {"/r/a/v", 9}}, R"([{"id":"a","v":2}])"},
      {"an edit the remote never saw is kept", "/r", R"([{"id":"a","v":"new"}])", R"([{"id":"a","v":"new"}])",
       R"([{"id":"a","v":"old"}])", {{"/r/a", 1}, {"/r/a/v", 9}}, {{"/r/a", 1}, {"/r/a/v", 9}}, {{"/r/a", 1}},
       R"([{"id":"a","v":"new"}])"},
      {"a newer remote edit still wins", "/r", R"([{"id":"a","v":"x"}])", R"([{"id":"a","v":"x"}])",
       R"([{"id":"a","v":"y"}])", {{"/r/a/v", 3}}, {{"/r/a/v", 3}}, {{"/r/a/v", 9}}, R"([{"id":"a","v":"y"}])"},
      {"a base of another shape does not stop the merge", "/s", "null", R"({"a":1,"b":2})", R"({"a":3,"b":1})", {},
       {{"/s/b", 9}}, {{"/s/a", 9}, {"/s/b", 5}}, R"({"a":3,"b":2})"},
      {"an element no stamp speaks for is kept (remote)", "/r", "[]", "[]", R"([{"id":"x"}])", {}, {}, {},
       R"([{"id":"x"}])"},
      {"an element no stamp speaks for is kept (local)", "/r", "[]", R"([{"id":"x"}])", "[]", {}, {}, {},
       R"([{"id":"x"}])"},
  };
  for (const RuleCase& c : cases) EXPECT_EQ(merged(c, RemoteLineage::sibling), Json::parse(c.expected)) << c.name;
  // For a descending remote the local side equals the base and has no stamp newer than the base's,
  // so the remote array is taken whole and the local record or edit is gone. The indexes 0 and 3
  // depend on the order of the rows above.
  EXPECT_EQ(merged(cases[0]), Json::parse(R"([{"id":"b","v":1}])"));
  EXPECT_EQ(merged(cases[3]), Json::parse(R"([{"id":"a","v":"old"}])"));
}

// Starring and unstarring r1 leaves the local entities equal to the base's with newer stamps
// than anything remote did; the remote's new r2, its edit of r3 and its deletion of r4 survive.
TEST(MergeSyncValues, AChangeUndoneKeepsTheOtherSidesWorkAroundIt) {
  // At the array itself local is unchanged, yet its newest stamp 20 beats the remote's 12, so the
  // merge goes down instead of copying either side. Below that, local has no stamp under r2, r3 or
  // r4, and the remote's addition, edit and tombstone each win their own element. The result
  // therefore equals the remote.
  const Json base = Json::parse(R"([{"id":"r1","record":{"favorite":false}},{"id":"r3","record":{"title":"old"}},
                                    {"id":"r4","record":{}}])");
  const Json local = base;
  const Json remote = Json::parse(R"([{"id":"r1","record":{"favorite":false}},{"id":"r2","record":{}},
                                      {"id":"r3","record":{"title":"new"}}])");
  // Left empty, so that every stamp on the other two sides counts as newer than the base.
  const SyncMetadata b;
  const SyncMetadata l = metadata_of({{"/record_entities/r1/record/favorite", 20}});
  const SyncMetadata r = metadata_of(
      {{"/record_entities/r2", 10}, {"/record_entities/r3/record/title", 11}, {"/record_entities/r4", 12, true}});
  EXPECT_EQ(merge_sync_values(base, local, remote, "/record_entities", MergeEvidence(b, l, r)), remote);
  // Mirrored: the unchanged side is the remote one.
  EXPECT_EQ(merge_sync_values(base, remote, local, "/record_entities", MergeEvidence(b, r, l)), remote);

  // A scalar (or an array that is not merged by id) is still copied whole from the winner.
  const SyncMetadata lt = metadata_of({{"/s", 20}});
  const SyncMetadata rt = metadata_of({{"/s", 10}});
  // Local equals the base and 20 beats 10, so the unchanged side wins; a string offers nothing to
  // go down into, and "a" is returned whole.
  EXPECT_EQ(merge_sync_values(Json("a"), Json("a"), Json("r"), "/s", MergeEvidence(b, lt, rt)), Json("a"));
  // Strings carry no id, so the array is not merged by id and is treated like the scalar above.
  EXPECT_EQ(merge_sync_values(Json::parse(R"(["a"])"), Json::parse(R"(["a"])"), Json::parse(R"(["r"])"), "/s",
                              MergeEvidence(b, lt, rt)),
            Json::parse(R"(["a"])"));
}

// Field versions and tombstones are merged separately, path by path, while the operation id
// follows the security epoch and not the stamps.
TEST(MergeSyncMetadata, UnionWithTheNewerLocalEntriesAndTheLargerEpoch) {
  SyncMetadata local, remote;
  local.field_versions = {{"/a", at(5)}, {"/b", at(9)}, {"/only-local", at(1)}};
  // /b is an exact tie, as "d" is also the default device of at(). /a is newer here and must
  // survive the local 5.
  remote.field_versions = {{"/a", at(6)}, {"/b", at(9, "d")}, {"/only-remote", at(1)}};
  local.tombstones = {{"/t", at(7)}};
  remote.tombstones = {{"/t", at(3)}};
  local.logical_counter = 40;
  remote.logical_counter = 30;
  // Both inputs say 0, so the 1 expected below can only have been set by the merge.
  local.schema_version = remote.schema_version = 0;
  // Set on the local side alone while the epochs are still equal: it must not reach the result.
  local.security_operation_id = "rekey-local";

  SyncMetadata m = merge_sync_metadata(local, remote);
  EXPECT_EQ(m.field_versions, (HlcStampMap{{"/a", at(6)}, {"/b", at(9)}, {"/only-local", at(1)}, {"/only-remote", at(1)}}));
  // The local tombstone 7 replaces the remote's 3, the opposite direction to /a.
  EXPECT_EQ(m.tombstones, (HlcStampMap{{"/t", at(7)}}));
  EXPECT_EQ(m.logical_counter, 40u);
  EXPECT_EQ(m.schema_version, 1u);
  // Neither side has set an epoch yet, so this is the default value passing through the maximum.
  EXPECT_EQ(m.security_epoch, 1u);
  EXPECT_EQ(m.security_operation_id, "");  // equal epochs: the remote's, even empty

  // Local 3 against remote 2: the larger epoch brings its own operation id along, although the
  // remote now has one too.
  local.security_epoch = 3;
  remote.security_epoch = 2;
  remote.security_operation_id = "rekey-remote";
  m = merge_sync_metadata(local, remote);
  EXPECT_EQ(m.security_epoch, 3u);
  EXPECT_EQ(m.security_operation_id, "rekey-local");
  // Raising only the remote's epoch above 3 moves both the epoch and the id to the remote's.
  remote.security_epoch = 4;
  m = merge_sync_metadata(local, remote);
  EXPECT_EQ(m.security_epoch, 4u);
  EXPECT_EQ(m.security_operation_id, "rekey-remote");
}

}  // namespace
}  // namespace tessaryn::sync
