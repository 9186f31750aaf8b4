#pragma once
// The account rules both services share: the authenticator secret (sealed under the server key),
// the checking of a code (its window, replays, the failure limits), and the tokens (random,
// stored as digests).
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/random.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"
#include "server/core/exchange.hpp"
#include "server/store/store.hpp"

namespace tessaryn::server {

inline constexpr std::int64_t kTotpStepMs = 30'000;

// How codes are judged.
struct CodeRules {
  // The steps accepted around the clock's own (authenticators drift).
  int steps_before = 1;
  int steps_after = 0;
  // A code accepted once for a kind of request is refused for that kind again.
  bool refuse_replays = true;
  // Wrong codes allowed per window, per account and per client address (0: no limit).
  std::uint32_t account_failures = 10;
  std::uint32_t address_failures = 50;
  std::int64_t window_ms = 15 * 60'000;
};

// The RFC 6238 code (HMAC-SHA1, 30-second steps) of a secret at a step, `digits` long (1 to 9).
std::string totp_code_at_step(std::span<const std::uint8_t> secret, std::int64_t step, int digits = 6);

// Sealing under the server key (XChaCha20-Poly1305, a fresh nonce in front), bound to `label`
// so a sealed value cannot be moved to another row.
std::vector<std::uint8_t> seal(const SecretBytes& key, RandomSource& random, std::span<const std::uint8_t> plain,
                               std::string_view label);
Result<SecretBytes> open_sealed(const SecretBytes& key, std::span<const std::uint8_t> sealed, std::string_view label);

// Whether `key` is the server key of the deployment whose store this is. Every server of a
// deployment must hold the same key, since the secrets in the store are sealed under it; a server
// given another key file would fail each sealed value one request at a time. So the store keeps
// a check value sealed under the key: the first server to start writes it (in one write
// transaction, so servers starting together on an empty store agree on one), the others open it.
enum class ServerKeyCheck {
  written,    // the store had none: this key is the deployment's from now on
  same_key,   // the check opened under this key
  other_key,  // it does not open: the store belongs to another key
};
Result<ServerKeyCheck> check_server_key(Store& store, const SecretBytes& key, RandomSource& random);

// The account's authenticator secret; empty when none is bound (or the account is unknown).
Result<SecretBytes> account_secret(Transaction& tx, const SecretBytes& key, std::string_view account_id);
Status store_account_secret(Transaction& tx, const SecretBytes& key, RandomSource& random, std::string_view account_id,
                            std::span<const std::uint8_t> secret, std::string_view now);
// Whether `secret` may become the account's authenticator: none is bound yet, or it is the bound
// one (compared in constant time). A code of a new secret proves only that secret; taking over an
// account that has one needs its own (the key service's authenticator replacement).
Result<bool> may_bind_secret(Transaction& tx, const SecretBytes& key, std::string_view account_id,
                             std::span<const std::uint8_t> secret);

enum class CodeVerdict { accepted, wrong, limited };
struct CodeOutcome {
  CodeVerdict verdict = CodeVerdict::wrong;
  std::int64_t retry_after_ms = 0;  // for `limited`
};

// The failure windows of an account and of a client address, which every checked secret (a code,
// a device's signature) counts against: how long until both let attempts through again (0: now),
// and one more failed attempt counted in each.
Result<std::int64_t> failure_wait(Transaction& tx, const CodeRules& rules, std::string_view account_id,
                                  std::string_view client_address, std::int64_t now_ms);
Status count_failed_attempt(Transaction& tx, const CodeRules& rules, std::string_view account_id,
                            std::string_view client_address, std::int64_t now_ms);

// Judges `code` for `kind` of request against `secret` (the account's, or one being bound): the
// limits first (nothing is checked while one is reached), then the window, then the replay
// rule. A wrong or replayed code counts against the account and the address; the counts live
// in the store, so a restart does not clear them.
Result<CodeOutcome> check_code(Transaction& tx, const CodeRules& rules, std::span<const std::uint8_t> secret,
                               std::string_view account_id, std::string_view kind, std::string_view code,
                               std::string_view client_address, std::int64_t now_ms);

// The failure windows `check_code` keeps, for the other secrets a handler judges (a code sent
// to the user): `key` counted once more in its window of `window_ms` (a window that has run out
// starts again now), and how long until it lets attempts through again while `limit` failures
// fill it (0: now, or no limit).
Status count_in_window(Transaction& tx, std::string_view key, std::int64_t window_ms, std::int64_t now_ms);
Result<std::int64_t> blocked_for(Transaction& tx, std::string_view key, std::uint32_t limit, std::int64_t window_ms,
                                 std::int64_t now_ms);

// Counts one request of `key` (such as "exposure:{client address}") in its fixed window of
// `window_ms`, in the store like the code failures, so every server behind one store shares it and
// a restart does not clear it. When the window already holds `limit` requests nothing is counted
// and the answer is how long until it has room; 0 means counted (a limit of 0 counts nothing).
Result<std::int64_t> take_rate_slot(Transaction& tx, std::string_view key, std::uint32_t limit, std::int64_t window_ms,
                                    std::int64_t now_ms);

// A new token ("v2.{device or code}.{b|d}{64 hex digits}", 256 random bits) whose digest is
// stored with what it stands for.
Result<std::string> issue_token(Transaction& tx, RandomSource& random, const StoredToken& meaning);
// Both tokens of a device (backup first).
Result<std::pair<std::string, std::string>> issue_device_tokens(Transaction& tx, RandomSource& random,
                                                                std::string_view account_id, std::string_view vault_id,
                                                                std::string_view device_id);
// What a presented token stands for, if it is one of ours.
Result<std::optional<StoredToken>> find_token(Transaction& tx, std::string_view token);

// Equality of two secrets' texts in constant time (their lengths are not secret).
bool same_secret(std::string_view a, std::string_view b);

// Runs a handler's `work` in one transaction and answers what it answered; a refusal is an answer
// too (and what it counted is kept), only a store failure rolls back, answering 503 with
// Retry-After when the client may send again (is_retryable_storage_error), 500 otherwise, its
// text logged. A store may run `work` more than once (a writer that met another is run again), so
// it does nothing but its reads and writes: a message to another service goes out after the
// commit.
Response transact(Context& ctx, Store::Mode mode, const std::function<Result<Response>(Transaction&)>& work);
// The same for work that may learn only after it wrote that its request is refused (an upload
// whose digest was still being worked out meanwhile): it sets `undo`, and its answer goes out
// with its writes rolled back, as though it had refused before writing.
Response transact_or_undo(Context& ctx, Store::Mode mode,
                          const std::function<Result<Response>(Transaction&, bool& undo)>& work);

}  // namespace tessaryn::server
