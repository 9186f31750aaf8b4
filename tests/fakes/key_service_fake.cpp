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

constexpr std::int64_t kChallengeLifeMs = 60'000;
constexpr int kFailuresBeforeLimit = 5;

// The body as an object, or nothing (a body that is not one).
std::optional<Json> object_body(const std::string& body) {
  Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

std::string text_member(const Json& body, const char* key) {
  const auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string fresh_base64(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  if (RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) throw std::runtime_error("fake key service: no randomness");
  return base64_encode(bytes);
}

std::string two_digits(int n) { return std::string{static_cast<char>('0' + n / 10), static_cast<char>('0' + n % 10)}; }

// The service writes its times as RFC 3339 text, like every other time the program is sent.
std::string time_text(std::int64_t ms) {
  return format_rfc3339_z(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
}

}  // namespace

bool KeyServiceFake::rfc6238_code_accepted(const std::string& secret_base64, const std::string& code,
                                           std::int64_t now_ms) {
  std::vector<std::uint8_t> secret;
  if (!decode_base64(secret_base64, secret) || secret.empty()) return false;
  for (const std::int64_t step : {-1, 0, 1})
    if (totp_code_at_ms(secret, now_ms + step * kTotpStepSeconds * 1000) == code) return true;
  return false;
}

namespace {

// The Bot API behind the recovery handlers: each message handed, in process, to the Telegram
// fake's sendMessage endpoint (its log, its scripted answers), whatever host the URL names.
class TelegramStandIn final : public server::Outbound {
 public:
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
    r.at_ms = clock_ ? clock_->now_ms() : FakeClock::kStartMs;
    const FakeAnswer answer = telegram_.send_message.answer(r);
    // What would break the connection is no answer at all.
    if (answer.stall_after_headers || answer.drop_after_headers || answer.stall_after_body_bytes)
      return fail("the Bot API stand-in gave no answer");
    server::OutboundAnswer out{answer.status, answer.body, {}};
    for (const auto& [name, value] : answer.headers) {
      std::string lower = name;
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

void KeyServiceFake::attach(server::Store& store, TelegramFake& telegram, const FakeClock* clock) {
  std::lock_guard lock(mutex_);
  store_ = &store;
  telegram_ = &telegram;
  auto settings = std::make_shared<server::KeySettings>();
  settings->server_key = fake_server_key().clone();
  settings->codes = SyncFake::code_rules();
  settings->codes.steps_after = 1;
  settings->request_life_ms = kRequestLifeMs;
  settings_ = settings;
  auto recovery = std::make_shared<server::RecoverySettings>();
  recovery->keys = settings;
  // No deployment token: the one bound with the chat is the one the stand-in sees.
  recovery->telegram_url = "http://127.0.0.1/telegram";
  recovery->outbound = std::make_shared<TelegramStandIn>(telegram, clock);
  recovery->wait_ms = kRecoveryWaitMs;
  recovery_settings_ = recovery;
  routes_ = server::key_routes(settings_);
  for (server::Route& r : server::recovery_routes(recovery_settings_)) routes_.push_back(std::move(r));
}

void KeyServiceFake::mirror_to_store(const FakeKeyVault& vault, const std::string& creator_name, std::int64_t now_ms) {
  if (!store_ || vault.account_id.empty() || vault.vault_id.empty()) return;
  seed_store(*store_, [&](server::Transaction& tx) -> Status {
    const std::string now = time_text(now_ms);
    if (auto st = tx.ensure_vault(vault.account_id, vault.vault_id, now); !st) return st;
    auto held = tx.sealed_totp_secret(vault.account_id);
    if (!held) return fail(held.error());
    if (held->empty() && !vault.totp_secret.empty()) {
      std::vector<std::uint8_t> secret;
      if (decode_base64(vault.totp_secret, secret) && !secret.empty())
        if (auto st = server::store_account_secret(tx, fake_server_key(), system_random(), vault.account_id,
                                                   std::span<const std::uint8_t>(secret), now);
            !st)
          return st;
    }
    for (const auto& [id, key] : vault.devices) {
      auto known = tx.device(vault.account_id, vault.vault_id, id);
      if (!known) return fail(known.error());
      server::StoredDevice row = *known ? **known : server::StoredDevice{};
      if (!*known) {
        row.device_id = id;
        row.device_name = creator_name;
        row.created_at = now;
      }
      row.device_public_key = key;
      row.revoked = row.revoked || vault.revoked_devices.count(id) != 0;
      if (auto st = tx.put_device(vault.account_id, vault.vault_id, row); !st) return st;
    }
    return ok();
  });
}

FakeKeyVault KeyServiceFake::with_store_devices(FakeKeyVault vault) const {
  if (!store_ || vault.vault_id.empty()) return vault;
  seed_store(*store_, [&](server::Transaction& tx) -> Status {
    auto devices = tx.devices(vault.account_id, vault.vault_id);
    if (!devices) return fail(devices.error());
    for (const server::StoredDevice& d : *devices) {
      vault.devices.emplace(d.device_id, d.device_public_key);
      if (d.revoked) vault.revoked_devices.insert(d.device_id);
    }
    return ok();
  });
  return vault;
}

void KeyServiceFake::put_vault(FakeKeyVault vault) {
  std::lock_guard lock(mutex_);
  mirror_to_store(vault, "", FakeClock::kStartMs);
  const std::string account = vault.account_id;
  vaults_[account] = std::move(vault);
}

std::optional<FakeKeyVault> KeyServiceFake::vault(const std::string& account_id) const {
  std::lock_guard lock(mutex_);
  const auto it = vaults_.find(account_id);
  if (it == vaults_.end()) return std::nullopt;
  return with_recovery_chat(with_store_devices(it->second));
}

FakeKeyVault KeyServiceFake::with_recovery_chat(FakeKeyVault vault) const {
  if (!store_ || vault.vault_id.empty()) return vault;
  seed_store(*store_, [&](server::Transaction& tx) -> Status {
    auto chat = server::recovery_chat(tx, fake_server_key(), vault.account_id, vault.vault_id);
    if (!chat) return fail(chat.error());
    vault.telegram_chat_id = std::string(chat->chat_id.view());
    vault.telegram_bot_token = std::string(chat->bot_token.view());
    return ok();
  });
  return vault;
}

void KeyServiceFake::revoke_device(const std::string& account_id, const std::string& device_id) {
  std::lock_guard lock(mutex_);
  FakeKeyVault& vault = vaults_.at(account_id);
  vault.revoked_devices.insert(device_id);
  if (store_ && !vault.vault_id.empty())
    seed_store(*store_, [&](server::Transaction& tx) { return tx.set_device_revoked(account_id, vault.vault_id, device_id); });
}

FakeAnswer KeyServiceFake::init(const std::string& text, std::int64_t now_ms) {
  const auto body = object_body(text);
  if (!body) return error_answer(400, "invalid_body");
  FakeKeyVault vault;
  vault.account_id = text_member(*body, "account_id");
  vault.vault_id = text_member(*body, "vault_id");
  vault.server_key_share = text_member(*body, "server_key_share");
  vault.totp_secret = text_member(*body, "totp_secret");
  const std::string code = text_member(*body, "totp_code");
  if (vault.account_id.empty() || vault.vault_id.empty()) return error_answer(400, "invalid_body");
  std::string creator_name;
  if (const auto device = body->find("device"); device != body->end() && device->is_object()) {
    vault.devices[text_member(*device, "device_id")] = text_member(*device, "device_public_key");
    creator_name = text_member(*device, "device_name");
  }
  std::lock_guard lock(mutex_);
  if (vaults_.count(vault.account_id)) return error_answer(409, "already_sealed");
  if (!code_accepted(vault.totp_secret, code, now_ms)) return error_answer(401, "verification_failed");
  // The account's authenticator at the sync service is the registered one.
  if (store_) {
    std::vector<std::uint8_t> secret;
    if (decode_base64(vault.totp_secret, secret) && !secret.empty())
      seed_store(*store_, [&](server::Transaction& tx) {
        return server::store_account_secret(tx, fake_server_key(), system_random(), vault.account_id,
                                            std::span<const std::uint8_t>(secret), time_text(now_ms));
      });
  }
  mirror_to_store(vault, creator_name, now_ms);
  vaults_[vault.account_id] = std::move(vault);
  return json_answer(200, {{"ok", true}});
}

FakeAnswer KeyServiceFake::name_check(const std::string& text) const {
  const auto body = object_body(text);
  if (!body) return error_answer(400, "invalid_body");
  std::lock_guard lock(mutex_);
  const bool taken = vaults_.count(text_member(*body, "account_id")) != 0;
  return json_answer(200, {{"available", !taken}, {"occupied", taken}});
}

std::string KeyServiceFake::new_challenge(const std::string& account_id, const std::string& vault_id,
                                          const std::string& device_id, std::int64_t now_ms) {
  const std::string id = "challenge-" + std::to_string(++next_challenge_);
  challenges_[id] = {account_id, vault_id, device_id, fresh_base64(32), now_ms + kChallengeLifeMs};
  return json_answer(200, {{"challenge_id", id}, {"challenge", challenges_[id].bytes}}).body;
}

bool KeyServiceFake::proof_holds(const FakeKeyVault& vault, const std::string& device_id,
                                 const std::string& challenge_id, const std::string& signature_base64,
                                 std::int64_t now_ms) {
  const auto it = challenges_.find(challenge_id);
  if (it == challenges_.end()) return false;
  const Challenge challenge = it->second;
  challenges_.erase(it);
  if (challenge.account_id != vault.account_id || challenge.vault_id != vault.vault_id ||
      challenge.device_id != device_id || now_ms > challenge.expires_ms)
    return false;
  const auto device = vault.devices.find(device_id);
  if (device == vault.devices.end() || vault.revoked_devices.count(device_id)) return false;
  const auto key = base64_decode(device->second);
  const auto message = base64_decode(challenge.bytes);
  const auto signature = base64_decode(signature_base64);
  return key && message && signature && ed25519_verify(*key, *message, *signature);
}


FakeAnswer KeyServiceFake::unlock_challenge(const std::string& text, std::int64_t now_ms) {
  const auto body = object_body(text);
  if (!body) return error_answer(400, "invalid_body");
  const std::string account = text_member(*body, "account_id"), device = text_member(*body, "device_id");
  std::lock_guard lock(mutex_);
  const auto it = vaults_.find(account);
  if (it == vaults_.end() || it->second.vault_id != text_member(*body, "vault_id")) return error_answer(404, "device_not_found");
  const FakeKeyVault known = with_store_devices(it->second);
  if (!known.devices.count(device) || known.revoked_devices.count(device)) return error_answer(404, "device_not_found");
  return {200, new_challenge(account, it->second.vault_id, device, now_ms)};
}

FakeAnswer KeyServiceFake::release(const std::string& text, std::int64_t now_ms) {
  const auto body = object_body(text);
  if (!body) return error_answer(400, "invalid_body");
  const std::string account = text_member(*body, "account_id");
  std::lock_guard lock(mutex_);
  const auto it = vaults_.find(account);
  if (it == vaults_.end() || it->second.vault_id != text_member(*body, "vault_id"))
    return error_answer(404, "vault_not_found");
  FakeKeyVault& vault = it->second;
  if (vault.failed_releases >= kFailuresBeforeLimit) return error_answer(429, "rate_limited");
  const auto device = body->find("device_id");
  const bool with_device = device != body->end() && device->is_string();
  std::string failure;
  if (!code_accepted(vault.totp_secret, text_member(*body, "totp_code"), now_ms)) {
    failure = "totp_invalid";
  } else if (with_device && !proof_holds(with_store_devices(vault), device->get<std::string>(), text_member(*body, "challenge_id"),
                                         text_member(*body, "device_signature"), now_ms)) {
    failure = "device_signature_invalid";
  }
  const Json attempt = {{"request_id", "attempt-" + std::to_string(++next_attempt_)},
                        {"device_id", with_device ? Json(device->get<std::string>()) : Json(nullptr)},
                        {"success", failure.empty()},
                        {"ip", "127.0.0.1"},
                        {"failure_reason_code", failure.empty() ? Json(nullptr) : Json(failure)},
                        {"created_at", time_text(now_ms)}};
  vault.recent_attempts.insert(vault.recent_attempts.begin(), attempt.dump());
  if (!failure.empty()) {
    ++vault.failed_releases;
    return error_answer(403, failure);
  }
  vault.failed_releases = 0;
  Json attempts = Json::array();
  for (const std::string& a : vault.recent_attempts) attempts.push_back(Json::parse(a));
  return json_answer(200, {{"server_share_version", vault.server_share_version},
                           {"server_key_share", vault.server_key_share},
                           {"client_ip", "127.0.0.1"},
                           {"client_region", "loopback"},
                           {"recent_attempts", attempts}});
}

FakeAnswer KeyServiceFake::replace_totp(const std::string& text, std::int64_t now_ms) {
  const auto body = object_body(text);
  if (!body) return error_answer(400, "invalid_body");
  std::lock_guard lock(mutex_);
  const auto it = vaults_.find(text_member(*body, "account_id"));
  if (it == vaults_.end() || it->second.vault_id != text_member(*body, "vault_id"))
    return error_answer(404, "vault_not_found");
  const std::string secret = text_member(*body, "new_totp_secret");
  if (!code_accepted(it->second.totp_secret, text_member(*body, "current_totp_code"), now_ms) ||
      !code_accepted(secret, text_member(*body, "new_totp_code"), now_ms))
    return error_answer(401, "verification_failed");
  it->second.totp_secret = secret;
  return json_answer(200, {{"ok", true}});
}


namespace {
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
  r.path = std::string(kDeviceVaults) + percent_encode_path_segment(account_id) + "/" +
           percent_encode_path_segment(vault_id) + "/" + operation;
  r.body = body;
  r.at_ms = now_ms;
  auto answer = device_side(r);
  return answer ? *answer : error_answer(404, "no fake answer");
}

std::optional<FakeAnswer> KeyServiceFake::device_side(const RecordedRequest& r) {
  const std::string_view path(r.path);
  const std::string_view rest = path.substr(kDeviceAuthorization.size());
  // Everything here, the recovery steps and the recovery chat among them, is the server's.
  std::lock_guard lock(mutex_);
  std::optional<FakeAnswer> answer = serve_route(routes_, r, *store_, r.at_ms);
  // The secret a new request was handed, which the store keeps only as a digest.
  if (answer && answer->status == 200 && r.method == "POST" && rest == "requests") {
    const Json begun = Json::parse(answer->body, nullptr, false);
    if (begun.is_object()) request_secrets_[text_member(begun, "request_id")] = text_member(begun, "request_secret");
  }
  return answer;
}

FakeAnswer KeyServiceFake::bind_recovery_chat(const std::string& account_id, const std::string& vault_id,
                                              const RecordedRequest& r) {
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
  r.headers.emplace("x-device-request-secret", secret);
  r.body = text;
  r.at_ms = now_ms;
  auto answer = device_side(r);
  return answer ? *answer : error_answer(404, "no fake answer");
}

std::vector<std::string> KeyServiceFake::recovery_codes() const {
  std::vector<std::string> codes;
  if (!telegram_) return codes;
  // What the user would read in the chat: the codes in the messages the Bot API was handed.
  for (const RecordedRequest& sent : telegram_->send_message.requests()) {
    const Json message = Json::parse(sent.body, nullptr, false);
    if (!message.is_object()) continue;
    if (auto code = server::code_in_recovery_message(text_member(message, "text"))) codes.push_back(std::move(*code));
  }
  return codes;
}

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
    if (s.status == "approved") {
      auto status = server::authorization_status_json(*settings_, s);
      if (!status) return fail(status.error());
      r.backup_upload_token = text_member(*status, "backup_upload_token");
      r.device_sync_token = text_member(*status, "device_sync_token");
    }
    if (auto code = server::open_recovery_code(fake_server_key(), s)) r.recovery_code = std::string(code->code.view());
    out = std::move(r);
    return ok();
  });
  return out;
}

}  // namespace tessaryn::fakes
