#pragma once
// The masked copies the front end receives in bulk (records, summaries with this device's view
// counts, the whole document), the record search, and the read-only commands over them.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "vault/content/content_context.hpp"
#include "vault/model/types.hpp"
#include "vault/store/vault_state.hpp"

namespace tessaryn::vault {

// The value of a sensitive field of a live record: "记录不存在", "字段不是敏感字段"; a missing
// value is an empty text.
Result<SecretString> sensitive_field_value(const VaultData& doc, std::string_view record_id,
                                           std::string_view field_key);

// A masked copy of one record, as in the view (mask_record).
Record mask_secret_fields(const VaultData& doc, const Record& record);

// `keyword`: trimmed, lower-cased, not empty. Only fields the masked view shows are searched.
bool record_matches_keyword(const VaultData& doc, const Record& record, std::string_view keyword);

// ---- commands ----
Result<WipedString> get_vault_data(VaultState& state, const ContentContext& ctx);
Result<WipedString> get_records(VaultState& state, const ContentContext& ctx);
Result<WipedString> search_records(VaultState& state, std::string_view keyword, const ContentContext& ctx);
Result<WipedString> get_record_for_edit(VaultState& state, std::string_view record_id);

}  // namespace tessaryn::vault
