#pragma once
// The import plan the front end settles after a preview, and the dry run that checks it against
// the stored import session and the unlocked vault and counts what an execution would do. The dry
// run changes nothing; execution runs it once more and takes each row's match from it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "import_export/duplicates.hpp"
#include "import_export/preview.hpp"
#include "json/schema.hpp"
#include "vault/model/types.hpp"
#include "vault/store/vault_state.hpp"

namespace tessaryn::import_export {

enum class DuplicateAction : std::uint8_t { skip, overwrite, merge, keep_both };

struct FieldMapping {
  std::string source_field;
  std::string target_field;
};

struct DuplicateDecision {
  std::uint64_t import_index = 0;
  DuplicateAction action = DuplicateAction::skip;
};

struct ImportPlanRequest {
  std::string session_id;
  std::vector<FieldMapping> mappings;
  DuplicateAction default_duplicate_action = DuplicateAction::skip;
  std::vector<DuplicateDecision> duplicate_decisions;
  std::string target_category_id;
  std::string target_template_id;
  std::string target_project_id;
};

struct ImportDryRunResult {
  std::string session_id;
  std::string source_label;
  std::uint64_t original_count = 0;
  std::uint64_t candidate_count = 0;
  std::uint64_t invalid_count = 0;
  std::uint64_t duplicate_count = 0;
  std::uint64_t create_count = 0;
  std::uint64_t skip_count = 0;
  std::uint64_t merge_count = 0;
  std::uint64_t overwrite_count = 0;
  std::uint64_t keep_both_count = 0;
  std::uint64_t warning_count = 0;
  std::vector<ImportDuplicate> duplicates;  // one per matched row, in row order
  bool ready = true;
};

inline constexpr std::string_view kImportSessionExpired = "import_session_expired";
inline constexpr std::string_view kImportSessionMismatch = "import_session_mismatch";
inline constexpr std::string_view kImportCategoryInvalid = "import_category_invalid";
inline constexpr std::string_view kImportTemplateInvalid = "import_template_invalid";
inline constexpr std::string_view kImportProjectInvalid = "import_project_invalid";

// The row's action: the first decision naming its index, else the plan's default.
DuplicateAction decided_action(const ImportPlanRequest& plan, std::uint64_t index);

// Checks the plan against the session and the document and counts; reads its inputs only.
Result<ImportDryRunResult> dry_run_import_plan(const ImportSession& session, const vault::VaultData& document,
                                               const ImportPlanRequest& plan);

WipedString write_import_dry_run(const ImportDryRunResult& result);

// Runs `body(session, import session)` holding the session lock and, inside it, the import slot's:
// the guards of the plan commands ("保险库未解锁", "应用界面已锁定", "import_session_unavailable",
// "import_session_expired"). `read_only_refused` adds "remote_ephemeral_read_only" for a session
// from the server.
// The body gets the slot's content, which holds a session; it may take it out.
using ImportSessionBody = std::function<Result<WipedString>(vault::VaultSession&, std::optional<ImportSession>&)>;
Result<WipedString> with_import_session(vault::VaultState& state, bool read_only_refused,
                                        const ImportSessionBody& body);

// The command body of dry_run_import.
Result<WipedString> dry_run_import(vault::VaultState& state, const ImportPlanRequest& plan);

}  // namespace tessaryn::import_export

namespace tessaryn::json {

template <>
struct EnumNames<import_export::DuplicateAction> {
  using A = import_export::DuplicateAction;
  static constexpr std::array<std::pair<A, std::string_view>, 4> names = {{
      {A::skip, "skip"},
      {A::overwrite, "overwrite"},
      {A::merge, "merge"},
      {A::keep_both, "keep_both"},
  }};
};

template <>
struct Schema<import_export::FieldMapping> {
  using T = import_export::FieldMapping;
  static constexpr std::string_view name = "FieldMapping";
  static constexpr auto fields =
      std::make_tuple(required("source_field", &T::source_field), required("target_field", &T::target_field));
  static T make_default() { return T{}; }
};

template <>
struct Schema<import_export::DuplicateDecision> {
  using T = import_export::DuplicateDecision;
  static constexpr std::string_view name = "DuplicateDecision";
  static constexpr auto fields = std::make_tuple(required("import_index", &T::import_index), required("action", &T::action));
  static T make_default() { return T{}; }
};

template <>
struct Schema<import_export::ImportPlanRequest> {
  using T = import_export::ImportPlanRequest;
  static constexpr std::string_view name = "ImportPlanRequest";
  static constexpr auto fields = std::make_tuple(
      required("session_id", &T::session_id), field("mappings", &T::mappings),
      field("default_duplicate_action", &T::default_duplicate_action),
      field("duplicate_decisions", &T::duplicate_decisions), field("target_category_id", &T::target_category_id),
      field("target_template_id", &T::target_template_id), field("target_project_id", &T::target_project_id));
  static T make_default() { return T{}; }
};

}  // namespace tessaryn::json
