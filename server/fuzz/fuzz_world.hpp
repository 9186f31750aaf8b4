#pragma once
// The world the request fuzzer runs in: both services' routes over an in-memory store, on a clock
// that stands still and a random source that counts, with one account bound, a vault holding a
// file, its recovery chat bound and a device authorisation request of it, so a request with the
// code and the request secret set gets past the checks of the caller to the body's readers.
// Replays are let through and no limit is reached: otherwise the fuzzer would soon meet nothing
// but 401 and 429.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/encoding.hpp"
#include "common/random.hpp"
#include "common/secret.hpp"
#include "server/core/exchange.hpp"
#include "common/crypto.hpp"
#include "server/keys/key_service.hpp"
#include "server/keys/recovery.hpp"
#include "server/store/store.hpp"
#include "server/sync/accounts.hpp"
#include "server/sync/sync_service.hpp"

namespace tessaryn::server::fuzz {

inline constexpr std::string_view kSyncToken = "fuzz-deployment-token";
inline constexpr std::string_view kAccount = "fuzz-account";
inline constexpr std::string_view kVault = "fuzz-vault";
inline constexpr std::int64_t kNowMs = 1'700'000'000'000;

// Bytes that only depend on how many were asked for before: a finding replays the same way.
class CountingRandom final : public RandomSource {
 public:
  Status fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = static_cast<std::uint8_t>(++n_ * 167 + (n_ >> 8));
    return ok();
  }

 private:
  std::uint64_t n_ = 0;
};

// The Bot API as the recovery routes see it here: every message taken.
class AnsweringOutbound final : public Outbound {
 public:
  Result<OutboundAnswer> send(const OutboundRequest&) override {
    return OutboundAnswer{200, R"({"ok":true,"result":{"message_id":1}})", {}};
  }
};

struct World {
  std::unique_ptr<Store> store;
  FixedClock clock{std::chrono::system_clock::time_point(std::chrono::milliseconds(kNowMs))};
  CountingRandom random;
  Context context;
  std::vector<Route> routes;
  std::vector<std::uint8_t> secret = std::vector<std::uint8_t>(20, 0x5a);
  // A device authorisation request of the vault, its secret sent with every request, so the
  // recovery steps read their bodies; and the recovery chat bound by a trusted device.
  std::string request_id;
  std::string request_secret;
  std::vector<std::uint8_t> device_seed = std::vector<std::uint8_t>(32, 0x11);

  explicit World(std::unique_ptr<Store> opened) : store(std::move(opened)), context{*store, clock, random} {
    const CodeRules codes{1, 0, false, 0, 0, 15 * 60'000};
    auto sync = std::make_shared<SyncSettings>();
    sync->sync_token = SecretString(kSyncToken);
    sync->server_key = SecretBytes(32);
    sync->codes = codes;
    auto keys = std::make_shared<KeySettings>();
    keys->server_key = SecretBytes(32);
    keys->codes = codes;
    auto recovery = std::make_shared<RecoverySettings>();
    recovery->keys = keys;
    recovery->telegram_url = "http://127.0.0.1:9";
    recovery->outbound = std::make_shared<AnsweringOutbound>();
    routes = sync_routes(sync);
    for (Route& r : key_routes(keys)) routes.push_back(std::move(r));
    for (Route& r : recovery_routes(recovery)) routes.push_back(std::move(r));
    if (routes.empty()) std::abort();

    // The account's authenticator, and a first file in its vault.
    Request bind = request_for(find("POST", "/sync/api/v1/sync/vaults/{account_id}/{vault_id}/totp"));
    bind.body = nlohmann::json{{"totp_secret_base64", base64_encode(secret)}, {"totp_code", code()}}.dump();
    if (find("POST", "/sync/api/v1/sync/vaults/{account_id}/{vault_id}/totp").handler(bind, context).status != 200)
      std::abort();
    const Route& upload = find("POST", "/sync/api/v1/sync/vaults/{account_id}/{vault_id}/backups");
    Request first = request_for(upload);
    const std::string file = "a first encrypted file";
    first.body = nlohmann::json{{"ciphertext_base64", base64_encode(text_bytes(file))},
                                {"sha256_hash", sha256_hex(file)},
                                {"version_tag", "v1"},
                                {"generation", 1},
                                {"sync_schema", 2},
                                {"operation_id", "op-0"}}.dump();
    if (upload.handler(first, context).status != 200) std::abort();

    // A trusted device binds the recovery chat with a signed request.
    const auto pair = ed25519_keypair_from_seed(device_seed);
    if (!pair) std::abort();
    const StoredDevice device{"fuzz-trusted", "Fuzz", base64_encode(pair->public_key), "Linux", "", "", "t",
                              std::nullopt, false, ""};
    if (!store->in_transaction(Store::Mode::write, [&](Transaction& tx) { return tx.put_device(kAccount, kVault, device); }))
      std::abort();
    const std::string vaults = "/keys/api/v1/device-authorization/vaults/{account_id}/{vault_id}";
    Request challenge = request_for(find("POST", vaults + "/challenge"));
    challenge.body = R"({"device_id":"fuzz-trusted"})";
    const Response issued = find("POST", vaults + "/challenge").handler(challenge, context);
    if (issued.status != 200) std::abort();
    const auto c = nlohmann::json::parse(issued.body);
    const auto signature = ed25519_sign(device_seed, *base64_decode(c["challenge"].get<std::string>()));
    Request bind_chat = request_for(find("POST", vaults + "/telegram"));
    bind_chat.body = nlohmann::json{{"bot_token", "1:fuzz"},
                                    {"chat_id", "7"},
                                    {"proof", {{"device_id", "fuzz-trusted"},
                                               {"challenge_id", c["challenge_id"]},
                                               {"device_signature", base64_encode(*signature)}}},
                                    {"totp_code", code()}}.dump();
    if (find("POST", vaults + "/telegram").handler(bind_chat, context).status != 200) std::abort();

    const Route& begin = find("POST", "/keys/api/v1/device-authorization/requests");
    Request asked = request_for(begin);
    asked.body = nlohmann::json{{"account_id", kAccount}, {"vault_id", kVault}, {"device_id", "fuzz-lost"},
                                {"device_public_key", base64_encode(pair->public_key)}}.dump();
    const Response begun = begin.handler(asked, context);
    if (begun.status != 200) std::abort();
    const auto j = nlohmann::json::parse(begun.body);
    request_id = j["request_id"].get<std::string>();
    request_secret = j["request_secret"].get<std::string>();
  }

  // The world's request back where it started: waiting for a trusted device, no recovery begun.
  void reset_request() {
    auto st = store->in_transaction(Store::Mode::write, [&](Transaction& tx) -> Status {
      auto found = tx.authorization(request_id);
      if (!found) return fail(found.error());
      if (!*found) return fail("the world's request is gone");
      StoredAuthorization request = **found;
      request.status = "waiting_for_trusted_device";
      request.expires_ms = kNowMs + 10 * 60'000;
      request.recovery_method.clear();
      request.recovery_available_ms.reset();
      request.sealed_recovery_code.clear();
      return tx.put_authorization(request);
    });
    if (!st) std::abort();
  }

  std::string code() const { return totp_code_at_step(secret, kNowMs / kTotpStepMs); }

  const Route& find(std::string_view method, std::string_view pattern) const {
    for (const Route& r : routes)
      if (r.method == method && r.pattern == pattern) return r;
    std::abort();
  }

  // A request to `route` with its parameters filled with the world's ids and the code set.
  Request request_for(const Route& route) const {
    Request r;
    r.method = route.method;
    r.client_address = "127.0.0.1";
    std::string_view rest = route.pattern;
    while (!rest.empty()) {
      const auto open = rest.find('{');
      if (open == std::string_view::npos) {
        r.path.append(rest);
        break;
      }
      const auto close = rest.find('}', open);
      const std::string name(rest.substr(open + 1, close - open - 1));
      const std::string value = name == "account_id"                         ? std::string(kAccount)
                                : name == "vault_id"                         ? std::string(kVault)
                                : name == "request_id" && !request_id.empty() ? request_id
                                                                              : "fuzz-" + name;
      r.path.append(rest.substr(0, open));
      r.path.append(value);
      r.params[name] = value;
      rest = rest.substr(close + 1);
    }
    r.headers = {{"x-sync-token", std::string(kSyncToken)},
                 {"x-totp-code", code()},
                 {"x-device-request-secret", request_secret},
                 {"content-type", "application/json"}};
    return r;
  }

  // The answer to one input: its first line names a route ("METHOD TEMPLATE"; an unknown one
  // picks a route by its first byte), the rest is the body. Nothing for a body past the route's
  // cap, which the listener refuses before any handler.
  std::optional<Response> answer(std::string_view input) {
    const std::size_t nl = input.find('\n');
    const std::string_view head = nl == std::string_view::npos ? input : input.substr(0, nl);
    const std::string_view body = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
    const Route* route = nullptr;
    for (const Route& r : routes)
      if (head.size() == r.method.size() + 1 + r.pattern.size() && head.starts_with(r.method) &&
          head.substr(r.method.size() + 1) == r.pattern)
        route = &r;
    if (!route) route = &routes[head.empty() ? 0 : static_cast<unsigned char>(head[0]) % routes.size()];
    if (body.size() > route->body_cap) return std::nullopt;
    Request request = request_for(*route);
    request.body.assign(body);
    return route->handler(request, context);
  }

  // Whether the store still answers a read.
  bool store_answers() { return static_cast<bool>(store->list_vaults("")); }
};

inline World& world() {
  static World* w = [] {
    auto opened = open_store("sqlite::memory:");
    if (!opened) std::abort();
    return new World(std::move(*opened));
  }();
  return *w;
}

}  // namespace tessaryn::server::fuzz
