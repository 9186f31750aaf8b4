/*
 * Keeps a vault's server key share for its owner and hands it back to a device that proves itself.
 * Registration stores the sealed share, the account's authenticator secret and the first device
 * together; after that a device asks for a challenge, signs it, and sends the signature with an
 * authenticator code to have the share released. The handlers check the form of the body first and
 * then do the rest in one transaction, where a refusal is an ordinary answer and only a failing
 * store leaves through fail(). Registrations, releases and replacements of the authenticator write
 * their audit entry, granted or refused, in that same transaction.
 */
#include "server/keys/remote_unlock.hpp"

#include <string>
#include <tuple>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/secret.hpp"
#include "server/core/answer.hpp"
#include "server/sync/accounts.hpp"

namespace tessaryn::server {
namespace {

using Json = nlohmann::json;
using Settings = std::shared_ptr<const KeySettings>;

constexpr std::string_view kVaults = "/keys/api/v1/vaults";
// Checked when a share is registered and again when it is opened for release.
constexpr std::size_t kShareBytes = 32;
// Authenticator secrets shorter than this are refused (the program makes 20-byte ones).
constexpr std::size_t kMinTotpSecretBytes = 16;
// How far back the audit table is read for a release's recent attempts.
constexpr std::uint64_t kAttemptsLookBack = 200;

// Ties a sealed share to its account and vault. init seals under this text and release opens under
// it, so both must build it the same way. The line breaks keep the ids apart: "a" with "bc" gives
// another label than "ab" with "c".
std::string share_label(std::string_view account_id, std::string_view vault_id) {
  return "key-share\n" + std::string(account_id) + "\n" + std::string(vault_id);
}

// The ids of a body: both present, each a valid id.
bool ids_valid(const std::string& account_id, const std::string& vault_id) {
  return !account_id.empty() && !vault_id.empty() && valid_path_id(account_id) && valid_path_id(vault_id);
}

// A Base64 member decoded into wiped memory; nothing when it is missing or not Base64.
std::optional<SecretBytes> secret_member(const Json& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  // get_ref reads the text in place, so no further unwiped copy of the secret is made on the way
  // to the decoder.
  auto decoded = base64_decode_secret(it->get_ref<const std::string&>());
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// Writes one audit entry of the request and answers `answer` (the refusals' and grants' common end).
struct Auditor {
  // A reference, so an Auditor must not outlive the transaction callback it was made in.
  Transaction& tx;
  AuditEntry entry;
  // Returns the answer only once the entry is stored. If that fails, the caller gets an error
  // instead, so nothing is granted without a trace. It sets only the event and the outcome, and
  // the other fields stay for a further call.
  Result<Response> write(std::string_view event, std::string_view outcome, Response answer) {
    entry.event = std::string(event);
    entry.outcome = std::string(outcome);
    if (auto st = tx.add_audit(entry); !st) return fail(st.error());
    return answer;
  }
};

// Fills in what the entries of one request have in common. The device id may be empty, as it is
// when an authenticator is replaced.
Auditor auditor(Transaction& tx, const Request& r, std::int64_t now, const std::string& account_id,
                const std::string& vault_id, const std::string& device_id) {
  AuditEntry e;
  e.at_ms = now;
  e.account_id = account_id;
  e.vault_id = vault_id;
  e.device_id = device_id;
  e.client_address = r.client_address;
  return Auditor{tx, std::move(e)};
}

Response no_store(Response answer) {
  answer.headers.emplace_back("Cache-Control", "no-store");
  return answer;
}

// The vault's latest release attempts, newest first, read back from the audit table.
Result<Json> recent_attempts(Transaction& tx, const std::string& account_id, const std::string& vault_id) {
  // The limit applies to the account's entries before the filter below. If the newest 200 are all
  // of other vaults or other events, the list comes out empty although older releases exist.
  auto entries = tx.audit_entries(account_id, kAttemptsLookBack);
  if (!entries) return fail(entries.error());
  Json out = Json::array();
  for (const AuditEntry& e : *entries) {
    if (e.vault_id != vault_id || (e.event != "release" && e.event != "release_refused")) continue;
    const bool success = e.event == "release";
    // The id is made from the entry's sequence number: entry 17 becomes "attempt-17".
    out.push_back({{"request_id", "attempt-" + std::to_string(e.seq)},
                   {"device_id", e.device_id.empty() ? Json(nullptr) : Json(e.device_id)},
                   {"success", success},
                   {"ip", e.client_address},
                   {"failure_reason_code", success ? Json(nullptr) : Json(e.outcome)},
                   {"created_at", time_text(e.at_ms)}});
    // Tested after the push, so the list ends with exactly kRecentAttempts entries when there are
    // that many.
    if (out.size() == kRecentAttempts) break;
  }
  return out;
}

// The registration: {account_id, vault_id, server_key_share, totp_secret, totp_code, device}.
Response init(const Request& r, Context& ctx, const KeySettings& s) {
  auto body = object_body(r.body);
  if (!body) return error_response(400, "invalid_body");
  const std::optional<SecretBytes> share = secret_member(*body, "server_key_share");
  const std::optional<SecretBytes> secret = secret_member(*body, "totp_secret");
  // The secrets now live only in `share` and `secret` as far as this body goes. The wipe has to
  // follow both reads and comes before the first return, so a refused body is wiped as well.
  wipe_members(*body, {"server_key_share", "totp_secret"});
  const std::string account_id = text_member(*body, "account_id"), vault_id = text_member(*body, "vault_id");
  if (!ids_valid(account_id, vault_id)) return error_response(400, "invalid_body");
  if (!share || share->size() != kShareBytes) return error_response(400, "server_key_share_invalid");
  if (!secret || secret->size() < kMinTotpSecretBytes) return error_response(400, "totp_secret_invalid");
  // The creator becomes the vault's first device: without one no release could ever be made.
  const auto device = body->find("device");
  // `device` points into the body and is read again inside the transaction, so the body must not
  // be changed from here on.
  if (device == body->end() || !device->is_object()) return error_response(400, "device_required");
  const std::string device_id = text_member(*device, "device_id");
  const std::string public_key = text_member(*device, "device_public_key");
  // Decoded only to check for the 32 bytes of an Ed25519 key. What is stored and compared later is
  // the Base64 text.
  const auto key_bytes = base64_decode(public_key);
  if (device_id.empty() || !valid_path_id(device_id) || !key_bytes || key_bytes->size() != 32)
    return error_response(400, "device_invalid");

  // A store may run this work again after meeting another writer. The callback therefore only
  // reads the outer values and moves from none of them, and it takes the time anew on each run.
  return transact(ctx, Store::Mode::write, [&](Transaction& tx) -> Result<Response> {
    const std::int64_t now = now_ms(ctx.clock);
    const std::string now_text = time_text(now);
    Auditor audit = auditor(tx, r, now, account_id, vault_id, device_id);
    const auto refuse = [&](int status, std::string_view word) {
      return audit.write("register_refused", word, error_response(status, word));
    };
    // Looked up by account alone: an account has one registered vault, and a second registration
    // is refused even under another vault id.
    auto registered = tx.remote_vault(account_id);
    if (!registered) return fail(registered.error());
    if (*registered) return refuse(409, "already_sealed");
    // The vault may know the device although no share was ever registered, so an existing row has
    // to be dealt with.
    auto known = tx.device(account_id, vault_id, device_id);
    if (!known) return fail(known.error());
    if (*known && (*known)->revoked) return refuse(403, "device_revoked");
    // A device id the vault knows under another key is not taken over (a new one is made per registration).
    if (*known && (*known)->device_public_key != public_key) return refuse(403, "device_exists");
    // An account with an authenticator of its own is taken: a registration cannot replace it.
    auto may_bind = may_bind_secret(tx, s.server_key, account_id, secret->span());
    if (!may_bind) return fail(may_bind.error());
    if (!*may_bind) return refuse(409, "already_sealed");
    // Checked against the secret that came with this body, not a stored one: it shows that the
    // user's authenticator really holds the secret before the account comes to depend on it.
    auto outcome = check_code(tx, s.codes, secret->span(), account_id, "init", text_member(*body, "totp_code"),
                              r.client_address, now);
    if (!outcome) return fail(outcome.error());
    // Does not go through refuse(), because this answer also carries the time to wait.
    if (outcome->verdict == CodeVerdict::limited)
      return audit.write("register_refused", "rate_limited", limited_response(outcome->retry_after_ms));
    if (outcome->verdict == CodeVerdict::wrong) return refuse(401, "verification_failed");

    // One authenticator per account: the sync service checks the same secret.
    if (auto st = store_account_secret(tx, s.server_key, ctx.random, account_id, secret->span(), now_text); !st)
      return fail(st.error());
    if (auto st = tx.ensure_vault(account_id, vault_id, now_text); !st) return fail(st.error());
    // A known device keeps its row, with its creation time and whatever else is in it; only the
    // name, key and address are set again below. A new one starts from an empty row.
    StoredDevice row = *known ? **known : StoredDevice{};
    if (!*known) {
      row.device_id = device_id;
      row.created_at = now_text;
    }
    row.device_name = text_member(*device, "device_name");
    row.device_public_key = public_key;
    row.last_public_ip = r.client_address;
    if (auto st = tx.put_device(account_id, vault_id, row); !st) return fail(st.error());
    // The share starts at version 1, which release reports as server_share_version. It is sealed
    // under the server key, so the table never holds it in plain form.
    StoredRemoteVault sealed{account_id, vault_id,
                             seal(s.server_key, ctx.random, share->span(), share_label(account_id, vault_id)), 1,
                             now_text};
    if (auto st = tx.put_remote_vault(sealed); !st) return fail(st.error());
    return audit.write("register", "ok", json_response(200, {{"ok", true}}));
  });
}

// {account_id}: whether the name is still free for a registration.
Response name_check(const Request& r, Context& ctx) {
  const auto body = object_body(r.body);
  if (!body) return error_response(400, "invalid_body");
  const std::string account_id = text_member(*body, "account_id");
  if (account_id.empty() || !valid_path_id(account_id)) return error_response(400, "invalid_body");
  // A read and therefore only a hint: the name can be taken before the registration arrives, and
  // init looks again in its own write transaction.
  return transact(ctx, Store::Mode::read, [&](Transaction& tx) -> Result<Response> {
    auto registered = tx.remote_vault(account_id);
    if (!registered) return fail(registered.error());
    const bool taken = registered->has_value();
    return json_response(200, {{"available", !taken}, {"occupied", taken}});
  });
}

// {account_id, device_id, vault_id}: a challenge for a device of a registered vault.
Response unlock_challenge(const Request& r, Context& ctx, const KeySettings& s) {
  const auto body = object_body(r.body);
  if (!body) return error_response(400, "invalid_body");
  const std::string account_id = text_member(*body, "account_id"), vault_id = text_member(*body, "vault_id");
  const std::string device_id = text_member(*body, "device_id");
  if (!ids_valid(account_id, vault_id) || device_id.empty()) return error_response(400, "invalid_body");
  // Write mode, because the challenge has to be kept until release checks the signature over it.
  return transact(ctx, Store::Mode::write, [&](Transaction& tx) -> Result<Response> {
    auto registered = tx.remote_vault(account_id);
    if (!registered) return fail(registered.error());
    // An unknown account and a wrong vault id get the same answer, so the caller does not learn
    // which of the two was wrong.
    if (!*registered || (*registered)->vault_id != vault_id) return error_response(404, "vault_not_found");
    return issue_challenge(tx, ctx, s, account_id, vault_id, device_id);
  });
}

// {account_id, vault_id, totp_code, device_id, challenge_id, device_signature, recovery_device}.
Response release(const Request& r, Context& ctx, const KeySettings& s) {
  const auto body = object_body(r.body);
  if (!body) return no_store(error_response(400, "invalid_body"));
  const std::string account_id = text_member(*body, "account_id"), vault_id = text_member(*body, "vault_id");
  if (!ids_valid(account_id, vault_id)) return no_store(error_response(400, "invalid_body"));
  const std::string device_id = text_member(*body, "device_id");

  // Wraps the whole result, so refusals and errors are marked no-store just like a granted share.
  return no_store(transact(ctx, Store::Mode::write, [&](Transaction& tx) -> Result<Response> {
    const std::int64_t now = now_ms(ctx.clock);
    Auditor audit = auditor(tx, r, now, account_id, vault_id, device_id);
    // A refusal that no code check counted counts here, against the caller's address: a device's
    // signature cannot be guessed, and a stranger naming the account must not lock its owner out
    // (the account's own window fills only with wrong codes behind a valid proof).
    const auto refuse = [&](int status, std::string_view word, bool count) -> Result<Response> {
      // With an address limit of zero nothing is counted here. Otherwise the count joins the
      // window of this address only, never the account's.
      if (count && s.codes.address_failures > 0)
        if (auto st = count_in_window(tx, "address:" + r.client_address, s.codes.window_ms, now); !st)
          return fail(st.error());
      return audit.write("release_refused", word, error_response(status, word));
    };
    // Comes before any look at the account, so a caller who has to wait learns nothing about
    // whether the vault exists.
    auto wait = failure_wait(tx, s.codes, account_id, r.client_address, now);
    if (!wait) return fail(wait.error());
    if (*wait > 0) return audit.write("release_refused", "rate_limited", limited_response(*wait));
    auto registered = tx.remote_vault(account_id);
    if (!registered) return fail(registered.error());
    if (!*registered || (*registered)->vault_id != vault_id) return refuse(404, "vault_not_found", true);
    // Only a device of the vault is given the share, never a request that names none.
    if (device_id.empty()) return refuse(403, "device_required", true);
    // Before the authenticator code, so that wrong codes reach the account's window only from a
    // caller who holds a device's key. Swapping the two checks would let anyone lock the owner
    // out.
    auto proof = check_device_proof(tx, account_id, vault_id, *body, r, now);
    if (!proof) return fail(proof.error());
    // A value here means that the proof was refused; an empty one means that it held.
    if (*proof) return refuse(403, "device_signature_invalid", true);

    auto secret = account_secret(tx, s.server_key, account_id);
    if (!secret) return fail(secret.error());
    auto outcome =
        check_code(tx, s.codes, secret->span(), account_id, "release", text_member(*body, "totp_code"), r.client_address, now);
    if (!outcome) return fail(outcome.error());
    if (outcome->verdict == CodeVerdict::limited)
      return audit.write("release_refused", "rate_limited", limited_response(outcome->retry_after_ms));
    // Not counted again, because check_code has already counted the wrong code.
    if (outcome->verdict == CodeVerdict::wrong) return refuse(403, "totp_invalid", false);

    // Needs the same label as at registration, so a sealed share moved to another account's or
    // vault's row does not open.
    auto share = open_sealed(s.server_key, (*registered)->sealed_share, share_label(account_id, vault_id));
    // A share that does not open under this server's key (a copied database) releases nothing.
    if (!share || share->size() != kShareBytes) return refuse(500, "share_unavailable", false);
    // Written before the list is read, so that this release appears in it as the newest attempt.
    // The empty Response is only there to satisfy write() and is dropped; the real answer is built
    // below.
    if (auto st = audit.write("release", "ok", Response{}); !st) return fail(st.error());
    auto attempts = recent_attempts(tx, account_id, vault_id);
    if (!attempts) return fail(attempts.error());
    const SecretString share_text = base64_encode_secret(share->span());
    Json granted = {{"server_share_version", (*registered)->share_version},
                    {"server_key_share", share_text.view()},
                    {"client_ip", r.client_address},
                    {"client_region", approximate_region(r.client_address)},
                    {"recent_attempts", std::move(*attempts)}};
    // Writes the text of the answer while the share is still in `granted`. Wiping first would send
    // an emptied member.
    Response answer = json_response(200, granted);
    wipe_members(granted, {"server_key_share"});
    return answer;
  }));
}

// {account_id, current_totp_code, new_totp_code, new_totp_secret, vault_id}.
Response replace_totp(const Request& r, Context& ctx, const KeySettings& s) {
  auto body = object_body(r.body);
  if (!body) return error_response(400, "invalid_body");
  const std::optional<SecretBytes> fresh = secret_member(*body, "new_totp_secret");
  // As in init: after the secret is read, and before the first return.
  wipe_members(*body, {"new_totp_secret"});
  const std::string account_id = text_member(*body, "account_id"), vault_id = text_member(*body, "vault_id");
  if (!ids_valid(account_id, vault_id)) return error_response(400, "invalid_body");
  if (!fresh || fresh->size() < kMinTotpSecretBytes) return error_response(400, "totp_secret_invalid");

  return transact(ctx, Store::Mode::write, [&](Transaction& tx) -> Result<Response> {
    const std::int64_t now = now_ms(ctx.clock);
    Auditor audit = auditor(tx, r, now, account_id, vault_id, "");
    // Takes a finished answer, unlike the refuse() of the other handlers, so that a rate limit
    // with its waiting time can pass through it too.
    const auto refuse = [&](Response answer, std::string_view word) {
      return audit.write("totp_replace_refused", word, std::move(answer));
    };
    auto registered = tx.remote_vault(account_id);
    if (!registered) return fail(registered.error());
    if (!*registered || (*registered)->vault_id != vault_id) {
      // No code has been checked at this point, so the failure is counted by hand; otherwise names
      // could be tried without limit.
      if (auto st = count_failed_attempt(tx, s.codes, account_id, r.client_address, now); !st) return fail(st.error());
      return refuse(error_response(404, "vault_not_found"), "vault_not_found");
    }
    auto current = account_secret(tx, s.server_key, account_id);
    if (!current) return fail(current.error());
    // The current authenticator first: nothing of the new one is looked at for a stranger.
    using Check = std::tuple<std::span<const std::uint8_t>, const char*, const char*>;
    // Both codes have to pass before anything is stored: the first shows control of the old
    // authenticator, the second that the new one is set up. Each has a kind of its own, so the two
    // checks are told apart. A wrong code ends the loop with the same answer in either round.
    for (const auto& [secret, kind, member] : {Check{current->span(), "totp_replace", "current_totp_code"},
                                               Check{fresh->span(), "totp_replace_new", "new_totp_code"}}) {
      auto outcome = check_code(tx, s.codes, secret, account_id, kind, text_member(*body, member), r.client_address, now);
      if (!outcome) return fail(outcome.error());
      if (outcome->verdict == CodeVerdict::limited) return refuse(limited_response(outcome->retry_after_ms), "rate_limited");
      if (outcome->verdict == CodeVerdict::wrong) return refuse(error_response(401, "verification_failed"), "verification_failed");
    }
    // From here on only codes of the new secret count, for releases and for the sync service
    // alike, since the account has a single one.
    if (auto st = store_account_secret(tx, s.server_key, ctx.random, account_id, fresh->span(), time_text(now)); !st)
      return fail(st.error());
    return audit.write("totp_replace", "ok", json_response(200, {{"ok", true}}));
  });
}

}  // namespace

// The handlers that need the settings hold the shared pointer by value, which keeps the settings
// alive as long as the routes. The body cap is read once, when the routes are built.
std::vector<Route> remote_unlock_routes(Settings s) {
  const std::size_t cap = s->body_cap;
  const std::string base(kVaults);
  std::vector<Route> routes;
  routes.push_back(Route{"POST", base + "/init", [s](const Request& r, Context& ctx) { return init(r, ctx, *s); }, cap});
  routes.push_back(Route{"POST", base + "/name/check", [](const Request& r, Context& ctx) { return name_check(r, ctx); }, cap});
  routes.push_back(Route{"POST", base + "/unlock/challenge",
                         [s](const Request& r, Context& ctx) { return unlock_challenge(r, ctx, *s); }, cap});
  routes.push_back(Route{"POST", base + "/unlock/release",
                         [s](const Request& r, Context& ctx) { return release(r, ctx, *s); }, cap});
  routes.push_back(Route{"POST", base + "/totp/replace",
                         [s](const Request& r, Context& ctx) { return replace_totp(r, ctx, *s); }, cap});
  return routes;
}

}  // namespace tessaryn::server
