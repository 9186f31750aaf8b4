/*
 * Declares the project commands together with their inputs, their error texts and the JSON form of
 * those inputs. A request is read through the Schema of its input type, and the command then trims
 * and checks the values, so a name that is present may still be refused as blank.
 */
#pragma once
// The project commands over the unlocked vault's project list, in the pattern of the category
// commands: guard under the session lock, every check before any change, commit, answer.
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "json/schema.hpp"
#include "vault/model/types.hpp"
#include "vault/store/store_context.hpp"
#include "vault/store/vault_state.hpp"

namespace tessaryn::vault {

// The tests compare these texts literally, so a change here must be made there too.
inline constexpr std::string_view kProjectNameEmpty = "项目名称不能为空";
inline constexpr std::string_view kProjectNotFound = "项目不存在";
inline constexpr std::string_view kProjectInUse = "该项目仍被正式记录、回收站或未完成记录使用，请先处理相关资料";
inline constexpr std::string_view kProjectOrderInvalid = "项目排序数据无效";

struct ProjectInput {
  std::string name;
  std::string description;
};

// The id selects the project; name and description both replace what is stored, so a caller must
// send the description again to keep it.
struct ProjectUpdateInput {
  std::string id;
  std::string name;
  std::string description;
};

// Add and update answer the project as changed, with trimmed texts.
Result<Project> add_project(VaultState& state, const ProjectInput& input, const StoreContext& ctx);
Result<Project> update_project(VaultState& state, const ProjectUpdateInput& input, const StoreContext& ctx);
Status delete_project(VaultState& state, std::string_view project_id, const StoreContext& ctx);
// Answers the whole list in its new order.
Result<std::vector<Project>> reorder_projects(VaultState& state, const std::vector<std::string>& project_ids,
                                              const StoreContext& ctx);

}  // namespace tessaryn::vault

namespace tessaryn::json {

template <>
struct Schema<vault::ProjectInput> {
  using T = vault::ProjectInput;
  static constexpr std::string_view name = "ProjectInput";
  // A missing name is an error of the request, while a missing description stays empty.
  static constexpr auto fields = std::make_tuple(required("name", &T::name), field("description", &T::description));
  static T make_default() { return T{}; }
};

template <>
struct Schema<vault::ProjectUpdateInput> {
  using T = vault::ProjectUpdateInput;
  static constexpr std::string_view name = "ProjectUpdateInput";
  // Here a missing description has an effect: it arrives as empty and clears the stored one.
  static constexpr auto fields = std::make_tuple(required("id", &T::id), required("name", &T::name),
                                                 field("description", &T::description));
  static T make_default() { return T{}; }
};

}  // namespace tessaryn::json
