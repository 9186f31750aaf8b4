// The key service's remote-unlock and device-authorisation endpoints (fake_services.hpp).
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <tuple>

#include <nlohmann/json.hpp>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/time.hpp"
#include "fakes/fake_services.hpp"
#include "fakes/server_routes.hpp"
#include "fakes/sync_fake.hpp"
#include "fakes/totp.hpp"
#include "server/keys/recovery.hpp"
#include "server/sync/accounts.hpp"

namespace tessaryn::fakes {

namespace {

using Json = nlohmann::json;

// Sixty seconds in milliseconds. attach() copies it into the key settings as challenge_life_ms.
constexpr std::int64_t kChallengeLifeMs = 60'000;
// Goes into the code rules as account_failures, replacing whatever SyncFake::code_rules() set
// there.
constexpr std::uint32_t kFailuresBeforeLimit = 5;

// The body as an object, or nothing (a body that is not one).
std::optional<Json> object_body(const std::string& body) {
  Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

// A missing member and one of another type both give an empty string, so callers can't tell them
// apart. A number 5 under the key reads as "", not "5".
std::string text_member(const Json& body, const char* key) {
  const auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}


// The service writes its times as RFC 3339 text, like every other time the program is sent.
std::string time_text(std::int64_t ms) {
  // The count is taken as milliseconds since the Unix epoch, which is where system_clock starts.
  return format_rfc3339_z(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
}

}  // namespace

bool KeyServiceFake::rfc6238_code_accepted(const std::string& secret_base64, const std::string& code,
                                           std::int64_t now_ms) {
  std::vector<std::uint8_t> secret;
  // Text that does not decode, or that decodes to no bytes, accepts no code at all, instead of
  // computing codes from an empty key.
  if (!decode_base64(secret_base64, secret) || secret.empty()) return false;
  // One step of drift is tolerated either way: the code of the step before now_ms, of its own step
  // and of the step after all pass, while one two steps old does not. The comparison is of text,
  // so leading zeros count.
  for (const std::int64_t step : {-1, 0, 1})
    if (totp_code_at_ms(secret, now_ms + step * kTotpStepSeconds * 1000) == code) return true;
  return false;
}

namespace {

// The Bot API behind the recovery handlers: each message handed, in process, to the Telegram
// fake's sendMessage endpoint (its log, its scripted answers), whatever host the URL names.
class TelegramStandIn final : public server::Outbound {
 public:
  // The fake is held by reference and the clock by bare pointer, so both must outlive every
  // settings object that shares this sender. The clock may be null.
  explicit TelegramStandIn(TelegramFake& telegram, const FakeClock* clock) : telegram_(telegram), clock_(clock) {}
  Result<server::OutboundAnswer> send(const server::OutboundRequest& request) override {
    const auto scheme = request.url.find("://");
    const auto path_at = scheme == std::string::npos ? std::string::npos : request.url.find('/', scheme + 3);
    const std::string path = path_at == std::string::npos ? std::string("/") : request.url.substr(path_at);
    if (request.method != "POST" || !path.starts_with("/telegram/bot") || !path.ends_with("/sendMessage"))
      return server::OutboundAnswer{404, R"({"ok":false,"error_code":404,"description":"Not Found"})", {}};
    RecordedRequest r;
    r.method = request.method;
    r.path = path;
    r.body = request.body;
    if (!request.content_type.empty()) r.headers.emplace("Content-Type", request.content_type);
    // Without a clock each message carries the fixed start time, so the recorded times do not
    // advance.
    r.at_ms = clock_ ? clock_->now_ms() : FakeClock::kStartMs;
    // Handing the request over is also what lets recovery_codes() find the message later. The
    // calls turned away with 404 above never get this far.
    const FakeAnswer answer = telegram_.send_message.answer(r);
    // What would break the connection is no answer at all.
    if (answer.stall_after_headers || answer.drop_after_headers || answer.stall_after_body_bytes)
      return fail("the Bot API stand-in gave no answer");
    server::OutboundAnswer out{answer.status, answer.body, {}};
    for (const auto& [name, value] : answer.headers) {
      std::string lower = name;
      // The cast to unsigned char is needed because tolower is undefined for negative values,
      // which a plain char may hold.
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out.headers.emplace_back(std::move(lower), value);
    }
    return out;
  }

 private:
  TelegramFake& telegram_;
  const FakeClock* clock_;
};

}  // namespace

// Must run before any call that reaches the store, since those dereference store_ unchecked.
// Store, fake and clock are kept by address, not copied, so they have to outlive this object or
// the next attach().
void KeyServiceFake::attach(server::Store& store, TelegramFake& telegram, const FakeClock* clock) {
  std::lock_guard lock(mutex_);
  store_ = &store;
  telegram_ = &telegram;
  auto settings = std::make_shared<server::KeySettings>();
  settings->server_key = fake_server_key().clone();
  settings->codes = SyncFake::code_rules();
  // Set after the copy from SyncFake, so these two values override the shared rules for this
  // service only.
  settings->codes.steps_after = 1;
  settings->codes.account_failures = kFailuresBeforeLimit;
  settings->request_life_ms = kRequestLifeMs;
  settings->challenge_life_ms = kChallengeLifeMs;
  settings_ = settings;
  auto recovery = std::make_shared<server::RecoverySettings>();
  // The recovery settings share the same key settings object, so both groups of routes work with
  // one server key and one set of lifetimes.
  recovery->keys = settings;
  // No deployment token: the one bound with the chat is the one the stand-in sees.
  recovery->telegram_url = "http://127.0.0.1/telegram";
  recovery->outbound = std::make_shared<TelegramStandIn>(telegram, clock);
  recovery->wait_ms = kRecoveryWaitMs;
  recovery_settings_ = recovery;
  // Assignment drops the routes of an earlier attach(), so attaching again does not pile up
  // duplicates. The recovery routes are then appended behind the key routes.
  routes_ = server::key_routes(settings_);
  for (server::Route& r : server::recovery_routes(recovery_settings_)) routes_.push_back(std::move(r));
}

namespace {
// The label goes into both seal() and open_sealed(), so put_vault() and vault() must build it
// identically. For account "a1" and vault "v1" it is "key-share", "a1" and "v1", separated by
// newlines. Changing it here changes both sides together.
std::string share_label(const std::string& account_id, const std::string& vault_id) {
  return "key-share\n" + account_id + "\n" + vault_id;
}
}  // namespace

// Seeds the store through the server's own storage calls, so the routes find rows of the shape
// they expect. The first step to fail ends the callback with its status. An empty account id
// throws before the store is touched.
void KeyServiceFake::put_vault(FakeKeyVault vault) {
  std::lock_guard lock(mutex_);
  if (vault.account_id.empty()) throw std::invalid_argument("fake key service: a vault needs its account id");
  seed_store(*store_, [&](server::Transaction& tx) -> Status {
    const std::string now = time_text(FakeClock::kStartMs);
    // Without a vault id the seeding only takes the name.
    if (auto st = tx.ensure_account(vault.account_id, now); !st) return st;
    if (!vault.vault_id.empty())
      if (auto st = tx.ensure_vault(vault.account_id, vault.vault_id, now); !st) return st;
    // A secret that is empty or not valid base64 is skipped without an error, and nothing is
    // written for it.
    std::vector<std::uint8_t> secret;
    if (decode_base64(vault.totp_secret, secret) && !secret.empty())
      if (auto st = server::store_account_secret(tx, fake_server_key(), system_random(), vault.account_id,
                                                 std::span<const std::uint8_t>(secret), now);
          !st)
        return st;
    // Devices belong to a vault, so without a vault id the loop runs over an empty map. The two
    // branches yield a temporary, which the range-for keeps alive until the loop ends.
    for (const auto& [id, key] : vault.vault_id.empty() ? decltype(vault.devices){} : vault.devices) {
      auto known = tx.device(vault.account_id, vault.vault_id, id);
      if (!known) return fail(known.error());
      // Starting from the stored row keeps the fields this function does not set, such as
      // created_at, when a known device is seeded again. Only a new device gets its id and
      // creation time here.
      server::StoredDevice row = *known ? **known : server::StoredDevice{};
      if (!*known) {
        row.device_id = id;
        row.created_at = now;
      }
      row.device_public_key = key;
      // Revocation only ever gets added: a device stored as revoked stays so even when the seeded
      // vault does not list it. The public key above, by contrast, is replaced each time.
      row.revoked = row.revoked || vault.revoked_devices.count(id) != 0;
      if (auto st = tx.put_device(vault.account_id, vault.vault_id, row); !st) return st;
    }
    // The share as the registration would have sealed it (a seeded vault may hold none).
    std::vector<std::uint8_t> share;
    decode_base64(vault.server_key_share, share);
    server::StoredRemoteVault registered{vault.account_id, vault.vault_id,
                                         server::seal(fake_server_key(), system_random(), share,
                                                      share_label(vault.account_id, vault.vault_id)),
                                         vault.server_share_version, now};
    if (auto st = tx.put_remote_vault(registered); !st) return st;
    // A chat is bound only when both a chat id and a vault id are given. The bot token is not
    // checked, so it may be empty.
    if (vault.telegram_chat_id.empty() || vault.vault_id.empty()) return ok();
    return server::store_recovery_chat(tx, fake_server_key(), system_random(), vault.account_id, vault.vault_id,
                                       {SecretString(vault.telegram_chat_id), SecretString(vault.telegram_bot_token)});
  });
}

// The reverse of put_vault(): reads the rows back and opens the sealed values with the same fake
// server key. An account with no registered vault gives nullopt. The result is assigned as the
// last step, so a failure on the way never leaves a half-filled vault in it.
std::optional<FakeKeyVault> KeyServiceFake::vault(const std::string& account_id) const {
  std::lock_guard lock(mutex_);
  std::optional<FakeKeyVault> out;
  seed_store(*store_, [&](server::Transaction& tx) -> Status {
    auto registered = tx.remote_vault(account_id);
    if (!registered) return fail(registered.error());
    if (!*registered) return ok();
    FakeKeyVault v;
    v.account_id = account_id;
    v.vault_id = (*registered)->vault_id;
    v.server_share_version = (*registered)->share_version;
    // A share that cannot be opened leaves server_key_share empty and the reading goes on, whereas
    // a failed read of the devices or the chat ends it.
    if (auto share = server::open_sealed(fake_server_key(), (*registered)->sealed_share,
                                         share_label(account_id, v.vault_id)))
      v.server_key_share = base64_encode(std::span<const std::uint8_t>(share->data(), share->size()));
    v.totp_secret = device_totp_secret(tx, account_id, v.vault_id);
    auto devices = tx.devices(account_id, v.vault_id);
    if (!devices) return fail(devices.error());
    for (const server::StoredDevice& d : *devices) {
      // A revoked device appears in both collections: its key stays in devices and its id is added
      // to revoked_devices.
      v.devices.emplace(d.device_id, d.device_public_key);
      if (d.revoked) v.revoked_devices.insert(d.device_id);
    }
    auto chat = server::recovery_chat(tx, fake_server_key(), account_id, v.vault_id);
    if (!chat) return fail(chat.error());
    v.telegram_chat_id = std::string(chat->chat_id.view());
    v.telegram_bot_token = std::string(chat->bot_token.view());
    out = std::move(v);
    return ok();
  });
  return out;
}

// The secret is looked up by account alone, which is why the vault id has no name here. A failed
// lookup gives an empty string. It takes no lock and works in the caller's transaction, so vault()
// can call it while holding mutex_.
std::string KeyServiceFake::device_totp_secret(server::Transaction& tx, const std::string& account_id,
                                               const std::string&) const {
  auto secret = server::account_secret(tx, fake_server_key(), account_id);
  if (!secret) return std::string();
  return base64_encode(std::span<const std::uint8_t>(secret->data(), secret->size()));
}

void KeyServiceFake::revoke_device(const std::string& account_id, const std::string& device_id) {
  // vault() takes mutex_ itself, so it has to return before the lock below is taken. It also
  // supplies the vault id, which the caller does not pass.
  const auto held = vault(account_id);
  if (!held) throw std::out_of_range("fake key service: no vault of " + account_id);
  std::lock_guard lock(mutex_);
  seed_store(*store_, [&](server::Transaction& tx) { return tx.set_device_revoked(account_id, held->vault_id, device_id); });
}

// Turns a direct call into the request a client would send and runs it through the same routes.
// The operation is pasted into the path unescaped, so it may span segments: "name/check" becomes
// "/keys/api/v1/vaults/name/check". A path that no route answers gives 404.
FakeAnswer KeyServiceFake::serve(std::string_view operation, const std::string& body, std::int64_t now_ms) const {
  RecordedRequest r;
  r.method = "POST";
  r.path = "/keys/api/v1/vaults/" + std::string(operation);
  r.body = body;
  r.at_ms = now_ms;
  std::lock_guard lock(mutex_);
  auto answer = serve_route(routes_, r, *store_, now_ms);
  return answer ? *answer : error_answer(404, "no fake answer");
}

FakeAnswer KeyServiceFake::init(const std::string& body, std::int64_t now_ms) { return serve("init", body, now_ms); }

FakeAnswer KeyServiceFake::name_check(const std::string& body, std::int64_t now_ms) const {
  return serve("name/check", body, now_ms);
}

FakeAnswer KeyServiceFake::unlock_challenge(const std::string& body, std::int64_t now_ms) {
  return serve("unlock/challenge", body, now_ms);
}

FakeAnswer KeyServiceFake::release(const std::string& body, std::int64_t now_ms) {
  return serve("unlock/release", body, now_ms);
}

FakeAnswer KeyServiceFake::replace_totp(const std::string& body, std::int64_t now_ms) {
  return serve("totp/replace", body, now_ms);
}


namespace {
// The second prefix extends the first. device_side() cuts off the first by its length, so the two
// must keep their common beginning.
constexpr std::string_view kDeviceAuthorization = "/keys/api/v1/device-authorization/";
constexpr std::string_view kDeviceVaults = "/keys/api/v1/device-authorization/vaults/";
}  // namespace

FakeAnswer KeyServiceFake::device_challenge(const std::string& account_id, const std::string& vault_id,
                                            const std::string& body, std::int64_t now_ms) {
  return device_call(account_id, vault_id, "challenge", body, now_ms);
}

FakeAnswer KeyServiceFake::device_operation(const std::string& account_id, const std::string& vault_id,
                                            const std::string& operation, const std::string& body,
                                            std::int64_t now_ms) {
  return device_call(account_id, vault_id, operation, body, now_ms);
}

FakeAnswer KeyServiceFake::device_call(const std::string& account_id, const std::string& vault_id,
                                       const std::string& operation, const std::string& body, std::int64_t now_ms) {
  RecordedRequest r;
  r.method = "POST";
  // Both ids are percent-encoded so that a slash inside one cannot add a path segment and reach
  // another route. The operation is appended as it stands.
  r.path = std::string(kDeviceVaults) + percent_encode_path_segment(account_id) + "/" +
           percent_encode_path_segment(vault_id) + "/" + operation;
  r.body = body;
  r.at_ms = now_ms;
  // No lock is taken on the way here, because device_side() takes mutex_ itself.
  auto answer = device_side(r);
  return answer ? *answer : error_answer(404, "no fake answer");
}

// The common entry for device_call(), bind_recovery_chat() and recovery_step(). An empty result
// means that no route answered, and those callers turn it into a 404.
std::optional<FakeAnswer> KeyServiceFake::device_side(const RecordedRequest& r) {
  const std::string_view path(r.path);
  // The prefix is cut by length without being compared, so the caller must pass a path under it. A
  // path shorter than the prefix makes substr throw std::out_of_range.
  const std::string_view rest = path.substr(kDeviceAuthorization.size());
  // Everything here, the recovery steps and the recovery chat among them, is the server's.
  std::lock_guard lock(mutex_);
  std::optional<FakeAnswer> answer = serve_route(routes_, r, *store_, r.at_ms);
  // The secret a new request was handed, which the store keeps only as a digest.
  if (answer && answer->status == 200 && r.method == "POST" && rest == "requests") {
    // With exceptions switched off, a body that is not JSON gives a discarded value, which fails
    // the is_object() test, so nothing is remembered.
    const Json begun = Json::parse(answer->body, nullptr, false);
    // Kept under the request id for authorization_request(), which could not get the plain secret
    // from the store.
    if (begun.is_object()) request_secrets_[text_member(begun, "request_id")] = text_member(begun, "request_secret");
  }
  return answer;
}

FakeAnswer KeyServiceFake::bind_recovery_chat(const std::string& account_id, const std::string& vault_id,
                                              const RecordedRequest& r) {
  // Working on a copy keeps the caller's headers, body and time, while the method and path are
  // replaced by those of the chat route.
  RecordedRequest call = r;
  call.method = "POST";
  call.path = std::string(kDeviceVaults) + percent_encode_path_segment(account_id) + "/" +
              percent_encode_path_segment(vault_id) + "/telegram";
  auto answer = device_side(call);
  return answer ? *answer : error_answer(404, "no fake answer");
}

FakeAnswer KeyServiceFake::recovery_step(const std::string& request_id, const std::string& step,
                                         const std::string& secret, const std::string& text, std::int64_t now_ms) {
  RecordedRequest r;
  r.method = "POST";
  r.path = std::string(kDeviceAuthorization) + "requests/" + percent_encode_path_segment(request_id) + "/" + step;
  // The secret travels in a header and the text becomes the whole body. For request "r1" the path
  // ends in "requests/r1/" plus the step, so it is never taken for the creation of a new request
  // in device_side().
  r.headers.emplace("x-device-request-secret", secret);
  r.body = text;
  r.at_ms = now_ms;
  auto answer = device_side(r);
  return answer ? *answer : error_answer(404, "no fake answer");
}

// Returns the codes in the order the messages were logged, with repeats kept, so the newest is
// last. Before attach() there is no Telegram fake and the list is empty.
std::vector<std::string> KeyServiceFake::recovery_codes() const {
  std::vector<std::string> codes;
  if (!telegram_) return codes;
  // What the user would read in the chat: the codes in the messages the Bot API was handed.
  for (const RecordedRequest& sent : telegram_->send_message.requests()) {
    const Json message = Json::parse(sent.body, nullptr, false);
    if (!message.is_object()) continue;
    // Other messages, and those without a text member, yield no code and are passed over.
    if (auto code = server::code_in_recovery_message(text_member(message, "text"))) codes.push_back(std::move(*code));
  }
  return codes;
}

// Combines the stored row with what the row alone does not show in plain form: the request secret,
// the tokens and the recovery code. An unknown id gives nullopt.
std::optional<FakeAuthorizationRequest> KeyServiceFake::authorization_request(const std::string& request_id) const {
  std::lock_guard lock(mutex_);
  std::optional<FakeAuthorizationRequest> out;
  seed_store(*store_, [&](server::Transaction& tx) -> Status {
    auto found = tx.authorization(request_id);
    if (!found) return fail(found.error());
    if (!*found) return ok();
    const server::StoredAuthorization& s = **found;
    FakeAuthorizationRequest r;
    r.request_id = s.request_id;
    // Stays empty for a request whose creation did not pass through device_side(), since only that
    // call records secrets.
    if (const auto it = request_secrets_.find(request_id); it != request_secrets_.end()) r.request_secret = it->second;
    r.matching_number = s.matching_number;
    r.choices = s.choices;
    r.account_id = s.account_id;
    r.vault_id = s.vault_id;
    r.device_id = s.device_id;
    r.device_public_key = s.device_public_key;
    r.device_name = s.device_name;
    r.platform = s.platform;
    r.device_model = s.device_model;
    r.app_version = s.app_version;
    r.status = s.status;
    r.created_ms = s.created_ms;
    r.expires_ms = s.expires_ms;
    r.handled_ms = s.handled_ms;
    r.recovery_method = s.recovery_method;
    r.recovery_available_ms = s.recovery_available_ms;
    // The tokens are not read from the row but taken from the status JSON the server builds with
    // the same settings. For any other status both stay empty.
    if (s.status == "approved") {
      auto status = server::authorization_status_json(*settings_, s);
      if (!status) return fail(status.error());
      r.backup_upload_token = text_member(*status, "backup_upload_token");
      r.device_sync_token = text_member(*status, "device_sync_token");
    }
    // When no code can be opened for this request, the field keeps its default and the rest is
    // still returned.
    if (auto code = server::open_recovery_code(fake_server_key(), s)) r.recovery_code = std::string(code->code.view());
    out = std::move(r);
    return ok();
  });
  return out;
}

}  // namespace tessaryn::fakes
