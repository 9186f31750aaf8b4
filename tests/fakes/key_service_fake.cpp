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
#include "fakes/totp.hpp"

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

Json pending_member_json(const FakeAuthorizationRequest& r) {
  return {{"request_id", r.request_id},   {"status", r.status},
          {"device_name", r.device_name}, {"platform", r.platform},
          {"device_model", r.device_model}, {"app_version", r.app_version},
          {"public_ip", "127.0.0.1"},     {"approximate_region", "loopback"},
          {"choices", r.choices},         {"created_at", time_text(r.created_ms)},
          {"expires_at", time_text(r.expires_ms)}};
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

void KeyServiceFake::put_vault(FakeKeyVault vault) {
  std::lock_guard lock(mutex_);
  const std::string account = vault.account_id;
  vaults_[account] = std::move(vault);
}

std::optional<FakeKeyVault> KeyServiceFake::vault(const std::string& account_id) const {
  std::lock_guard lock(mutex_);
  const auto it = vaults_.find(account_id);
  if (it == vaults_.end()) return std::nullopt;
  return it->second;
}

void KeyServiceFake::revoke_device(const std::string& account_id, const std::string& device_id) {
  std::lock_guard lock(mutex_);
  vaults_.at(account_id).revoked_devices.insert(device_id);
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
  for (const auto& [id, key] : vault.devices)
    device_record(vault.account_id, vault.vault_id, id, now_ms).device_name = creator_name;
  if (on_registered) on_registered(vault.account_id, vault.totp_secret);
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

std::optional<FakeKeyVault> KeyServiceFake::device_vault(const std::string& account_id,
                                                         const std::string& vault_id) const {
  std::optional<FakeKeyVault> out;
  if (const auto it = vaults_.find(account_id); it != vaults_.end() && it->second.vault_id == vault_id) out = it->second;
  if (auto synced = sync_vault ? sync_vault(account_id, vault_id) : std::nullopt) {
    if (!out) {
      out = std::move(synced);
    } else {
      out->devices.insert(synced->devices.begin(), synced->devices.end());
      out->revoked_devices.insert(synced->revoked_devices.begin(), synced->revoked_devices.end());
    }
  }
  return out;
}

FakeAnswer KeyServiceFake::unlock_challenge(const std::string& text, std::int64_t now_ms) {
  const auto body = object_body(text);
  if (!body) return error_answer(400, "invalid_body");
  const std::string account = text_member(*body, "account_id"), device = text_member(*body, "device_id");
  std::lock_guard lock(mutex_);
  const auto it = vaults_.find(account);
  if (it == vaults_.end() || it->second.vault_id != text_member(*body, "vault_id") || !it->second.devices.count(device) ||
      it->second.revoked_devices.count(device))
    return error_answer(404, "device_not_found");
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
  } else if (with_device && !proof_holds(vault, device->get<std::string>(), text_member(*body, "challenge_id"),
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

FakeAnswer KeyServiceFake::device_challenge(const std::string& account_id, const std::string& vault_id,
                                            const std::string& text, std::int64_t now_ms) {
  const auto body = object_body(text);
  if (!body) return error_answer(400, "invalid_body");
  const std::string device = text_member(*body, "device_id");
  std::lock_guard lock(mutex_);
  const auto vault = device_vault(account_id, vault_id);
  if (!vault || !vault->devices.count(device)) return error_answer(404, "device_not_found");
  if (vault->revoked_devices.count(device)) return error_answer(403, "device_revoked");
  return {200, new_challenge(account_id, vault_id, device, now_ms)};
}

FakeAnswer KeyServiceFake::device_operation(const std::string& account_id, const std::string& vault_id,
                                            const std::string& operation, const std::string& text,
                                            std::int64_t now_ms) {
  const auto body = object_body(text);
  if (!body || !body->contains("proof") || !(*body)["proof"].is_object()) return error_answer(400, "invalid_body");
  const Json& proof = (*body)["proof"];
  const std::string device = text_member(proof, "device_id");
  std::lock_guard lock(mutex_);
  const auto vault = device_vault(account_id, vault_id);
  if (!vault) return error_answer(404, "vault_not_found");
  if (!proof_holds(*vault, device, text_member(proof, "challenge_id"), text_member(proof, "device_signature"), now_ms))
    return error_answer(403, "verification_failed");
  device_record(account_id, vault_id, device, now_ms).last_seen_ms = now_ms;
  if (operation == "devices") {
    Json list = Json::array();
    for (const auto& [id, key] : vault->devices) {
      if (vault->revoked_devices.count(id)) continue;
      const FakeDeviceRecord& row = device_record(account_id, vault_id, id, now_ms);
      list.push_back({{"device_id", id},
                      {"device_name", row.device_name},
                      {"platform", row.platform},
                      {"device_model", row.device_model},
                      {"app_version", row.app_version},
                      {"last_public_ip", "127.0.0.1"},
                      {"approximate_region", "loopback"},
                      {"last_seen_at", row.last_seen_ms ? Json(time_text(*row.last_seen_ms)) : Json(nullptr)},
                      {"created_at", time_text(row.created_ms)},
                      {"is_current", false}});
    }
    return json_answer(200, list);
  }
  if (operation == "devices/revoke" || operation == "telegram") {
    // A wrong code is no failed proof of the device: a plain refusal.
    if (!code_accepted(vault->totp_secret, text_member(*body, "totp_code"), now_ms))
      return error_answer(400, "totp_invalid");
    auto own = vaults_.find(account_id);
    if (own != vaults_.end() && own->second.vault_id != vault_id) own = vaults_.end();
    if (operation == "telegram") {
      if (own == vaults_.end()) return error_answer(404, "vault_not_found");
      own->second.telegram_bot_token = text_member(*body, "bot_token");
      own->second.telegram_chat_id = text_member(*body, "chat_id");
      return json_answer(200, {{"ok", true}});
    }
    const std::string target = text_member(*body, "target_device_id");
    if (!vault->devices.count(target) || vault->revoked_devices.count(target))
      return error_answer(404, "device_not_found");
    if (own != vaults_.end()) own->second.revoked_devices.insert(target);
    if (on_revoked) on_revoked(account_id, vault_id, target);
    return json_answer(200, {{"ok", true}});
  }
  if (operation == "pending") {
    Json list = Json::array();
    for (auto& [id, request] : requests_) {
      if (request.account_id != account_id || request.vault_id != vault_id) continue;
      if (request.status == "waiting_for_trusted_device" && now_ms > request.expires_ms) request.status = "expired";
      if (request.status == "waiting_for_trusted_device" || request.status == "cooling_down")
        list.push_back(pending_member_json(request));
    }
    return json_answer(200, list);
  }
  static constexpr std::string_view kRequests = "requests/", kDecision = "/decision";
  if (operation.starts_with(kRequests) && operation.ends_with(kDecision) &&
      operation.size() >= kRequests.size() + kDecision.size()) {
    const std::string_view raw = std::string_view(operation).substr(
        kRequests.size(), operation.size() - kRequests.size() - kDecision.size());
    if (raw.find('/') != std::string_view::npos) return error_answer(404, "request_not_found");
    const auto it = requests_.find(decoded_segment(raw));
    if (it == requests_.end() || it->second.account_id != account_id || it->second.vault_id != vault_id)
      return error_answer(404, "request_not_found");
    FakeAuthorizationRequest& request = it->second;
    if (request.status == "waiting_for_trusted_device" && now_ms > request.expires_ms) request.status = "expired";
    if (request.status == "expired") return error_answer(410, "request_expired");
    if (request.status != "waiting_for_trusted_device" && request.status != "cooling_down")
      return error_answer(409, "already_handled");
    const std::string decision = text_member(*body, "decision");
    request.handled_ms = now_ms;
    if (decision == "approve" && text_member(*body, "selected_number") == request.matching_number &&
        request.status == "waiting_for_trusted_device") {
      approve(request, now_ms);
    } else {
      request.status = "rejected";
    }
    return json_answer(200, {{"ok", true}});
  }
  if (operation != "credentials") return error_answer(404, "no fake answer");
  const auto [backup, sync] = device_tokens(account_id, vault_id, device, vault->devices.at(device));
  return json_answer(200, {{"backup_upload_token", backup}, {"device_sync_token", sync}});
}

std::pair<std::string, std::string> KeyServiceFake::device_tokens(const std::string& account_id,
                                                                  const std::string& vault_id,
                                                                  const std::string& device_id,
                                                                  const std::string& public_key) {
  if (issue_tokens) return issue_tokens(account_id, vault_id, device_id, public_key);
  const std::string n = std::to_string(++next_attempt_);
  return {"v2." + device_id + ".backup-" + n, "v2." + device_id + ".sync-" + n};
}

FakeAnswer KeyServiceFake::begin_authorization(const std::string& text, std::int64_t now_ms) {
  const auto body = object_body(text);
  if (!body) return error_answer(400, "invalid_body");
  FakeAuthorizationRequest request;
  request.account_id = text_member(*body, "account_id");
  request.vault_id = text_member(*body, "vault_id");
  request.device_id = text_member(*body, "device_id");
  request.device_public_key = text_member(*body, "device_public_key");
  request.device_name = text_member(*body, "device_name");
  request.platform = text_member(*body, "platform");
  request.device_model = text_member(*body, "device_model");
  request.app_version = text_member(*body, "app_version");
  if (request.device_id.empty() || request.device_public_key.empty()) return error_answer(400, "invalid_body");
  std::lock_guard lock(mutex_);
  if (!device_vault(request.account_id, request.vault_id)) return error_answer(404, "vault_not_found");
  request.request_id = "request-" + std::to_string(++next_request_);
  request.request_secret = fresh_base64(24);
  const int matching = 10 + fresh_below(90);
  request.matching_number = two_digits(matching);
  request.choices = {request.matching_number};
  while (request.choices.size() < 3) {
    const std::string other = two_digits(10 + fresh_below(90));
    if (std::find(request.choices.begin(), request.choices.end(), other) == request.choices.end())
      request.choices.push_back(other);
  }
  std::rotate(request.choices.begin(), request.choices.begin() + fresh_below(3), request.choices.end());
  request.created_ms = now_ms;
  request.expires_ms = now_ms + kRequestLifeMs;
  const Json answer = {{"request_id", request.request_id},
                       {"request_secret", request.request_secret},
                       {"matching_number", request.matching_number},
                       {"expires_at", time_text(request.expires_ms)}};
  requests_[request.request_id] = std::move(request);
  return json_answer(200, answer);
}

FakeAnswer KeyServiceFake::authorization_status(const std::string& request_id, const std::string& secret,
                                                std::int64_t now_ms) {
  std::lock_guard lock(mutex_);
  const auto it = requests_.find(request_id);
  if (it == requests_.end()) return error_answer(404, "request_not_found");
  FakeAuthorizationRequest& request = it->second;
  if (!same_secret(request.request_secret, secret)) return error_answer(403, "request_secret_invalid");
  if (request.status == "waiting_for_trusted_device" && now_ms > request.expires_ms) request.status = "expired";
  return {200, status_json(request)};
}

std::string KeyServiceFake::status_json(const FakeAuthorizationRequest& request) {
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
    answer["backup_upload_token"] = request.backup_upload_token;
    answer["device_sync_token"] = request.device_sync_token;
  }
  return answer.dump();
}

void KeyServiceFake::approve(FakeAuthorizationRequest& request, std::int64_t now_ms) {
  request.status = "approved";
  request.handled_ms = now_ms;
  if (auto own = vaults_.find(request.account_id); own != vaults_.end() && own->second.vault_id == request.vault_id)
    own->second.devices[request.device_id] = request.device_public_key;
  FakeDeviceRecord& row = device_record(request.account_id, request.vault_id, request.device_id, now_ms);
  row.device_name = request.device_name;
  row.platform = request.platform;
  row.device_model = request.device_model;
  row.app_version = request.app_version;
  std::tie(request.backup_upload_token, request.device_sync_token) =
      device_tokens(request.account_id, request.vault_id, request.device_id, request.device_public_key);
}

FakeDeviceRecord& KeyServiceFake::device_record(const std::string& account_id, const std::string& vault_id,
                                                const std::string& device_id, std::int64_t now_ms) {
  auto [it, added] = device_records_.try_emplace({account_id, vault_id, device_id});
  if (added) it->second.created_ms = now_ms;
  return it->second;
}

void KeyServiceFake::record_bootstrap(const std::string& text, std::int64_t now_ms) {
  const auto body = object_body(text);
  if (!body) return;
  std::lock_guard lock(mutex_);
  FakeDeviceRecord& row =
      device_record(text_member(*body, "account_id"), text_member(*body, "vault_id"), text_member(*body, "device_id"), now_ms);
  row.device_name = text_member(*body, "device_name");
  row.platform = text_member(*body, "platform");
  row.device_model = text_member(*body, "device_model");
  row.app_version = text_member(*body, "app_version");
}

FakeAnswer KeyServiceFake::recovery_step(const std::string& request_id, const std::string& step,
                                         const std::string& secret, const std::string& text, std::int64_t now_ms) {
  const auto body = object_body(text);
  if (!body) return error_answer(400, "invalid_body");
  std::lock_guard lock(mutex_);
  const auto it = requests_.find(request_id);
  if (it == requests_.end()) return error_answer(404, "request_not_found");
  FakeAuthorizationRequest& request = it->second;
  if (!same_secret(request.request_secret, secret)) return error_answer(403, "request_secret_invalid");
  const auto vault = device_vault(request.account_id, request.vault_id);
  if (!vault) return error_answer(404, "vault_not_found");
  if (step == "lost-device") {
    if (request.status != "waiting_for_trusted_device") return error_answer(409, "already_handled");
    if (!code_accepted(vault->totp_secret, text_member(*body, "totp_code"), now_ms))
      return error_answer(401, "totp_invalid");
    const std::string method = text_member(*body, "method");
    if (method == "telegram") {
      const auto own = vaults_.find(request.account_id);
      if (own == vaults_.end() || own->second.telegram_chat_id.empty()) return error_answer(400, "telegram_not_bound");
      request.recovery_code.clear();
      for (int i = 0; i < 6; ++i) request.recovery_code.push_back(static_cast<char>('0' + fresh_below(10)));
      recovery_codes_.push_back(request.recovery_code);
      request.status = "waiting_for_telegram";
    } else if (method == "delayed_48h") {
      request.recovery_available_ms = now_ms + kRecoveryWaitMs;
      request.status = "cooling_down";
    } else {
      return error_answer(400, "method_unknown");
    }
    request.recovery_method = method;
    return {200, status_json(request)};
  }
  if (step == "telegram/verify") {
    if (request.status != "waiting_for_telegram") return error_answer(409, "not_waiting_for_telegram");
    if (request.recovery_code.empty() || !same_secret(request.recovery_code, text_member(*body, "code")))
      return error_answer(403, "code_invalid");
    request.recovery_code.clear();
    approve(request, now_ms);
    return {200, status_json(request)};
  }
  if (step == "delayed/finalize") {
    if (request.status != "cooling_down") return error_answer(409, "not_cooling_down");
    if (now_ms < *request.recovery_available_ms) return error_answer(423, "waiting_period");
    if (!code_accepted(vault->totp_secret, text_member(*body, "totp_code"), now_ms))
      return error_answer(401, "totp_invalid");
    approve(request, now_ms);
    return {200, status_json(request)};
  }
  return error_answer(404, "no fake answer");
}

std::vector<std::string> KeyServiceFake::recovery_codes() const {
  std::lock_guard lock(mutex_);
  return recovery_codes_;
}

std::optional<FakeAuthorizationRequest> KeyServiceFake::authorization_request(const std::string& request_id) const {
  std::lock_guard lock(mutex_);
  const auto it = requests_.find(request_id);
  if (it == requests_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tessaryn::fakes
