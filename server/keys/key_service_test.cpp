#include "server/keys/key_service.hpp"

#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "server/core/answer.hpp"

namespace tessaryn::server {
namespace {

using Json = nlohmann::json;
constexpr std::int64_t kNow = 1'700'000'000'000;

class StillClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
  }
  std::int64_t ms = kNow;
};

struct Rig {
  std::unique_ptr<Store> store = std::move(*open_store("sqlite::memory:"));
  StillClock clock;
  std::vector<Route> routes = [] {
    auto s = std::make_shared<KeySettings>();
    s->server_key = SecretBytes(32);
    return key_routes(s);
  }();
  std::vector<std::uint8_t> seed = std::vector<std::uint8_t>(32, 9);

  Rig() {
    const auto pair = ed25519_keypair_from_seed(seed);
    StoredDevice device{"dev-1", "Laptop", base64_encode(pair->public_key), "Linux", "", "", "t", std::nullopt, false, ""};
    EXPECT_TRUE(store->in_transaction(Store::Mode::write, [&](Transaction& tx) { return tx.put_device("acct", "v", device); }));
  }
  Response call(const std::string& method, const std::string& pattern, const Json& body,
                std::map<std::string, std::string, std::less<>> params = {{"account_id", "acct"}, {"vault_id", "v"}}) {
    for (const Route& route : routes) {
      if (route.method != method || route.pattern != pattern) continue;
      Request r;
      r.method = method;
      r.body = body.dump();
      r.params = std::move(params);
      r.client_address = "198.51.100.4";
      Context ctx{*store, clock, system_random()};
      return route.handler(r, ctx);
    }
    ADD_FAILURE() << pattern;
    return {};
  }
  // A fresh challenge's proof, signed by the device.
  Json proof() {
    Response c = call("POST", "/keys/api/v1/device-authorization/vaults/{account_id}/{vault_id}/challenge",
                      {{"device_id", "dev-1"}});
    EXPECT_EQ(c.status, 200) << c.body;
    const Json j = Json::parse(c.body);
    const auto bytes = base64_decode(j["challenge"].get<std::string>());
    const auto signature = ed25519_sign(seed, *bytes);
    return {{"device_id", "dev-1"}, {"challenge_id", j["challenge_id"]}, {"device_signature", base64_encode(*signature)}};
  }
  int devices(const Json& proof) {
    return call("POST", "/keys/api/v1/device-authorization/vaults/{account_id}/{vault_id}/devices", {{"proof", proof}})
        .status;
  }
};

TEST(KeyService, AChallengeServesOneSignedRequestAndExpires) {
  Rig rig;
  const Json once = rig.proof();
  EXPECT_EQ(rig.devices(once), 200);
  EXPECT_EQ(rig.devices(once), 403) << "a used challenge is gone";
  const Json late = rig.proof();
  rig.clock.ms += 60'001;
  EXPECT_EQ(rig.devices(late), 403);
  Json forged = rig.proof();
  forged["device_signature"] = base64_encode(std::vector<std::uint8_t>(64, 1));
  EXPECT_EQ(rig.devices(forged), 403);
}

TEST(KeyService, TheDeviceListShowsTheLastCheckedProofAndARevokedDeviceFailsAtOnce) {
  Rig rig;
  Response list = rig.call("POST", "/keys/api/v1/device-authorization/vaults/{account_id}/{vault_id}/devices",
                           {{"proof", rig.proof()}});
  ASSERT_EQ(list.status, 200);
  const Json rows = Json::parse(list.body);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["last_seen_at"], time_text(kNow));
  EXPECT_EQ(rows[0]["last_public_ip"], "198.51.100.4");
  const Json ready = rig.proof();
  ASSERT_TRUE(rig.store->revoke_device("acct", "dev-1"));
  EXPECT_EQ(rig.devices(ready), 403);
  EXPECT_EQ(rig.call("POST", "/keys/api/v1/device-authorization/vaults/{account_id}/{vault_id}/challenge",
                     {{"device_id", "dev-1"}})
                .status,
            403);
}

TEST(KeyService, ARequestIsFollowedWithItsSecretOnlyAndApprovedWithTheMatchingNumber) {
  Rig rig;
  Response begun = rig.call("POST", "/keys/api/v1/device-authorization/requests",
                            {{"account_id", "acct"}, {"vault_id", "v"}, {"device_id", "dev-2"}, {"device_public_key", "k2"}},
                            {});
  ASSERT_EQ(begun.status, 200) << begun.body;
  const Json j = Json::parse(begun.body);
  auto status = [&](const std::string& secret) {
    for (const Route& route : rig.routes)
      if (route.pattern == "/keys/api/v1/device-authorization/requests/{request_id}/status") {
        Request r;
        r.method = "GET";
        r.params = {{"request_id", j["request_id"].get<std::string>()}};
        r.headers = {{"x-device-request-secret", secret}};
        Context ctx{*rig.store, rig.clock, system_random()};
        return route.handler(r, ctx);
      }
    return Response{};
  };
  EXPECT_EQ(status("wrong").status, 403);
  EXPECT_EQ(Json::parse(status(j["request_secret"]).body)["status"], "waiting_for_trusted_device");
  Response decided = rig.call(
      "POST", "/keys/api/v1/device-authorization/vaults/{account_id}/{vault_id}/requests/{request_id}/decision",
      {{"proof", rig.proof()}, {"decision", "approve"}, {"selected_number", j["matching_number"]}},
      {{"account_id", "acct"}, {"vault_id", "v"}, {"request_id", j["request_id"].get<std::string>()}});
  ASSERT_EQ(decided.status, 200) << decided.body;
  const Json approved = Json::parse(status(j["request_secret"]).body);
  EXPECT_EQ(approved["status"], "approved");
  EXPECT_TRUE(approved["device_sync_token"].get<std::string>().starts_with("v2.dev-2.d"));
  EXPECT_EQ(rig.store->list_devices("acct")->size(), 2u);
}

}  // namespace
}  // namespace tessaryn::server
