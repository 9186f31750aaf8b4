/*
 * Serves the HTTP routes by which a device proves itself to a vault or asks to be let into one. A
 * known device fetches a challenge, signs its bytes and sends the proof along with an operation;
 * the proof is checked before the operation runs. A new device opens an authorization request,
 * keeps its secret and polls the status while a known device picks the matching number. Approval
 * stores the new device and seals its tokens into the request, where the next poll finds them.
 * Inside a transaction, a failed Result stands for an error and a Response for an answer, refusals
 * included.
 */
#include "server/keys/key_service.hpp"

#include <algorithm>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "server/core/answer.hpp"
#include "server/keys/remote_unlock.hpp"

namespace tessaryn::server {
namespace {

using Json = nlohmann::json;
using Settings = std::shared_ptr<const KeySettings>;

// Common prefix of the vault routes. The names in braces are the ones the handlers pass to
// r.param, so a rename here has to be made there too.
constexpr std::string_view kDeviceVault = "/keys/api/v1/device-authorization/vaults/{account_id}/{vault_id}";
constexpr std::string_view kWaiting = "waiting_for_trusted_device";

// A view and not a copy: the text must stay alive for as long as the span is used.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The high half of each byte comes first: 0xAF gives "af", and 16 random bytes give 32 characters.
std::string hex_of(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) out += {kDigits[b >> 4], kDigits[b & 0xF]};
  return out;
}

// Holds for n up to 99: 42 gives "42" and 7 gives "07", while 100 would give a first character
// past '9'.
std::string two_digits(std::uint32_t n) {
  return std::string{static_cast<char>('0' + n / 10), static_cast<char>('0' + n % 10)};
}

// Sealing on approval and opening on a status poll both pass this label, so the two must build it
// from the same request id. Tokens already stored were sealed under the present text, which is why
// it can't be changed freely.
std::string tokens_label(std::string_view request_id) { return "authorization-tokens\n" + std::string(request_id); }

// The matching number is left out on purpose of the check: choices shows three numbers without
// saying which one is right, so it has to be read from the new device.
Json pending_member_json(const StoredAuthorization& r) {
  return {{"request_id", r.request_id},     {"status", r.status},
          {"device_name", r.device_name},   {"platform", r.platform},
          {"device_model", r.device_model}, {"app_version", r.app_version},
          {"public_ip", r.public_ip},       {"approximate_region", approximate_region(r.public_ip)},
          {"choices", r.choices},           {"created_at", time_text(r.created_ms)},
          {"expires_at", time_text(r.expires_ms)}};
}


// Asks for no proof, because this step hands out the bytes that a proof must sign. The ids are
// checked before a transaction is opened.
Response challenge(const Request& r, Context& ctx, const KeySettings& s) {
  const auto body = object_body(r.body);
  if (!body) return error_response(400, "invalid_body");
  const std::string account_id(r.param("account_id")), vault_id(r.param("vault_id"));
  if (!valid_path_id(account_id) || !valid_path_id(vault_id)) return error_response(400, "invalid_id");
  const std::string device_id = text_member(*body, "device_id");
  return transact(ctx, Store::Mode::write, [&](Transaction& tx) -> Result<Response> {
    return issue_challenge(tx, ctx, s, account_id, vault_id, device_id);
  });
}

Result<Response> device_list(Transaction& tx, const std::string& account_id, const std::string& vault_id) {
  auto devices = tx.devices(account_id, vault_id);
  if (!devices) return fail(devices.error());
  Json list = Json::array();
  for (const StoredDevice& d : *devices) {
    // Revoked devices keep their row in the store and are only left out of the list.
    if (d.revoked) continue;
    list.push_back({{"device_id", d.device_id},
                    {"device_name", d.device_name},
                    {"platform", d.platform},
                    {"device_model", d.device_model},
                    {"app_version", d.app_version},
                    {"last_public_ip", d.last_public_ip},
                    {"approximate_region", approximate_region(d.last_public_ip)},
                    {"last_seen_at", d.last_seen_at ? Json(*d.last_seen_at) : Json(nullptr)},
                    {"created_at", d.created_at},
                    {"is_current", false}});
  }
  return json_response(200, list);
}

// Called after the device proof has passed, and asks for a TOTP code on top of it. The code is
// judged before the target is looked up, so a caller without a valid code learns nothing about
// which device ids exist.
Result<Response> revoke(Transaction& tx, const KeySettings& s, Context& ctx, const Request& r, const Json& body,
                        const std::string& account_id, const std::string& vault_id) {
  // A wrong code is no failed proof of the device: a plain refusal.
  auto secret = account_secret(tx, s.server_key, account_id);
  if (!secret) return fail(secret.error());
  auto outcome = check_code(tx, s.codes, secret->span(), account_id, "devices_revoke", text_member(body, "totp_code"),
                            r.client_address, now_ms(ctx.clock));
  if (!outcome) return fail(outcome.error());
  if (outcome->verdict == CodeVerdict::limited) return limited_response(outcome->retry_after_ms);
  if (outcome->verdict == CodeVerdict::wrong) return error_response(400, "totp_invalid");
  const std::string target = text_member(body, "target_device_id");
  auto device = tx.device(account_id, vault_id, target);
  if (!device) return fail(device.error());
  // A target that is already revoked is answered like an unknown one, so repeating a successful
  // call gives 404.
  if (!*device || (*device)->revoked) return error_response(404, "device_not_found");
  if (auto st = tx.set_device_revoked(account_id, vault_id, target); !st) return fail(st.error());
  return json_response(200, {{"ok", true}});
}

Result<Response> pending(Transaction& tx, const std::string& account_id, const std::string& vault_id,
                         std::int64_t now) {
  auto requests = tx.authorizations(account_id, vault_id);
  if (!requests) return fail(requests.error());
  Json list = Json::array();
  for (StoredAuthorization& request : *requests) {
    // Must come before the status test: it changes request.status in place, so a request that has
    // just run out drops from this very list.
    if (auto st = expire_if_due(tx, request, now); !st) return fail(st.error());
    if (request.status == kWaiting || request.status == "cooling_down") list.push_back(pending_member_json(request));
  }
  return json_response(200, list);
}

// Settles a request once. A request that is past its time answers 410, one that was already
// approved or rejected answers 409, and an open one leaves here as approved or rejected.
Result<Response> decide(Transaction& tx, const KeySettings& s, Context& ctx, const Json& body,
                        const std::string& account_id, const std::string& vault_id, const std::string& request_id,
                        std::int64_t now) {
  auto found = tx.authorization(request_id);
  if (!found) return fail(found.error());
  // A request of another account or vault is answered like a missing one, so the caller can't tell
  // that the id exists elsewhere.
  if (!*found || (*found)->account_id != account_id || (*found)->vault_id != vault_id)
    return error_response(404, "request_not_found");
  StoredAuthorization& request = **found;
  if (auto st = expire_if_due(tx, request, now); !st) return fail(st.error());
  if (request.status == "expired") return error_response(410, "request_expired");
  if (request.status != kWaiting && request.status != "cooling_down") return error_response(409, "already_handled");
  request.handled_ms = now;
  // Approval needs the word "approve", the right number and the waiting status together;
  // everything else rejects the request. With choices 17, 42 and 63 and a match of 42, a single
  // pick of 17 rejects it, and a second try then gets 409. An approve during "cooling_down" is a
  // rejection as well.
  if (text_member(body, "decision") == "approve" &&
      same_secret(text_member(body, "selected_number"), request.matching_number) && request.status == kWaiting) {
    if (auto st = approve_authorization(tx, s, ctx.random, request, now); !st) return fail(st.error());
  } else {
    request.status = "rejected";
    if (auto st = tx.put_authorization(request); !st) return fail(st.error());
  }
  return json_response(200, {{"ok", true}});
}

// Common path of the operations that need a device proof: it checks the body and ids, confirms the
// vault, checks the proof and then branches on operation. All of it runs in one transaction, so
// the proof and the work it permits see the same store.
Response signed_operation(const Request& r, Context& ctx, const KeySettings& s, std::string_view operation) {
  const auto body = object_body(r.body);
  if (!body || !body->contains("proof") || !(*body)["proof"].is_object()) return error_response(400, "invalid_body");
  const std::string account_id(r.param("account_id")), vault_id(r.param("vault_id"));
  const std::string request_id(r.param("request_id"));
  // Only the decision route has {request_id} in its template, so the id is checked for that
  // operation alone.
  if (!valid_path_id(account_id) || !valid_path_id(vault_id) || (operation == "decision" && !valid_path_id(request_id)))
    return error_response(400, "invalid_id");
  // Write mode even for the listing operations, because a passed proof records when and from where
  // the device was last seen.
  return transact(ctx, Store::Mode::write, [&](Transaction& tx) -> Result<Response> {
    // Two levels to test: the Result fails on a store error, and the optional inside it is empty
    // when there is no such vault. Only existence matters here, so no file bytes are asked for.
    auto vault = tx.vault(account_id, vault_id, Transaction::FileBytes::none);
    if (!vault) return fail(vault.error());
    if (!*vault) return error_response(404, "vault_not_found");
    const std::int64_t now = now_ms(ctx.clock);
    const Json& proof = (*body)["proof"];
    // Must stay ahead of the branches below: the functions they call do not check the device
    // themselves.
    REFUSED(check_device_proof(tx, account_id, vault_id, proof, r, now));
    const std::string device_id = text_member(proof, "device_id");
    if (operation == "devices") return device_list(tx, account_id, vault_id);
    if (operation == "devices/revoke") return revoke(tx, s, ctx, r, *body, account_id, vault_id);
    if (operation == "pending") return pending(tx, account_id, vault_id, now);
    if (operation == "decision") return decide(tx, s, ctx, *body, account_id, vault_id, request_id, now);
    // Reached by "credentials", the one registered operation without a branch above. A new
    // operation needs its own branch before this line, or its caller would be given tokens
    // instead.
    auto tokens = issue_device_tokens(tx, ctx.random, account_id, vault_id, device_id);
    if (!tokens) return fail(tokens.error());
    return json_response(200, {{"backup_upload_token", tokens->first}, {"device_sync_token", tokens->second}});
  });
}

// Takes no proof, since the device is not known to the vault yet. It only stores a waiting
// request; the device itself is stored on approval. Account and vault ids come from the body here,
// not from the path.
Response begin_authorization(const Request& r, Context& ctx, const KeySettings& s) {
  const auto body = object_body(r.body);
  if (!body) return error_response(400, "invalid_body");
  StoredAuthorization request;
  request.account_id = text_member(*body, "account_id");
  request.vault_id = text_member(*body, "vault_id");
  request.device_id = text_member(*body, "device_id");
  request.device_public_key = text_member(*body, "device_public_key");
  request.device_name = text_member(*body, "device_name");
  request.platform = text_member(*body, "platform");
  request.device_model = text_member(*body, "device_model");
  request.app_version = text_member(*body, "app_version");
  // Taken from the connection and not from the body, so the address shown to the approving device
  // is not the new device's own claim.
  request.public_ip = r.client_address;
  if (request.device_id.empty() || request.device_public_key.empty()) return error_response(400, "invalid_body");
  if (!valid_path_id(request.device_id)) return error_response(400, "invalid_id");
  return transact(ctx, Store::Mode::write, [&](Transaction& tx) -> Result<Response> {
    auto vault = tx.vault(request.account_id, request.vault_id, Transaction::FileBytes::none);
    if (!vault) return fail(vault.error());
    if (!*vault) return error_response(404, "vault_not_found");
    const std::int64_t now = now_ms(ctx.clock);
    request.request_id = "request-" + hex_of(random_bytes(ctx.random, 16));
    // The store gets only the digest, and the plain secret leaves in this response. The digest
    // covers the base64 text and not the 24 raw bytes, because that text is what the device sends
    // back in its header.
    const std::string secret = base64_encode(random_bytes(ctx.random, 24));
    const Sha256Digest digest = sha256(bytes_of(secret));
    request.secret_digest.assign(digest.begin(), digest.end());
    // Starting at 10 means that no number begins with a 0.
    request.matching_number = two_digits(10 + random_below(ctx.random, 90));
    request.choices = {request.matching_number};
    // Draws until there are three different numbers. With a match of 42, the draws 42, 17, 17, 63
    // leave 42, 17 and 63.
    while (request.choices.size() < 3) {
      const std::string other = two_digits(10 + random_below(ctx.random, 90));
      if (std::find(request.choices.begin(), request.choices.end(), other) == request.choices.end())
        request.choices.push_back(other);
    }
    // The match was put in first, so without this step its place would give it away. Rotating 42,
    // 17, 63 by 1 gives 17, 63, 42.
    std::rotate(request.choices.begin(), request.choices.begin() + random_below(ctx.random, 3), request.choices.end());
    request.status = kWaiting;
    request.created_ms = now;
    request.expires_ms = now + s.request_life_ms;
    if (auto st = tx.put_authorization(request); !st) return fail(st.error());
    return json_response(200, {{"request_id", request.request_id},
                               {"request_secret", secret},
                               {"matching_number", request.matching_number},
                               {"expires_at", time_text(request.expires_ms)}});
  });
}

// Polled by the new device, which shows the request secret in place of a signature. It opens a
// write transaction because a poll may be what marks the request as expired.
Response authorization_status(const Request& r, Context& ctx, const KeySettings& s) {
  const std::string request_id(r.param("request_id"));
  if (!valid_path_id(request_id)) return error_response(400, "invalid_id");
  return transact(ctx, Store::Mode::write, [&](Transaction& tx) -> Result<Response> {
    auto found = tx.authorization(request_id);
    if (!found) return fail(found.error());
    if (!*found) return error_response(404, "request_not_found");
    StoredAuthorization& request = **found;
    // Comes before the expiry step and the answer, so a caller without the secret neither changes
    // the request nor sees its status.
    if (!request_secret_matches(request, r.header("x-device-request-secret").value_or("")))
      return error_response(403, "request_secret_invalid");
    if (auto st = expire_if_due(tx, request, now_ms(ctx.clock)); !st) return fail(st.error());
    auto answer = authorization_status_json(s, request);
    if (!answer) return fail(answer.error());
    return json_response(200, *answer);
  });
}

}  // namespace

// Applied whenever a request is looked at. Only a waiting request can expire; one that is cooling
// down or already handled passes unchanged. The limit itself is still in time: with expires_ms at
// 1000, a clock of 1000 keeps the request and 1001 ends it. The caller's copy is changed along
// with the stored one, so callers read the status right after.
Status expire_if_due(Transaction& tx, StoredAuthorization& request, std::int64_t now_ms) {
  if (request.status == kWaiting && now_ms > request.expires_ms) {
    request.status = "expired";
    return tx.put_authorization(request);
  }
  return ok();
}

std::string approximate_region(std::string_view address) {
  // No address database is kept: a loopback peer says so, any other region is unknown.
  if (address.starts_with("127.") || address == "::1") return "loopback";
  return "";
}

// Gives a challenge only to a device that is in the vault and not revoked. Unlike the proof check,
// it tells those two cases apart, with 404 and 403.
Result<Response> issue_challenge(Transaction& tx, Context& ctx, const KeySettings& s, const std::string& account_id,
                                 const std::string& vault_id, const std::string& device_id) {
  auto device = tx.device(account_id, vault_id, device_id);
  if (!device) return fail(device.error());
  if (!*device) return error_response(404, "device_not_found");
  if ((*device)->revoked) return error_response(403, "device_revoked");
  const std::int64_t now = now_ms(ctx.clock);
  // Clearing old challenges whenever a new one is made keeps unused ones from piling up.
  if (auto st = tx.drop_expired_challenges(now); !st) return fail(st.error());
  const std::string id = "challenge-" + hex_of(random_bytes(ctx.random, 16));
  // The challenge is tied to account, vault and device, and check_device_proof compares all three,
  // so one issued to a device can't be used by another.
  StoredChallenge c{account_id, vault_id, device_id, random_bytes(ctx.random, 32), now + s.challenge_life_ms};
  if (auto st = tx.put_challenge(id, c); !st) return fail(st.error());
  // The bytes travel as base64, but the signature is checked against the 32 decoded bytes, so the
  // device must decode before it signs.
  return json_response(200, {{"challenge_id", id}, {"challenge", base64_encode(c.bytes)}});
}

// Hashes the secret exactly as received and compares digests. The comparison takes constant time,
// so its length does not tell how much of the digest agreed.
bool request_secret_matches(const StoredAuthorization& request, std::string_view secret) {
  const Sha256Digest digest = sha256(bytes_of(secret));
  return constant_time_equal(digest, request.secret_digest);
}

// Builds the answer to a poll. Fields without a value are sent as null rather than left out, and
// the two token fields appear only once the status is "approved".
Result<Json> authorization_status_json(const KeySettings& s, const StoredAuthorization& request) {
  const auto text_or_null = [](const std::string& t) { return t.empty() ? Json(nullptr) : Json(t); };
  const auto time_or_null = [](const std::optional<std::int64_t>& ms) {
    return ms ? Json(time_text(*ms)) : Json(nullptr);
  };
  Json answer = {{"request_id", request.request_id},
                 {"status", request.status},
                 {"recovery_method", text_or_null(request.recovery_method)},
                 {"recovery_available_at", time_or_null(request.recovery_available_ms)},
                 {"expires_at", time_text(request.expires_ms)},
                 {"handled_at", time_or_null(request.handled_ms)}};
  if (request.status == "approved") {
    auto opened = open_sealed(s.server_key, request.sealed_tokens, tokens_label(request.request_id));
    // A failure and not a refusal: approval stores the status and the sealed tokens together, so
    // an approved request is expected to open.
    if (!opened) return fail("storage: an approved request's tokens do not open");
    const std::string text(reinterpret_cast<const char*>(opened->data()), opened->size());
    // Undoes the join in approve_authorization, so the first token must not hold a newline itself:
    // "up\nsync" gives "up" and "sync". Without a newline the whole text becomes the first token
    // and the second is empty.
    const auto newline = text.find('\n');
    answer["backup_upload_token"] = text.substr(0, newline);
    answer["device_sync_token"] = newline == std::string::npos ? std::string() : text.substr(newline + 1);
  }
  return answer;
}

// Checks neither the status nor the number; the caller must have settled both. The request is
// changed in place and stored last, so the status, the time and the sealed tokens are written in
// one put.
Status approve_authorization(Transaction& tx, const KeySettings& s, RandomSource& random, StoredAuthorization& request,
                             std::int64_t now_ms) {
  request.status = "approved";
  request.handled_ms = now_ms;
  // The row is built from the request, public key included, and is not revoked. Approving an id
  // that is already in the vault therefore replaces its key and makes a revoked device active
  // again.
  StoredDevice device{request.device_id,  request.device_name, request.device_public_key, request.platform,
                      request.device_model, request.app_version, time_text(now_ms),       std::nullopt,
                      false,                request.public_ip};
  // A device of that id already in the vault keeps its first joining time.
  auto known = tx.device(request.account_id, request.vault_id, request.device_id);
  if (!known) return fail(known.error());
  if (*known) {
    device.created_at = (*known)->created_at;
    device.last_seen_at = (*known)->last_seen_at;
  }
  if (auto st = tx.put_device(request.account_id, request.vault_id, device); !st) return st;
  auto tokens = issue_device_tokens(tx, random, request.account_id, request.vault_id, request.device_id);
  if (!tokens) return fail(tokens.error());
  // Both tokens are sealed as one text so that a single stored value holds the pair; the newline
  // marks where to cut it again.
  const std::string joined = tokens->first + "\n" + tokens->second;
  request.sealed_tokens = seal(s.server_key, random, bytes_of(joined), tokens_label(request.request_id));
  return tx.put_authorization(request);
}

// Has three outcomes: a failed Result for an error, a Response when the proof is refused, and an
// empty optional when it holds. It ties the proof to a challenge, the challenge to this device,
// and the device to its stored key, in that order.
Result<std::optional<Response>> check_device_proof(Transaction& tx, std::string_view account_id,
                                                   std::string_view vault_id, const Json& proof,
                                                   const Request& r, std::int64_t now) {
  const std::string device_id = text_member(proof, "device_id");
  // One answer for every refusal, so the caller can't tell an expired challenge from an unknown
  // device or a bad signature.
  const std::optional<Response> refused = error_response(403, "verification_failed");
  auto challenge = tx.take_challenge(text_member(proof, "challenge_id"));
  if (!challenge) return fail(challenge.error());
  // The challenge is looked up by an id the caller chose, so its owner has to be compared with the
  // path's account and vault and the proof's device. As with requests, the expiry moment itself
  // still counts as in time.
  if (!*challenge || (*challenge)->account_id != account_id || (*challenge)->vault_id != vault_id ||
      (*challenge)->device_id != device_id || now > (*challenge)->expires_ms)
    return refused;
  auto device = tx.device(account_id, vault_id, device_id);
  if (!device) return fail(device.error());
  // The device is read again here, so one that was revoked after it got its challenge is refused.
  if (!*device || (*device)->revoked) return refused;
  const auto key = base64_decode((*device)->device_public_key);
  const auto signature = base64_decode(text_member(proof, "device_signature"));
  // The key comes from the store and never from the proof; otherwise a caller could sign with any
  // key of its own. Text that is not valid base64 is refused like a wrong signature.
  if (!key || !signature || !ed25519_verify(*key, (*challenge)->bytes, *signature)) return refused;
  // Placed after the signature check, so a failed attempt does not change the device's last seen
  // time or address.
  if (auto st = tx.set_device_last_seen(account_id, vault_id, device_id, time_text(now), r.client_address); !st)
    return fail(st.error());
  return std::optional<Response>();
}

// Builds the route list once. The lambdas that need the settings each hold a copy of the shared
// pointer, which keeps them alive as long as the routes; s must not be null, as it is read at once
// for the body cap.
std::vector<Route> key_routes(Settings s) {
  const std::size_t cap = s->body_cap;
  std::vector<Route> routes;
  routes.push_back(Route{"GET", "/keys/health",
                         [](const Request&, Context&) {
                           return json_response(200, {{"status", "ok"},
                                                      {"service", "tessaryn-keys"},
                                                      {"kms_provider", "server-key-file"},
                                                      {"kms_configured", true},
                                                      {"server_storage_configured", true},
                                                      {"remote_unlock", "enabled"}});
                         },
                         cap});
  routes.push_back(Route{"GET", "/keys/client-context",
                         [](const Request& r, Context&) { return json_response(200, {{"public_ip", r.client_address}}); },
                         cap});
  routes.push_back(Route{"POST", "/keys/api/v1/device-authorization/requests",
                         [s](const Request& r, Context& ctx) { return begin_authorization(r, ctx, *s); }, cap});
  routes.push_back(Route{"GET", "/keys/api/v1/device-authorization/requests/{request_id}/status",
                         [s](const Request& r, Context& ctx) { return authorization_status(r, ctx, *s); }, cap});
  routes.push_back(Route{"POST", std::string(kDeviceVault) + "/challenge",
                         [s](const Request& r, Context& ctx) { return challenge(r, ctx, *s); }, cap});
  // The view captured as operation points at a string literal, so it stays valid after the loop
  // ends. The same text serves as the path's ending and as the value signed_operation branches on,
  // so the two must change together.
  for (const std::string_view operation : {"credentials", "pending", "devices", "devices/revoke"})
    routes.push_back(Route{"POST", std::string(kDeviceVault) + "/" + std::string(operation),
                           [s, operation](const Request& r, Context& ctx) { return signed_operation(r, ctx, *s, operation); },
                           cap});
  // Registered apart from the loop because its path carries a request id, while the operation name
  // passed on is just "decision".
  routes.push_back(Route{"POST", std::string(kDeviceVault) + "/requests/{request_id}/decision",
                         [s](const Request& r, Context& ctx) { return signed_operation(r, ctx, *s, "decision"); }, cap});
  for (Route& route : remote_unlock_routes(s)) routes.push_back(std::move(route));
  return routes;
}


}  // namespace tessaryn::server
