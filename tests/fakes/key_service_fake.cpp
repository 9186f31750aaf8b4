// The key service's remote-unlock and device-authorisation endpoints (fake_services.hpp).
#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "fakes/fake_services.hpp"
#include "fakes/totp.hpp"

namespace tessaryn::fakes {

namespace {

using Json = nlohmann::json;

constexpr std::int64_t kChallengeLifeMs = 60'000;
constexpr int kFailuresBeforeLimit = 5;

FakeAnswer json_answer(int status, const Json& body) { return {status, body.dump()}; }
FakeAnswer error_answer(int status, std::string_view word) { return json_answer(status, {{"error", word}}); }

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
  if (const auto device = body->find("device"); device != body->end() && device->is_object())
    vault.devices[text_member(*device, "device_id")] = text_member(*device, "device_public_key");
  std::lock_guard lock(mutex_);
  if (vaults_.count(vault.account_id)) return error_answer(409, "already_sealed");
  if (!code_accepted(vault.totp_secret, code, now_ms)) return error_answer(401, "verification_failed");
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
                        {"created_at", std::to_string(now_ms)}};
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
  if (operation != "credentials") return error_answer(404, "no fake answer");
  const std::string n = std::to_string(++next_attempt_);
  const auto [backup, sync] =
      issue_tokens ? issue_tokens(account_id, vault_id, device, vault->devices.at(device))
                   : std::pair<std::string, std::string>{"v2." + device + ".backup-" + n, "v2." + device + ".sync-" + n};
  return json_answer(200, {{"backup_upload_token", backup}, {"device_sync_token", sync}});
}

}  // namespace tessaryn::fakes
