/*
 * Turns the difference between two JSON trees into clock stamps keyed by path, and answers a
 * merge's questions about those stamps. Recorder descends both trees together, pairing array
 * elements by id and object members by name, and writes a field stamp or a tombstone where they
 * part. StampIndex then reads such metadata back, for one path or for a whole subtree, and
 * descends_from compares two sets of it. The index functions hand out views and pointers into
 * their input, so that input has to stay alive and unchanged while they are in use.
 */
#include "sync_merge/recording.hpp"

#include <algorithm>
#include <type_traits>

namespace tessaryn::sync {

using nlohmann::json;

// One pass over the input, so the "~" written by an escape is never escaped again: "a/b~c" becomes
// "a~1b~0c". Without it a "/" inside a key would read as a further path level.
std::string escape_path_segment(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (const char c : key) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out.push_back(c);
  }
  return out;
}

std::string child_path(std::string_view parent, std::string_view key) {
  std::string out;
  out.reserve(parent.size() + 1 + key.size());
  out.append(parent);
  out.push_back('/');
  out += escape_path_segment(key);
  return out;
}

// The pointer leads into the element itself, so copy the text before the element is moved from or
// changed.
const std::string* element_id(const json& element) {
  if (!element.is_object()) return nullptr;
  const auto it = element.find("id");
  if (it == element.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

namespace {

// True for an empty array, which lets [] against [{"id":"x"}] count as id-keyed: the addition is
// then stamped at the element and not at the whole array.
bool all_id_objects(const json& array) {
  return std::all_of(array.begin(), array.end(), [](const json& e) { return element_id(e) != nullptr; });
}

}  // namespace

bool is_id_keyed_array_pair(const json& a, const json& b) {
  if (!a.is_array() || !b.is_array()) return false;
  if (a.empty() && b.empty()) return false;
  return all_id_objects(a) && all_id_objects(b);
}

IdIndex index_objects_by_id(const json& array) {
  IdIndex index;
  if (!array.is_array()) return index;
  index.reserve(array.size());
  for (const json& element : array)
    if (const std::string* id = element_id(element)) index.emplace_back(*id, &element);
  sort_keeping_last_by_id(index);
  return index;
}

namespace {

// Copies the records out of a const tree, moves them out of one being consumed.
template <typename Tree>
json collect_entities(Tree& document) {
  // Tree is const json for the copying overload and json for the consuming one, so the choice
  // between copy and move falls at compile time.
  const auto take = [](auto& value) -> json {
    if constexpr (std::is_const_v<Tree>)
      return value;
    else
      return std::move(value);
  };
  json entities = json::array();
  if (!document.is_object()) return entities;
  const auto records = document.find("records");
  if (records != document.end() && records->is_array()) {
    for (auto& record : *records) {
      const std::string* id = element_id(record);
      if (id == nullptr) continue;
      json entity = json::object();
      // Copied before the record is taken below, because id points into that record.
      entity["id"] = *id;
      entity["location"] = "active";
      entity["reminders"] = json::array();
      entity["deleted_at"] = "";
      entity["purge_at"] = "";
      entity["record"] = take(record);
      entities.push_back(std::move(entity));
    }
  }
  const auto bin = document.find("recycle_bin");
  if (bin != document.end() && bin->is_array()) {
    for (auto& entry : *bin) {
      const std::string* id = element_id(entry);
      if (id == nullptr) continue;
      // id points into the entry that the next line may move from, so its text is saved first.
      std::string kept = *id;
      json entity = take(entry);
      entity["id"] = std::move(kept);
      entity["location"] = "recycled";
      entities.push_back(std::move(entity));
    }
  }
  return entities;
}

}  // namespace

json collect_record_entities(const json& document) { return collect_entities(document); }
// The named parameter is an lvalue here, so Tree is deduced as non-const json and the records are
// moved.
json collect_record_entities(json&& document) { return collect_entities(document); }

namespace {

// A field stamp at exactly `path`, replacing the tombstone there.
void set_field_stamp(SyncMetadata& metadata, const std::string& path, HlcStamp stamp) {
  metadata.field_versions.insert_or_assign(path, std::move(stamp));
  metadata.tombstones.erase(path);
}

const json& null_value() {
  static const json null;
  return null;
}

struct Recorder {
  SyncMetadata& metadata;
  std::string_view device_id;
  const Clock& clock;

  HlcStamp tick() { return vault::hlc_tick(metadata, device_id, clock); }

  void walk(const json& before, const json& after, const std::string& path) {
    // Equal values end the descent without drawing a stamp. This also covers a missing member
    // against an explicit null, since both arrive here as null.
    if (before == after) return;
    if (is_id_keyed_array_pair(before, after)) return walk_ids(before, after, path);
    if (before.is_object() && after.is_object()) return walk_members(before, after, path);
    // Reached when the two sides share no structure to descend into. A whole object put in place
    // of null gets one stamp at its own path, none for its members, and ["a"] turned into
    // ["a","b"] gets one for the array.
    set_field_stamp(metadata, path, tick());
  }

  void walk_ids(const json& before, const json& after, const std::string& path) {
    // Pairing by id ignores position, so a mere reordering of the elements records nothing.
    const IdIndex old_ids = index_objects_by_id(before);
    const IdIndex new_ids = index_objects_by_id(after);
    auto o = old_ids.begin();
    auto n = new_ids.begin();
    while (o != old_ids.end() || n != new_ids.end()) {
      // One pass over two sorted lists, where the smaller id is missing from the other side. With
      // old r1, r3 and new r2, r3: r1 gets a tombstone, r2 a field stamp, and r3 is compared with
      // itself.
      if (n == new_ids.end() || (o != old_ids.end() && o->first < n->first)) {
        // A deletion leaves the element's own field stamp where it is.
        metadata.tombstones.insert_or_assign(child_path(path, o->first), tick());
        ++o;
      } else if (o == old_ids.end() || n->first < o->first) {
        set_field_stamp(metadata, child_path(path, n->first), tick());
        ++n;
      } else {
        // Testing equality first spares building a path for each unchanged element.
        if (*o->second != *n->second) walk(*o->second, *n->second, child_path(path, o->first));
        ++o;
        ++n;
      }
    }
  }

  void walk_members(const json& before, const json& after, const std::string& path) {
    // Both maps are sorted by name: one merge pass visits the union in order.
    auto o = before.items().begin();
    auto n = after.items().begin();
    const auto o_end = before.items().end();
    const auto n_end = after.items().end();
    while (o != o_end || n != n_end) {
      if (n == n_end || (o != o_end && o.key() < n.key())) {
        // A removed member is walked as a change to null, so it leaves a field stamp; tombstones
        // are written only for elements of id-keyed arrays.
        walk(o.value(), null_value(), child_path(path, o.key()));
        ++o;
      } else if (o == o_end || n.key() < o.key()) {
        walk(null_value(), n.value(), child_path(path, n.key()));
        ++n;
      } else {
        walk(o.value(), n.value(), child_path(path, o.key()));
        ++o;
        ++n;
      }
    }
  }
};

// The parent of a path below a section, or nothing at the section level.
bool cut_last_segment(std::string_view& path) {
  // "/categories/c1/name" is cut to "/categories/c1", then to "/categories", where the only slash
  // is at 0 and the path is left as it is.
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return false;
  path = path.substr(0, slash);
  return true;
}

const HlcStamp* find_stamp(const HlcStampMap& map, std::string_view path) {
  const auto it = map.find(std::string(path));
  return it == map.end() ? nullptr : &it->second;
}

const HlcStamp* newer_of(const HlcStamp* a, const HlcStamp* b) {
  if (a == nullptr) return b;
  if (b == nullptr) return a;
  // On a tie the first argument stays.
  return *b > *a ? b : a;
}

}  // namespace

void stamp_local_changes(const json& before, const json& after, const std::string& path, SyncMetadata& metadata,
                         std::string_view device_id, const Clock& clock) {
  Recorder{metadata, device_id, clock}.walk(before, after, path);
}

const HlcStamp* effective_path_stamp(const SyncMetadata& metadata, std::string_view path) {
  if (path.empty()) return nullptr;
  // The path itself is tried before any parent, and the nearest stamp wins even if one higher up
  // is newer.
  do {
    if (const HlcStamp* stamp = find_stamp(metadata.field_versions, path)) return stamp;
  } while (cut_last_segment(path));
  return nullptr;
}

StampIndex::StampIndex(const SyncMetadata& metadata) : metadata_(&metadata) {
  sorted_.reserve(metadata.field_versions.size() + metadata.tombstones.size());
  for (const auto& [path, stamp] : metadata.field_versions) sorted_.emplace_back(path, &stamp);
  for (const auto& [path, stamp] : metadata.tombstones) sorted_.emplace_back(path, &stamp);
  // Repeated paths are kept: a path with both a field stamp and a tombstone has two entries, and a
  // subtree query must see both.
  sort_by_text(sorted_, false);
}

const HlcStamp* StampIndex::effective_path_stamp(std::string_view path) const {
  return sync::effective_path_stamp(*metadata_, path);
}

const HlcStamp* StampIndex::tombstone(std::string_view path) const { return find_stamp(metadata_->tombstones, path); }

const HlcStamp* StampIndex::latest_subtree_stamp(std::string_view path) const {
  // The path's own entries lie outside the range searched below, so they are looked up directly.
  const HlcStamp* latest = newer_of(find_stamp(metadata_->field_versions, path), tombstone(path));
  // Every key below path lies in [path + "/", path + "0"): "0" is the byte after "/".
  std::string low(path);
  // For "/categories/c1" the range runs from "/categories/c1/" up to but not including
  // "/categories/c10", so the sibling c10 stays out.
  low.push_back('/');
  const auto by_key = [](const auto& entry, std::string_view key) { return entry.first < key; };
  auto it = std::lower_bound(sorted_.begin(), sorted_.end(), std::string_view(low), by_key);
  low.back() = '0';
  const auto end = std::lower_bound(it, sorted_.end(), std::string_view(low), by_key);
  for (; it != end; ++it) latest = newer_of(latest, it->second);
  // Only when nothing is stamped at or below the path does it inherit the stamp of a parent.
  return latest != nullptr ? latest : effective_path_stamp(path);
}

const HlcStamp* newer_subtree_stamp(const StampIndex& side, const StampIndex& base, std::string_view path) {
  const HlcStamp* stamp = side.latest_subtree_stamp(path);
  if (stamp == nullptr) return nullptr;
  static const HlcStamp zero;
  const HlcStamp* base_stamp = base.latest_subtree_stamp(path);
  // Strictly newer: a side that still carries the base's stamp yields null, meaning no change
  // since the base.
  return *stamp > (base_stamp != nullptr ? *base_stamp : zero) ? stamp : nullptr;
}

bool descends_from(const SyncMetadata& side, const SyncMetadata& ancestor) {
  const auto at_least = [](const HlcStampMap& map, const std::string& path, const HlcStamp& stamp) {
    const auto it = map.find(path);
    return it != map.end() && it->second >= stamp;
  };
  const auto covered = [&](const std::string& path, const HlcStamp& stamp) {
    // Either kind of mark will do, so an ancestor's field stamp is covered by a later tombstone at
    // the same path, and the reverse.
    if (at_least(side.field_versions, path, stamp) || at_least(side.tombstones, path, stamp)) return true;
    // Only a path not covered where it stands climbs to the elements above it.
    std::string_view above = path;
    // If the ancestor stamped a record's title and the side later deleted the record, the
    // tombstone on the record covers the title. Field stamps higher up do not count.
    while (cut_last_segment(above))
      if (at_least(side.tombstones, std::string(above), stamp)) return true;
    return false;
  };
  // An ancestor without any stamps is covered by every side.
  for (const HlcStampMap* map : {&ancestor.field_versions, &ancestor.tombstones})
    for (const auto& [path, stamp] : *map)
      if (!covered(path, stamp)) return false;
  return true;
}

}  // namespace tessaryn::sync
