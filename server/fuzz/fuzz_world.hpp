#pragma once
// The world the request fuzzer runs in: both services' routes over an in-memory store, on a clock
// that stands still and a random source that counts, with one account bound and a vault holding a
// file, so a request with the code set gets past the checks of the caller to the body's readers.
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
#include "server/keys/key_service.hpp"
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

struct World {
  std::unique_ptr<Store> store;
  FixedClock clock{std::chrono::system_clock::time_point(std::chrono::milliseconds(kNowMs))};
  CountingRandom random;
  Context context;
  std::vector<Route> routes;
  std::vector<std::uint8_t> secret = std::vector<std::uint8_t>(20, 0x5a);

  explicit World(std::unique_ptr<Store> opened) : store(std::move(opened)), context{*store, clock, random} {
    const CodeRules codes{1, 0, false, 0, 0, 15 * 60'000};
    auto sync = std::make_shared<SyncSettings>();
    sync->sync_token = SecretString(kSyncToken);
    sync->server_key = SecretBytes(32);
    sync->codes = codes;
    auto keys = std::make_shared<KeySettings>();
    keys->server_key = SecretBytes(32);
    keys->codes = codes;
    routes = sync_routes(sync);
    for (Route& r : key_routes(keys)) routes.push_back(std::move(r));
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
      const std::string value = name == "account_id" ? std::string(kAccount) : name == "vault_id" ? std::string(kVault) : "fuzz-" + name;
      r.path.append(rest.substr(0, open));
      r.path.append(value);
      r.params[name] = value;
      rest = rest.substr(close + 1);
    }
    r.headers = {{"x-sync-token", std::string(kSyncToken)}, {"x-totp-code", code()}, {"content-type", "application/json"}};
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
