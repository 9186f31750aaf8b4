#pragma once
// The remote-unlock side of the key service under /keys/api/v1/vaults/: the registration of a
// remote-assisted vault (its server key share sealed under the server key, its authenticator the
// account's, its creator the vault's first device), the name check, the unlock challenge, the
// release of the share and the authenticator replacement.
//
// The share leaves only in a release's answer (never cached), and only to an authorised,
// unrevoked device of the vault that signed a fresh single-use challenge, with an authenticator
// code not used for a release before. Failed attempts count against the account's and the
// client address's failure windows in the store; every release, refusal, registration and
// replacement is written to the audit table in the transaction that decided it.
#include <memory>
#include <vector>

#include "server/core/exchange.hpp"
#include "server/keys/key_service.hpp"

namespace tessaryn::server {

std::vector<Route> remote_unlock_routes(std::shared_ptr<const KeySettings> settings);

// How many of a vault's latest release attempts a release's answer reports.
inline constexpr std::size_t kRecentAttempts = 20;

}  // namespace tessaryn::server
