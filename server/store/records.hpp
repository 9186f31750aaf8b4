#pragma once
// Records both stores keep as one text column: an authorisation request's fields other than its
// ids, as JSON (its many optional fields change more often than the tables should).
#include <string>

#include "common/result.hpp"
#include "server/store/store.hpp"

namespace tessaryn::server {

// The record column of `request` (every field but request_id, account_id and vault_id).
std::string authorization_record_text(const StoredAuthorization& request);

// The request a record column holds, with its ids from their own columns.
Result<StoredAuthorization> authorization_of(std::string request_id, std::string account_id, std::string vault_id,
                                             const std::string& record);

}  // namespace tessaryn::server
