#pragma once
// Change recording over value trees: the places of the document that sync tracks, the paths that
// name them (JSON Pointer texts), the record entities that stand for records and the recycle bin
// alike, and the stamp walk that records each change with a fresh clock stamp. Pure functions;
// the commit step feeds them the trees of the previous and the current document.
//
// Value trees are nlohmann::json: objects keep their members in ascending byte order of their
// names, and a missing member and JSON null are the same null value here.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/random.hpp"
#include "vault/model/sync_types.hpp"

namespace tessaryn::sync {

using vault::HlcStamp;
using vault::HlcStampMap;
using vault::SyncMetadata;

// The seven sections taken as they stand, in the order of the walk; the record entities follow.
inline constexpr std::array<std::string_view, 7> kTrackedSections = {
    "categories", "projects", "templates", "deleted_system_template_types", "reminders",
    "notification_settings", "backup_settings"};
inline constexpr std::string_view kRecordEntitiesPath = "/record_entities";

// RFC 6901: "~" → "~0", then "/" → "~1".
std::string escape_path_segment(std::string_view key);
// parent + "/" + the escaped key.
std::string child_path(std::string_view parent, std::string_view key);

// The id of an object element with a string "id", or nothing.
const std::string* element_id(const nlohmann::json& element);

// Two arrays, at least one of them not empty, every element of both an object with a string id.
bool is_id_keyed_array_pair(const nlohmann::json& a, const nlohmann::json& b);

// The first 24 bytes of a text as three big-endian numbers, zero past its end: two texts compare
// as these do wherever these differ.
struct TextHead {
  std::uint64_t words[3] = {};
  explicit TextHead(std::string_view text) {
    for (std::size_t w = 0; w < 3; ++w)
      for (std::size_t k = 0; k < 8; ++k) {
        const std::size_t at = 8 * w + k;
        words[w] = (words[w] << 8) | (at < text.size() ? static_cast<unsigned char>(text[at]) : 0u);
      }
  }
  // -1, 0 or 1, word by word.
  int compare(const TextHead& o) const {
    for (std::size_t w = 0; w < 3; ++w)
      if (words[w] != o.words[w]) return words[w] < o.words[w] ? -1 : 1;
    return 0;
  }
};

// Sorts `entries` ascending by their texts' bytes, each text's first 24 bytes compared as three
// numbers before the rest: a vault's ids and paths lie in memory apart from one another, and most
// comparisons end there. With `keep_last`, of a repeated text only the later entry stays.
template <typename T>
void sort_by_text(std::vector<std::pair<std::string_view, T>>& entries, bool keep_last) {
  struct Key {
    TextHead head;
    std::size_t at;
  };
  std::vector<Key> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) keys.push_back({TextHead(entries[i].first), i});
  const auto text = [&](const Key& k) { return entries[k.at].first; };
  std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
    if (const int head = a.head.compare(b.head); head != 0) return head < 0;
    const int order = text(a).compare(text(b));
    return order != 0 ? order < 0 : a.at < b.at;
  });
  std::vector<std::pair<std::string_view, T>> sorted;
  sorted.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const bool repeated_next =
        keep_last && i + 1 < keys.size() && keys[i + 1].head.compare(keys[i].head) == 0 && text(keys[i + 1]) == text(keys[i]);
    if (!repeated_next) sorted.push_back(std::move(entries[keys[i].at]));
  }
  entries = std::move(sorted);
}

// An index by id: ascending, of a repeated id the later entry.
template <typename T>
void sort_keeping_last_by_id(std::vector<std::pair<std::string_view, T>>& entries) {
  sort_by_text(entries, true);
}

// An array's elements by id, ascending by the ids' bytes, each id once (of repeated ids the
// later element); elements without a string id are left out. Points into `array`.
using IdIndex = std::vector<std::pair<std::string_view, const nlohmann::json*>>;
IdIndex index_objects_by_id(const nlohmann::json& array);

// Visits every id of three indexes sorted ascending by id with each id once (base, local, remote),
// in id order, with the entry each index holds for it or null: one pass, no search.
template <typename Index, typename Visit>
void for_each_id_of_three(const Index& base, const Index& local, const Index& remote, Visit&& visit) {
  auto b = base.begin(), l = local.begin(), r = remote.begin();
  while (b != base.end() || l != local.end() || r != remote.end()) {
    std::string_view id;
    bool any = false;
    for (const auto& [at, end] : {std::pair{b, base.end()}, std::pair{l, local.end()}, std::pair{r, remote.end()}})
      if (at != end && (!any || at->first < id)) {
        id = at->first;
        any = true;
      }
    const auto take = [&](auto& at, const Index& index) -> const typename Index::value_type* {
      if (at == index.end() || at->first != id) return nullptr;
      return &*at++;
    };
    const auto* be = take(b, base);
    const auto* le = take(l, local);
    const auto* re = take(r, remote);
    visit(id, be, le, re);
  }
}

// One entity per record of `records` (location "active", empty reminders and times) and of
// `recycle_bin` (the entry with location "recycled"), in that order, records without a string id
// left out. An empty array when the document value is not an object. The consuming form moves
// the records out of the tree instead of copying them.
nlohmann::json collect_record_entities(const nlohmann::json& document);
nlohmann::json collect_record_entities(nlohmann::json&& document);

// Records the differences between `before` and `after` at `path` into `metadata`: a changed leaf
// (or a changed array that is not id-keyed) gets a stamp at its path, an element added to an
// id-keyed array a stamp at its own path (its tombstone dropped), a deleted one a tombstone.
// Members and ids are walked in ascending byte order, so one commit's counters follow that order.
void stamp_local_changes(const nlohmann::json& before, const nlohmann::json& after, const std::string& path,
                         SyncMetadata& metadata, std::string_view device_id, const Clock& clock);

// The stamp of path in field_versions, else of the nearest parent below the section level;
// tombstones are not consulted.
const HlcStamp* effective_path_stamp(const SyncMetadata& metadata, std::string_view path);

// The stamp queries of a merge over one side's metadata. Built once per merge: a sorted list of
// every stamped and tombstoned path answers a subtree as one range, [path + "/", path + "0").
// Keeps pointers into the metadata, which must outlive it.
class StampIndex {
 public:
  explicit StampIndex(const SyncMetadata& metadata);
  StampIndex(const SyncMetadata&&) = delete;

  const SyncMetadata& metadata() const noexcept { return *metadata_; }
  const HlcStamp* effective_path_stamp(std::string_view path) const;
  // The newest stamp or tombstone at path or below it; else the effective stamp of path.
  const HlcStamp* latest_subtree_stamp(std::string_view path) const;
  const HlcStamp* tombstone(std::string_view path) const;

 private:
  const SyncMetadata* metadata_;
  std::vector<std::pair<std::string_view, const HlcStamp*>> sorted_;
};

// The side's latest subtree stamp when it is strictly newer than the base's (or than the zero
// stamp when the base has none); else nothing.
const HlcStamp* newer_subtree_stamp(const StampIndex& side, const StampIndex& base, std::string_view path);

// Whether `side` is a later version of the document `ancestor` describes: for every path that
// ancestor stamps or tombstones, side holds a stamp or tombstone at least as new there, or a
// tombstone at least as new of an element above it. Stamps are never pruned and every commit and
// merge keeps the newer of two, so a version made from the ancestor always holds them; a copy an
// upload put beside it without seeing it (a sibling) lacks the ancestor's own changes.
bool descends_from(const SyncMetadata& side, const SyncMetadata& ancestor);

}  // namespace tessaryn::sync
