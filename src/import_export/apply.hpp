#pragma once
// Turning an import plan into a new vault document in memory: each valid row of the import session
// becomes a record that is added, dropped, put in the place of an existing record or merged into
// one, on a working copy that is normalised and validated as a whole. Nothing here touches a file,
// the unlocked session or the import session.
//
// Each row keeps the match the dry run found for it against the records that existed before the
// import, so execution does what the dry run counted: a row is never matched against a record an
// earlier row of the same import added.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
#include "import_export/plan.hpp"
#include "vault/model/constructors.hpp"
#include "vault/model/types.hpp"

namespace tessaryn::import_export {

inline constexpr std::string_view kImportSensitiveConflict = "import_sensitive_conflict_requires_explicit_action";
inline constexpr std::string_view kImportTemplateMissing = "import_template_missing";
inline constexpr std::string_view kImportCategoryMissing = "import_category_missing";
inline constexpr std::string_view kImportDuplicateChanged = "import_duplicate_changed";
inline constexpr std::string_view kImportRecordIdDuplicate = "import_record_id_duplicate";
inline constexpr std::string_view kImportCandidateInvalid = "import_candidate_invalid";
inline constexpr std::size_t kImportFieldKeyChars = 80;

using RecordFields = std::unordered_map<std::string, std::string>;

// Puts the value under the key when it is not empty, replacing an earlier one.
void insert_import_field(RecordFields& fields, const std::string& key, std::string_view value);

inline constexpr std::string_view kImportFieldPrefix = "import_";

// Per character: an ASCII letter lower-cased, an ASCII digit kept, a character beyond ASCII kept
// as it is unless it is white space, a control or U+FEFF, "_" for anything else and for a byte
// that does not decode; at most 80 characters.
std::string sanitize_import_field_key(std::string_view name);

// "import_" + the sanitised name of each custom field (a sanitised name already starting with
// "import_" is the key itself), in ascending name order. Names that sanitise alike ("PIN" and
// "pin") would share one key and lose all values but one: the first keeps the key, later ones get
// "_2", "_3", … .
std::vector<std::pair<std::string, std::string_view>> import_custom_field_keys(const ImportFields& custom_fields);

// RFC 3339 (a space allowed for the "T") rewritten with whole seconds in its own offset, the zero
// offset as "Z"; nothing when it does not parse.
std::optional<std::string> normalize_import_timestamp(std::string_view text);

// Record ids distinct and not empty, titles not blank, categories, templates and projects known.
Status validate_imported_vault(const vault::VaultData& document);

struct AppliedImport {
  vault::VaultData document;
  ImportDryRunResult counts;
};

// The new document and the plan's dry run; the inputs are unchanged.
Result<AppliedImport> apply_import_plan(const ImportSession& session, const vault::VaultData& document,
                                        const ImportPlanRequest& plan, const vault::ModelEnv& env);

}  // namespace tessaryn::import_export
