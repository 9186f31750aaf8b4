#pragma once
// The commands that change the records of the unlocked vault and its recycle bin. Every change is
// made in memory and committed through commit_vault_change; validation failures change nothing.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "json/schema.hpp"
#include "vault/content/categories.hpp"
#include "vault/content/content_context.hpp"
#include "vault/content/projects.hpp"
#include "vault/content/templates.hpp"
#include "vault/model/types.hpp"
#include "vault/store/vault_state.hpp"

namespace tessaryn::vault {

inline constexpr std::string_view kTitleRequired = "标题不能为空";
inline constexpr std::string_view kRequiredSuffix = "不能为空";
inline constexpr std::string_view kRecycleEntryGone = "回收站记录不存在或已过期";
inline constexpr std::string_view kRecordAlreadyLive = "原记录已经存在，无法重复恢复";
inline constexpr std::string_view kRecycleEntryNotFound = "回收站记录不存在";
// An update carrying presence markers came from a masked copy: saving it would erase the
// secrets it only shows as blank.
inline constexpr std::string_view kMaskedRecordRefused = "record_fields_masked";

// The category, template and project a record or draft names exist: "类目不存在", then
// "模板不存在" and "项目不存在" in that order, or the project first when `project_first` (a new
// record's order). An empty project id names none.
Status check_references(const VaultData& doc, const std::string& category_id, const std::string& template_id,
                        const std::string& project_id, bool project_first);

// Wipes every value of a field map (the map keeps its keys).
void wipe_field_values(std::unordered_map<std::string, std::string>& fields) noexcept;

// What the record editor sends to create a record.
struct RecordInput {
  std::string category_id;
  std::string template_id;
  std::string project_id;
  std::string title;
  std::unordered_map<std::string, std::string> fields;
  bool favorite = false;
  std::vector<std::string> tags;
  bool reminder_enabled = false;
  std::optional<ReminderInput> reminder;
  bool operator==(const RecordInput&) const = default;
};

Result<WipedString> add_record(VaultState& state, RecordInput input, const ContentContext& ctx);
Result<WipedString> update_record(VaultState& state, Record edited, const ContentContext& ctx);
Status delete_record(VaultState& state, std::string_view record_id, const ContentContext& ctx);
Result<WipedString> restore_recycle_bin_record(VaultState& state, std::string_view entry_id, const ContentContext& ctx);
Status empty_recycle_bin(VaultState& state, const ContentContext& ctx);
Status permanently_delete_recycle_bin_record(VaultState& state, std::string_view entry_id, const ContentContext& ctx);

}  // namespace tessaryn::vault

namespace tessaryn::json {

template <>
struct Schema<vault::RecordInput> {
  using T = vault::RecordInput;
  static constexpr std::string_view name = "RecordInput";
  static constexpr auto fields = std::make_tuple(
      field("category_id", &T::category_id), field("template_id", &T::template_id), field("project_id", &T::project_id),
      field("title", &T::title), field("fields", &T::fields), field("favorite", &T::favorite), field("tags", &T::tags),
      field("reminder_enabled", &T::reminder_enabled), field("reminder", &T::reminder));
  static T make_default() { return T{}; }
};

}  // namespace tessaryn::json
