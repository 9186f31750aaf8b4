/*
 * Adds, edits, deletes, restores and purges vault records. A command enters through
 * require_unlocked_vault, checks its input against the session's VaultData, edits that document in
 * place and then calls commit_vault_change. A failed commit returns its error but does not undo
 * the edit, so the document in memory keeps it. Deleting moves a record and its reminders together
 * into one recycle bin entry, and restoring moves both back with their ids unchanged, so the links
 * between them still match. Adding, updating and restoring answer with a masked copy of the record
 * as JSON.
 */
#include "vault/content/records.hpp"

#include <algorithm>

#include "common/utf8.hpp"
#include "vault/model/field_classification.hpp"
#include "vault/content/view.hpp"
#include "vault/model/builtin_templates.hpp"
#include "vault/model/constructors.hpp"
#include "common/time.hpp"
#include "vault/store/commit.hpp"
#include "vault/store/session.hpp"

namespace tessaryn::vault {

namespace {

template <typename T>
bool has_id(const std::vector<T>& list, std::string_view id) {
  return std::any_of(list.begin(), list.end(), [&](const T& x) { return x.id == id; });
}

// A missing key reads as empty, so callers can treat absent and blank fields alike. The view
// points into the map and is valid only while that entry stays unchanged.
std::string_view value_of(const std::unordered_map<std::string, std::string>& fields, const std::string& key) {
  auto it = fields.find(key);
  return it == fields.end() ? std::string_view() : std::string_view(it->second);
}

// Masks before serializing, so the answer shows a secret as blank plus a presence marker while the
// document keeps the real value.
WipedString masked_json(const VaultData& doc, const Record& record) {
  return json::to_json_text(mask_secret_fields(doc, record));
}

}  // namespace

Status check_references(const VaultData& doc, const std::string& category_id, const std::string& template_id,
                        const std::string& project_id, bool project_first) {
  if (!has_id(doc.categories, category_id)) return fail(std::string(kCategoryNotFound));
  // Both results are computed before either is reported, so the order of the ifs below alone picks
  // the error. With a known category and "x" as both project and template, adding a record reports
  // the project and updating one reports the template.
  const bool project_ok = project_id.empty() || has_id(doc.projects, project_id);
  const bool template_ok = has_id(doc.templates, template_id);
  if (project_first && !project_ok) return fail(std::string(kProjectNotFound));
  if (!template_ok) return fail(std::string(kTemplateNotFound));
  if (!project_ok) return fail(std::string(kProjectNotFound));
  return ok();
}

void wipe_field_values(std::unordered_map<std::string, std::string>& fields) noexcept {
  for (auto& [key, value] : fields) wipe_string(value);
}

// Builds the new record completely before appending it to the document. `input` is a by-value copy
// whose parts are moved into the record once the checks have passed.
Result<WipedString> add_record(VaultState& state, RecordInput input, const ContentContext& ctx) {
  auto answer = require_unlocked_vault(state, [&](VaultSession& s) -> Result<WipedString> {
    VaultData& doc = s.data;
    const std::string title(trim_white_space(input.title));
    if (title.empty()) return fail(std::string(kTitleRequired));
    if (auto st = check_references(doc, input.category_id, input.template_id, input.project_id, true); !st)
      return fail(st.error());
    // The dereference relies on check_references having just found this template id. A required
    // field fails when it is missing or only white space: label "主机" gives "主机不能为空". The key
    // panel_url is exempt even when its template marks it required.
    for (const TemplateField& f : vault::find_template(doc.templates, input.template_id)->fields)
      if (f.required && f.key != "panel_url" && trim_white_space(value_of(input.fields, f.key)).empty())
        return fail(f.label + std::string(kRequiredSuffix));

    // One timestamp serves created_at, updated_at and the field metadata, so a new record's times
    // agree exactly.
    const std::string now = now_text(ctx.store->model);
    Record r;
    r.id = new_id(ctx.store->model);
    r.category_id = std::move(input.category_id);
    r.template_id = std::move(input.template_id);
    r.project_id = std::move(input.project_id);
    r.title = title;
    r.fields = std::move(input.fields);
    r.favorite = input.favorite;
    r.tags = std::move(input.tags);
    r.reminder_enabled = input.reminder_enabled;
    r.created_at = now;
    r.updated_at = now;
    // Works from the record's own template id and fields, so both must already be set. "manual"
    // ends up as the metadata's source.
    vault::stamp_field_security_metadata(doc.templates, r, now, "manual");
    // A reminder needs both the flag and an input that reminder_from_input accepts; otherwise the
    // record is stored without one. The id is noted on the record before the reminder is moved
    // away.
    if (r.reminder_enabled)
      if (auto reminder = reminder_from_input(r.id, r.title, input.reminder, ctx.store->model)) {
        r.reminder_ids.push_back(reminder->id);
        doc.reminders.push_back(std::move(*reminder));
      }
    doc.records.push_back(std::move(r));
    if (auto st = commit_vault_change(s, *ctx.store); !st) return fail(st.error());
    // The new record was appended last, so back() is the one to answer with.
    return masked_json(doc, doc.records.back());
  });
  wipe_field_values(input.fields);  // what a refused record held
  return answer;
}

// Overwrites the editable parts of the stored record with those of `edited`. Values not copied
// below, such as created_at, view_count and reminder_ids, stay as stored whatever the caller sent.
Result<WipedString> update_record(VaultState& state, Record edited, const ContentContext& ctx) {
  auto answer = require_unlocked_vault(state, [&](VaultSession& s) -> Result<WipedString> {
    VaultData& doc = s.data;
    const std::string title(trim_white_space(edited.title));
    if (title.empty()) return fail(std::string(kTitleRequired));
    if (auto st = check_references(doc, edited.category_id, edited.template_id, edited.project_id, false); !st)
      return fail(st.error());
    // The lookup follows the title and reference checks, so a blank title with an unknown id is
    // reported as a blank title.
    auto stored_it = std::find_if(doc.records.begin(), doc.records.end(), [&](const Record& r) { return r.id == edited.id; });
    if (stored_it == doc.records.end()) return fail(std::string(kRecordNotFound));
    // One marker key is enough to refuse the update. This is the last check; the code below starts
    // changing the document.
    for (const auto& [key, value] : edited.fields)
      if (key.starts_with(kSecretPresenceMarker)) return fail(std::string(kMaskedRecordRefused));
    Record& stored = *stored_it;

    // The health hooks run on the stored record before it is overwritten: account fields first,
    // while the old values are still there, then the secrets (which keep their metadata current).
    std::vector<std::string> account_keys;
    // Uses the template the record had so far, since the old values were entered under it and the
    // edit may switch templates. If that template is gone, no account keys are collected.
    if (const Template* old_template = vault::find_template(doc.templates, stored.template_id)) {
      vault::TemplateFieldCursor cursor{old_template->fields};
      // The cursor remembers its place in the template's fields, so repeated calls walk through
      // the changed account fields until none is left.
      while (auto key = vault::next_changed_username_field(cursor, stored, edited.fields))
        account_keys.push_back(std::move(*key));
    }
    const std::string now = now_text(ctx.store->model);
    const auto secret_keys = vault::changed_sensitive_field_keys(doc.templates, stored, edited.fields, now);
    for (const std::string& key : secret_keys) vault::forget_field_password_health(doc.password_health, stored.id, key);
    for (const std::string& key : account_keys) vault::forget_account_exposure(doc.password_health, stored.id, key);

    stored.category_id = std::move(edited.category_id);
    stored.template_id = std::move(edited.template_id);
    stored.project_id = std::move(edited.project_id);
    stored.title = title;
    // Wiped before the assignment, which would otherwise release the old strings with their
    // contents still in them.
    wipe_field_values(stored.fields);
    stored.fields = std::move(edited.fields);
    stored.favorite = edited.favorite;
    stored.tags = std::move(edited.tags);
    stored.reminder_enabled = edited.reminder_enabled;
    stored.updated_at = now;

    // Three outcomes: disabled removes the reminders listed in reminder_ids and clears the list;
    // enabled with settings updates or creates one; enabled without settings leaves the existing
    // reminders alone.
    if (!stored.reminder_enabled) {
      std::erase_if(doc.reminders, [&](const Reminder& r) {
        return std::find(stored.reminder_ids.begin(), stored.reminder_ids.end(), r.id) != stored.reminder_ids.end();
      });
      stored.reminder_ids.clear();
    } else if (edited.reminder) {
      const ReminderInput& in = *edited.reminder;
      // Edits only the first listed reminder. If no reminder in the document has that id, nothing
      // is changed and no replacement is created.
      if (!stored.reminder_ids.empty()) {
        for (Reminder& r : doc.reminders) {
          if (r.id != stored.reminder_ids.front()) continue;
          r.enabled = in.enabled;
          r.remind_at = in.remind_at;
          r.advance_days = in.advance_days;
          r.notify_in_app = in.notify_in_app;
          r.notify_telegram = in.notify_telegram;
          r.message_template = in.message_template;
          // A blank reminder title falls back to the record's title, so "t" becomes "t 提醒".
          r.title = trim_white_space(in.title).empty() ? title + " 提醒" : in.title;
          r.updated_at = now;
          break;
        }
      } else if (auto reminder = reminder_from_input(stored.id, title, edited.reminder, ctx.store->model)) {
        stored.reminder_ids.push_back(reminder->id);
        doc.reminders.push_back(std::move(*reminder));
      }
    }
    const std::string id = stored.id;
    if (auto st = commit_vault_change(s, *ctx.store); !st) return fail(st.error());
    // Found again by id, so the answer does not depend on the `stored` reference outliving the
    // commit.
    for (const Record& r : doc.records)
      if (r.id == id) return masked_json(doc, r);
    return fail(std::string(kRecordNotFound));
  });
  wipe_field_values(edited.fields);
  return answer;
}

Status delete_record(VaultState& state, std::string_view record_id, const ContentContext& ctx) {
  return require_unlocked_vault(state, [&](VaultSession& s) -> Status {
    VaultData& doc = s.data;
    auto it = std::find_if(doc.records.begin(), doc.records.end(), [&](const Record& r) { return r.id == record_id; });
    if (it == doc.records.end()) return fail(std::string(kRecordNotFound));
    RecycleBinEntry entry;
    // Copied before the record is moved out on the next line. The entry shares the record's id, so
    // a restore or purge can be asked for with the same id.
    entry.id = it->id;
    entry.record = std::move(*it);
    doc.records.erase(it);
    // Gathers the record's reminders at the tail without disturbing the order of either group. For
    // reminders A, B, C where A and C belong to the record, the result is B, A, C with `split` at
    // A; the tail is then moved into the entry and cut off.
    auto split = std::stable_partition(doc.reminders.begin(), doc.reminders.end(),
                                       [&](const Reminder& r) { return r.record_id != record_id; });
    entry.reminders.assign(std::make_move_iterator(split), std::make_move_iterator(doc.reminders.end()));
    doc.reminders.erase(split, doc.reminders.end());
    entry.deleted_at = now_text(ctx.store->model);
    const auto purge = ctx.store->model.clock->now() + std::chrono::seconds(kRecycleBinRetentionSeconds);
    entry.purge_at = format_rfc3339_z(purge);
    doc.recycle_bin.push_back(std::move(entry));
    return commit_vault_change(s, *ctx.store);
  });
}

Result<WipedString> restore_recycle_bin_record(VaultState& state, std::string_view entry_id, const ContentContext& ctx) {
  return require_unlocked_vault(state, [&](VaultSession& s) -> Result<WipedString> {
    VaultData& doc = s.data;
    auto it = std::find_if(doc.recycle_bin.begin(), doc.recycle_bin.end(),
                           [&](const RecycleBinEntry& e) { return e.id == entry_id; });
    if (it == doc.recycle_bin.end()) return fail(std::string(kRecycleEntryGone));
    // Checked while the entry is still in the bin, so a refusal keeps it there and two live
    // records never come to share an id through a restore.
    if (has_id(doc.records, it->record.id)) return fail(std::string(kRecordAlreadyLive));
    // Moved out first, because erasing invalidates `it`.
    RecycleBinEntry entry = std::move(*it);
    doc.recycle_bin.erase(it);
    for (Reminder& r : entry.reminders) doc.reminders.push_back(std::move(r));
    // The record goes to the end of the list, not back to its former position.
    doc.records.push_back(std::move(entry.record));
    const std::string id = doc.records.back().id;
    if (auto st = commit_vault_change(s, *ctx.store); !st) return fail(st.error());
    for (const Record& r : doc.records)
      if (r.id == id) return masked_json(doc, r);
    return fail(std::string(kRecordNotFound));
  });
}

Status empty_recycle_bin(VaultState& state, const ContentContext& ctx) {
  return require_unlocked_vault(state, [&](VaultSession& s) -> Status {
    // The reminders held by the entries go with them. An already empty bin is not an error and is
    // committed as well.
    s.data.recycle_bin.clear();
    return commit_vault_change(s, *ctx.store);
  });
}

Status permanently_delete_recycle_bin_record(VaultState& state, std::string_view entry_id, const ContentContext& ctx) {
  return require_unlocked_vault(state, [&](VaultSession& s) -> Status {
    // Removes every entry with this id, not just the first. A count of zero is refused without a
    // commit.
    if (std::erase_if(s.data.recycle_bin, [&](const RecycleBinEntry& e) { return e.id == entry_id; }) == 0)
      return fail(std::string(kRecycleEntryNotFound));
    return commit_vault_change(s, *ctx.store);
  });
}

}  // namespace tessaryn::vault
