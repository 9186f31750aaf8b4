/*
 * Pins down by example how local edits between two JSON documents become stamps, and how those
 * stamps are read back. The first tests cover what the walk rests on: escaped paths, arrays
 * matched by id, and records flattened into one list. The walk then writes into a SyncMetadata,
 * which holds live stamps, tombstones and the running counter. The query tests fill such metadata
 * by hand to check lookups up the path, down the subtree and between two sides. Apart from the
 * constant clock the tests share no state.
 */
#include "sync_merge/recording.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/json.hpp"

namespace tessaryn::sync {
namespace {

// With the time held still, stamps made by separate calls differ only in their counter, so exact
// values can be expected.
const FixedClock kClock{std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000))};

// The paths a walk stamped, with their counters.
std::map<std::string, std::uint64_t> counters(const HlcStampMap& map) {
  // Wall time and device are dropped because they are the same for every stamp of a walk here; the
  // counter alone shows the order.
  std::map<std::string, std::uint64_t> out;
  for (const auto& [path, stamp] : map) out[path] = stamp.counter;
  return out;
}

// The order of the two replacements matters. Tilde first gives "a/b~0c" and then "a~1b~0c"; slash
// first would give "a~1b~c" and then "a~01b~0c", escaping the new tilde again.
TEST(PathSegments, AreEscapedTildeFirst) {
  EXPECT_EQ(escape_path_segment("a/b~c"), "a~1b~0c");
  EXPECT_EQ(escape_path_segment("~1"), "~01");  // not read back as a slash
  // Just the added segment is escaped; the parent is already a path, so its slash stays.
  EXPECT_EQ(child_path("/records", "a/b~c"), "/records/a~1b~0c");
}

// One empty side is enough for matching by id, so a first addition or last deletion is still seen
// per element. Two empty arrays give no evidence of ids, and a single element without a string id
// rules out the whole pair.
TEST(IdKeyedPairs, NeedAnElementAndStringIdsEverywhere) {
  struct Case {
    const char* a;
    const char* b;
    bool keyed;
  };
  const Case cases[] = {
      {R"([{"id":"x"}])", R"([{"id":"y","v":1}])", true},
      {R"([])", R"([{"id":"y"}])", true},
      {R"([])", R"([])", false},
      {R"([{"id":"x"}])", R"([{"id":"y"},"text"])", false},
      {R"([{"id":"x"}])", R"([{"id":7}])", false},
      {R"([{"id":"x"}])", R"([{"name":"y"}])", false},
      {R"(["a"])", R"(["b"])", false},
      {R"([{"id":"x"}])", R"({"id":"x"})", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_id_keyed_array_pair(Json::parse(c.a), Json::parse(c.b)), c.keyed) << c.a << " / " << c.b;
}

TEST(IdIndex, SortsByIdKeepsTheLaterOfARepeatAndSkipsOthers) {
  const Json array = Json::parse(R"([{"id":"b","n":1},"text",{"id":"a"},{"id":"b","n":2},{"id":3}])");
  const IdIndex index = index_objects_by_id(array);
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index[0].first, "a");
  EXPECT_EQ(index[1].first, "b");
  // The element is reached by dereferencing, so the array stays in a named variable that outlives
  // the index.
  EXPECT_EQ((*index[1].second)["n"], 2);
}

// Ids are ordered by their first eight bytes as one number before the rest: ids alike there,
// shorter ids, a NUL and high bytes, and repeats far apart all sort as byte strings, the later of
// a repeat kept.
TEST(IdIndex, OrdersIdsAsByteStringsWhateverTheirLength) {
  // "abc" and "abc\0" look alike once padded with zeros to eight bytes, so length must decide; the
  // explicit 4 keeps the NUL in the string. "\xff" and "\x80a" would sort before "b" if bytes were
  // compared as signed. Of the twelve ids ten are distinct: "abcdefgh1" must keep n 5 and "abc" n
  // 11.
  const std::vector<std::string> ids = {"abcdefgh2", "abcdefgh1", "abc", std::string("abc\0", 4), "", "abcdefgh1",
                                        "b", "\xff", "abcdefgh", "abcdefg", "\x80a", "abc"};
  // Built in memory rather than parsed, since a lone \xff byte is not valid UTF-8 text.
  Json array = Json::array();
  for (std::size_t i = 0; i < ids.size(); ++i) array.push_back({{"id", ids[i]}, {"n", i}});
  // std::string compares its characters as unsigned bytes, which makes this map the reference
  // order.
  std::map<std::string, std::size_t> last;  // byte order, the later of a repeat
  for (std::size_t i = 0; i < ids.size(); ++i) last[ids[i]] = i;
  const IdIndex index = index_objects_by_id(array);
  ASSERT_EQ(index.size(), last.size());
  std::size_t k = 0;
  for (const auto& [id, n] : last) {
    EXPECT_EQ(index[k].first, id) << k;
    EXPECT_EQ((*index[k].second)["n"], n) << k;
    ++k;
  }
}

TEST(RecordEntities, ActiveRecordsThenTheBinUnderOneId) {
  const Json document = Json::parse(R"({
    "records": [{"id":"r1","title":"a"}, {"title":"no id"}],
    "recycle_bin": [{"id":"r2","record":{"id":"r2"},"reminders":[],"deleted_at":"d","purge_at":"p"}]})");
  // Both kinds get the same members, with empty dates for an active record, and the record without
  // an id is left out.
  const Json expected = Json::parse(R"([
    {"id":"r1","location":"active","record":{"id":"r1","title":"a"},"reminders":[],"deleted_at":"","purge_at":""},
    {"id":"r2","location":"recycled","record":{"id":"r2"},"reminders":[],"deleted_at":"d","purge_at":"p"}])");
  EXPECT_EQ(collect_record_entities(document), expected);
  EXPECT_EQ(collect_record_entities(Json(document)), expected);  // the consuming form agrees
  // A root that is not an object, or one without either list, yields an empty array rather than an
  // error.
  EXPECT_EQ(collect_record_entities(Json::parse("[1]")), Json::array());
  EXPECT_EQ(collect_record_entities(Json::object()), Json::array());
}

struct WalkCase {
  const char* name;
  const char* before;
  const char* after;
  std::map<std::string, std::uint64_t> stamped;   // field_versions afterwards
  std::map<std::string, std::uint64_t> tombstoned;  // tombstones afterwards
};

TEST(StampLocalChanges, StampsEachChangeOnceInWalkOrder) {
  // Objects are walked by member and id-keyed arrays by id; any other difference gets one stamp at
  // its own path. In the case with three ids, "a" is deleted (1), "b" changes at v (2) and "c" is
  // added (3), with no further stamp for the w inside it. A removed member is a stamp, while a
  // removed element is a tombstone.
  const WalkCase cases[] = {
      {"equal", R"({"a":[{"id":"x","v":1}]})", R"({"a":[{"id":"x","v":1}]})", {}, {}},
      {"one leaf", R"({"a":1,"b":{"c":"x","d":"y"}})", R"({"a":1,"b":{"c":"x","d":"z"}})", {{"/s/b/d", 1}}, {}},
      {"members ascending", R"({"b":1,"a":1})", R"({"b":2,"a":2})", {{"/s/a", 1}, {"/s/b", 2}}, {}},
      {"member removed is a stamp", R"({"a":1,"b":2})", R"({"a":1})", {{"/s/b", 1}}, {}},
      {"kind changed", R"({"a":[1]})", R"({"a":{"x":1}})", {{"/s/a", 1}}, {}},
      {"reorder by id", R"([{"id":"x"},{"id":"y"}])", R"([{"id":"y"},{"id":"x"}])", {}, {}},
      {"text array as a whole", R"(["a","b"])", R"(["a","c"])", {{"/s", 1}}, {}},
      {"mixed array as a whole", R"([{"id":"x"},"t"])", R"([{"id":"x","v":1},"t"])", {{"/s", 1}}, {}},
      {"added, deleted and changed ids", R"([{"id":"a"},{"id":"b","v":1}])", R"([{"id":"b","v":2},{"id":"c","w":{"x":1}}])",
       {{"/s/b/v", 2}, {"/s/c", 3}}, {{"/s/a", 1}}},
      {"escaped id", R"([])", R"([{"id":"a/b~c"}])", {{"/s/a~1b~0c", 1}}, {}},
      {"null and missing alike", R"({"a":null})", R"({})", {}, {}},
  };
  for (const WalkCase& c : cases) {
    SyncMetadata metadata;
    stamp_local_changes(Json::parse(c.before), Json::parse(c.after), "/s", metadata, "dev", kClock);
    EXPECT_EQ(counters(metadata.field_versions), c.stamped) << c.name;
    EXPECT_EQ(counters(metadata.tombstones), c.tombstoned) << c.name;
    // The counter starts at 0 and moves once per recorded change, so two stamps and one tombstone
    // leave it at 3.
    EXPECT_EQ(metadata.logical_counter, c.stamped.size() + c.tombstoned.size()) << c.name;
  }
}

TEST(StampLocalChanges, AddingAndDeletingSwapOnlyTheEntryAtThatPath) {
  SyncMetadata metadata;
  metadata.field_versions["/s/x/name"] = {1, 1, "old"};
  metadata.tombstones["/s/x"] = {1, 2, "old"};
  // Matches the highest counter seeded above, so the next change gets 3.
  metadata.logical_counter = 2;
  stamp_local_changes(Json::parse("[]"), Json::parse(R"([{"id":"x"}])"), "/s", metadata, "dev", kClock);
  EXPECT_EQ(metadata.tombstones.count("/s/x"), 0u);
  EXPECT_EQ(metadata.field_versions.at("/s/x"), (HlcStamp{1'700'000'000'000, 3, "dev"}));
  EXPECT_EQ(metadata.field_versions.count("/s/x/name"), 1u);  // below the element: left alone

  // The same metadata is used again, so the count goes on to 4. The stamp and the tombstone now
  // stand at one path with equal wall times, and the counter tells which came later.
  stamp_local_changes(Json::parse(R"([{"id":"x"}])"), Json::parse("[]"), "/s", metadata, "dev", kClock);
  EXPECT_EQ(metadata.tombstones.at("/s/x").counter, 4u);
  EXPECT_EQ(metadata.field_versions.count("/s/x"), 1u);  // a deletion leaves field_versions as they are
}

TEST(StampQueries, EffectivePathStampClimbsToTheSectionOnly) {
  SyncMetadata metadata;
  EXPECT_EQ(effective_path_stamp(metadata, "/categories/c/name"), nullptr);
  metadata.field_versions["/categories"] = {5, 1, "d"};
  metadata.field_versions[""] = {9, 9, "never looked up"};
  ASSERT_NE(effective_path_stamp(metadata, "/categories/c/name"), nullptr);
  EXPECT_EQ(*effective_path_stamp(metadata, "/categories/c/name"), (HlcStamp{5, 1, "d"}));
  // Once the element has its own stamp, the climb from its name stops there and no longer reaches
  // the section's.
  metadata.field_versions["/categories/c"] = {6, 2, "d"};
  EXPECT_EQ(effective_path_stamp(metadata, "/categories/c/name")->counter, 2u);
  EXPECT_EQ(effective_path_stamp(metadata, "/projects"), nullptr);
  metadata.tombstones["/projects"] = {7, 3, "d"};
  EXPECT_EQ(effective_path_stamp(metadata, "/projects"), nullptr);  // tombstones are not consulted
}

TEST(StampQueries, LatestSubtreeStampCoversThePathAndBelowOnly) {
  SyncMetadata metadata;
  metadata.field_versions["/r/c/name"] = {10, 1, "d"};
  metadata.tombstones["/r/c/tags/t"] = {12, 2, "d"};
  // The siblings carry later times than anything under "/r/c", so a plain prefix match would
  // return one of them instead of 12. In byte order "/r/c-x" falls between "/r/c" and "/r/c/name",
  // so the path and its subtree are not one unbroken run.
  metadata.field_versions["/r/c2"] = {20, 3, "d"};     // a sibling whose id starts like c
  metadata.field_versions["/r/c-x"] = {21, 4, "d"};    // "-" sorts before "/"
  metadata.field_versions["/r/c0"] = {22, 5, "d"};     // "0" is the byte after "/"
  metadata.field_versions["/r"] = {1, 6, "d"};
  const StampIndex index(metadata);
  EXPECT_EQ(index.latest_subtree_stamp("/r/c")->wall_time_ms, 12);
  EXPECT_EQ(index.latest_subtree_stamp("/r/c/name")->wall_time_ms, 10);
  EXPECT_EQ(index.latest_subtree_stamp("/r")->wall_time_ms, 22);
  // Nothing at or below: the effective stamp of the path.
  EXPECT_EQ(index.latest_subtree_stamp("/r/other")->counter, 6u);
  EXPECT_EQ(index.latest_subtree_stamp("/x"), nullptr);
}

TEST(StampQueries, NewerSubtreeStampIsStrictlyNewerThanTheBase) {
  SyncMetadata side, base;
  side.field_versions["/c/x"] = {5, 1, "d"};
  EXPECT_EQ(*newer_subtree_stamp(StampIndex(side), StampIndex(base), "/c"), (HlcStamp{5, 1, "d"}));
  // An equal stamp on both sides means nothing happened since the base.
  base.field_versions["/c/x"] = {5, 1, "d"};
  EXPECT_EQ(newer_subtree_stamp(StampIndex(side), StampIndex(base), "/c"), nullptr);
  EXPECT_EQ(newer_subtree_stamp(StampIndex(base), StampIndex(side), "/d"), nullptr);
  side.field_versions["/c/y"] = {0, 0, ""};  // the zero stamp itself is not newer than no base
  base.field_versions.clear();
  SyncMetadata zero_only;
  // A missing base counts as the zero stamp, and zero is not newer than zero.
  zero_only.field_versions["/c"] = {};
  EXPECT_EQ(newer_subtree_stamp(StampIndex(zero_only), StampIndex(base), "/c"), nullptr);
}

// A side descends from an ancestor when it holds, for every path the ancestor stamps or
// tombstones, something at least as new there or a tombstone at least as new of an element above.
TEST(StampQueries, DescendsFromNeedsEveryStampOfTheAncestorCovered) {
  struct Entry {
    const char* path;
    std::int64_t ms;
    bool tombstone = false;
  };
  struct Case {
    const char* name;
    std::vector<Entry> ancestor, side;
    bool descends;
  };
  // Counter and device are the same in every entry, so the milliseconds alone decide which is
  // newer.
  const auto metadata_of = [](const std::vector<Entry>& entries) {
    SyncMetadata m;
    // Both maps have the same type, so the conditional yields the chosen map itself and the entry
    // is stored in m.
    for (const Entry& e : entries) (e.tombstone ? m.tombstones : m.field_versions)[e.path] = {e.ms, 1, "d"};
    return m;
  };
  // For the ancestor's title at 5, a tombstone of "/r/x" at 8 covers it, one at 4 is too old, and
  // a live stamp of "/r/x" at 8 does not count, since it does not show that the title's edit was
  // seen.
  const Case cases[] = {
      {"an ancestor without stamps", {}, {{"/r/x", 5}}, true},
      {"the same stamps", {{"/r/x", 5}, {"/r/y", 6, true}}, {{"/r/x", 5}, {"/r/y", 6, true}}, true},
      {"newer at every path, and more", {{"/r/x", 5}}, {{"/r/x", 9}, {"/r/z", 1}}, true},
      {"a path the side never saw", {{"/r/x", 5}, {"/r/a", 7}}, {{"/r/x", 9}}, false},
      {"older at a path", {{"/r/x", 5}}, {{"/r/x", 4}}, false},
      {"a deletion undone later", {{"/r/x", 5, true}}, {{"/r/x", 8}}, true},
      {"a deletion the side never saw", {{"/r/x", 5, true}}, {{"/r/x", 3}}, false},
      {"an edit the side deleted later", {{"/r/x", 5}}, {{"/r/x", 8, true}}, true},
      {"a member of an element the side deleted later", {{"/r/x/record/title", 5}}, {{"/r/x", 8, true}}, true},
      {"a member of an element the side deleted earlier", {{"/r/x/record/title", 5}}, {{"/r/x", 4, true}}, false},
      {"only a stamp above the path", {{"/r/x/record/title", 5}}, {{"/r/x", 8}}, false},
  };
  // The side is passed first and the ancestor second, the reverse of their order in Case.
  for (const Case& c : cases)
    EXPECT_EQ(descends_from(metadata_of(c.side), metadata_of(c.ancestor)), c.descends) << c.name;
}

}  // namespace
}  // namespace tessaryn::sync
