#pragma once
// Unfinished records of this device: kept in the session's document and stored whole in the
// device's drafts entry by every command that changes the list; never in the vault file.
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "vault/content/content_context.hpp"
#include "vault/model/types.hpp"
#include "vault/store/vault_state.hpp"

namespace tessaryn::vault {

inline constexpr std::string_view kBlankDraft = "空白内容不会保存到未完成记录";
inline constexpr std::string_view kSourceRecordNotFound = "原记录不存在";
inline constexpr std::string_view kDraftSameAsRecord = "内容与原记录一致，不保存未完成记录";
inline constexpr std::string_view kDraftNotFound = "未完成记录不存在";

// The trimmed texts that are not empty, in order.
std::vector<std::string> collect_trimmed_strings(const std::vector<std::string>& texts);

Result<WipedString> save_draft(VaultState& state, VaultDraft draft, const ContentContext& ctx);
Result<WipedString> get_draft_for_edit(VaultState& state, std::string_view draft_id);
Status delete_draft(VaultState& state, std::string_view draft_id, const ContentContext& ctx);
Status clear_drafts(VaultState& state, const ContentContext& ctx);

}  // namespace tessaryn::vault
