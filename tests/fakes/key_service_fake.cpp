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
constexpr std::uint32_t kFailuresBeforeLimit = 5;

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
  settings->codes.account_failures = kFailuresBeforeLimit;
  settings->request_life_ms = kRequestLifeMs;
  settings->challenge_life_ms = kChallengeLifeMs;
  settings_ = settings;
  routes_ = server::key_routes(settings_);
}

namespace {
std::string share_label(const std::string& account_id, const std::string& vault_id) {
  return "key-share\n" + account_id + "\n" + vault_id;
}
}  // namespace

void KeyServiceFake::put_vault(FakeKeyVault vault) {
  std::lock_guard lock(mutex_);
  if (vault.account_id.empty()) throw std::invalid_argument("fake key service: a vault needs its account id");
  seed_store(*store_, [&](server::Transaction& tx) -> Status {
    const std::string now = time_text(FakeClock::kStartMs);
    // Without a vault id the seeding only takes the name.
    if (auto st = tx.ensure_account(vault.account_id, now); !st) return st;
    if (!vault.vault_id.empty())
      if (auto st = tx.ensure_vault(vault.account_id, vault.vault_id, now); !st) return st;
    std::vector<std::uint8_t> secret;
    if (decode_base64(vault.totp_secret, secret) && !secret.empty())
      if (auto st = server::store_account_secret(tx, fake_server_key(), system_random(), vault.account_id,
                                                 std::span<const std::uint8_t>(secret), now);
          !st)
        return st;
    for (const auto& [id, key] : vault.vault_id.empty() ? decltype(vault.devices){} : vault.devices) {
      auto known = tx.device(vault.account_id, vault.vault_id, id);
      if (!known) return fail(known.error());
      server::StoredDevice row = *known ? **known : server::StoredDevice{};
      if (!*known) {
        row.device_id = id;
        row.created_at = now;
      }
      row.device_public_key = key;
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
    return tx.put_remote_vault(registered);
  });
  if (!vault.telegram_chat_id.empty())
    recovery_chats_[vault.account_id] = {vault.vault_id, vault.telegram_bot_token, vault.telegram_chat_id};
}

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
    if (auto share = server::open_sealed(fake_server_key(), (*registered)->sealed_share,
                                         share_label(account_id, v.vault_id)))
      v.server_key_share = base64_encode(std::span<const std::uint8_t>(share->data(), share->size()));
    v.totp_secret = device_totp_secret(tx, account_id, v.vault_id);
    auto devices = tx.devices(account_id, v.vault_id);
    if (!devices) return fail(devices.error());
    for (const server::StoredDevice& d : *devices) {
      v.devices.emplace(d.device_id, d.device_public_key);
      if (d.revoked) v.revoked_devices.insert(d.device_id);
    }
    if (const auto chat = recovery_chats_.find(account_id); chat != recovery_chats_.end() && chat->second.vault_id == v.vault_id) {
      v.telegram_bot_token = chat->second.bot_token;
      v.telegram_chat_id = chat->second.chat_id;
    }
    out = std::move(v);
    return ok();
  });
  return out;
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
                                               const std::string&) const {
  auto secret = server::account_secret(tx, fake_server_key(), account_id);
  if (!secret) return std::string();
  return base64_encode(std::span<const std::uint8_t>(secret->data(), secret->size()));
}

void KeyServiceFake::revoke_device(const std::string& account_id, const std::string& device_id) {
  const auto held = vault(account_id);
  if (!held) throw std::out_of_range("fake key service: no vault of " + account_id);
  std::lock_guard lock(mutex_);
  seed_store(*store_, [&](server::Transaction& tx) { return tx.set_device_revoked(account_id, held->vault_id, device_id); });
}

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
  recovery_chats_[account_id] = {vault_id, text_member(*body, "bot_token"), text_member(*body, "chat_id")};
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
        const auto own = recovery_chats_.find(request.account_id);
        if (own == recovery_chats_.end() || own->second.vault_id != request.vault_id || own->second.chat_id.empty()) {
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
