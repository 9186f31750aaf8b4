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

// A number below `bound` from the system's randomness (the fake's numbers need no fixed seed:
// tests read them back from the fake).
int fresh_below(int bound) {
  std::uint32_t value = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1)
    throw std::runtime_error("fake key service: no randomness");
  return static_cast<int>(value % static_cast<std::uint32_t>(bound));
}

std::string two_digits(int n) { return std::string{static_cast<char>('0' + n / 10), static_cast<char>('0' + n % 10)}; }

bool same_secret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A path segment's percent-escapes decoded (the fake's own reading of what the client sent).
std::string decoded_segment(std::string_view raw) {
  const auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size() && hex(raw[i + 1]) >= 0 && hex(raw[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2])));
      i += 2;
    } else {
      out.push_back(raw[i]);
    }
  }
  return out;
}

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

void KeyServiceFake::attach(server::Store& store) {
  std::lock_guard lock(mutex_);
  store_ = &store;
  auto settings = std::make_shared<server::KeySettings>();
  settings->server_key = fake_server_key().clone();
  settings->codes = SyncFake::code_rules();
  settings->codes.steps_after = 1;
  settings->request_life_ms = kRequestLifeMs;
  settings_ = settings;
  routes_ = server::key_routes(settings_);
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

std::string KeyServiceFake::device_totp_secret(const std::string& account_id, const std::string& vault_id) const {
  std::string out;
  seed_store(*store_, [&](server::Transaction& tx) -> Status {
    out = device_totp_secret(tx, account_id, vault_id);
    return ok();
  });
  return out;
}

std::string KeyServiceFake::device_totp_secret(server::Transaction& tx, const std::string& account_id,
                                               const std::string& vault_id) const {
  if (const auto it = vaults_.find(account_id); it != vaults_.end() && it->second.vault_id == vault_id)
    return it->second.totp_secret;
  auto secret = server::account_secret(tx, fake_server_key(), account_id);
  if (!secret) return std::string();
  return base64_encode(std::span<const std::uint8_t>(secret->data(), secret->size()));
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
  return with_store_devices(it->second);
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
  // The recovery steps of a request: {id}/{step}, the id one segment.
  if (r.method == "POST" && rest.starts_with("requests/")) {
    const std::string_view tail = rest.substr(9);
    const auto slash = tail.find('/');
    if (slash != std::string_view::npos) {
      const std::string step(tail.substr(slash + 1));
      if (step == "lost-device" || step == "telegram/verify" || step == "delayed/finalize")
        return recovery_step(decoded_segment(tail.substr(0, slash)), step, r.header("x-device-request-secret"), r.body,
                             r.at_ms);
    }
  }
  // The recovery chat: a signed request of the vault's, kept here with the recovery.
  if (r.method == "POST" && rest.starts_with("vaults/") && rest.ends_with("/telegram")) {
    const std::string_view ids = rest.substr(7, rest.size() - 7 - 9);
    const auto slash = ids.find('/');
    if (slash != std::string_view::npos && ids.find('/', slash + 1) == std::string_view::npos) {
      const std::string account_id = decoded_segment(ids.substr(0, slash));
      const std::string vault_id = decoded_segment(ids.substr(slash + 1));
      return bind_recovery_chat(account_id, vault_id, r);
    }
  }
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
  const auto body = object_body(r.body);
  if (!body || !body->contains("proof") || !(*body)["proof"].is_object()) return error_answer(400, "invalid_body");
  std::lock_guard lock(mutex_);
  std::optional<FakeAnswer> refusal;
  seed_store(*store_, [&](server::Transaction& tx) -> Status {
    auto vault = tx.vault(account_id, vault_id, server::Transaction::FileBytes::none);
    if (!vault) return fail(vault.error());
    if (!*vault) {
      refusal = error_answer(404, "vault_not_found");
      return ok();
    }
    server::Request request;
    request.client_address = "127.0.0.1";
    auto refused = server::check_device_proof(tx, account_id, vault_id, (*body)["proof"], request, r.at_ms);
    if (!refused) return fail(refused.error());
    if (*refused) refusal = FakeAnswer{(*refused)->status, (*refused)->body};
    return ok();
  });
  if (refusal) return *refusal;
  // A wrong code is no failed proof of the device: a plain refusal.
  if (!code_accepted(device_totp_secret(account_id, vault_id), text_member(*body, "totp_code"), r.at_ms))
    return error_answer(400, "totp_invalid");
  auto own = vaults_.find(account_id);
  if (own == vaults_.end() || own->second.vault_id != vault_id) return error_answer(404, "vault_not_found");
  own->second.telegram_bot_token = text_member(*body, "bot_token");
  own->second.telegram_chat_id = text_member(*body, "chat_id");
  return json_answer(200, {{"ok", true}});
}

FakeAnswer KeyServiceFake::recovery_step(const std::string& request_id, const std::string& step,
                                         const std::string& secret, const std::string& text, std::int64_t now_ms) {
  const auto body = object_body(text);
  if (!body) return error_answer(400, "invalid_body");
  std::lock_guard lock(mutex_);
  FakeAnswer answer;
  const auto label = "recovery-code\n" + request_id;
  seed_store(*store_, [&](server::Transaction& tx) -> Status {
    auto found = tx.authorization(request_id);
    if (!found) return fail(found.error());
    if (!*found) {
      answer = error_answer(404, "request_not_found");
      return ok();
    }
    server::StoredAuthorization& request = **found;
    if (!server::request_secret_matches(request, secret)) {
      answer = error_answer(403, "request_secret_invalid");
      return ok();
    }
    auto vault = tx.vault(request.account_id, request.vault_id, server::Transaction::FileBytes::none);
    if (!vault) return fail(vault.error());
    if (!*vault) {
      answer = error_answer(404, "vault_not_found");
      return ok();
    }
    const std::string totp_secret = device_totp_secret(tx, request.account_id, request.vault_id);
    auto status = [&]() -> Status {
      if (auto st = tx.put_authorization(request); !st) return st;
      auto j = server::authorization_status_json(*settings_, request);
      if (!j) return fail(j.error());
      answer = FakeAnswer{200, j->dump()};
      return ok();
    };
    auto approve = [&]() -> Status {
      if (auto st = server::approve_authorization(tx, *settings_, system_random(), request, now_ms); !st) return st;
      return status();
    };
    if (step == "lost-device") {
      if (request.status != "waiting_for_trusted_device") {
        answer = error_answer(409, "already_handled");
        return ok();
      }
      if (!code_accepted(totp_secret, text_member(*body, "totp_code"), now_ms)) {
        answer = error_answer(401, "totp_invalid");
        return ok();
      }
      const std::string method = text_member(*body, "method");
      if (method == "telegram") {
        const auto own = vaults_.find(request.account_id);
        if (own == vaults_.end() || own->second.telegram_chat_id.empty()) {
          answer = error_answer(400, "telegram_not_bound");
          return ok();
        }
        std::string code;
        for (int i = 0; i < 6; ++i) code.push_back(static_cast<char>('0' + fresh_below(10)));
        recovery_codes_.push_back(code);
        request.sealed_recovery_code = server::seal(fake_server_key(), system_random(),
                                                    {reinterpret_cast<const std::uint8_t*>(code.data()), code.size()}, label);
        request.status = "waiting_for_telegram";
      } else if (method == "delayed_48h") {
        request.recovery_available_ms = now_ms + kRecoveryWaitMs;
        request.status = "cooling_down";
      } else {
        answer = error_answer(400, "method_unknown");
        return ok();
      }
      request.recovery_method = method;
      return status();
    }
    if (step == "telegram/verify") {
      if (request.status != "waiting_for_telegram") {
        answer = error_answer(409, "not_waiting_for_telegram");
        return ok();
      }
      std::string code;
      if (!request.sealed_recovery_code.empty())
        if (auto opened = server::open_sealed(fake_server_key(), request.sealed_recovery_code, label))
          code.assign(reinterpret_cast<const char*>(opened->data()), opened->size());
      if (code.empty() || !same_secret(code, text_member(*body, "code"))) {
        answer = error_answer(403, "code_invalid");
        return ok();
      }
      request.sealed_recovery_code.clear();
      return approve();
    }
    if (step == "delayed/finalize") {
      if (request.status != "cooling_down") {
        answer = error_answer(409, "not_cooling_down");
        return ok();
      }
      if (now_ms < *request.recovery_available_ms) {
        answer = error_answer(423, "waiting_period");
        return ok();
      }
      if (!code_accepted(totp_secret, text_member(*body, "totp_code"), now_ms)) {
        answer = error_answer(401, "totp_invalid");
        return ok();
      }
      return approve();
    }
    answer = error_answer(404, "no fake answer");
    return ok();
  });
  return answer;
}

std::vector<std::string> KeyServiceFake::recovery_codes() const {
  std::lock_guard lock(mutex_);
  return recovery_codes_;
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
    if (!s.sealed_recovery_code.empty())
      if (auto opened = server::open_sealed(fake_server_key(), s.sealed_recovery_code, "recovery-code\n" + request_id))
        r.recovery_code.assign(reinterpret_cast<const char*>(opened->data()), opened->size());
    out = std::move(r);
    return ok();
  });
  return out;
}

}  // namespace tessaryn::fakes
