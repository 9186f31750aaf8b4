#pragma once
// The device side of the key service under /keys: the health route, the client context, device
// authorisation requests (begun by the new device, polled with its request secret, decided by a
// trusted device), and the signed device requests (a single-use challenge signed with the
// device's Ed25519 key: credentials, pending requests, a decision, the device list, revoke).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/secret.hpp"
#include "server/core/exchange.hpp"
#include "server/store/store.hpp"
#include "server/sync/accounts.hpp"

namespace tessaryn::server {

struct KeySettings {
  // The same key the sync service seals under (the accounts are one).
  SecretBytes server_key;
  CodeRules codes{1, 1};
  std::int64_t request_life_ms = 10 * 60'000;
  std::int64_t challenge_life_ms = 60'000;
  std::size_t body_cap = 64 * 1024;
};

std::vector<Route> key_routes(std::shared_ptr<const KeySettings> settings);

// The region shown for a client address ("loopback", or "" when it is not known).
std::string approximate_region(std::string_view address);

// A new single-use challenge for a known, unrevoked device of the vault, kept in the store until
// it is taken or expires: 200 {challenge_id, challenge}, 404 an unknown device, 403 a revoked one.
Result<Response> issue_challenge(Transaction& tx, Context& ctx, const KeySettings& s, const std::string& account_id,
                                 const std::string& vault_id, const std::string& device_id);

// For the recovery steps that build on a request (served elsewhere for now):
// the request's status answer (its tokens only once approved),
Result<nlohmann::json> authorization_status_json(const KeySettings& settings, const StoredAuthorization& request);
// a request still waiting for a trusted device past its time turned expired (and kept so),
Status expire_if_due(Transaction& tx, StoredAuthorization& request, std::int64_t now_ms);
// whether a presented request secret is the request's (in constant time),
bool request_secret_matches(const StoredAuthorization& request, std::string_view secret);
// the approval: the device joins the vault and its tokens are issued and kept sealed for it,
Status approve_authorization(Transaction& tx, const KeySettings& settings, RandomSource& random,
                             StoredAuthorization& request, std::int64_t now_ms);
// and the check of a signed request's proof ({device_id, challenge_id, device_signature}): the
// challenge is used up whatever the outcome; an answer when it does not hold.
Result<std::optional<Response>> check_device_proof(Transaction& tx, std::string_view account_id,
                                                   std::string_view vault_id, const nlohmann::json& proof,
                                                   const Request& request, std::int64_t now_ms);

}  // namespace tessaryn::server
