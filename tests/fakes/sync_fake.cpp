/*
 * Answers sync requests by running the server's handlers over an in-memory store, and bends the
 * answers where a test has queued a fault. handle names the endpoint from the path, takes at most
 * one fault for it, waits if that is a hold, lets serve_route do the work and then spoils a 200
 * answer if asked. Seeding calls and views use the same store through transactions, so tests and
 * handlers see one state. mutex_ guards the faults, the hold counters, stopped_ and the routes_
 * pointer; it is not held while a handler runs.
 */
#include "fakes/sync_fake.hpp"

#include <algorithm>
#include <ctime>
#include <stdexcept>

#include "common/time.hpp"
#include "fakes/server_routes.hpp"
#include "fakes/totp.hpp"
#include "server/core/answer.hpp"
#include "server/sync/accounts.hpp"

namespace tessaryn::fakes {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kApiPrefix = "/sync/api/v1/";

using server::sha256_hex;

std::string rfc3339(std::int64_t ms) { return server::time_text(ms); }

// Turns a percent sign and two hex digits into one byte and copies everything else, a malformed
// escape included: "a%2Fb" gives "a/b", "5%zz" stays as it is, and a plus sign stays a plus.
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

// This and fake_file below fill their results by position, so the field order here must follow the
// declarations of both structs.
server::StoredFile stored(const SyncFakeFile& f) {
  return {f.bytes, f.sha256_hash, f.version_tag, f.updated_at, f.generation};
}
SyncFakeFile fake_file(const server::StoredFile& f) {
  return {f.bytes, f.sha256_hash, f.version_tag, f.updated_at, f.generation};
}

Json summary_json(const SyncFakeFile& file) { return server::file_summary_json(stored(file)); }

Json backup_json(const SyncFakeBackup& backup) {
  return server::backup_json({backup.id, stored(backup.file), backup.created_at, backup.schema_rollout_waiting});
}

std::span<const std::uint8_t> span_of(const std::vector<std::uint8_t>& v) { return {v.data(), v.size()}; }

// A body's text with a spoiling fault applied; false when the kind does not spoil text.
bool spoil(const std::string& kind, Json& body, std::string& text) {
  // size_bytes sits at the top of some answers and inside "vault" or "backup" in others; the first
  // place that fits is the one spoiled.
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
      // A size of 5 becomes 5.0, "5" or 6.
      if (kind == "size_float") (*holder)["size_bytes"] = static_cast<double>(size);
      else if (kind == "size_text") (*holder)["size_bytes"] = std::to_string(size);
      else (*holder)["size_bytes"] = size + 1;
    }
    // Answers true even when no size was found; the text is then the plain body.
    text = body.dump();
    return true;
  }
  if (kind == "wrong_hash" && body.contains("sha256_hash")) {
    // Keeps the 64 characters of a SHA-256 in hex, so only a comparison with the file's digest can
    // tell.
    body["sha256_hash"] = std::string(64, '0');
    text = body.dump();
    return true;
  }
  if (kind == "bad_base64" && body.contains("ciphertext_base64")) {
    body["ciphertext_base64"] = "*not base64*";
    text = body.dump();
    return true;
  }
  // The kinds from here on break the JSON itself, which a Json value cannot express, so they work
  // on the dumped text.
  text = body.dump();
  if (kind == "malformed_json") {
    // Half of an object's text has lost its closing brace, so it cannot parse.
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
      // substr(1) drops the old opening brace: {"a":1,"b":2} becomes {"a":1,"a":1,"b":2}.
      text = "{" + Json(first.key()).dump() + ":" + first.value().dump() + "," + text.substr(1);
    }
    return true;
  }
  return false;
}

}  // namespace


server::CodeRules SyncFake::code_rules() {
  server::CodeRules rules;
  rules.steps_before = 1;
  rules.steps_after = 0;
  rules.refuse_replays = false;
  return rules;
}

// Builds routes tied to one sync token, so a new token needs a new set. The bootstrap switch is
// read through the lambda at each call instead, and set_bootstrap_open works without a rebuild.
// The lambda holds this, so the routes must not be used after the SyncFake is gone.
std::shared_ptr<const std::vector<server::Route>> SyncFake::make_routes(std::string token) {
  auto settings = std::make_shared<server::SyncSettings>();
  settings->sync_token = SecretString(token);
  settings->server_key = fake_server_key().clone();
  settings->codes = code_rules();
  settings->repeat_bootstrap_allowed = [this] { return bootstrap_open_.load(); };
  return std::make_shared<const std::vector<server::Route>>(server::sync_routes(std::move(settings)));
}

SyncFake::SyncFake() {
  auto store = server::open_store("sqlite::memory:");
  if (!store) throw std::runtime_error("sync fake: " + store.error());
  store_ = std::move(*store);
  routes_ = make_routes(std::string(kDefaultSyncToken));
}

SyncFake::~SyncFake() = default;

void SyncFake::seed_totp_secret(const std::string& account_id, const std::vector<std::uint8_t>& secret) {
  seed_store(*store_, [&](server::Transaction& tx) {
    // The secret is stored under the same key that make_routes gives the handlers and that
    // account() reads with; a different key here would break both.
    return server::store_account_secret(tx, fake_server_key(), system_random(), account_id, span_of(secret),
                                        rfc3339(FakeClock::kStartMs));
  });
}

void SyncFake::seed_file(const std::string& account_id, const std::string& vault_id, std::string bytes,
                         std::string version_tag, std::uint64_t generation, std::int64_t now_ms) {
  SyncFakeFile file{std::move(bytes), "", std::move(version_tag), rfc3339(now_ms), generation};
  // The digest is taken from file.bytes, since the bytes argument has already been moved from.
  file.sha256_hash = sha256_hex(file.bytes);
  seed_store(*store_, [&](server::Transaction& tx) -> Status {
    if (auto st = tx.ensure_vault(account_id, vault_id, file.updated_at); !st) return st;
    return tx.put_file(account_id, vault_id, stored(file));
  });
}

// Writes the device row and issues its tokens in one transaction. The work can only answer a
// Status, so the tokens leave through the captured pair. Tokens are issued on every call, also for
// a device the store already knows.
std::pair<std::string, std::string> SyncFake::seed_device(const std::string& account_id, const std::string& vault_id,
                                                          const SyncFakeDevice& device) {
  std::pair<std::string, std::string> tokens;
  seed_store(*store_, [&](server::Transaction& tx) -> Status {
    // A device seeded again keeps what the store knows of it besides these.
    auto known = tx.device(account_id, vault_id, device.device_id);
    if (!known) return fail(known.error());
    // Two layers: known itself says whether the lookup worked, *known whether the device was
    // found.
    server::StoredDevice row = *known ? **known : server::StoredDevice{};
    row.device_id = device.device_id;
    row.device_name = device.device_name;
    row.device_public_key = device.device_public_key;
    row.platform = device.platform;
    row.revoked = device.revoked;
    // Only a new row gets a creation time; one seeded again keeps its own.
    if (!*known) row.created_at = rfc3339(FakeClock::kStartMs);
    if (auto st = tx.put_device(account_id, vault_id, row); !st) return st;
    auto issued = server::issue_device_tokens(tx, system_random(), account_id, vault_id, device.device_id);
    if (!issued) return fail(issued.error());
    tokens = std::move(*issued);
    return ok();
  });
  return tokens;
}

void SyncFake::revoke_device(const std::string& account_id, const std::string& vault_id, const std::string& device_id) {
  seed_store(*store_, [&](server::Transaction& tx) -> Status {
    if (auto st = tx.ensure_vault(account_id, vault_id, rfc3339(FakeClock::kStartMs)); !st) return st;
    return tx.set_device_revoked(account_id, vault_id, device_id);
  });
}

void SyncFake::set_rollout(const std::string& account_id, const std::string& vault_id, bool schema_v1_enabled,
                           std::uint32_t required_schema) {
  seed_store(*store_, [&](server::Transaction& tx) -> Status {
    // Ensuring the vault first lets a test set the rollout before it has seeded a file.
    if (auto st = tx.ensure_vault(account_id, vault_id, rfc3339(FakeClock::kStartMs)); !st) return st;
    return tx.set_rollout(account_id, vault_id, schema_v1_enabled, required_schema);
  });
}

void SyncFake::set_bootstrap_open(bool open) { bootstrap_open_ = open; }

// The new routes are built before the lock is taken and then swapped in. A request that has
// already copied the old pointer finishes with the old token.
void SyncFake::set_sync_token(std::string token) {
  auto routes = make_routes(std::move(token));
  std::lock_guard lock(mutex_);
  routes_ = std::move(routes);
}

// Faults of one endpoint queue up in the order added: one with times 2 followed by another serves
// calls one and two, and the second fault starts at call three.
void SyncFake::add_fault(std::string endpoint, SyncFault fault) {
  // take_fault counts down before it compares with zero, so a fault starting at 0 would go to -1
  // and never leave the queue.
  if (fault.times < 1) throw std::invalid_argument("sync fake: a fault needs times >= 1");
  std::lock_guard lock(mutex_);
  faults_[std::move(endpoint)].push_back(std::move(fault));
}

// Calls already waiting on a hold keep waiting, because they took their fault out of the queue;
// release_hold or stop frees them.
void SyncFake::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

// Releases are counted, not just signalled, so one given before the held call arrives is kept and
// lets that call straight through.
void SyncFake::release_hold(std::string_view endpoint) {
  {
    std::lock_guard lock(mutex_);
    ++releases_[std::string(endpoint)];
  }
  // Holds of all endpoints wait on one condition variable; waking a single waiter could pick one
  // of another endpoint and lose the release.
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
    // Set under the mutex, so a call between testing its condition and falling asleep cannot miss
    // it.
    stopped_ = true;
  }
  released_.notify_all();
}

// Copies the account out of the store within one transaction, so its vaults, backups and devices
// belong to the same moment. A store error throws through seed_store. It must not be called with a
// transaction's work still running on the caller's side; handle calls it after the handler has
// returned.
std::optional<SyncFakeAccount> SyncFake::account(const std::string& account_id) const {
  std::optional<SyncFakeAccount> out;
  seed_store(*store_, [&](server::Transaction& tx) -> Status {
    auto exists = tx.account_exists(account_id);
    if (!exists) return fail(exists.error());
    // An unknown account is no error: the work succeeds and out stays empty.
    if (!*exists) return ok();
    SyncFakeAccount account;
    auto secret = server::account_secret(tx, fake_server_key(), account_id);
    if (!secret) return fail(secret.error());
    account.totp_secret.assign(secret->data(), secret->data() + secret->size());
    auto ids = tx.vault_ids(account_id);
    if (!ids) return fail(ids.error());
    for (const std::string& id : *ids) {
      auto held = tx.vault(account_id, id);
      if (!held) return fail(held.error());
      SyncFakeVault& vault = account.vaults[id];
      // The id was listed in this same transaction, so the vault is taken to be there; current and
      // previous may each be empty.
      if ((*held)->current) vault.current = fake_file(*(*held)->current);
      if ((*held)->previous) vault.previous = fake_file(*(*held)->previous);
      vault.schema_v1_enabled = (*held)->schema_v1_enabled;
      vault.required_schema = (*held)->required_schema;
      auto backups = tx.backups(account_id, id);
      if (!backups) return fail(backups.error());
      for (const server::StoredBackup& b : *backups)
        vault.backups.push_back({b.id, fake_file(b.file), b.created_at, b.schema_rollout_waiting});
      auto devices = tx.devices(account_id, id);
      if (!devices) return fail(devices.error());
      for (const server::StoredDevice& d : *devices)
        vault.devices.push_back({d.device_id, d.device_name, d.device_public_key, d.platform, d.revoked});
      auto operations = tx.operation_ids(account_id, id);
      if (!operations) return fail(operations.error());
      vault.operation_ids = std::move(*operations);
    }
    out = std::move(account);
    return ok();
  });
  return out;
}

// Each account is read in a transaction of its own after the list was taken, so the result is not
// one snapshot across accounts.
nlohmann::json SyncFake::state_json() const {
  auto accounts_list = store_->list_accounts();
  if (!accounts_list) throw std::runtime_error("sync fake: " + accounts_list.error());
  Json accounts = Json::object();
  for (const server::AccountSummary& summary : *accounts_list) {
    const auto held = account(summary.account_id);
    // The account may have gone since it was listed.
    if (!held) continue;
    Json vaults = Json::object();
    for (const auto& [vault_id, vault] : held->vaults) {
      Json devices = Json::array();
      for (const SyncFakeDevice& d : vault.devices)
        devices.push_back({{"device_id", d.device_id},
                           {"device_name", d.device_name},
                           {"device_public_key", d.device_public_key},
                           {"platform", d.platform},
                           {"revoked", d.revoked}});
      Json backups = Json::array();
      for (const SyncFakeBackup& b : vault.backups) backups.push_back(backup_json(b));
      // A vault without a file shows "current" as null.
      Json current = nullptr;
      if (vault.current) {
        current = summary_json(*vault.current);
        current["generation"] = vault.current->generation;
      }
      vaults[vault_id] = {{"current", current},        {"backups", backups},
                          {"devices", devices},        {"operation_ids", vault.operation_ids},
                          {"schema_v1_enabled", vault.schema_v1_enabled}, {"required_schema", vault.required_schema}};
    }
    accounts[summary.account_id] = {{"totp_secret_base64", encode_base64(held->totp_secret)}, {"vaults", vaults}};
  }
  return {{"accounts", accounts}, {"bootstrap_open", bootstrap_open_.load()}};
}

// The caller must hold mutex_. The front fault is copied out before its count drops, since the
// last use erases it from the queue.
std::optional<SyncFault> SyncFake::take_fault(std::string_view endpoint) {
  auto it = faults_.find(endpoint);
  if (it == faults_.end() || it->second.empty()) return std::nullopt;
  SyncFault fault = it->second.front();
  if (--it->second.front().times == 0) it->second.erase(it->second.begin());
  return fault;
}

// Faults act at three points: status, drop and hold before the handler runs, late_status on
// whatever it answers, and the rest only on a 200. A request refused while its path or body is
// read uses up no fault.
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
    // Parsing without exceptions gives a discarded value for bad text; arrays and bare values are
    // refused too. An empty body skips this check.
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
    // Without the 14 characters in front and the 7 behind, "sync/accounts/acc/vaults" leaves
    // "acc". The slash is looked for before decoding, so an encoded one may be part of the id.
    if (segment.empty() || segment.find('/') != std::string_view::npos) return {error_answer(404, "no fake answer")};
    endpoint = sync_endpoint::vault_list;
    account_id = percent_decode(segment);
  } else if (rest.substr(0, 12) == "sync/vaults/") {
    std::string_view tail = rest.substr(12);
    const auto a = tail.find('/');
    if (a == std::string_view::npos) return {error_answer(404, "no fake answer")};
    // The path is cut at its slashes first and decoded after, so an encoded slash cannot shift the
    // segments.
    account_id = percent_decode(tail.substr(0, a));
    tail = tail.substr(a + 1);
    const auto v = tail.find('/');
    vault_id = percent_decode(tail.substr(0, v));
    // For "acc/main/backups/b1" the account is "acc", the vault "main" and the suffix
    // "backups/b1"; with no second slash the suffix is empty and the vault itself is meant.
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
  // This and drop return before the handler runs, so the store stays untouched.
  if (fault && fault->kind == "status") return {FakeAnswer{fault->status, fault->body}};
  if (fault && fault->kind == "drop") return {FakeAnswer{200, "{}"}, true};
  if (fault && fault->kind == "hold") {
    // Counted before the wait, so a test can poll held() to learn that the call has arrived.
    ++held_[endpoint];
    // The wait gives up the mutex while it sleeps; otherwise release_hold and stop could never get
    // in.
    released_.wait(lock, [&] { return stopped_ || releases_[endpoint] > 0; });
    --held_[endpoint];
    // Each release frees one call. A call woken by stop may find no release, and the count must
    // not go below zero.
    if (releases_[endpoint] > 0) --releases_[endpoint];
  }
  // Copied after the hold, so a token set while the call waited already applies to it. The copy
  // keeps the routes alive once the lock is gone.
  const auto routes = routes_;
  lock.unlock();

  // The work itself, by the server's handlers.
  std::optional<FakeAnswer> served = serve_route(*routes, r, *store_, now_ms);
  if (!served) return {error_answer(404, "no fake answer")};
  FakeAnswer a = std::move(*served);
  // Only notes the delay on the answer; the work is already done. It stands before the status
  // check so that error answers are delayed too.
  if (fault && fault->kind == "late_status") a.delay_ms = fault->delay_ms;
  // Other statuses go out as the handler made them, though the fault has been used up.
  if (a.status != 200) return {a};

  Json answer = Json::parse(a.body);
  if (endpoint == sync_endpoint::vault_get && fault &&
      (fault->kind == "older_generation" || fault->kind == "foreign_file")) {
    // account() runs its own transaction. The 200 above means the vault and its current file were
    // found, which the lines below rely on.
    const auto held = account(account_id);
    const SyncFakeVault& vault = held->vaults.at(vault_id);
    SyncFakeFile file = *vault.current;
    // Without a previous file the current one is sent unchanged.
    if (fault->kind == "older_generation" && vault.previous) file = *vault.previous;
    if (fault->kind == "foreign_file") {
      std::vector<std::uint8_t> bytes;
      decode_base64(fault->file_base64, bytes);
      file.bytes.assign(bytes.begin(), bytes.end());
      // The digest is made to fit the foreign bytes, so a hash check passes; version tag, time and
      // generation remain those of the current file.
      file.sha256_hash = sha256_hex(file.bytes);
    }
    // Built by the server's own function, so the answer keeps the shape of a real download.
    answer = server::file_download_json(stored(file));
  }
  std::string text;
  // Fault kinds that spoil does not know leave the answer as it is.
  if (!fault || !spoil(fault->kind, answer, text)) text = answer.dump();
  a.body = std::move(text);
  if (fault && fault->kind == "stalled_body") a.stall_after_headers = true;
  // Here the handler has already stored its work, unlike with drop; the client just never sees the
  // body.
  return {a, fault && fault->kind == "drop_after_store"};
}

}  // namespace tessaryn::fakes
