/*
 * Exercises the fake sync service over real HTTP, together with the one-time codes and Base64 it
 * relies on. The Totp tests call those helpers directly, while the SyncFake tests go through
 * SyncFakeRig, which owns the fake services and a raw client aimed at their origin. Most tests put
 * state in place through the fake's own seed and set calls, then judge requests by status code and
 * sometimes by what the fake has stored. Codes come from the fake's clock, so they hold only while
 * it stays within the same time step.
 */
#include "fakes/sync_fake.hpp"

#include <gtest/gtest.h>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "fakes/fake_services.hpp"
#include "fakes/totp.hpp"
#include "support/text.hpp"

namespace tessaryn::fakes {
namespace {

using tessaryn::testing::byte_vector;

TEST(Totp, MatchesTheReferenceVectorsOfTheStandard) {
  const auto secret = byte_vector("12345678901234567890");
  // Second 59 is the end of step 59 / 30 = 1, and 20000000000 does not fit in 32 bits, so a time
  // narrowed on the way would show here.
  const std::pair<std::int64_t, const char*> vectors[] = {
      {59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
      {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"},
  };
  for (const auto& [seconds, code] : vectors) EXPECT_EQ(totp_code(secret, seconds, 8), code) << seconds;
  // The default of six digits keeps the tail of the longer code: 94287082 becomes 287082.
  EXPECT_EQ(totp_code(secret, 59), "287082");
}

TEST(Totp, Base64IsStrict) {
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(decode_base64("aGk=", out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "hi");
  EXPECT_EQ(encode_base64(out), "aGk=");
  // In order: a length that is no multiple of four, padding in second place, a character outside
  // the alphabet, and padding before the last group.
  for (const char* bad : {"aGk", "a=Gk", "aGk*", "aG==aGk="}) EXPECT_FALSE(decode_base64(bad, out)) << bad;
}

// Raw calls to the fake, without the program's client.
struct SyncFakeRig {
  // Declared before the client, whose initializer needs the origin; destruction runs in reverse,
  // so the client goes first.
  FakeServices fakes;
  httplib::Client http{fakes.origin()};
  std::vector<std::uint8_t> secret = byte_vector("rig secret 0123456789");
  // The %20 is the space in "acct 1", the unescaped name that the seed calls and lookups use.
  const std::string vault_path = "/sync/api/v1/sync/vaults/acct%201/vault-1";

  std::string code() { return totp_code_at_ms(secret, fakes.clock().now_ms()); }
  httplib::Headers code_set(std::string code_text) {
    return {{"x-sync-token", std::string(SyncFake::kDefaultSyncToken)}, {"x-totp-code", std::move(code_text)}};
  }
  // A request that got no response gives -1, which fails the status comparison instead of
  // dereferencing an empty result.
  int post(const std::string& path, const httplib::Headers& headers, const nlohmann::json& body) {
    auto res = http.Post(path, headers, body.dump(), "application/json");
    return res ? res->status : -1;
  }
  // Builds an upload body whose operation id follows the generation, so 3 gives "op-3". Bytes
  // other than "abc" get the digest of "abcd"; a test that sends anything else must replace the
  // hash.
  nlohmann::json upload(std::string_view bytes, std::optional<std::uint64_t> expected, std::uint64_t generation) {
    nlohmann::json body = {{"ciphertext_base64", encode_base64({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()})},
                           {"version_tag", "t"},
                           {"format_version", 2},
                           {"generation", generation},
                           {"sync_schema", 1},
                           {"security_epoch", 1},
                           {"operation_id", "op-" + std::to_string(generation)},
                           {"rekey", false}};
    // The key is present either way; null stands for no earlier generation, as in a first upload.
    body["expected_previous_generation"] = expected ? nlohmann::json(*expected) : nlohmann::json(nullptr);
    // The digest of "abc" and of "abcd".
    body["sha256_hash"] = bytes == "abc" ? "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
                                         : "88d4266fd4e6338d13b845fcf289579d209c897823b9217da3e161936f031589";
    return body;
  }
};

TEST(SyncFake, BindsTheAuthenticatorAndChecksTokensAndCodes) {
  SyncFakeRig rig;
  const nlohmann::json bind = {{"totp_code", rig.code()}, {"totp_secret_base64", encode_base64(rig.secret)}};
  EXPECT_EQ(rig.post(rig.vault_path + "/totp", {{"x-sync-token", "wrong"}}, bind), 401);
  EXPECT_EQ(rig.post(rig.vault_path + "/totp", {{"x-sync-token", std::string(SyncFake::kDefaultSyncToken)}},
                     {{"totp_code", "000000"}, {"totp_secret_base64", encode_base64(rig.secret)}}),
            401);
  // The body is the one refused with the wrong token, so that token alone caused the first 401.
  EXPECT_EQ(rig.post(rig.vault_path + "/totp", {{"x-sync-token", std::string(SyncFake::kDefaultSyncToken)}}, bind),
            200);
  ASSERT_TRUE(rig.fakes.sync().account("acct 1"));
  EXPECT_EQ(rig.fakes.sync().account("acct 1")->totp_secret, rig.secret);

  // The code set needs the current code; a device token of another vault is refused.
  auto none = rig.http.Get(rig.vault_path, rig.code_set(rig.code()));
  ASSERT_TRUE(none);
  // Not 401: the code was accepted, but nothing has been uploaded to this vault yet.
  EXPECT_EQ(none->status, 404);
  EXPECT_EQ(rig.http.Get(rig.vault_path, rig.code_set("123456"))->status, 401);
  auto [backup, device] = rig.fakes.sync().seed_device("acct 1", "other-vault", {"dev-1", "n", "k", "Linux", false});
  // The sync token is right, which leaves the device token, seeded for "other-vault", as the
  // reason for the refusal.
  auto other = rig.http.Get(rig.vault_path, {{"x-sync-token", std::string(SyncFake::kDefaultSyncToken)},
                                             {"x-device-sync-token", device}});
  EXPECT_EQ(other->status, 401);
}

TEST(SyncFake, TheVaultListTellsAnUnknownAccountFromAWrongCode) {
  SyncFakeRig rig;
  rig.fakes.sync().seed_totp_secret("acct 1", rig.secret);
  const std::string list = "/sync/api/v1/sync/accounts/";
  const struct {
    std::string account, code;
    int status;
  } rows[] = {{"acct%201", rig.code(), 200}, {"acct%201", "000000", 401}, {"nobody", rig.code(), 404}};
  for (const auto& row : rows) {
    // No sync token goes along; the code header alone decides between 200 and 401 for a known
    // account.
    auto res = rig.http.Get(list + row.account + "/vaults", {{"x-totp-code", row.code}});
    ASSERT_TRUE(res) << row.account;
    EXPECT_EQ(res->status, row.status) << row.account << " " << row.code;
  }
}

TEST(SyncFake, FirstBootstrapPassesLaterOnesNeedApproval) {
  SyncFakeRig rig;
  rig.fakes.sync().seed_totp_secret("acct 1", rig.secret);
  // Computes the code anew on each call and sends it in the body, with no authorization headers.
  auto bootstrap = [&](const std::string& device_id) {
    return rig.post("/sync/api/v1/device-authorization/devices/bootstrap", {},
                    {{"account_id", "acct 1"}, {"vault_id", "vault-1"}, {"device_id", device_id},
                     {"totp_code", rig.code()}, {"platform", "Linux"}});
  };
  EXPECT_EQ(bootstrap("first"), 200);
  EXPECT_EQ(bootstrap("second"), 409);
  rig.fakes.sync().set_bootstrap_open(true);
  EXPECT_EQ(bootstrap("third"), 200);
  // "first" and "third" are stored; the refused "second" must leave no device behind.
  EXPECT_EQ(rig.fakes.sync().account("acct 1")->vaults.at("vault-1").devices.size(), 2u);
}

TEST(SyncFake, UploadsCheckDigestGenerationAndRollout) {
  SyncFakeRig rig;
  rig.fakes.sync().seed_totp_secret("acct 1", rig.secret);
  auto headers = rig.code_set(rig.code());
  EXPECT_EQ(rig.post(rig.vault_path, headers, rig.upload("abc", std::nullopt, 3)), 200);
  // Expects generation 3, which is the current one, so the digest is the only thing wrong and 400
  // cannot stem from a conflict.
  auto wrong_hash = rig.upload("abcd", 3, 4);
  wrong_hash["sha256_hash"] = std::string(64, '0');
  EXPECT_EQ(rig.post(rig.vault_path, headers, wrong_hash), 400);
  // Generation 3 is stored, so an upload that expects 2 is a conflict.
  EXPECT_EQ(rig.post(rig.vault_path, headers, rig.upload("abcd", 2, 4)), 409);
  rig.fakes.sync().set_rollout("acct 1", "vault-1", false, 0);
  // This same upload passes once the rollout is switched back on, so 426 comes from the rollout
  // alone.
  EXPECT_EQ(rig.post(rig.vault_path, headers, rig.upload("abcd", 3, 4)), 426);
  rig.fakes.sync().set_rollout("acct 1", "vault-1", true, 0);
  EXPECT_EQ(rig.post(rig.vault_path, headers, rig.upload("abcd", 3, 4)), 200);
  const SyncFakeVault vault = rig.fakes.sync().account("acct 1")->vaults.at("vault-1");
  EXPECT_EQ(vault.current->generation, 4u);
  EXPECT_EQ(vault.previous->generation, 3u);
  // Three refused uploads also carried "op-4", yet it appears once: a refused upload must not
  // record its id.
  EXPECT_EQ(vault.operation_ids, (std::vector<std::string>{"op-3", "op-4"}));
}

SyncFault sync_fault_of(std::string kind, int times = 1, int status = 500, std::string body = "") {
  SyncFault fault;
  fault.kind = std::move(kind);
  fault.times = times;
  fault.status = status;
  fault.body = std::move(body);
  return fault;
}

TEST(SyncFake, FaultsLastTheirCountAndHoldsWaitForRelease) {
  SyncFakeRig rig;
  rig.fakes.sync().seed_totp_secret("acct 1", rig.secret);
  rig.fakes.sync().seed_file("acct 1", "vault-1", "abc", "v1", 1, rig.fakes.clock().now_ms());
  // Faults on one endpoint are used up in the order added: two answers of 503, then one with a
  // trailing value, then normal service.
  rig.fakes.sync().add_fault(std::string(sync_endpoint::vault_get), sync_fault_of("status", 2, 503, "{}"));
  rig.fakes.sync().add_fault(std::string(sync_endpoint::vault_get), sync_fault_of("trailing_value"));
  const auto headers = rig.code_set(rig.code());
  EXPECT_EQ(rig.http.Get(rig.vault_path, headers)->status, 503);
  EXPECT_EQ(rig.http.Get(rig.vault_path, headers)->status, 503);
  auto trailing = rig.http.Get(rig.vault_path, headers);
  EXPECT_EQ(trailing->status, 200);
  // The normal answer followed by a second JSON value, for testing clients that must reject extra
  // data after the first.
  EXPECT_EQ(trailing->body.substr(trailing->body.size() - 3), " {}");
  auto fine = rig.http.Get(rig.vault_path, headers);
  EXPECT_EQ(nlohmann::json::parse(fine->body)["ciphertext_base64"], "YWJj");

  rig.fakes.sync().add_fault(std::string(sync_endpoint::vault_get), sync_fault_of("hold"));
  // A held request blocks its caller, so it runs on its own thread while this one watches for it
  // and releases it.
  std::thread caller([&] { EXPECT_EQ(rig.http.Get(rig.vault_path, headers)->status, 200); });
  while (rig.fakes.sync().held(sync_endpoint::vault_get) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  rig.fakes.sync().release_hold(sync_endpoint::vault_get);
  // Joined before the rig and headers go out of scope, since the thread uses both by reference.
  caller.join();
}

}  // namespace
}  // namespace tessaryn::fakes
