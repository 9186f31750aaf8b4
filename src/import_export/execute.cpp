/*
 * Carries out an import plan so that the live session changes only after the new vault file has
 * been written and read back successfully. The planned document goes into a second, working
 * session, which is persisted and checked from disk; on success its parts move into the live
 * session, and on failure the original bytes and anchor are put back. The order matters: the
 * recovery point and the original bytes must be taken before the write that replaces the file. The
 * outcome is returned as a JSON object of counts.
 */
#include "import_export/execute.hpp"

#include <algorithm>

#include "common/time.hpp"
#include "import_export/apply.hpp"
#include "import_export/sources.hpp"
#include "json/json_out.hpp"
#include "vault/codec/readers.hpp"
#include "vault/model/vault_file.hpp"
#include "vault/store/anchors.hpp"
#include "vault/store/commit.hpp"
#include "vault/store/container.hpp"
#include "vault/store/vault_file_io.hpp"
#include "vault/store/work_db.hpp"

namespace tessaryn::import_export {

WipedString write_import_execution(const ImportExecutionResult& r) {
  json::JsonOut out;
  out.begin_object();
  out.key("source");
  out.string(r.source);
  const std::pair<std::string_view, std::uint64_t> counts[] = {
      {"original_count", r.original_count},       {"success_count", r.success_count},
      {"skipped_count", r.skipped_count},         {"merged_count", r.merged_count},
      {"overwritten_count", r.overwritten_count}, {"kept_both_count", r.kept_both_count},
      {"invalid_count", r.invalid_count},         {"warning_count", r.warning_count},
  };
  for (const auto& [key, value] : counts) {
    out.key(key);
    out.u64(value);
  }
  out.key("executed_at");
  out.string(r.executed_at);
  out.key("recovery_point");
  out.string(r.recovery_point);
  out.end_object();
  return out.take();
}

// Checks what is on disk, not what is in memory: the file is loaded, decrypted with the session's
// key, parsed and validated, with separate error codes for the stages. A failure may come after
// the file was replaced, so the caller has to restore it.
Status verify_import_write(vault::VaultSession& working, const vault::StoreContext& ctx,
                           const AfterImportWrite& after_write) {
  if (auto st = vault::persist_vault_now(working, ctx); !st) return st;
  // Runs between the write and the read-back, so whatever the callback does to the file is seen by
  // the checks below.
  if (after_write) after_write(working.path);
  auto envelope = vault::load_vault_envelope(working.path, ctx.env);
  if (!envelope) return fail(Error(kImportPostWriteInvalid));
  auto text = vault::open_vault_with_key(*envelope, working.vault_key.span());
  if (!text) return fail(Error(kImportPostWriteDecryptFailed));
  auto read_back = vault::read_vault_data_a(text->view());
  if (!read_back) return fail(Error(kImportPostWriteDataInvalid));
  if (auto st = validate_imported_vault(*read_back); !st) return st;
  // Compares the number of records, not their contents.
  if (read_back->records.size() != working.data.records.size()) return fail(Error(kImportPostWriteCountMismatch));
  return ok();
}

Result<WipedString> execute_import(vault::VaultState& state, const ImportPlanRequest& plan,
                                   const vault::StoreContext& ctx, BackupEntryCache* cache,
                                   const AfterImportWrite& after_write) {
  std::optional<ImportSession> consumed;  // wiped after both locks are released
  return with_import_session(
      state, true, [&](vault::VaultSession& s, std::optional<ImportSession>& stored) -> Result<WipedString> {
        auto applied = apply_import_plan(*stored, s.data, plan, ctx.model);
        if (!applied) return fail(applied.error());

        // The recovery point always goes beside the vault, whatever folder the settings name.
        const std::uint64_t keep = std::max<std::uint64_t>(1, s.data.backup_settings.local.keep_latest);
        // `keep` is at least 1: a setting of 0 becomes 1, while 5 stays 5. A failure here returns
        // before the import has been persisted.
        auto recovery = create_versioned_backup_core(s.path, "", keep, ctx.env, cache);
        if (!recovery) return fail(recovery.error());
        auto original = vault::read_vault_file_bytes(s.path, ctx.env);
        if (!original) return fail(Error(kImportOriginalReadFailed));

        // Owns clones of the envelope and key, so persisting it leaves those of `s` alone for the
        // rollback.
        vault::VaultSession working;
        working.path = s.path;
        working.data = std::move(applied->document);
        working.file = vault::clone_vault_file(s.file);
        working.vault_key = s.vault_key.clone();
        working.dirty = s.dirty;
        if (auto verified = verify_import_write(working, ctx, after_write); !verified) {
          // The session was never touched: it still holds the pre-import envelope and document.
          if (!vault::install_imported_vault_file(s.path, *original, ctx.env)) return fail(Error(kImportRollbackFailed));
          // Unanchored, the next unlock would refuse the original as rolled back.
          if (!vault::write_rollback_anchor(s.path, s.file, ctx.env)) return fail(Error(kImportRollbackFailed));
          (void)vault::refresh_work_database(ctx.locations().data_dir, s, s.path, *ctx.env.clock);
          // After a successful restore the caller gets the verification error;
          // kImportRollbackFailed replaces it if the file or anchor could not be put back. The
          // work database result is ignored.
          return fail(verified.error());
        }
        s.file = std::move(working.file);
        s.data = std::move(working.data);
        s.dirty = working.dirty;
        // A plain move would leave `stored` engaged with a moved-from session; the exchange
        // empties it. Failure returns above leave it in place.
        consumed = std::exchange(stored, std::nullopt);

        const ImportDryRunResult& c = applied->counts;
        ImportExecutionResult result;
        result.source = std::string(import_source_label(consumed->source));
        result.original_count = c.original_count;
        // Merged, overwritten and kept-both rows are included here and also reported separately: 3
        // created, 1 merged, 2 overwritten and 1 kept both give 7. Skipped and invalid rows are
        // not.
        result.success_count = c.create_count + c.merge_count + c.overwrite_count + c.keep_both_count;
        result.skipped_count = c.skip_count;
        result.merged_count = c.merge_count;
        result.overwritten_count = c.overwrite_count;
        result.kept_both_count = c.keep_both_count;
        result.invalid_count = c.invalid_count;
        result.warning_count = c.warning_count;
        result.executed_at = now_rfc3339(*ctx.env.clock);
        result.recovery_point = recovery->path;
        return write_import_execution(result);
      });
}

}  // namespace tessaryn::import_export
