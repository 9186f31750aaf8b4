#pragma once
// What categories and projects share: the reorder rule (the given ids must be the current ids,
// each exactly once) and the "in use" test over records, recycle-bin records and drafts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vault/model/constructors.hpp"
#include "vault/model/types.hpp"

namespace tessaryn::vault {

// True when `ids` names every distinct id of `items` exactly once and nothing else.
template <typename T>
bool is_complete_order(const std::vector<T>& items, const std::vector<std::string>& ids) {
  std::set<std::string_view> current;
  for (const T& item : items) current.insert(item.id);
  std::set<std::string_view> given(ids.begin(), ids.end());
  if (ids.size() != current.size() || given.size() != ids.size()) return false;
  return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return current.count(id) != 0; });
}

// sort_order := the id's position in `ids`, updated_at := now for every item (changed place or
// not), then the list in that order. `ids` must have passed is_complete_order.
template <typename T>
void apply_order(std::vector<T>& items, const std::vector<std::string>& ids, const ModelEnv& env) {
  for (T& item : items) {
    const auto at = std::find(ids.begin(), ids.end(), item.id);
    item.sort_order = static_cast<std::int32_t>(at - ids.begin());
    item.updated_at = now_text(env);
  }
  std::stable_sort(items.begin(), items.end(), [](const T& a, const T& b) { return a.sort_order < b.sort_order; });
}

// Whether a record, a recycle-bin record or a draft carries `id` in the member `Member`
// (category_id or project_id).
template <auto RecordMember, auto DraftMember>
bool referenced_by_content(const VaultData& doc, std::string_view id) {
  for (const Record& r : doc.records)
    if (r.*RecordMember == id) return true;
  for (const RecycleBinEntry& e : doc.recycle_bin)
    if (e.record.*RecordMember == id) return true;
  for (const VaultDraft& d : doc.drafts)
    if (d.*DraftMember == id) return true;
  return false;
}

}  // namespace tessaryn::vault
