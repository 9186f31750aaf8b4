#include "fakes/sync_fake.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <ctime>
#include <stdexcept>

#include "common/time.hpp"
#include "fakes/totp.hpp"
#include "support/text.hpp"

namespace tessaryn::fakes {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kApiPrefix = "/sync/api/v1/";

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("sync fake: SHA-256 failed");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) out += {kDigits[digest[i] >> 4], kDigits[digest[i] & 0xF]};
  return out;
}

std::string rfc3339(std::int64_t ms) {
  return format_rfc3339_z(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const std::string hex(text.substr(i + 1, 2));
      if (hex.size() == 2 && std::isxdigit(static_cast<unsigned char>(hex[0])) &&
          std::isxdigit(static_cast<unsigned char>(hex[1]))) {
        out += static_cast<char>(std::stoi(hex, nullptr, 16));
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

using tessaryn::testing::bytes_of;

Json summary_json(const SyncFakeFile& file) {
  return {{"sha256_hash", file.sha256_hash},
          {"size_bytes", file.bytes.size()},
          {"version_tag", file.version_tag},
          {"updated_at", file.updated_at}};
}

Json download_json(const SyncFakeFile& file) {
  Json j = summary_json(file);
  j["ciphertext_base64"] = encode_base64(bytes_of(file.bytes));
  return j;
}

Json backup_json(const SyncFakeBackup& backup) {
  return {{"id", backup.id},
          {"sha256_hash", backup.file.sha256_hash},
          {"size_bytes", backup.file.bytes.size()},
          {"version_tag", backup.file.version_tag},
          {"created_at", backup.created_at},
          {"schema_rollout_waiting", backup.schema_rollout_waiting}};
}

// A body's text with a spoiling fault applied; false when the kind does not spoil text.
bool spoil(const std::string& kind, Json& body, std::string& text) {
  auto size_holder = [&]() -> Json* {
    if (body.contains("size_bytes")) return &body;
    if (body.contains("vault") && body["vault"].is_object()) return &body["vault"];
    if (body.contains("backup") && body["backup"].is_object()) return &body["backup"];
    return nullptr;
  };
  if (kind == "size_float" || kind == "size_text" || kind == "wrong_size") {
    Json* holder = size_holder();
    if (holder) {
      const auto size = (*holder)["size_bytes"].get<std::uint64_t>();
      if (kind == "size_float") (*holder)["size_bytes"] = static_cast<double>(size);
      else if (kind == "size_text") (*holder)["size_bytes"] = std::to_string(size);
      else (*holder)["size_bytes"] = size + 1;
    }
    text = body.dump();
    return true;
  }
  if (kind == "wrong_hash" && body.contains("sha256_hash")) {
    body["sha256_hash"] = std::string(64, '0');
    text = body.dump();
    return true;
  }
  if (kind == "bad_base64" && body.contains("ciphertext_base64")) {
    body["ciphertext_base64"] = "*not base64*";
    text = body.dump();
    return true;
  }
  text = body.dump();
  if (kind == "malformed_json") {
    text = text.substr(0, text.size() / 2);
    return true;
  }
  if (kind == "trailing_value") {
    text += " {}";
    return true;
  }
  if (kind == "duplicate_key") {
    // The first member once more, at the front.
    if (text.size() > 2 && !body.empty()) {
      const auto first = body.begin();
      text = "{" + Json(first.key()).dump() + ":" + first.value().dump() + "," + text.substr(1);
    }
    return true;
  }
  return false;
}

}  // namespace

void SyncFake::seed_totp_secret(const std::string& account_id, const std::vector<std::uint8_t>& secret) {
  std::lock_guard lock(mutex_);
  accounts_[account_id].totp_secret = secret;
}

void SyncFake::seed_file(const std::string& account_id, const std::string& vault_id, std::string bytes,
                         std::string version_tag, std::uint64_t generation, std::int64_t now_ms) {
  std::lock_guard lock(mutex_);
  SyncFakeVault& vault = accounts_[account_id].vaults[vault_id];
  SyncFakeFile file{std::move(bytes), "", std::move(version_tag), rfc3339(now_ms), generation};
  file.sha256_hash = sha256_hex(file.bytes);
  vault.previous = std::move(vault.current);
  vault.current = std::move(file);
}

std::pair<std::string, std::string> SyncFake::seed_device(const std::string& account_id, const std::string& vault_id,
                                                          const SyncFakeDevice& device) {
  std::lock_guard lock(mutex_);
  accounts_[account_id].vaults[vault_id].devices.push_back(device);
  return {new_token(account_id, vault_id, device.device_id, true),
          new_token(account_id, vault_id, device.device_id, false)};
}

void SyncFake::revoke_device(const std::string& account_id, const std::string& vault_id, const std::string& device_id) {
  std::lock_guard lock(mutex_);
  for (SyncFakeDevice& d : accounts_[account_id].vaults[vault_id].devices)
    if (d.device_id == device_id) d.revoked = true;
}

void SyncFake::set_rollout(const std::string& account_id, const std::string& vault_id, bool schema_v1_enabled,
                           std::uint32_t required_schema) {
  std::lock_guard lock(mutex_);
  SyncFakeVault& vault = accounts_[account_id].vaults[vault_id];
  vault.schema_v1_enabled = schema_v1_enabled;
  vault.required_schema = required_schema;
}

void SyncFake::set_bootstrap_open(bool open) {
  std::lock_guard lock(mutex_);
  bootstrap_open_ = open;
}

void SyncFake::set_sync_token(std::string token) {
  std::lock_guard lock(mutex_);
  sync_token_ = std::move(token);
}

void SyncFake::add_fault(std::string endpoint, SyncFault fault) {
  if (fault.times < 1) throw std::invalid_argument("sync fake: a fault needs times >= 1");
  std::lock_guard lock(mutex_);
  faults_[std::move(endpoint)].push_back(std::move(fault));
}

void SyncFake::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

void SyncFake::release_hold(std::string_view endpoint) {
  {
    std::lock_guard lock(mutex_);
    ++releases_[std::string(endpoint)];
  }
  released_.notify_all();
}

int SyncFake::held(std::string_view endpoint) const {
  std::lock_guard lock(mutex_);
  auto it = held_.find(endpoint);
  return it == held_.end() ? 0 : it->second;
}

void SyncFake::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  released_.notify_all();
}

std::optional<SyncFakeAccount> SyncFake::account(const std::string& account_id) const {
  std::lock_guard lock(mutex_);
  auto it = accounts_.find(account_id);
  if (it == accounts_.end()) return std::nullopt;
  return it->second;
}

nlohmann::json SyncFake::state_json() const {
  std::lock_guard lock(mutex_);
  Json accounts = Json::object();
  for (const auto& [id, account] : accounts_) {
    Json vaults = Json::object();
    for (const auto& [vault_id, vault] : account.vaults) {
      Json devices = Json::array();
      for (const SyncFakeDevice& d : vault.devices)
        devices.push_back({{"device_id", d.device_id},
                           {"device_name", d.device_name},
                           {"device_public_key", d.device_public_key},
                           {"platform", d.platform},
                           {"revoked", d.revoked}});
      Json backups = Json::array();
      for (const SyncFakeBackup& b : vault.backups) backups.push_back(backup_json(b));
      Json current = nullptr;
      if (vault.current) {
        current = summary_json(*vault.current);
        current["generation"] = vault.current->generation;
      }
      vaults[vault_id] = {{"current", current},        {"backups", backups},
                          {"devices", devices},        {"operation_ids", vault.operation_ids},
                          {"schema_v1_enabled", vault.schema_v1_enabled}, {"required_schema", vault.required_schema}};
    }
    accounts[id] = {{"totp_secret_base64", encode_base64(account.totp_secret)}, {"vaults", vaults}};
  }
  return {{"accounts", accounts}, {"bootstrap_open", bootstrap_open_}};
}

std::optional<SyncFault> SyncFake::take_fault(std::string_view endpoint) {
  auto it = faults_.find(endpoint);
  if (it == faults_.end() || it->second.empty()) return std::nullopt;
  SyncFault fault = it->second.front();
  if (--it->second.front().times == 0) it->second.erase(it->second.begin());
  return fault;
}

std::string SyncFake::new_token(const std::string& account_id, const std::string& vault_id,
                                const std::string& device_id, bool backup) {
  const std::string who = device_id.empty() ? "code" : device_id;
  std::string token = "v2." + who + "." + (backup ? "b" : "d") +
                      sha256_hex(account_id + "\n" + vault_id + "\n" + std::to_string(++counter_)).substr(0, 24);
  tokens_[token] = {account_id, vault_id, device_id, backup};
  return token;
}

bool SyncFake::code_valid(const SyncFakeAccount& account, std::string_view code, std::int64_t now_ms) const {
  if (account.totp_secret.empty()) return false;
  // The step of the fake clock and the one before it, as authenticators allow for drift.
  for (const std::int64_t ms : {now_ms, now_ms - kTotpStepSeconds * 1000})
    if (totp_code_at_ms(account.totp_secret, ms) == code) return true;
  return false;
}

SyncFake::Reply SyncFake::handle(const RecordedRequest& r, std::int64_t now_ms, const std::function<bool()>& stopping) {
  (void)stopping;
  const std::string_view path(r.path);
  if (path.substr(0, kApiPrefix.size()) != kApiPrefix) return {error_answer(404, "no fake answer")};
  const std::string_view rest = path.substr(kApiPrefix.size());

  // Which endpoint, and the account and vault it is about.
  std::string endpoint, account_id, vault_id, backup_id;
  Json body;
  const bool has_body = !r.body.empty();
  if (has_body) {
    body = Json::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return {error_answer(400, "invalid_json")};
  }
  if (rest == "device-authorization/devices/bootstrap" && r.method == "POST") {
    endpoint = sync_endpoint::bootstrap;
    account_id = body.value("account_id", "");
    vault_id = body.value("vault_id", "");
  } else if (rest.substr(0, 14) == "sync/accounts/" && rest.ends_with("/vaults") && r.method == "GET") {
    // The account's vault list: one segment between the two.
    const std::string_view segment = rest.substr(14, rest.size() - 14 - 7);
    if (segment.empty() || segment.find('/') != std::string_view::npos) return {error_answer(404, "no fake answer")};
    endpoint = sync_endpoint::vault_list;
    account_id = percent_decode(segment);
  } else if (rest.substr(0, 12) == "sync/vaults/") {
    std::string_view tail = rest.substr(12);
    const auto a = tail.find('/');
    if (a == std::string_view::npos) return {error_answer(404, "no fake answer")};
    account_id = percent_decode(tail.substr(0, a));
    tail = tail.substr(a + 1);
    const auto v = tail.find('/');
    vault_id = percent_decode(tail.substr(0, v));
    const std::string_view suffix = v == std::string_view::npos ? std::string_view() : tail.substr(v + 1);
    const std::string& m = r.method;
    if (suffix.empty() && m == "GET") endpoint = sync_endpoint::vault_get;
    else if (suffix.empty() && m == "POST") endpoint = sync_endpoint::vault_post;
    else if (suffix == "backups" && m == "POST") endpoint = sync_endpoint::backups_post;
    else if (suffix == "backups" && m == "GET") endpoint = sync_endpoint::backups_get;
    else if (suffix == "backups/old" && m == "DELETE") endpoint = sync_endpoint::backups_delete_old;
    else if (suffix.substr(0, 8) == "backups/" && m == "GET") {
      endpoint = sync_endpoint::backup_get;
      backup_id = percent_decode(suffix.substr(8));
    } else if (suffix == "backup-credential" && m == "POST") endpoint = sync_endpoint::backup_credential;
    else if (suffix == "device-sync-credential" && m == "POST") endpoint = sync_endpoint::device_sync_credential;
    else if (suffix == "totp" && m == "POST") endpoint = sync_endpoint::totp;
    else return {error_answer(404, "no fake answer")};
  } else {
    return {error_answer(404, "no fake answer")};
  }

  std::unique_lock lock(mutex_);
  std::optional<SyncFault> fault = take_fault(endpoint);
  if (fault && fault->kind == "status") return {FakeAnswer{fault->status, fault->body}};
  if (fault && fault->kind == "drop") return {FakeAnswer{200, "{}"}, true};
  if (fault && fault->kind == "hold") {
    ++held_[endpoint];
    released_.wait(lock, [&] { return stopped_ || releases_[endpoint] > 0; });
    --held_[endpoint];
    if (releases_[endpoint] > 0) --releases_[endpoint];
  }

  // The work itself; `stored` tells the after-store faults that something changed.
  bool stored = false;
  Json answer;
  int status = 200;
  auto refuse = [&](int code, std::string_view error) -> Reply {
    FakeAnswer a = error_answer(code, error);
    if (fault && fault->kind == "late_status") a.delay_ms = fault->delay_ms;
    return {a};
  };

  SyncFakeAccount* account = nullptr;
  if (auto it = accounts_.find(account_id); it != accounts_.end()) account = &it->second;

  if (endpoint != sync_endpoint::bootstrap && endpoint != sync_endpoint::vault_list &&
      r.header("x-sync-token") != sync_token_)
    return refuse(401, "sync_token_invalid");

  const std::string device_token = r.header("x-device-sync-token");
  const std::string backup_token = r.header("x-backup-token");
  // Checks the caller: the restricted token of the header set, else the code.
  auto authorise = [&](bool device_allowed, bool backup_allowed) -> std::optional<Reply> {
    const std::string& token = !device_token.empty() ? device_token : backup_token;
    if (!token.empty()) {
      const bool is_device = !device_token.empty();
      if ((is_device && !device_allowed) || (!is_device && !backup_allowed)) return refuse(401, "token_not_allowed");
      auto t = tokens_.find(token);
      if (t == tokens_.end() || t->second.backup == is_device || t->second.account_id != account_id ||
          t->second.vault_id != vault_id)
        return refuse(401, "token_invalid");
      if (account)
        for (const SyncFakeDevice& d : account->vaults[vault_id].devices)
          if (d.device_id == t->second.device_id && d.revoked) return refuse(403, "device_revoked");
      return std::nullopt;
    }
    if (!account || !code_valid(*account, r.header("x-totp-code"), now_ms)) return refuse(401, "totp_invalid");
    return std::nullopt;
  };

  if (endpoint == sync_endpoint::vault_list) {
    // The code alone proves it; the vaults that hold a file are listed.
    // An account it does not hold is not found; a wrong code for one it holds is refused.
    if (!account) return refuse(404, "account_not_found");
    if (!code_valid(*account, r.header("x-totp-code"), now_ms)) return refuse(401, "totp_invalid");
    Json vaults = Json::array();
    for (const auto& [id, vault] : account->vaults) {
      if (!vault.current) continue;
      Json summary = summary_json(*vault.current);
      summary["account_id"] = account_id;
      summary["vault_id"] = id;
      vaults.push_back(std::move(summary));
    }
    answer = {{"vaults", vaults}};
  } else if (endpoint == sync_endpoint::totp) {
    std::vector<std::uint8_t> secret;
    if (!body.is_object() || !body.contains("totp_secret_base64") || !body["totp_secret_base64"].is_string() ||
        !decode_base64(body["totp_secret_base64"].get<std::string>(), secret) || secret.empty())
      return refuse(400, "totp_secret_invalid");
    SyncFakeAccount trial;
    trial.totp_secret = secret;
    if (!body.contains("totp_code") || !body["totp_code"].is_string() ||
        !code_valid(trial, body["totp_code"].get<std::string>(), now_ms))
      return refuse(401, "totp_invalid");
    accounts_[account_id].totp_secret = std::move(secret);
    accounts_[account_id].vaults[vault_id];
    stored = true;
    answer = {{"backup_upload_token", new_token(account_id, vault_id, "", true)},
              {"device_sync_token", new_token(account_id, vault_id, "", false)}};
  } else if (endpoint == sync_endpoint::bootstrap) {
    if (!account || !code_valid(*account, body.value("totp_code", ""), now_ms)) return refuse(401, "totp_invalid");
    SyncFakeVault& vault = account->vaults[vault_id];
    const std::string device_id = body.value("device_id", "");
    if (device_id.empty()) return refuse(400, "device_id_required");
    if (!vault.devices.empty() && !bootstrap_open_) return refuse(409, "device_authorization_existing_devices");
    vault.devices.push_back({device_id, body.value("device_name", ""), body.value("device_public_key", ""),
                             body.value("platform", ""), false});
    stored = true;
    answer = {{"backup_upload_token", new_token(account_id, vault_id, device_id, true)},
              {"device_sync_token", new_token(account_id, vault_id, device_id, false)}};
  } else if (endpoint == sync_endpoint::vault_get) {
    if (auto refused = authorise(true, false)) return *refused;
    SyncFakeVault& vault = account->vaults[vault_id];
    if (!vault.current) return refuse(404, "vault_not_found");
    const SyncFakeFile* file = &*vault.current;
    SyncFakeFile foreign;
    if (fault && fault->kind == "older_generation" && vault.previous) file = &*vault.previous;
    if (fault && fault->kind == "foreign_file") {
      foreign = *vault.current;
      std::vector<std::uint8_t> bytes;
      decode_base64(fault->file_base64, bytes);
      foreign.bytes.assign(bytes.begin(), bytes.end());
      foreign.sha256_hash = sha256_hex(foreign.bytes);
      file = &foreign;
    }
    answer = download_json(*file);
  } else if (endpoint == sync_endpoint::vault_post || endpoint == sync_endpoint::backups_post) {
    const bool backup = endpoint == sync_endpoint::backups_post;
    if (auto refused = authorise(false, backup)) return *refused;
    SyncFakeVault& vault = account->vaults[vault_id];
    auto text = [&](const char* key) { return body.contains(key) && body[key].is_string(); };
    auto number = [&](const char* key) { return body.contains(key) && body[key].is_number_unsigned(); };
    if (!text("ciphertext_base64") || !text("sha256_hash") || !text("version_tag") || !number("generation") ||
        !number("sync_schema") || !text("operation_id"))
      return refuse(400, "invalid_request");
    std::vector<std::uint8_t> bytes;
    if (!decode_base64(body["ciphertext_base64"].get<std::string>(), bytes)) return refuse(400, "ciphertext_invalid");
    const std::string file_bytes(bytes.begin(), bytes.end());
    if (sha256_hex(file_bytes) != body["sha256_hash"].get<std::string>()) return refuse(400, "sha256_mismatch");
    if (body.contains("size_bytes") && (!body["size_bytes"].is_number_unsigned() ||
                                        body["size_bytes"].get<std::uint64_t>() != file_bytes.size()))
      return refuse(400, "size_mismatch");
    const auto schema = body["sync_schema"].get<std::uint32_t>();
    if (schema == 1 && !vault.schema_v1_enabled) return refuse(426, "sync_schema_v1_rollout_not_enabled");
    if (vault.required_schema != 0 && schema < vault.required_schema) {
      FakeAnswer a = json_answer(409, {{"error", "sync_schema_upgrade_required"}, {"current_schema", vault.required_schema}});
      return {a};
    }
    if (!backup && body.contains("expected_previous_generation") && !body["expected_previous_generation"].is_null()) {
      const Json& expected = body["expected_previous_generation"];
      if (!expected.is_number_unsigned() || !vault.current ||
          vault.current->generation != expected.get<std::uint64_t>())
        return refuse(409, "sync_conflict");
    }
    SyncFakeFile file{file_bytes, sha256_hex(file_bytes), body["version_tag"].get<std::string>(), rfc3339(now_ms),
                      body["generation"].get<std::uint64_t>()};
    vault.operation_ids.push_back(body["operation_id"].get<std::string>());
    vault.previous = std::move(vault.current);
    vault.current = file;
    stored = true;
    if (backup) {
      SyncFakeBackup made{"backup-" + std::to_string(++counter_), file, rfc3339(now_ms), schema == 0};
      vault.backups.push_back(made);
      answer = {{"backup", backup_json(made)}, {"vault", summary_json(file)}};
    } else {
      answer = {{"vault", summary_json(file)}};
    }
  } else if (endpoint == sync_endpoint::backups_get) {
    if (auto refused = authorise(false, true)) return *refused;
    Json list = Json::array();
    for (const SyncFakeBackup& b : account->vaults[vault_id].backups) list.push_back(backup_json(b));
    answer = {{"backups", list}};
  } else if (endpoint == sync_endpoint::backup_get) {
    if (auto refused = authorise(false, false)) return *refused;
    const auto& backups = account->vaults[vault_id].backups;
    auto it = std::find_if(backups.begin(), backups.end(), [&](const SyncFakeBackup& b) { return b.id == backup_id; });
    if (it == backups.end()) return refuse(404, "backup_not_found");
    answer = download_json(it->file);
  } else if (endpoint == sync_endpoint::backups_delete_old) {
    if (auto refused = authorise(false, true)) return *refused;
    if (!body.contains("keep_latest") || !body["keep_latest"].is_number_integer()) return refuse(400, "invalid_request");
    const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(0, body["keep_latest"].get<std::int64_t>()));
    auto& backups = account->vaults[vault_id].backups;
    const std::size_t deleted = backups.size() > keep ? backups.size() - keep : 0;
    backups.erase(backups.begin(), backups.begin() + static_cast<std::ptrdiff_t>(deleted));
    stored = deleted > 0;
    answer = {{"deleted", deleted}};
  } else {
    // The two upgrades, with a valid code.
    if (auto refused = authorise(false, false)) return *refused;
    const bool backup = endpoint == sync_endpoint::backup_credential;
    answer = backup ? Json{{"backup_upload_token", new_token(account_id, vault_id, "", true)}}
                    : Json{{"device_sync_token", new_token(account_id, vault_id, "", false)}};
  }
  (void)stored;

  FakeAnswer a{status, ""};
  std::string text;
  if (!fault || !spoil(fault->kind, answer, text)) text = answer.dump();
  a.body = std::move(text);
  if (fault && fault->kind == "late_status") a.delay_ms = fault->delay_ms;
  if (fault && fault->kind == "stalled_body") a.stall_after_headers = true;
  return {a, fault && fault->kind == "drop_after_store"};
}

}  // namespace tessaryn::fakes
