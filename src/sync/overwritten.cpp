/*
 * Finds the record places two sides changed differently and saves the losing version in the
 * recycle bin. On the merging device contested_records runs first, on the three documents before
 * the merge consumes them, and its copies then go to keep_overwritten_values with the merged
 * document. Each kept copy takes an id hashed from the losing record. The device that held that
 * record later computes the same hash in overwritten_notices_after_install, finds the copy by it
 * and builds its own notices.
 */
#include "sync/overwritten.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/time.hpp"
#include "sync/record.hpp"
#include "vault/store/container.hpp"

namespace tessaryn::sync {
namespace {

using Places = std::map<std::string, const std::string*, std::less<>>;

// The prefix keeps a record's own fields apart from the fixed places: a field keyed "title"
// becomes "fields/title".
constexpr std::string_view kFieldsPrefix = "fields/";

// The places of a record a user edits, each with its value.
Places places_of(const vault::Record& r) {
  // Title is entered even when empty. The values are pointers into `r`, so the map is valid only
  // while the record stays in place and unchanged.
  Places out{{"title", &r.title}};
  for (const auto& [key, value] : r.fields) out.emplace(std::string(kFieldsPrefix) + key, &value);
  // The older flat layout, where set.
  for (const auto& [name, value] : {std::pair<const char*, const std::string*>{"username", &r.username},
                                    {"url_or_host", &r.url_or_host},
                                    {"secret", &r.secret},
                                    {"notes", &r.notes}})
    if (!value->empty()) out.emplace(name, value);
  return out;
}

const std::string* at(const Places& places, const std::string& place) {
  const auto it = places.find(place);
  return it == places.end() ? nullptr : it->second;
}

// A missing place equals only another missing one, so adding or removing a field counts as a
// change even when its value is empty.
bool same(const std::string* a, const std::string* b) { return a == nullptr || b == nullptr ? a == b : *a == *b; }

// Keys and values point into doc.records, so that vector must not change while the index is used.
// Of records sharing an id, the last one wins.
std::unordered_map<std::string_view, const vault::Record*> active_by_id(const vault::VaultData& doc) {
  std::unordered_map<std::string_view, const vault::Record*> out;
  out.reserve(doc.records.size());
  for (const vault::Record& r : doc.records) out[r.id] = &r;
  return out;
}

// The id of the kept copy of `lost`: the same record as it stood gives the same id on every
// device, so a merge run again adds nothing, and the device that held it finds it.
std::string kept_id(const vault::Record& lost) {
  const EntitySource entity{&lost, nullptr};
  const std::string text = lost.id + "\n" + entity.value().dump();
  const std::string h = vault::hex_digest32(text_bytes(text));
  // Shapes the digest as a version 4 UUID: hex digits 12 and 16, counted from 0, give way to the
  // fixed 4 and 8. A digest starting 0123456789abcdef0123456789abcdef becomes
  // 01234567-89ab-4def-8123-456789abcdef.
  return fmt::format("{}-{}-4{}-8{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(13, 3), h.substr(17, 3),
                     h.substr(20, 12));
}

// How the screens name a place: the template's label of the field, else its key.
std::string place_label(const vault::VaultData& doc, const vault::Record& record, std::string_view place) {
  if (place == "title") return "标题";
  if (place == "username") return "用户名";
  if (place == "url_or_host") return "网址";
  if (place == "secret") return "密码";
  if (place == "notes") return "备注";
  const std::string_view key = place.substr(kFieldsPrefix.size());
  for (const vault::Template& t : doc.templates) {
    if (t.id != record.template_id) continue;
    for (const vault::TemplateField& f : t.fields)
      if (f.key == key && !f.label.empty()) return f.label;
  }
  return std::string(key);
}

// One line per record and field as the user reads them (a title is also a field of its template).
void add_notice(std::vector<std::string>& notices, std::string_view title, std::string_view label) {
  std::string line = fmt::format("同步时「{}」的「{}」被另一台设备的修改覆盖，原值已保存到回收站。", title, label);
  if (std::find(notices.begin(), notices.end(), line) == notices.end()) notices.push_back(std::move(line));
}

bool bin_holds(const vault::VaultData& doc, std::string_view id) {
  return std::any_of(doc.recycle_bin.begin(), doc.recycle_bin.end(),
                     [&](const vault::RecycleBinEntry& e) { return e.id == id; });
}

void keep_in_bin(vault::VaultData& merged, const vault::Record& lost, const vault::ModelEnv& model) {
  // Hashed before the id, title and reminders are altered below: the device that holds the record
  // hashes it unaltered, and the two ids must agree.
  std::string id = kept_id(lost);
  if (bin_holds(merged, id)) return;
  vault::RecycleBinEntry entry;
  entry.record = lost;
  entry.record.id = id;
  entry.record.title += kKeptFromSyncSuffix;
  // The live record keeps its reminders; the copy only shows the values.
  entry.record.reminder_enabled = false;
  entry.record.reminder_ids.clear();
  entry.record.reminder.reset();
  entry.id = std::move(id);
  entry.deleted_at = vault::now_text(model);
  entry.purge_at = format_rfc3339_z(model.clock->now() + std::chrono::seconds(vault::kRecycleBinRetentionSeconds));
  merged.recycle_bin.push_back(std::move(entry));
}

}  // namespace

std::vector<ContestedRecord> contested_records(const vault::VaultData& base, const vault::VaultData& local,
                                               const vault::VaultData& remote) {
  std::vector<ContestedRecord> out;
  const auto in_base = active_by_id(base);
  const auto in_remote = active_by_id(remote);
  for (const vault::Record& l : local.records) {
    const auto b = in_base.find(l.id);
    const auto r = in_remote.find(l.id);
    if (b == in_base.end() || r == in_remote.end() || *r->second == l) continue;
    const Places bp = places_of(*b->second), lp = places_of(l), rp = places_of(*r->second);
    Places all = bp;
    all.insert(lp.begin(), lp.end());
    all.insert(rp.begin(), rp.end());
    std::vector<std::string> places;
    for (const auto& [place, _] : all) {
      const std::string *bv = at(bp, place), *lv = at(lp, place), *rv = at(rp, place);
      // With base "alice", local "alice-here" and remote "alice-there" all three tests hold. If
      // remote is still "alice" the second fails, and if both typed the same the third does.
      if (!same(lv, bv) && !same(rv, bv) && !same(lv, rv)) places.push_back(place);
    }
    if (!places.empty()) out.push_back({l, *r->second, std::move(places)});
  }
  return out;
}

std::vector<std::string> keep_overwritten_values(const std::vector<ContestedRecord>& contested,
                                                 vault::VaultData& merged, const vault::ModelEnv& model) {
  std::vector<std::string> notices;
  // The index stays valid through the loop because keep_in_bin appends to recycle_bin and leaves
  // records alone.
  const auto in_merged = active_by_id(merged);
  for (const ContestedRecord& c : contested) {
    const auto m = in_merged.find(c.local.id);
    if (m == in_merged.end()) continue;
    const vault::Record& kept = *m->second;
    const Places mp = places_of(kept), lp = places_of(c.local), rp = places_of(c.remote);
    std::vector<std::string_view> local_lost;
    bool remote_lost = false;
    for (const std::string& place : c.places) {
      const std::string* mv = at(mp, place);
      // The two sides differ at a contested place, so the merged value can match one at most; if
      // it matches neither, the place counts as lost for neither side. When places are split
      // between the sides, both records are kept.
      if (same(mv, at(rp, place))) local_lost.push_back(place);
      else if (same(mv, at(lp, place))) remote_lost = true;
    }
    if (remote_lost) keep_in_bin(merged, c.remote, model);
    if (local_lost.empty()) continue;
    keep_in_bin(merged, c.local, model);
    for (std::string_view place : local_lost) add_notice(notices, kept.title, place_label(merged, kept, place));
  }
  return notices;
}

std::vector<std::string> overwritten_notices_after_install(const vault::VaultData& before,
                                                           const vault::VaultData& installed) {
  std::vector<std::string> notices;
  if (installed.recycle_bin.size() <= before.recycle_bin.size() && installed.recycle_bin == before.recycle_bin)
    return notices;
  const auto now = active_by_id(installed);
  for (const vault::Record& mine : before.records) {
    const auto it = now.find(mine.id);
    if (it == now.end() || *it->second == mine) continue;
    const std::string id = kept_id(mine);
    // The copy must be new with this install; one already in the old bin brings no notice. The id
    // matches only if the merging device saw the record exactly as it stands here.
    if (bin_holds(before, id) || !bin_holds(installed, id)) continue;
    const vault::Record& taken = *it->second;
    const Places mp = places_of(mine), tp = places_of(taken);
    Places all = mp;
    all.insert(tp.begin(), tp.end());
    // No base is at hand here, so each place where the two versions differ is named.
    for (const auto& [place, _] : all)
      if (!same(at(mp, place), at(tp, place))) add_notice(notices, taken.title, place_label(installed, taken, place));
  }
  return notices;
}

}  // namespace tessaryn::sync
