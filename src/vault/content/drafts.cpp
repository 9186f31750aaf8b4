/*
 * Keeps unfinished records in the unlocked session and writes the complete list to the device
 * store after a change. A save passes the blank check, the reference check and, for a draft made
 * from a record, a comparison with that record before the draft enters the list. Each command
 * changes the session list first and stores second, so a failed store answers an error while the
 * session keeps the change.
 */
#include "vault/content/drafts.hpp"

#include <algorithm>

#include "common/utf8.hpp"
#include "json/schema.hpp"
#include "vault/content/records.hpp"
#include "vault/model/constructors.hpp"
#include "vault/store/session.hpp"

namespace tessaryn::vault {

namespace {

// With no fields all_of is true, so a blank title alone makes the draft blank; category, project
// and tags do not count.
bool is_blank(const VaultDraft& d) {
  if (!trim_white_space(d.title).empty()) return false;
  return std::all_of(d.fields.begin(), d.fields.end(),
                     [](const auto& entry) { return trim_white_space(entry.second).empty(); });
}

// Titles and tags are compared trimmed, so tags {" a ", "", "b"} equal {"a", "b"}, but tag order
// matters. Fields must match exactly: an extra blank value is a difference, and so is a set
// reminder.
bool same_as_record(const VaultDraft& d, const Record& r) {
  return d.category_id == r.category_id && d.template_id == r.template_id && d.project_id == r.project_id &&
         trim_white_space(d.title) == trim_white_space(r.title) && d.fields == r.fields && d.favorite == r.favorite &&
         d.reminder_enabled == r.reminder_enabled &&
         collect_trimmed_strings(d.tags) == collect_trimmed_strings(r.tags) && !d.reminder;
}

Status store(const VaultSession& s, const ContentContext& ctx) {
  return ctx.device_store().save_local_drafts(s.data.vault_id, s.data.drafts, s.vault_key.span());
}

}  // namespace

std::vector<std::string> collect_trimmed_strings(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const std::string& t : texts)
    if (auto trimmed = trim_white_space(t); !trimmed.empty()) out.emplace_back(trimmed);
  return out;
}

Result<WipedString> save_draft(VaultState& state, VaultDraft draft, const ContentContext& ctx) {
  auto answer = require_unlocked_vault(state, [&](VaultSession& s) -> Result<WipedString> {
    VaultData& doc = s.data;
    if (is_blank(draft)) return fail(std::string(kBlankDraft));
    if (auto st = check_references(doc, draft.category_id, draft.template_id, draft.project_id, false); !st)
      return fail(st.error());
    if (!draft.source_record_id.empty()) {
      auto source = std::find_if(doc.records.begin(), doc.records.end(),
                                 [&](const Record& r) { return r.id == draft.source_record_id; });
      if (source == doc.records.end()) return fail(std::string(kSourceRecordNotFound));
      if (same_as_record(draft, *source)) {
        // Drops every draft of this record, not just the one sent; the device entry is rewritten
        // only if something went. The caller still gets an error text, because nothing was saved.
        const auto removed = std::erase_if(
            doc.drafts, [&](const VaultDraft& d) { return d.source_record_id == draft.source_record_id; });
        if (removed > 0)
          if (auto st = store(s, ctx); !st) return fail(st.error());
        return fail(std::string(kDraftSameAsRecord));
      }
    }
    const std::string now = now_text(ctx.store->model);
    // A draft that brings its own id keeps that id and its created_at.
    if (draft.id.empty()) {
      draft.id = new_id(ctx.store->model);
      draft.created_at = now;
    }
    draft.updated_at = now;
    auto same = std::find_if(doc.drafts.begin(), doc.drafts.end(), [&](const VaultDraft& d) { return d.id == draft.id; });
    // Set only after push_back, which may move the elements; the list does not change again before
    // the answer is built.
    const VaultDraft* stored;
    if (same != doc.drafts.end()) {
      // The old values must be wiped while still reachable, before the move replaces them.
      wipe_field_values(same->fields);
      *same = std::move(draft);
      stored = &*same;
    } else {
      doc.drafts.push_back(std::move(draft));
      stored = &doc.drafts.back();
    }
    if (auto st = store(s, ctx); !st) return fail(st.error());
    return json::to_json_text(*stored);
  });
  // Placed after the guard, so a refusal by the guard itself is covered too; a draft that was
  // stored has already been moved out.
  wipe_field_values(draft.fields);  // what a refused draft held
  return answer;
}

Result<WipedString> get_draft_for_edit(VaultState& state, std::string_view draft_id) {
  return require_unlocked_vault(state, [&](VaultSession& s) -> Result<WipedString> {
    for (const VaultDraft& d : s.data.drafts)
      if (d.id == draft_id) return json::to_json_text(d);
    return fail(std::string(kDraftNotFound));
  });
}

Status delete_draft(VaultState& state, std::string_view draft_id, const ContentContext& ctx) {
  return require_unlocked_vault(state, [&](VaultSession& s) -> Status {
    // An unknown id fails before the store, so nothing is written.
    if (std::erase_if(s.data.drafts, [&](const VaultDraft& d) { return d.id == draft_id; }) == 0)
      return fail(std::string(kDraftNotFound));
    return store(s, ctx);
  });
}

Status clear_drafts(VaultState& state, const ContentContext& ctx) {
  return require_unlocked_vault(state, [&](VaultSession& s) -> Status {
    s.data.drafts.clear();
    return store(s, ctx);
  });
}

}  // namespace tessaryn::vault
