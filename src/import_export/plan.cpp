/*
 * Tries an import plan out on the rows of a stored session and the records of the vault, and
 * tallies the outcome without writing to either. dry_run_import enters through
 * with_import_session, which takes the locks and hands over the stored session;
 * dry_run_import_plan then refuses foreign ids, matches the rows and counts, and
 * write_import_dry_run turns the result into JSON. Row indexes are zero-based throughout. Counting
 * and the readiness test both ask decided_action, so they cannot disagree about a row.
 */
#include "import_export/plan.hpp"

#include <algorithm>

#include "import_export/backups.hpp"
#include "import_export/sources.hpp"
#include "json/json_out.hpp"
#include "vault/store/session.hpp"

namespace tessaryn::import_export {
namespace {

// Compares exactly, by linear scan; any list whose items have an `id` will do, and an empty list
// holds nothing.
template <typename List>
bool holds_id(const List& list, std::string_view id) {
  return std::any_of(list.begin(), list.end(), [&](const auto& item) { return item.id == id; });
}

// Raises exactly one counter per call, so the four counters together equal the number of matched
// rows.
void count_action(ImportDryRunResult& result, DuplicateAction action) {
  switch (action) {
    case DuplicateAction::skip:
      ++result.skip_count;
      return;
    case DuplicateAction::overwrite:
      ++result.overwrite_count;
      return;
    case DuplicateAction::merge:
      ++result.merge_count;
      return;
    case DuplicateAction::keep_both:
      ++result.keep_both_count;
      return;
  }
}

void write_duplicate(json::JsonOut& out, const ImportDuplicate& d) {
  out.begin_object();
  out.key("existing_record_id");
  out.string(d.existing_record_id);
  out.key("kind");
  out.string(d.kind);
  out.key("imported_title");
  out.string(d.imported_title);
  out.key("existing_title");
  out.string(d.existing_title);
  out.key("import_index");
  out.u64(d.import_index);
  out.key("password_conflict");
  out.boolean(d.password_conflict);
  out.key("totp_conflict");
  out.boolean(d.totp_conflict);
  out.key("custom_field_conflict");
  out.boolean(d.custom_field_conflict);
  out.key("suggested_action");
  out.string(d.suggested_action);
  out.end_object();
}

}  // namespace

DuplicateAction decided_action(const ImportPlanRequest& plan, std::uint64_t index) {
  for (const DuplicateDecision& d : plan.duplicate_decisions)
    if (d.import_index == index) return d.action;
  return plan.default_duplicate_action;
}

Result<ImportDryRunResult> dry_run_import_plan(const ImportSession& session, const vault::VaultData& document,
                                               const ImportPlanRequest& plan) {
  // Comes first, so a plan for another session gets the mismatch error even when its targets are
  // wrong as well.
  if (plan.session_id != session.session_id) return fail(Error(kImportSessionMismatch));
  // An empty target id means none was chosen and passes; only an id that is given has to exist in
  // the document.
  if (!plan.target_category_id.empty() && !holds_id(document.categories, plan.target_category_id))
    return fail(Error(kImportCategoryInvalid));
  if (!plan.target_template_id.empty() && !holds_id(document.templates, plan.target_template_id))
    return fail(Error(kImportTemplateInvalid));
  if (!plan.target_project_id.empty() && !holds_id(document.projects, plan.target_project_id))
    return fail(Error(kImportProjectInvalid));

  ImportDryRunResult result;
  const std::set<std::uint64_t> invalid = collect_blocked_import_rows(session.issues);
  ImportDuplicateIndex index(document.records);
  for (std::uint64_t i = 0; i < session.rows.size(); ++i) {
    // A blocked row is left out before matching: it is neither new nor a duplicate, and its
    // conflicts cannot hold back readiness.
    if (invalid.contains(i)) continue;
    std::optional<ImportDuplicate> match = index.find(i, session.rows[i], session.file_hash);
    if (!match) {
      ++result.create_count;
      continue;
    }
    // Reached by matched rows only, so a decision that names a new row or no row at all has no
    // effect.
    count_action(result, decided_action(plan, i));
    result.duplicates.push_back(std::move(*match));
  }
  // A conflict stops a merge and no other action. With merge as the default and a password
  // conflict on row 0, the plan is not ready; deciding skip, overwrite or keep_both for row 0
  // makes it ready, unless another merged row conflicts.
  result.ready = std::none_of(result.duplicates.begin(), result.duplicates.end(), [&](const ImportDuplicate& d) {
    return decided_action(plan, d.import_index) == DuplicateAction::merge &&
           (d.password_conflict || d.totp_conflict || d.custom_field_conflict);
  });
  result.original_count = session.rows.size();
  result.invalid_count = invalid.size();
  // The counts are unsigned, so a plain difference would wrap round if issues named more rows than
  // the session has; it stops at 0 instead.
  result.candidate_count = result.original_count > result.invalid_count ? result.original_count - result.invalid_count : 0;
  result.duplicate_count = result.duplicates.size();
  // Takes in every issue, blocking or not, and adds one for a plan that is not ready: two issues
  // and an unresolved merge conflict give 3.
  result.warning_count = session.issues.size() + (result.ready ? 0 : 1);
  result.session_id = session.session_id;
  result.source_label = std::string(import_source_label(session.source));
  return result;
}

WipedString write_import_dry_run(const ImportDryRunResult& r) {
  json::JsonOut out;
  out.begin_object();
  out.key("session_id");
  out.string(r.session_id);
  out.key("source_label");
  out.string(r.source_label);
  const std::pair<std::string_view, std::uint64_t> counts[] = {
      {"original_count", r.original_count},   {"candidate_count", r.candidate_count},
      {"invalid_count", r.invalid_count},     {"duplicate_count", r.duplicate_count},
      {"create_count", r.create_count},       {"skip_count", r.skip_count},
      {"merge_count", r.merge_count},         {"overwrite_count", r.overwrite_count},
      {"keep_both_count", r.keep_both_count}, {"warning_count", r.warning_count},
  };
  for (const auto& [key, value] : counts) {
    out.key(key);
    out.u64(value);
  }
  out.key("duplicates");
  out.begin_array();
  for (const ImportDuplicate& d : r.duplicates) write_duplicate(out, d);
  out.end_array();
  out.key("ready");
  out.boolean(r.ready);
  out.end_object();
  return out.take();
}

Result<WipedString> with_import_session(vault::VaultState& state, bool read_only_refused,
                                        const ImportSessionBody& body) {
  return vault::require_unlocked_vault(state, [&](vault::VaultSession& session) -> Result<WipedString> {
    if (read_only_refused && session.remote_ephemeral) return fail(Error(kRemoteEphemeralReadOnly));
    ImportSlot* slot = find_import_slot(state);
    if (slot == nullptr) return fail(Error(kImportSessionUnavailable));
    auto guard = slot->session.lock();
    if (!guard) return fail(Error(kImportSessionUnavailable));
    std::optional<ImportSession>& stored = **guard;
    // The slot exists but holds no session, which is told apart from a slot that is missing or
    // cannot be locked.
    if (!stored) return fail(Error(kImportSessionExpired));
    return body(session, stored);
  });
}

Result<WipedString> dry_run_import(vault::VaultState& state, const ImportPlanRequest& plan) {
  // Passes false because a dry run changes nothing, so a remote ephemeral session may use it too.
  return with_import_session(state, false,
                             [&](vault::VaultSession& session, std::optional<ImportSession>& stored) -> Result<WipedString> {
                               auto result = dry_run_import_plan(*stored, session.data, plan);
                               if (!result) return fail(result.error());
                               return write_import_dry_run(*result);
                             });
}

}  // namespace tessaryn::import_export
