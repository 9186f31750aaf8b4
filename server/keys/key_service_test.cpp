/*
 * Drives the key service's route handlers directly, against an in-memory store and a clock that
 * moves only when a test moves it. A Rig holds the state the calls of one test share: the store,
 * the clock, the routes and the signing seed of dev-1, which is enrolled before the test begins.
 * Signed calls go in two steps, first a challenge from the service and then a request carrying its
 * signature, so the tests also cover what a challenge allows. They check expiry, single use,
 * revocation, the matching number and the authenticator code through status codes, and in places
 * through what the store holds afterwards.
 */
#include "server/keys/key_service.hpp"

#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "server/core/answer.hpp"
#include "server/core/still_clock_test_support.hpp"

namespace tessaryn::server {
namespace {

using Json = nlohmann::json;
using testing::kNow;

using testing::StillClock;

// The seed is a member with an initialiser, so it is ready when the constructor body derives the
// public key from it. The proofs are signed with the same seed; changing it in only one place
// would make them all fail.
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
  // Finds the route by its exact method and pattern text and runs its handler without a server in
  // between. The path parameters are therefore handed over as a map and not read from a path, and
  // a pattern that matches no route fails the test. The default parameters name the account and
  // vault dev-1 was enrolled in.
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
    // The signature covers the decoded challenge bytes, not their base64 text. Each call takes a
    // new challenge, so a test that wants to present one proof twice has to keep the returned
    // value.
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
  // One millisecond past the default challenge life of 60'000 ms, with the signature itself still
  // correct.
  rig.clock.ms += 60'001;
  EXPECT_EQ(rig.devices(late), 403);
  Json forged = rig.proof();
  // 64 bytes is the length of an Ed25519 signature, so it is the verification that refuses this
  // one and not its size.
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
  // The clock has not moved since the Rig was made, so the proof that opened the list is itself
  // the sighting shown: it is recorded before the rows are read.
  EXPECT_EQ(rows[0]["last_seen_at"], time_text(kNow));
  EXPECT_EQ(rows[0]["last_public_ip"], "198.51.100.4");
  // The proof is taken before the revoke because a revoked device gets no challenge any more. Its
  // refusal shows that revocation is judged when a proof is used and not only when the challenge
  // is issued.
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
  // Polls as the new device does, with the request id in the path and the secret in a header. It
  // builds its own Request because call() sets no headers.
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
  // The token names dev-2, the device that asked, and not dev-1, which signed the decision.
  EXPECT_TRUE(approved["device_sync_token"].get<std::string>().starts_with("v2.dev-2.d"));
  EXPECT_EQ(rig.store->list_devices("acct")->size(), 2u);
}

TEST(KeyService, ADecisionIsTakenOnceAndNotAfterTheRequestExpired) {
  // A wrong number is no error: the decision is answered with 200 and the request is kept as
  // rejected. The last row lies one millisecond past the request life of 600'000 ms.
  const struct {
    std::string decision;
    bool right_number;
    std::int64_t later_ms;
    int status;
    std::string after;
  } rows[] = {
      {"approve", true, 0, 200, "approved"},
      {"approve", false, 0, 200, "rejected"},
      {"not_me", true, 0, 200, "rejected"},
      {"approve", true, 10 * 60'000 + 1, 410, "expired"},
  };
  for (const auto& row : rows) {
    Rig rig;
    Response begun = rig.call("POST", "/keys/api/v1/device-authorization/requests",
                              {{"account_id", "acct"}, {"vault_id", "v"}, {"device_id", "dev-2"}, {"device_public_key", "k"}},
                              {});
    const Json j = Json::parse(begun.body);
    const std::string id = j["request_id"];
    std::string number = j["matching_number"];
    // Picks a number sure to differ from the real one: 10 becomes 11, and whatever else becomes
    // 10.
    if (!row.right_number) number = number == "10" ? "11" : "10";
    rig.clock.ms += row.later_ms;
    // Takes a fresh proof on each call, after the clock has moved. The second call's 409 thus
    // comes from the request being decided and the 410 from the request's age, neither from a
    // spent or lapsed challenge.
    auto decide = [&] {
      return rig.call(
          "POST", "/keys/api/v1/device-authorization/vaults/{account_id}/{vault_id}/requests/{request_id}/decision",
          {{"proof", rig.proof()}, {"decision", row.decision}, {"selected_number", number}},
          {{"account_id", "acct"}, {"vault_id", "v"}, {"request_id", id}});
    };
    EXPECT_EQ(decide().status, row.status) << row.decision;
    if (row.status == 200) {
      EXPECT_EQ(decide().status, 409) << "decided once";
    }
    // Read from the store and not from an answer, so the row also shows that the refusal with 410
    // left the request marked expired.
    std::string status;
    EXPECT_TRUE(rig.store->in_transaction(Store::Mode::read, [&](Transaction& tx) -> Status {
      status = (*tx.authorization(id))->status;
      return ok();
    }));
    EXPECT_EQ(status, row.after) << row.decision;
  }
}

TEST(KeyService, ARevokeNeedsTheAccountsCodeAndAnUnrevokedTarget) {
  Rig rig;
  const std::vector<std::uint8_t> secret = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_TRUE(rig.store->in_transaction(Store::Mode::write, [&](Transaction& tx) -> Status {
    SecretBytes key(32);
    if (auto st = store_account_secret(tx, key, system_random(), "acct", secret, "t"); !st) return st;
    return tx.put_device("acct", "v", {"dev-2", "Phone", "k2", "Linux", "", "", "t", std::nullopt, false, ""});
  }));
  // The code of the time step the clock stands in; it stays the same until the clock moves by
  // kTotpStepMs.
  auto code = [&] { return totp_code_at_step(secret, rig.clock.ms / kTotpStepMs); };
  auto revoke = [&](const std::string& target, const std::string& with) {
    return rig.call("POST", "/keys/api/v1/device-authorization/vaults/{account_id}/{vault_id}/devices/revoke",
                    {{"proof", rig.proof()}, {"target_device_id", target}, {"totp_code", with}})
        .status;
  };
  EXPECT_EQ(revoke("dev-2", "000000"), 400);
  // The authenticator code is judged before the target is looked up, so this refusal still spends
  // it. That is why the next line fails with the same code and the clock then has to move one
  // step.
  EXPECT_EQ(revoke("nobody", code()), 404);
  EXPECT_EQ(revoke("dev-2", code()), 400) << "the code served the refused revoke already";
  rig.clock.ms += kTotpStepMs;
  EXPECT_EQ(revoke("dev-2", code()), 200);
  EXPECT_TRUE(rig.store->list_devices("acct")->at(1).revoked);
  rig.clock.ms += kTotpStepMs;
  EXPECT_EQ(revoke("dev-2", code()), 404) << "revoked already";
}

}  // namespace
}  // namespace tessaryn::server
