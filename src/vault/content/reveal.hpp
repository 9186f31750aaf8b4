#pragma once
// One secret value at a time for the front end (reveal and copy behave the same here; what the
// page does with the value differs), and this device's view counts.
#include <string_view>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "vault/content/content_context.hpp"
#include "vault/store/vault_state.hpp"

namespace tessaryn::vault {

Result<SecretString> reveal_sensitive_field(VaultState& state, std::string_view record_id, std::string_view field_key);
Result<SecretString> copy_sensitive_field(VaultState& state, std::string_view record_id, std::string_view field_key);
// The masked record with this device's new count; the vault record keeps its own.
Result<WipedString> increment_record_view_count(VaultState& state, std::string_view record_id,
                                                const ContentContext& ctx);

}  // namespace tessaryn::vault
