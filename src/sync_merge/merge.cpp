#include "sync_merge/merge.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace tessaryn::sync {

using nlohmann::json;

namespace {

const json& null_json() {
  static const json null;
  return null;
}

const HlcStamp& zero_stamp() {
  static const HlcStamp zero;
  return zero;
}

const HlcStamp& or_zero(const HlcStamp* stamp) { return stamp != nullptr ? *stamp : zero_stamp(); }

// The compact text that breaks ties: members in byte order (the tree's own), no white space.
std::string compact_text(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// An array's elements that are objects with a string id, in array order, and whether that is
// every element: the id-keyed test and the id index of one array from one look at each element
// (a large vault's entities lie apart in memory).
struct IdEntries {
  IdIndex entries;
  bool every_element = false;
};

IdEntries id_entries(const json& array) {
  IdEntries out;
  out.entries.reserve(array.size());
  for (const json& element : array)
    if (const std::string* id = element_id(element)) out.entries.emplace_back(*id, &element);
  out.every_element = out.entries.size() == array.size();
  return out;
}

// is_id_keyed_array_pair of the two arrays these entries came from.
bool id_keyed_pair(const IdEntries& a, const IdEntries& b) {
  return (!a.entries.empty() || !b.entries.empty()) && a.every_element && b.every_element;
}

// Rule 4a's test: all three arrays, and local with remote or base with local an id-keyed pair.
// The three arrays' entries, for their id indexes, when it holds.
std::optional<std::array<IdEntries, 3>> merged_by_id(const json& base, const json& local, const json& remote) {
  if (!base.is_array() || !local.is_array() || !remote.is_array()) return std::nullopt;
  std::array<IdEntries, 3> sides{id_entries(base), id_entries(local), id_entries(remote)};
  if (!id_keyed_pair(sides[1], sides[2]) && !id_keyed_pair(sides[0], sides[1])) return std::nullopt;
  return sides;
}

bool all_objects(const json& base, const json& local, const json& remote) {
  return base.is_object() && local.is_object() && remote.is_object();
}

struct Merger {
  const MergeEvidence& evidence;

  bool sibling() const { return evidence.lineage == RemoteLineage::sibling; }

  json merge(const json& given_base, const json& local, const json& remote, const std::string& path) const {
    if (local == remote) return local;
    const json& base = sibling() ? base_shaped_like(given_base, local, remote) : given_base;
    const bool local_unchanged = local == base;
    const bool one_side_changed = !sibling() && (local_unchanged || remote == base);
    // The side that changed wins unless both changed below here since the base and the other
    // side's newest stamp is strictly newer.
    if (one_side_changed && !unchanged_side_wins(evidence, path, local_unchanged))
      return local_unchanged ? remote : local;
    if (auto by_id = merged_by_id(base, local, remote)) return merge_id_arrays(std::move(*by_id), path);
    // The unchanged side's newer stamps may come from a change it undid: keep what the other side
    // did elsewhere in this place by going down where the shapes allow.
    if (all_objects(base, local, remote)) return merge_members(base, local, remote, path);
    if (one_side_changed) return local_unchanged ? local : remote;
    return by_stamp_or_text(local, remote, path);
  }

  json by_stamp_or_text(const json& local, const json& remote, const std::string& path) const {
    const int order = vault::compare_stamps(or_zero(evidence.local.effective_path_stamp(path)),
                                            or_zero(evidence.remote.effective_path_stamp(path)));
    if (order > 0) return local;
    if (order < 0) return remote;
    return compact_text(local) < compact_text(remote) ? remote : local;
  }

  json merge_members(const json& base, const json& local, const json& remote, const std::string& path) const {
    std::vector<const std::string*> names;
    names.reserve(base.size() + local.size() + remote.size());
    for (const json* object : {&base, &local, &remote})
      for (auto it = object->begin(); it != object->end(); ++it) names.push_back(&it.key());
    std::sort(names.begin(), names.end(), [](const auto* a, const auto* b) { return *a < *b; });
    names.erase(std::unique(names.begin(), names.end(), [](const auto* a, const auto* b) { return *a == *b; }),
                names.end());
    json merged = json::object();
    for (const std::string* name : names) {
      json value = merge(member(base, *name), member(local, *name), member(remote, *name), child_path(path, *name));
      if (!value.is_null()) merged.emplace(*name, std::move(value));
    }
    return merged;
  }

  json merge_id_arrays(std::array<IdEntries, 3> sides, const std::string& path) const {
    for (IdEntries& side : sides) sort_keeping_last_by_id(side.entries);
    const IdIndex& b = sides[0].entries;
    const IdIndex& l = sides[1].entries;
    const IdIndex& r = sides[2].entries;
    json merged = json::array();
    merged.get_ref<json::array_t&>().reserve(std::max(l.size(), r.size()));
    const auto value_of = [](const IdIndex::value_type* entry) { return entry != nullptr ? entry->second : nullptr; };
    for_each_id_of_three(b, l, r, [&](std::string_view id, const auto* bi, const auto* li, const auto* ri) {
      const json* be = value_of(bi);
      const json* le = value_of(li);
      const json* re = value_of(ri);
      // Held alike on both sides (most of a large array): rule 1, without building its path.
      if (le != nullptr && re != nullptr && *le == *re) {
        merged.push_back(*le);
        return;
      }
      const std::string child = child_path(path, id);
      // A sibling may lack an element because it never saw it, not only because it deleted it:
      // the missing side's tombstone must then beat the other side's stamps whatever the base has.
      if ((be != nullptr || sibling()) && (le == nullptr) != (re == nullptr)) {
        // Deleted on one side: the newest evidence under the element decides, local on a tie.
        const json* kept = remote_wins_one_sided(evidence, child, be != nullptr, le != nullptr) ? re : le;
        if (kept != nullptr) merged.push_back(*kept);
        return;
      }
      json value = merge(or_null(be), or_null(le), or_null(re), child);
      if (!value.is_null()) merged.push_back(std::move(value));
    });
    return merged;
  }

  // The base where both sides are objects, or both arrays, and it is not: an empty one of their
  // kind, so that a sibling merge still goes down to the places each side changed.
  static const json& base_shaped_like(const json& base, const json& local, const json& remote) {
    static const json empty_object = json::object();
    static const json empty_array = json::array();
    if (local.is_object() && remote.is_object() && !base.is_object()) return empty_object;
    if (local.is_array() && remote.is_array() && !base.is_array()) return empty_array;
    return base;
  }
  static const json& member(const json& object, const std::string& name) {
    const auto it = object.find(name);
    return it == object.end() ? null_json() : *it;
  }
  static const json& or_null(const json* value) { return value != nullptr ? *value : null_json(); }
};

// Puts every entry of `local` into `merged` that is missing there or strictly newer.
void take_newer(HlcStampMap& merged, const HlcStampMap& local) {
  for (const auto& [path, stamp] : local) {
    const auto [it, inserted] = merged.try_emplace(path, stamp);
    if (!inserted && stamp > it->second) it->second = stamp;
  }
}

}  // namespace

bool unchanged_side_wins(const MergeEvidence& evidence, const std::string& path, bool local_unchanged) {
  const HlcStamp* sl = newer_subtree_stamp(evidence.local, evidence.base, path);
  const HlcStamp* sr = newer_subtree_stamp(evidence.remote, evidence.base, path);
  return sl != nullptr && sr != nullptr && (local_unchanged ? *sl > *sr : *sr > *sl);
}

bool remote_wins_one_sided(const MergeEvidence& evidence, const std::string& path, bool base_holds, bool local_holds) {
  const HlcStamp* m = local_holds ? evidence.local.latest_subtree_stamp(path) : evidence.local.tombstone(path);
  const HlcStamp* n = local_holds ? evidence.remote.tombstone(path) : evidence.remote.latest_subtree_stamp(path);
  if (m == nullptr && n == nullptr) return !base_holds && !local_holds;
  return or_zero(m) < or_zero(n);
}

json merge_sync_values(const json& base, const json& local, const json& remote, const std::string& path,
                       const MergeEvidence& evidence) {
  return Merger{evidence}.merge(base, local, remote, path);
}

SyncMetadata merge_sync_metadata(const SyncMetadata& local, const SyncMetadata& remote) {
  SyncMetadata merged;
  merged.schema_version = 1;
  merged.security_operation_id = remote.security_operation_id;
  merged.security_epoch = std::max(local.security_epoch, remote.security_epoch);
  if (local.security_epoch > remote.security_epoch) merged.security_operation_id = local.security_operation_id;
  merged.logical_counter = std::max(local.logical_counter, remote.logical_counter);
  merged.field_versions = remote.field_versions;
  merged.tombstones = remote.tombstones;
  take_newer(merged.field_versions, local.field_versions);
  take_newer(merged.tombstones, local.tombstones);
  return merged;
}

}  // namespace tessaryn::sync
