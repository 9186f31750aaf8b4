/*
 * Works on rows the caller's transaction reads and writes, so the limits, replay steps, sealed
 * secrets and token digests below commit or roll back with the rest of a request. A code passes
 * through the failure windows first, then the steps around the clock, then the replay record, and
 * a miss goes back into the same windows. Secrets are sealed under the server key with a label
 * that must be given again to open them. Handlers enter through the two transaction runners at the
 * end, which turn a result, a chosen rollback or a store failure into a response.
 */
#include "server/sync/accounts.hpp"

#include <iostream>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "server/core/answer.hpp"

namespace tessaryn::server {
namespace {

// A view, not a copy: the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Two digits per byte, high half first: 0x3F becomes "3f".
std::string digits_of(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) out += {kDigits[b >> 4], kDigits[b & 0xF]};
  return out;
}

}  // namespace

// The window of `key`, counted once more (a window that has run out starts again now).
Status count_in_window(Transaction& tx, std::string_view key, std::int64_t window_ms, std::int64_t now_ms) {
  // The window is fixed, not sliding: later counts leave its start alone. One exactly `window_ms`
  // old has run out, and blocked_for draws the line at the same point.
  auto window = tx.rate_window(key);
  if (!window) return fail(window.error());
  Transaction::RateWindow w;
  if (*window && now_ms - (*window)->window_start_ms < window_ms) w = **window;
  else w.window_start_ms = now_ms;
  ++w.failures;
  return tx.set_rate_window(key, w);
}

// How long until the window of `key` has room again; 0 when it has now.
Result<std::int64_t> blocked_for(Transaction& tx, std::string_view key, std::uint32_t limit, std::int64_t window_ms,
                                 std::int64_t now_ms) {
  // Answered before the read, because a limit of 0 would otherwise look reached as soon as a
  // window exists.
  if (limit == 0) return std::int64_t{0};
  auto window = tx.rate_window(key);
  if (!window) return fail(window.error());
  if (!*window || now_ms - (*window)->window_start_ms >= window_ms || (*window)->failures < limit)
    return std::int64_t{0};
  // Always above 0, since the window's age was found below `window_ms`, so callers can take 0 to
  // mean room. Started at 1,000,000 with a window of 900,000, at 1,600,000 it leaves 300,000.
  return (*window)->window_start_ms + window_ms - now_ms;
}

std::string totp_code_at_step(std::span<const std::uint8_t> secret, std::int64_t step, int digits) {
  std::uint8_t message[8];
  auto counter = static_cast<std::uint64_t>(step);
  // Filled from the last byte, as the counter is hashed big-endian: step 1 gives seven zero bytes
  // and then a 1.
  for (int i = 7; i >= 0; --i) {
    message[i] = static_cast<std::uint8_t>(counter & 0xFF);
    counter >>= 8;
  }
  const Sha1Digest mac = hmac_sha1(secret, message);
  // The last byte's low half picks where to read, 0 to 15, so the four bytes taken end at index 18
  // at most, inside SHA-1's 20.
  const int offset = mac[mac.size() - 1] & 0x0F;
  // The top bit is dropped, which leaves a 31-bit number.
  const std::uint32_t binary = (static_cast<std::uint32_t>(mac[offset] & 0x7F) << 24) |
                               (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                               (static_cast<std::uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
  // Nine digits is the most that fits: 10^9 is below 2^32, 10^10 is not.
  std::uint32_t modulus = 1;
  for (int i = 0; i < digits; ++i) modulus *= 10;
  std::string code = std::to_string(binary % modulus);
  // Leading zeros are put back: 1234005678 modulo 1000000 is 5678, shown as "005678".
  // Authenticators show them too, and check_code compares texts.
  return std::string(static_cast<std::size_t>(digits) - code.size(), '0') + code;
}

std::vector<std::uint8_t> seal(const SecretBytes& key, RandomSource& random, std::span<const std::uint8_t> plain,
                               std::string_view label) {
  // `out` starts as the nonce, is used as such by the encryption, and then has the sealed bytes
  // appended. open_sealed splits at the same length, so the layout must change in both.
  std::vector<std::uint8_t> out = random_bytes(random, kXChaCha20Poly1305NonceBytes);
  auto sealed = xchacha20poly1305_encrypt(key.span(), out, plain, bytes_of(label));
  if (!sealed) throw std::runtime_error("sealing failed");
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

Result<SecretBytes> open_sealed(const SecretBytes& key, std::span<const std::uint8_t> sealed, std::string_view label) {
  // Checked before the split, since taking `first` or `subspan` beyond the end is undefined. A
  // sealed empty text has exactly this length and gets through.
  if (sealed.size() < kXChaCha20Poly1305NonceBytes + kXChaCha20Poly1305TagBytes)
    return fail("a sealed value is too short");
  return xchacha20poly1305_decrypt(key.span(), sealed.first(kXChaCha20Poly1305NonceBytes),
                                   sealed.subspan(kXChaCha20Poly1305NonceBytes), bytes_of(label));
}

namespace {
// The account is part of the label, so a sealed secret copied to another account's row does not
// open there.
std::string secret_label(std::string_view account_id) { return "totp-secret\n" + std::string(account_id); }

// What the check seals: a fixed text, compared once opened, under a label no other row uses.
constexpr std::string_view kKeyCheckLabel = "server-key-check";
// Changing this text or its label would make every store that already holds a check answer
// `other_key`.
constexpr std::string_view kKeyCheckText = "tessaryn-server key check 1";
}  // namespace

Result<ServerKeyCheck> check_server_key(Store& store, const SecretBytes& key, RandomSource& random) {
  ServerKeyCheck verdict = ServerKeyCheck::other_key;
  // A writer, so a second server starting at once waits for (or, on PostgreSQL, runs again after)
  // the first one's row; the work may run more than once and decides afresh each time.
  auto st = store.in_transaction(Store::Mode::write, [&](Transaction& tx) -> Status {
    auto held = tx.server_key_check();
    if (!held) return fail(held.error());
    if (held->empty()) {
      verdict = ServerKeyCheck::written;
      return tx.put_server_key_check(seal(key, random, bytes_of(kKeyCheckText), kKeyCheckLabel));
    }
    // A value that does not open is a verdict, not an error, even when it is too short to be a
    // sealed one. Errors are left for the store's own failures.
    auto opened = open_sealed(key, *held, kKeyCheckLabel);
    const bool same = opened && std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()) ==
                                    kKeyCheckText;
    verdict = same ? ServerKeyCheck::same_key : ServerKeyCheck::other_key;
    return ok();
  });
  // The verdict counts only once the transaction has succeeded: `written` is set before the row is
  // committed.
  if (!st) return fail(st.error());
  return verdict;
}

Result<SecretBytes> account_secret(Transaction& tx, const SecretBytes& key, std::string_view account_id) {
  auto sealed = tx.sealed_totp_secret(account_id);
  if (!sealed) return fail(sealed.error());
  // Empty means none bound, while a secret that fails to open is an error. may_bind_secret relies
  // on the difference: otherwise a wrong server key would make a bound account look free.
  if (sealed->empty()) return SecretBytes();
  return open_sealed(key, *sealed, secret_label(account_id));
}

Status store_account_secret(Transaction& tx, const SecretBytes& key, RandomSource& random, std::string_view account_id,
                            std::span<const std::uint8_t> secret, std::string_view now) {
  // Replaces whatever secret is held without asking may_bind_secret; that decision belongs to the
  // caller.
  if (auto st = tx.ensure_account(account_id, now); !st) return st;
  return tx.set_sealed_totp_secret(account_id, seal(key, random, secret, secret_label(account_id)));
}

Result<bool> may_bind_secret(Transaction& tx, const SecretBytes& key, std::string_view account_id,
                             std::span<const std::uint8_t> secret) {
  auto bound = account_secret(tx, key, account_id);
  if (!bound) return fail(bound.error());
  if (bound->empty()) return true;
  return bound->size() == secret.size() && constant_time_equal(bound->span(), secret);
}

Result<std::int64_t> failure_wait(Transaction& tx, const CodeRules& rules, std::string_view account_id,
                                  std::string_view client_address, std::int64_t now_ms) {
  // The prefixes keep an account and an address of the same text apart, and must match those in
  // count_failed_attempt.
  auto account_wait = blocked_for(tx, "account:" + std::string(account_id), rules.account_failures, rules.window_ms, now_ms);
  if (!account_wait) return fail(account_wait.error());
  auto address_wait = blocked_for(tx, "address:" + std::string(client_address), rules.address_failures, rules.window_ms, now_ms);
  if (!address_wait) return fail(address_wait.error());
  // Both windows must have room, so the longer wait counts: 0 and 120,000 give 120,000.
  return std::max(*account_wait, *address_wait);
}

Status count_failed_attempt(Transaction& tx, const CodeRules& rules, std::string_view account_id,
                            std::string_view client_address, std::int64_t now_ms) {
  if (rules.account_failures > 0)
    if (auto st = count_in_window(tx, "account:" + std::string(account_id), rules.window_ms, now_ms); !st) return st;
  if (rules.address_failures > 0)
    if (auto st = count_in_window(tx, "address:" + std::string(client_address), rules.window_ms, now_ms); !st) return st;
  return ok();
}

Result<CodeOutcome> check_code(Transaction& tx, const CodeRules& rules, std::span<const std::uint8_t> secret,
                               std::string_view account_id, std::string_view kind, std::string_view code,
                               std::string_view client_address, std::int64_t now_ms) {
  auto wait = failure_wait(tx, rules, account_id, client_address, now_ms);
  if (!wait) return fail(wait.error());
  // Even a right code is turned away here, and the attempt is not counted, so trying again does
  // not lengthen the wait.
  if (*wait > 0) return CodeOutcome{CodeVerdict::limited, *wait};

  std::optional<std::int64_t> matched;
  // With no secret or another length nothing can match, and the attempt is counted as wrong like
  // any other.
  if (!secret.empty() && code.size() == 6) {
    const std::int64_t now_step = now_ms / kTotpStepMs;
    // With the default rules, 95,000 ms is step 3, so steps 2 and 3 are tried. The loop does not
    // stop at a match; the latest matching step is kept.
    for (std::int64_t step = now_step - rules.steps_before; step <= now_step + rules.steps_after; ++step)
      if (same_secret(totp_code_at_step(secret, step), code)) matched = step;
  }
  bool accepted = matched.has_value();
  if (accepted && rules.refuse_replays) {
    // Steps older than the window can never match again, so they are forgotten.
    const std::int64_t oldest = now_ms / kTotpStepMs - rules.steps_before - 1;
    auto fresh = tx.accept_code_step(account_id, kind, *matched, oldest);
    if (!fresh) return fail(fresh.error());
    // A step already used for this kind turns the match into a wrong code, counted below.
    accepted = *fresh;
  }
  if (accepted) return CodeOutcome{CodeVerdict::accepted, 0};
  if (auto st = count_failed_attempt(tx, rules, account_id, client_address, now_ms); !st) return fail(st.error());
  // Returned as a result rather than a failure, so the transaction can commit and keep the count.
  return CodeOutcome{CodeVerdict::wrong, 0};
}

Result<std::int64_t> take_rate_slot(Transaction& tx, std::string_view key, std::uint32_t limit, std::int64_t window_ms,
                                    std::int64_t now_ms) {
  if (limit == 0) return std::int64_t{0};
  auto wait = blocked_for(tx, key, limit, window_ms, now_ms);
  if (!wait) return fail(wait.error());
  // With a limit of 3, three requests are counted and answered 0; the fourth finds 3 held and gets
  // the wait.
  if (*wait > 0) return *wait;
  if (auto st = count_in_window(tx, key, window_ms, now_ms); !st) return fail(st.error());
  return std::int64_t{0};
}

Result<std::string> issue_token(Transaction& tx, RandomSource& random, const StoredToken& meaning) {
  const std::string who = meaning.device_id.empty() ? "code" : meaning.device_id;
  const auto bits = random_bytes(random, 32);
  // A token without a device starts "v2.code.". The digest covers the whole text, so a changed
  // prefix finds nothing.
  std::string token = "v2." + who + "." + (meaning.backup ? "b" : "d") + digits_of(bits);
  const Sha256Digest digest = sha256(bytes_of(token));
  if (auto st = tx.add_token(digest, meaning); !st) return fail(st.error());
  return token;
}

Result<std::pair<std::string, std::string>> issue_device_tokens(Transaction& tx, RandomSource& random,
                                                                std::string_view account_id, std::string_view vault_id,
                                                                std::string_view device_id) {
  // If the second token fails, the first is already added; passing the error on lets the
  // transaction roll it back.
  auto backup = issue_token(tx, random, {std::string(account_id), std::string(vault_id), std::string(device_id), true});
  if (!backup) return fail(backup.error());
  auto sync = issue_token(tx, random, {std::string(account_id), std::string(vault_id), std::string(device_id), false});
  if (!sync) return fail(sync.error());
  return std::make_pair(std::move(*backup), std::move(*sync));
}

Result<std::optional<StoredToken>> find_token(Transaction& tx, std::string_view token) {
  // Answered as unknown without hashing or a lookup, which bounds the work an overlong token can
  // cause.
  if (token.empty() || token.size() > 512) return std::optional<StoredToken>();
  const Sha256Digest digest = sha256(bytes_of(token));
  return tx.token(digest);
}

bool same_secret(std::string_view a, std::string_view b) { return constant_time_equal(bytes_of(a), bytes_of(b)); }

Response transact(Context& ctx, Store::Mode mode, const std::function<Result<Response>(Transaction&)>& work) {
  return transact_or_undo(ctx, mode, [&](Transaction& tx, bool&) { return work(tx); });
}

Response transact_or_undo(Context& ctx, Store::Mode mode,
                          const std::function<Result<Response>(Transaction&, bool& undo)>& work) {
  // Kept outside the work so the answer outlives a rollback; a rerun overwrites it.
  Response out;
  bool undone = false;
  auto st = ctx.store.in_transaction(mode, [&](Transaction& tx) -> Status {
    undone = false;  // each run of the work decides afresh
    bool undo = false;
    auto r = work(tx, undo);
    if (!r) return fail(r.error());
    out = std::move(*r);
    if (!undo) return ok();
    undone = true;
    // This failure only makes the store roll back. Its text is not logged, because `undone` is
    // looked at before the error is.
    return fail("storage: the work was undone");
  });
  // Holds only if the last run chose to undo: a rerun that fails by itself has reset the flag and
  // is reported as a storage failure.
  if (!st && undone) return out;
  if (!st) {
    const std::string line = storage_failure_line(st.error());
    if (ctx.log) ctx.log(line);
    else std::cerr << line << std::endl;
    return storage_failed(is_retryable_storage_error(st.error()));
  }
  return out;
}

}  // namespace tessaryn::server
