/*
 * Lets a new device finish its authorisation request when no trusted device can decide it, by a
 * code sent over Telegram or by a long wait. A trusted device binds the chat beforehand, and its
 * id and bot token are kept sealed per vault. A start then moves the request to waiting for the
 * code or to cooling down, and the verify or finalize step approves it, which issues the tokens.
 * Progress lives in the stored request and in rate windows, not in memory. The steps run in write
 * transactions that also record their answer in the audit.
 */
#include "server/keys/recovery.hpp"

#include <charconv>
#include <variant>

#include "server/core/answer.hpp"
#include "server/sync/accounts.hpp"

namespace tessaryn::server {
namespace {

using Json = nlohmann::json;
using Settings = std::shared_ptr<const RecoverySettings>;

constexpr std::string_view kRequests = "/keys/api/v1/device-authorization/requests/{request_id}";
// The status texts are kept in stored requests and compared on later calls, so a changed text
// would strand requests already stored under the old one.
constexpr std::string_view kWaiting = "waiting_for_trusted_device";
constexpr std::string_view kWaitingForTelegram = "waiting_for_telegram";
constexpr std::string_view kCoolingDown = "cooling_down";
constexpr std::size_t kChatIdMax = 256;
constexpr std::size_t kBotTokenMax = 256;

// Sealing and opening both take their label from here, so the two sides agree; the account and
// vault ids in it tie a sealed chat to its vault.
std::string chat_label(std::string_view account_id, std::string_view vault_id) {
  return "recovery-chat\n" + std::string(account_id) + "\n" + std::string(vault_id);
}
std::string code_label(std::string_view request_id) { return "recovery-code\n" + std::string(request_id); }
std::string attempts_key(std::string_view request_id) { return "recovery-code:" + std::string(request_id); }

// Who an audit entry is about: filled in as soon as the step knows it.
struct Who {
  std::string account_id, vault_id, device_id, detail;
};

// The refusal's error word, or "ok" for an answer that is not one.
std::string outcome_of(const Response& answer) {
  if (answer.status >= 200 && answer.status < 300) return "ok";
  // Parsed without exceptions: a body that is not JSON is no object, and the outcome is then the
  // status number as text, such as "502".
  const Json body = Json::parse(answer.body, nullptr, false);
  if (body.is_object()) {
    const std::string word = text_member(body, "error");
    if (!word.empty()) return word;
  }
  return std::to_string(answer.status);
}

Status write_audit(Transaction& tx, const Request& r, std::int64_t now, std::string_view event, const Who& who,
                   const Response& answer) {
  AuditEntry entry;
  entry.at_ms = now;
  entry.event = std::string(event);
  entry.outcome = outcome_of(answer);
  entry.account_id = who.account_id;
  entry.vault_id = who.vault_id;
  entry.device_id = who.device_id;
  entry.client_address = r.client_address;
  entry.detail = who.detail;
  return tx.add_audit(entry);
}

// Runs one step in a write transaction and audits what it answered, in the same transaction.
Response audited(Context& ctx, const Request& r, std::string_view event, Who& who,
                 const std::function<Result<Response>(Transaction&, std::int64_t)>& step) {
  // A refusal is an answer and not a failed Result, so it gets its audit entry and what the step
  // wrote before it, such as a counted wrong code, goes with it. A step that fails outright is
  // passed on with no entry. If the entry cannot be written, the whole step fails.
  return transact(ctx, Store::Mode::write, [&](Transaction& tx) -> Result<Response> {
    const std::int64_t now = now_ms(ctx.clock);
    auto answer = step(tx, now);
    if (!answer) return answer;
    // Status 0: the step goes on elsewhere and is audited there.
    if (answer->status != 0)
      if (auto st = write_audit(tx, r, now, event, who, *answer); !st) return fail(st.error());
    return answer;
  });
}

// The status answers go through here because they carry the device's tokens once the request is
// approved, and no cache should keep those.
Response no_store(Response answer) {
  answer.headers.emplace_back("Cache-Control", "no-store");
  return answer;
}

// Refusing control characters also keeps out the newline, which store_recovery_chat uses to
// separate the id from the token. An empty id passes here; start later reads it as no chat bound.
bool valid_chat_id(std::string_view id) {
  if (id.size() > kChatIdMax) return false;
  // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
  // refused as control characters.
  for (const char c : id)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  return true;
}

// A request found by the path's id and proven by its secret, or the refusal.
Result<std::variant<StoredAuthorization, Response>> proven_request(Transaction& tx, const Request& r, Who& who,
                                                                   std::int64_t now) {
  using Out = std::variant<StoredAuthorization, Response>;
  const std::string request_id(r.param("request_id"));
  auto found = tx.authorization(request_id);
  if (!found) return fail(found.error());
  if (!*found) return Out(error_response(404, "request_not_found"));
  StoredAuthorization& request = **found;
  // Filled in before the secret is checked, so the audit entry of a refused secret still names the
  // request and account it was aimed at.
  who = Who{request.account_id, request.vault_id, request.device_id, "request " + request.request_id};
  // A missing header counts as an empty secret. This check comes before expiry and the vault
  // lookup, so a caller without the secret learns nothing of either.
  if (!request_secret_matches(request, r.header("x-device-request-secret").value_or("")))
    return Out(error_response(403, "request_secret_invalid"));
  // This touches a request still waiting for a trusted device. One that is already in a recovery
  // is not ended by the request life, which a long wait would otherwise outlast.
  if (auto st = expire_if_due(tx, request, now); !st) return fail(st.error());
  if (request.status == "expired") return Out(error_response(410, "request_expired"));
  auto vault = tx.vault(request.account_id, request.vault_id, Transaction::FileBytes::none);
  if (!vault) return fail(vault.error());
  if (!*vault) return Out(error_response(404, "vault_not_found"));
  return Out(std::move(request));
}

// Declares name as a reference to the proven request, or leaves the enclosing function with the
// failure or refusal. The reference points into name_found, so it holds until the end of that
// scope. It expands to several statements and needs a function returning Result<Response>.
#define PROVEN(name, expr)                                             \
  auto name##_found = (expr);                                          \
  if (!name##_found) return fail(name##_found.error());                \
  if (auto* refused_ = std::get_if<Response>(&*name##_found)) return std::move(*refused_); \
  StoredAuthorization& name = std::get<StoredAuthorization>(*name##_found)

// Whether a request may start (or start again) a recovery: still waiting for a trusted device, or
// waiting for a code that is no longer in force (lapsed, or void after too many wrong ones). A
// running wait is never restarted, so it cannot be moved.
bool may_start(const SecretBytes& key, const StoredAuthorization& request, std::int64_t now) {
  if (request.status == kWaiting) return true;
  if (request.status != kWaitingForTelegram) return false;
  // A cleared code and one that does not open both count as no code in force. The expiry test is
  // the same as in verify_code: with expires_ms at 601'000, a start at 601'000 is still refused
  // and one at 601'001 may go ahead.
  auto code = open_recovery_code(key, request);
  return !code || now > code->expires_ms;
}

Result<Response> status_answer(const RecoverySettings& s, const StoredAuthorization& request) {
  auto answer = authorization_status_json(*s.keys, request);
  if (!answer) return fail(answer.error());
  return no_store(json_response(200, *answer));
}

// Judges the authenticator code of a recovery step; an answer when it does not hold.
Result<std::optional<Response>> code_refusal(Transaction& tx, const CodeRules& rules, const RecoverySettings& s,
                                             const StoredAuthorization& request, std::string_view kind,
                                             std::string_view code, const Request& r, std::int64_t now) {
  // The rules come as their own argument, apart from the settings, so that start can judge a code
  // without using it up. An empty optional means the code holds and the step goes on.
  auto secret = account_secret(tx, s.keys->server_key, request.account_id);
  if (!secret) return fail(secret.error());
  auto outcome = check_code(tx, rules, secret->span(), request.account_id, kind, code, r.client_address, now);
  if (!outcome) return fail(outcome.error());
  if (outcome->verdict == CodeVerdict::limited) return std::optional<Response>(limited_response(outcome->retry_after_ms));
  if (outcome->verdict == CodeVerdict::wrong) return std::optional<Response>(error_response(401, "totp_invalid"));
  return std::optional<Response>();
}


Response bind_chat(const Request& r, Context& ctx, const RecoverySettings& s) {
  const auto body = object_body(r.body);
  if (!body || !body->contains("proof") || !(*body)["proof"].is_object()) return error_response(400, "invalid_body");
  const std::string account_id(r.param("account_id")), vault_id(r.param("vault_id"));
  if (!valid_path_id(account_id) || !valid_path_id(vault_id)) return error_response(400, "invalid_id");
  // The device id is taken from the proof before that is checked, so the audit of a refused
  // binding names the device that was claimed.
  Who who{account_id, vault_id, text_member((*body)["proof"], "device_id"), ""};
  return audited(ctx, r, "recovery_chat_bind", who, [&](Transaction& tx, std::int64_t now) -> Result<Response> {
    auto vault = tx.vault(account_id, vault_id, Transaction::FileBytes::none);
    if (!vault) return fail(vault.error());
    if (!*vault) return error_response(404, "vault_not_found");
    // The proof is judged before the chat and token, and the authenticator code last. Malformed
    // input therefore costs the challenge but leaves the authenticator code unspent.
    REFUSED(check_device_proof(tx, account_id, vault_id, (*body)["proof"], r, now));
    SecretString chat(text_member(*body, "chat_id"));
    SecretString token(text_member(*body, "bot_token"));
    if (!valid_chat_id(chat.view()) || !valid_bot_token(token.view())) return error_response(400, "telegram_binding_invalid");
    // A wrong code is no failed proof of the device: a plain refusal.
    auto secret = account_secret(tx, s.keys->server_key, account_id);
    if (!secret) return fail(secret.error());
    auto outcome = check_code(tx, s.keys->codes, secret->span(), account_id, "recovery_chat",
                              text_member(*body, "totp_code"), r.client_address, now);
    if (!outcome) return fail(outcome.error());
    if (outcome->verdict == CodeVerdict::limited) return limited_response(outcome->retry_after_ms);
    if (outcome->verdict == CodeVerdict::wrong) return error_response(400, "totp_invalid");
    // The chat and token have passed their checks above, which the stored layout depends on;
    // store_recovery_chat does not check them itself.
    if (auto st = store_recovery_chat(tx, s.keys->server_key, ctx.random, account_id, vault_id, {std::move(chat), std::move(token)});
        !st)
      return fail(st.error());
    return json_response(200, {{"ok", true}});
  });
}

// What a Telegram start sends once its checks hold.
struct Message {
  SecretString url;
  SecretString chat_id;
};

// Starts either kind of recovery. The delayed one is complete after the first transaction; the
// Telegram one takes a first transaction for the checks, then the send, then a second transaction
// that stores the code.
Response start(const Request& r, Context& ctx, const RecoverySettings& s) {
  const auto body = object_body(r.body);
  if (!body) return error_response(400, "invalid_body");
  if (!valid_path_id(r.param("request_id"))) return error_response(400, "invalid_id");
  const std::string method = text_member(*body, "method");
  const std::string totp_code = text_member(*body, "totp_code");
  Who who;
  // Set on the same path that returns status 0, so it holds a value whenever the code below the
  // first transaction goes on to send.
  std::optional<Message> message;
  // Telegram: the checks first, then the message, then the code put in force. The message goes
  // out between two transactions so no writer waits on the Bot API, and a send that fails
  // leaves everything as it was: the request, the code's window and the authenticator code.
  Response checked = audited(ctx, r, "recovery_start", who, [&](Transaction& tx, std::int64_t now) -> Result<Response> {
    PROVEN(request, proven_request(tx, r, who, now));
    const bool known_method = method == "telegram" || method == "delayed_48h";
    // The audit keeps the method only when it is one: the text is the client's.
    who.detail += known_method ? " " + method : std::string(" (unknown method)");
    if (!may_start(s.keys->server_key, request, now)) return error_response(409, "already_handled");
    if (!known_method) return error_response(400, "method_unknown");
    if (method == "delayed_48h") {
      // The full rules apply here, since this transaction is the only one of a delayed start: the
      // authenticator code is used up together with the change of status.
      REFUSED(code_refusal(tx, s.keys->codes, s, request, "recovery_start", totp_code, r, now));
      request.status = std::string(kCoolingDown);
      request.recovery_method = method;
      // An absolute time, so later steps need no start time. With a wait_ms of 172'800'000 (48
      // hours) and now at 1'000, finalize is refused until 172'801'000.
      request.recovery_available_ms = now + s.wait_ms;
      // The request may come from a Telegram recovery whose code lapsed; that code goes with the
      // change of method.
      request.sealed_recovery_code.clear();
      if (auto st = tx.put_authorization(request); !st) return fail(st.error());
      return status_answer(s, request);
    }
    // Judged here without using the code up: that happens when the code is put in force.
    CodeRules peek = s.keys->codes;
    // If the first check used the code up, the second transaction would find the same code already
    // spent and refuse it after the message had gone out.
    peek.refuse_replays = false;
    REFUSED(code_refusal(tx, peek, s, request, "recovery_start", totp_code, r, now));
    auto chat = recovery_chat(tx, s.keys->server_key, request.account_id, request.vault_id);
    if (!chat) return fail(chat.error());
    // A token in the settings takes precedence over the one bound with the chat. The view points
    // into one of the two, so it has to be copied into the url while chat is still here.
    const std::string_view token = s.bot_token.empty() ? chat->bot_token.view() : s.bot_token.view();
    if (chat->chat_id.empty() || token.empty()) return error_response(400, "telegram_not_bound");
    if (!s.outbound) return error_response(502, "telegram_send_failed");
    Message m;
    // Trailing slashes are dropped so that exactly one stands between the base and the bot path.
    std::string_view base = s.telegram_url;
    while (base.ends_with('/')) base.remove_suffix(1);
    m.url.append(base);
    m.url.append("/bot");
    m.url.append(token);
    m.url.append("/sendMessage");
    m.chat_id = std::move(chat->chat_id);
    message = std::move(m);
    // Status 0: not answered yet, the send decides the outcome (and its audit entry).
    return Response{0, "", "", {}};
  });
  // Anything but 0 is final: a refusal, a failure, or the finished answer of a delayed start.
  if (checked.status != 0) return checked;

  // Six digits, written straight into wiped memory.
  SecretString code;
  // Takes the digits from the highest unit down, which keeps leading zeros. For n = 4207 the units
  // 100'000 and 10'000 give 0 and 0, then come 4, 2, 0 and 7, so the code is 004207.
  for (std::uint32_t n = random_below(ctx.random, 1'000'000), unit = 100'000; unit > 0; n %= unit, unit /= 10)
    code.push_back(static_cast<char>('0' + n / unit));
  const SecretString text = recovery_message(code.view());
  OutboundRequest send;
  send.method = "POST";
  send.url = std::string(message->url.view());
  // The chat id as the text it was bound as (the Bot API takes a number's text or an @name).
  Json payload = {{"chat_id", std::string(message->chat_id.view())}, {"text", std::string(text.view())}};
  send.body = payload.dump();
  // dump() has made its own copy in send.body, so the members can be wiped before the send.
  wipe_members(payload, {"chat_id", "text"});
  send.content_type = "application/json";
  auto sent = s.outbound->send(send);
  // The url holds the bot token and the body holds the chat id and the code. Both are wiped once
  // send has returned and before its result is judged, so a failed send leaves them no longer than
  // a good one.
  secure_wipe(send.url.data(), send.url.size());
  secure_wipe(send.body.data(), send.body.size());
  bool delivered = false;
  // Delivery needs both HTTP 200 and a JSON body whose ok is the boolean true. A body that is not
  // JSON counts as not delivered instead of throwing.
  if (sent && sent->status == 200) {
    const Json answer = Json::parse(sent->body, nullptr, false);
    delivered = answer.is_object() && answer.contains("ok") && answer["ok"] == true;
  }
  if (!delivered) {
    // This transaction writes nothing but the audit entry. It uses the who filled in by the first
    // one, which already names the request and the method.
    return audited(ctx, r, "recovery_start", who, [&](Transaction&, std::int64_t) -> Result<Response> {
      return error_response(502, "telegram_send_failed");
    });
  }

  Response done = audited(ctx, r, "recovery_start", who, [&](Transaction& tx, std::int64_t now) -> Result<Response> {
    // The request is proven again because it may have changed during the send. The result goes
    // into a separate Who, since proven_request would overwrite the detail in who and the audit
    // would lose the method.
    Who again;
    PROVEN(request, proven_request(tx, r, again, now));
    // Another start may have put its code in force meanwhile; the one sent here then never is.
    if (!may_start(s.keys->server_key, request, now)) return error_response(409, "already_handled");
    REFUSED(code_refusal(tx, s.keys->codes, s, request, "recovery_start", totp_code, r, now));
    // The stored form is the code, a newline and the expiry in milliseconds, which
    // open_recovery_code takes apart again. With code 004207, now at 1'000 and a code_life_ms of
    // 600'000, the second line reads 601000.
    SecretString sealed_text(code.view());
    sealed_text.push_back('\n');
    sealed_text.append(std::to_string(now + s.code_life_ms));
    request.sealed_recovery_code = seal(s.keys->server_key, ctx.random, sealed_text.bytes(), code_label(request.request_id));
    request.status = std::string(kWaitingForTelegram);
    request.recovery_method = method;
    request.recovery_available_ms.reset();
    // Wrong tries against an earlier code of this request must not count against the new one.
    if (auto st = tx.clear_rate_window(attempts_key(request.request_id)); !st) return fail(st.error());
    if (auto st = tx.put_authorization(request); !st) return fail(st.error());
    return status_answer(s, request);
  });
  return done;
}

// Order matters here: the request's state and the code's expiry, then the address limit, then the
// comparison. A code voided by wrong tries has been cleared, so it is answered like a lapsed one,
// with 410.
Response verify_code(const Request& r, Context& ctx, const RecoverySettings& s) {
  const auto body = object_body(r.body);
  if (!body) return error_response(400, "invalid_body");
  if (!valid_path_id(r.param("request_id"))) return error_response(400, "invalid_id");
  SecretString given(text_member(*body, "code"));
  Who who;
  return audited(ctx, r, "recovery_code_verify", who, [&](Transaction& tx, std::int64_t now) -> Result<Response> {
    PROVEN(request, proven_request(tx, r, who, now));
    if (request.status != kWaitingForTelegram) return error_response(409, "not_waiting_for_telegram");
    auto code = open_recovery_code(s.keys->server_key, request);
    if (!code || now > code->expires_ms) return error_response(410, "recovery_code_expired");
    // The address's window of wrong authenticator codes holds for these codes too.
    const CodeRules& rules = s.keys->codes;
    const std::string address_key = "address:" + r.client_address;
    auto address_wait = blocked_for(tx, address_key, rules.address_failures, rules.window_ms, now);
    if (!address_wait) return fail(address_wait.error());
    // Asked before the code is compared, so a blocked address is refused even with the right code
    // and cannot tell it from a wrong one.
    if (*address_wait > 0) return limited_response(*address_wait);
    if (given.size() == 6 && same_secret(code->code.view(), given.view())) {
      // Single use: the code goes with the approval.
      request.sealed_recovery_code.clear();
      if (auto st = tx.clear_rate_window(attempts_key(request.request_id)); !st) return fail(st.error());
      if (auto st = approve_authorization(tx, *s.keys, ctx.random, request, now); !st) return fail(st.error());
      return status_answer(s, request);
    }
    // With address_failures at 0 or below, no wrong code is counted against the address.
    if (rules.address_failures > 0)
      if (auto st = count_in_window(tx, address_key, rules.window_ms, now); !st) return fail(st.error());
    // Counted per request whatever the address, so changing address gains no further tries at the
    // same code.
    if (auto st = count_in_window(tx, attempts_key(request.request_id), s.code_life_ms, now); !st) return fail(st.error());
    auto left = blocked_for(tx, attempts_key(request.request_id), s.code_attempts, s.code_life_ms, now);
    if (!left) return fail(left.error());
    if (*left > 0) {
      // Too many wrong codes: this one is void, a new one has to be asked for.
      request.sealed_recovery_code.clear();
      if (auto st = tx.put_authorization(request); !st) return fail(st.error());
    }
    return error_response(403, "code_invalid");
  });
}

Response finalize(const Request& r, Context& ctx, const RecoverySettings& s) {
  const auto body = object_body(r.body);
  if (!body) return error_response(400, "invalid_body");
  if (!valid_path_id(r.param("request_id"))) return error_response(400, "invalid_id");
  const std::string totp_code = text_member(*body, "totp_code");
  Who who;
  return audited(ctx, r, "recovery_finalize", who, [&](Transaction& tx, std::int64_t now) -> Result<Response> {
    PROVEN(request, proven_request(tx, r, who, now));
    // Approval changes the status, so a second finalize ends here with 409 and issues nothing
    // again.
    if (request.status != kCoolingDown || !request.recovery_available_ms) return error_response(409, "not_cooling_down");
    // The stored end, against the server's own clock: nothing a client sends moves either.
    if (now < *request.recovery_available_ms) return error_response(423, "waiting_period");
    REFUSED(code_refusal(tx, s.keys->codes, s, request, "recovery_finalize", totp_code, r, now));
    if (auto st = approve_authorization(tx, *s.keys, ctx.random, request, now); !st) return fail(st.error());
    return status_answer(s, request);
  });
}

#undef PROVEN

}  // namespace

// The token becomes part of the url path, so characters that could change the url, such as a
// slash, question mark or percent sign, are left out, as is the newline. An empty token passes:
// the one in the settings may serve instead.
bool valid_bot_token(std::string_view token) {
  if (token.size() > kBotTokenMax) return false;
  for (const char c : token) {
    const bool fine = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == ':' ||
                      c == '_' || c == '-';
    if (!fine) return false;
  }
  return true;
}

// code_in_recovery_message finds the code by the words and full-width colon right before it, so
// the two have to change together. The ten minutes are plain text here and have to be kept in step
// with code_life_ms by hand.
SecretString recovery_message(std::string_view code) {
  SecretString text("Tessaryn 设备恢复验证码：");
  text.append(code);
  text.append("。10 分钟内有效，只能使用一次。如果不是你本人在恢复设备，请勿把它告诉任何人。");
  return text;
}

// Reads the code back out of a message built by recovery_message. In UTF-8 the marker starts there
// at byte 21 and is 12 bytes long, so the code is bytes 33 to 38 and a text shorter than 39 bytes
// gives nothing. Only the first marker is tried, and what follows the six digits is not looked at.
std::optional<std::string> code_in_recovery_message(std::string_view text) {
  const std::string_view marker = "验证码：";
  const auto at = text.find(marker);
  if (at == std::string_view::npos || text.size() < at + marker.size() + 6) return std::nullopt;
  std::string code(text.substr(at + marker.size(), 6));
  for (const char c : code)
    if (c < '0' || c > '9') return std::nullopt;
  return code;
}

// Fails alike when no code is stored, when it does not open and when its text is malformed.
// may_start and verify_code treat each of these as no code in force, so a damaged entry leads to a
// new start and not to an error.
Result<RecoveryCode> open_recovery_code(const SecretBytes& server_key, const StoredAuthorization& request) {
  if (request.sealed_recovery_code.empty()) return fail("no recovery code");
  auto opened = open_sealed(server_key, request.sealed_recovery_code, code_label(request.request_id));
  if (!opened) return fail("storage: a recovery code does not open");
  const std::string_view text(reinterpret_cast<const char*>(opened->data()), opened->size());
  const auto newline = text.find('\n');
  if (newline == std::string_view::npos) return fail("storage: a recovery code is malformed");
  RecoveryCode out;
  out.code = SecretString(text.substr(0, newline));
  const std::string_view expiry = text.substr(newline + 1);
  const auto parsed = std::from_chars(expiry.data(), expiry.data() + expiry.size(), out.expires_ms);
  // The number has to reach the end of the text: 601000 is taken, while 601000x or an empty second
  // line is refused.
  if (parsed.ec != std::errc() || parsed.ptr != expiry.data() + expiry.size())
    return fail("storage: a recovery code is malformed");
  return out;
}

// Joins the chat id and token with a newline and seals them as one text. The id must not contain a
// newline itself, since recovery_chat splits at the first one.
Status store_recovery_chat(Transaction& tx, const SecretBytes& key, RandomSource& random, std::string_view account_id,
                           std::string_view vault_id, const RecoveryChat& chat) {
  SecretString joined(chat.chat_id.view());
  joined.push_back('\n');
  joined.append(chat.bot_token.view());
  return tx.set_sealed_recovery_chat(account_id, vault_id, seal(key, random, joined.bytes(), chat_label(account_id, vault_id)));
}

Result<RecoveryChat> recovery_chat(Transaction& tx, const SecretBytes& key, std::string_view account_id,
                           std::string_view vault_id) {
  auto sealed = tx.sealed_recovery_chat(account_id, vault_id);
  if (!sealed) return fail(sealed.error());
  RecoveryChat chat;
  // Nothing bound is no failure: the chat comes back with both parts empty, and start answers that
  // with telegram_not_bound.
  if (sealed->empty()) return chat;
  auto opened = open_sealed(key, *sealed, chat_label(account_id, vault_id));
  if (!opened) return fail("storage: a recovery chat does not open");
  const std::string_view text(reinterpret_cast<const char*>(opened->data()), opened->size());
  const auto newline = text.find('\n');
  if (newline == std::string_view::npos) return fail("storage: a recovery chat is malformed");
  chat.chat_id = SecretString(text.substr(0, newline));
  chat.bot_token = SecretString(text.substr(newline + 1));
  return chat;
}

// Each handler keeps its own shared pointer to the settings, so they live as long as the routes
// do. The settings and their keys must be set, as the body cap is read from them at once.
std::vector<Route> recovery_routes(Settings s) {
  const std::size_t cap = s->keys->body_cap;
  std::vector<Route> routes;
  routes.push_back(Route{"POST", "/keys/api/v1/device-authorization/vaults/{account_id}/{vault_id}/telegram",
                         [s](const Request& r, Context& ctx) { return bind_chat(r, ctx, *s); }, cap});
  routes.push_back(Route{"POST", std::string(kRequests) + "/lost-device",
                         [s](const Request& r, Context& ctx) { return start(r, ctx, *s); }, cap});
  routes.push_back(Route{"POST", std::string(kRequests) + "/telegram/verify",
                         [s](const Request& r, Context& ctx) { return verify_code(r, ctx, *s); }, cap});
  routes.push_back(Route{"POST", std::string(kRequests) + "/delayed/finalize",
                         [s](const Request& r, Context& ctx) { return finalize(r, ctx, *s); }, cap});
  return routes;
}

}  // namespace tessaryn::server
