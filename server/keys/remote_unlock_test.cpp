/*
 * Runs the key service's handlers in process, without a network, and checks their answers, what
 * they store and what they audit. A Rig bundles a store, a clock that moves only when a test moves
 * it, the settings and the routes built from them; its `call` finds a route and runs it as a
 * client at `address`. The usual path is to register the vault, take a challenge, sign it into a
 * release body, send that, then read the audit. Codes and challenges depend on the rig's clock, so
 * the order of clock moves and calls matters. Tests play other clients by changing the rig's
 * address, secret or settings between calls.
 */
#include "server/keys/remote_unlock.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "server/core/answer.hpp"
#include "server/sync/accounts.hpp"
#include "server/core/still_clock_test_support.hpp"

namespace tessaryn::server {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::kNow;
constexpr std::string_view kVaults = "/keys/api/v1/vaults";

using testing::StillClock;

// A key of 32 equal bytes, so a different fill is a different key: the rig's server key is filled
// with 7, the second server's in the last test with 8.
SecretBytes key_of(std::uint8_t fill) {
  SecretBytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = fill;
  return key;
}

// A folder of its own under the system's temporary folder, removed afterwards.
struct TempFolder {
  fs::path path;
  TempFolder() {
    // mkdtemp overwrites the X's in place, so it needs a writable string, and the pointer it
    // returns points into that string. Assigning it to `path` copies the name before the string
    // goes.
    std::string pattern = (fs::temp_directory_path() / "tessaryn-remote-unlock-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempFolder() { fs::remove_all(path); }
};

// The key service over a store, on a still clock, with two devices of their own keys.
struct Rig {
  std::unique_ptr<Store> store;
  StillClock clock;
  std::shared_ptr<KeySettings> settings = [] {
    auto s = std::make_shared<KeySettings>();
    s->server_key = key_of(7);
    // Kept low so that a test fills the account's failure window with three refused releases. A
    // test that needs more refusals must raise it first.
    s->codes.account_failures = 3;
    return s;
  }();
  // Built from `settings`, so it must stay declared after it: members are initialised in the order
  // of their declaration.
  std::vector<Route> routes = key_routes(settings);
  std::vector<std::uint8_t> secret = std::vector<std::uint8_t>(20, 0x5a);
  // One repeated byte makes the share easy to look for in stored bytes, as the database test does.
  std::vector<std::uint8_t> share = std::vector<std::uint8_t>(32, 0xC3);
  std::vector<std::uint8_t> seed1 = std::vector<std::uint8_t>(32, 1), seed2 = std::vector<std::uint8_t>(32, 2);
  std::string address = "198.51.100.4";

  // The default store lives in memory, so each such rig starts empty. A file URL keeps the data
  // after the rig is gone, so a second rig can open it.
  explicit Rig(std::string_view url = "sqlite::memory:") : store(std::move(*open_store(url))) {}

  static std::string public_key(const std::vector<std::uint8_t>& seed) {
    return base64_encode(*ed25519_public_key_from_seed(seed));
  }
  // Whole steps since the epoch, shifted by `steps`: at step n, code(-1) belongs to n-1 and
  // code(1) to n+1. The clock stands still, so repeated calls give the same code until a test
  // moves it.
  std::string code(std::int64_t steps = 0) const { return totp_code_at_step(secret, clock.ms / kTotpStepMs + steps); }
  // Six digits that no accepted step gives.
  std::string wrong_code() const {
    // Three accepted codes can rule out at most three candidates, so a fourth is always free. If
    // code() were 000000 and its neighbours neither 111111, the answer would be 111111; 333333 is
    // reached only when the three codes are exactly the three candidates.
    for (std::string c : {"000000", "111111", "222222"})
      if (c != code(-1) && c != code() && c != code(1)) return c;
    return "333333";
  }

  Response call(std::string_view operation, const Json& body) {
    const std::string path = std::string(kVaults) + std::string(operation);
    for (const Route& route : routes) {
      // The pattern is compared as plain text with the full path, which is enough for operations
      // whose paths have no variable parts.
      if (route.method != "POST" || route.pattern != path) continue;
      Request r;
      r.method = "POST";
      r.path = path;
      r.body = body.dump();
      r.client_address = address;
      Context ctx{*store, clock, system_random()};
      return route.handler(r, ctx);
    }
    // An unknown operation is marked as a failure here and gives a default Response, so a mistyped
    // path shows up by name and not only as a wrong status.
    ADD_FAILURE() << path;
    return {};
  }
  // The secret and the code travel in one body, and both come from the rig's `secret`. The code is
  // a parameter so that a test can pair the right secret with a wrong code.
  Json registration(std::string_view code_text) const {
    return {{"account_id", "acct"},
            {"vault_id", "v-1"},
            {"server_key_share", base64_encode(share)},
            {"totp_secret", base64_encode(secret)},
            {"totp_code", code_text},
            {"device", {{"device_id", "dev-1"}, {"device_name", "Laptop"}, {"device_public_key", public_key(seed1)}}}};
  }
  void register_vault() {
    const Response r = call("/init", registration(code()));
    // ASSERT leaves only this helper, not the test that called it, so a failure here is the first
    // one to look at when later checks fail too.
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Writes the device straight to the store instead of through a route, which also allows one that
  // is revoked from the start. The vault should exist already: callers register it first or, when
  // writing a device themselves, call ensure_vault.
  void add_device(const std::string& id, const std::vector<std::uint8_t>& seed, bool revoked = false) {
    StoredDevice d{id, id, public_key(seed), "Linux", "", "", time_text(kNow), std::nullopt, revoked, ""};
    ASSERT_TRUE(store->in_transaction(Store::Mode::write, [&](Transaction& tx) { return tx.put_device("acct", "v-1", d); }));
  }
  Response challenge(const std::string& device) {
    return call("/unlock/challenge", {{"account_id", "acct"}, {"device_id", device}, {"vault_id", "v-1"}});
  }
  // A release body for `device`, signed with `seed` over a fresh challenge of `challenged`.
  Json signed_release(const std::string& device, const std::vector<std::uint8_t>& seed, const std::string& challenged,
                      std::string_view code_text) {
    // `device` and `challenged` are separate so that a test can name one device while using
    // another's challenge. Each call takes a new challenge, so a body from here can be released
    // once at most.
    const Response c = challenge(challenged);
    EXPECT_EQ(c.status, 200) << c.body;
    const Json j = Json::parse(c.body);
    // The signature covers the decoded bytes of the challenge, not its Base64 text.
    const auto signature = ed25519_sign(seed, *base64_decode(j["challenge"].get<std::string>()));
    return {{"account_id", "acct"},
            {"vault_id", "v-1"},
            {"totp_code", code_text},
            {"device_id", device},
            {"challenge_id", j["challenge_id"]},
            {"device_signature", base64_encode(*signature)},
            {"recovery_device", nullptr}};
  }
  // The entries come newest first, so audit()[0] is the outcome of the latest audited call. At
  // most 100 are read; a failed read is reported and gives an empty list.
  std::vector<AuditEntry> audit() {
    std::vector<AuditEntry> out;
    EXPECT_TRUE(store->in_transaction(Store::Mode::read, [&](Transaction& tx) -> Status {
      auto entries = tx.audit_entries("", 100);
      if (!entries) return fail(entries.error());
      out = std::move(*entries);
      return ok();
    }));
    return out;
  }
};

// The name is matched with its exact case and the first match wins. A missing header gives an
// empty string, which fails a comparison with "no-store" as well as a check that the header is
// filled.
std::string header_of(const Response& r, std::string_view name) {
  for (const auto& [key, value] : r.headers)
    if (key == name) return value;
  return "";
}

TEST(RemoteUnlock, ARegistrationChecksItsCodeTakesTheNameOnceAndSealsTheShare) {
  Rig rig;
  EXPECT_EQ(Json::parse(rig.call("/name/check", {{"account_id", "acct"}}).body),
            (Json{{"available", true}, {"occupied", false}}));
  // Refused before anything is registered: the proper registration that follows still finds the
  // name free.
  Response wrong = rig.call("/init", rig.registration(rig.wrong_code()));
  EXPECT_EQ(wrong.status, 401);
  EXPECT_NE(wrong.body.find("verification_failed"), std::string::npos);
  rig.register_vault();
  // A code of the next step, not the one just used, so the refusal comes from the name being taken
  // and not from the code.
  Response again = rig.call("/init", rig.registration(rig.code(1)));
  EXPECT_EQ(again.status, 409);
  EXPECT_NE(again.body.find("already_sealed"), std::string::npos);
  EXPECT_EQ(Json::parse(rig.call("/name/check", {{"account_id", "acct"}}).body),
            (Json{{"available", false}, {"occupied", true}}));

  ASSERT_TRUE(rig.store->in_transaction(Store::Mode::read, [&](Transaction& tx) -> Status {
    auto registered = tx.remote_vault("acct");
    EXPECT_TRUE(registered && *registered);
    // Sealed: the row does not hold the share, and the authenticator is the account's.
    const std::vector<std::uint8_t>& sealed = (*registered)->sealed_share;
    // std::search gives the end of the range when the share's bytes do not occur as a run, so
    // equality means they were not found.
    EXPECT_EQ(std::search(sealed.begin(), sealed.end(), rig.share.begin(), rig.share.end()), sealed.end());
    auto secret = account_secret(tx, rig.settings->server_key, "acct");
    EXPECT_TRUE(secret && std::equal(secret->span().begin(), secret->span().end(), rig.secret.begin(), rig.secret.end()));
    auto creator = tx.device("acct", "v-1", "dev-1");
    EXPECT_TRUE(creator && *creator && !(*creator)->revoked);
    return ok();
  }));
  const auto audit = rig.audit();
  // Three attempts, three entries, newest first: index 2 is the wrong code, 1 the registration, 0
  // the repeated one.
  ASSERT_EQ(audit.size(), 3u);
  EXPECT_EQ(audit[0].event + "/" + audit[0].outcome, "register_refused/already_sealed");
  EXPECT_EQ(audit[1].event + "/" + audit[1].outcome, "register/ok");
  EXPECT_EQ(audit[2].event + "/" + audit[2].outcome, "register_refused/verification_failed");
  EXPECT_EQ(audit[1].client_address, rig.address);
  EXPECT_EQ(audit[1].device_id, "dev-1");
}

TEST(RemoteUnlock, ARegistrationWithoutAShareOrADeviceIsRefused) {
  Rig rig;
  // Each case spoils one field of an otherwise valid body: 31 bytes of share in place of 32, 15 of
  // secret, or a public key of four Base64 characters, which is only three bytes. The six
  // outnumber the rig's account limit of 3, yet each must answer 400 and not 429.
  const std::pair<std::function<void(Json&)>, int> cases[] = {
      {[](Json& b) { b["server_key_share"] = base64_encode(std::vector<std::uint8_t>(31, 1)); }, 400},
      {[](Json& b) { b["server_key_share"] = "not base64"; }, 400},
      {[](Json& b) { b["totp_secret"] = base64_encode(std::vector<std::uint8_t>(15, 1)); }, 400},
      {[](Json& b) { b["device"] = nullptr; }, 400},
      {[](Json& b) { b["device"]["device_public_key"] = "AAAA"; }, 400},
      {[](Json& b) { b["vault_id"] = ""; }, 400},
  };
  for (const auto& [change, status] : cases) {
    Json body = rig.registration(rig.code());
    change(body);
    EXPECT_EQ(rig.call("/init", body).status, status) << body.dump();
  }
  // All cases shared one rig, so a name still free at the end shows that none of them left a
  // registration behind.
  EXPECT_EQ(Json::parse(rig.call("/name/check", {{"account_id", "acct"}}).body)["available"], true);
}

TEST(RemoteUnlock, ARegistrationTakesOverNoDeviceTheVaultKnows) {
  // Both states matter: a registration may neither take over a live device's id nor bring a
  // revoked one back under a new key. The two are told apart by the error word, with the same
  // status.
  for (const bool revoked : {false, true}) {
    Rig rig;
    // The vault already synced with a device of that id, under another key.
    StoredDevice d{"dev-1", "Desk", Rig::public_key(rig.seed2), "Linux", "", "", time_text(kNow), std::nullopt, revoked, ""};
    ASSERT_TRUE(rig.store->in_transaction(Store::Mode::write, [&](Transaction& tx) -> Status {
      // The vault comes before its device; an error here is returned at once, so the device is not
      // written.
      if (auto st = tx.ensure_vault("acct", "v-1", time_text(kNow)); !st) return st;
      return tx.put_device("acct", "v-1", d);
    }));
    const Response r = rig.call("/init", rig.registration(rig.code()));
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(Json::parse(r.body)["error"], revoked ? "device_revoked" : "device_exists");
    EXPECT_EQ(Json::parse(rig.call("/name/check", {{"account_id", "acct"}}).body)["available"], true);
    EXPECT_EQ(rig.audit()[0].event, "register_refused");
  }
}

TEST(RemoteUnlock, ARegistrationCannotReplaceTheAuthenticatorOfAnAccountThatHasOne) {
  Rig rig;
  // The account synced under its own authenticator (bound at the sync service).
  const std::vector<std::uint8_t> theirs(20, 0x33);
  ASSERT_TRUE(rig.store->in_transaction(Store::Mode::write, [&](Transaction& tx) {
    return store_account_secret(tx, rig.settings->server_key, system_random(), "acct", theirs, time_text(kNow));
  }));
  // A code of a secret of the caller's own proves nothing of the account's.
  const Response r = rig.call("/init", rig.registration(rig.code()));
  // The account has no remote vault yet, so it is the stored authenticator alone that causes this
  // conflict. It is answered with the same word as a taken name.
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(Json::parse(r.body)["error"], "already_sealed");
  ASSERT_TRUE(rig.store->in_transaction(Store::Mode::read, [&](Transaction& tx) -> Status {
    auto held = account_secret(tx, rig.settings->server_key, "acct");
    EXPECT_TRUE(held && std::vector<std::uint8_t>(held->span().begin(), held->span().end()) == theirs);
    EXPECT_FALSE(*tx.remote_vault("acct"));
    return ok();
  }));
  EXPECT_EQ(rig.audit()[0].event + "/" + rig.audit()[0].outcome, "register_refused/already_sealed");
  // The account's own authenticator registers.
  rig.secret = theirs;
  // Both the secret in the body and its code are derived from `rig.secret`, so the changed rig now
  // proves the authenticator the account already holds.
  EXPECT_EQ(rig.call("/init", rig.registration(rig.code())).status, 200);
}

TEST(RemoteUnlock, ASignedReleaseGivesTheShareUncachedWithTheAttemptsFromTheAudit) {
  Rig rig;
  rig.register_vault();
  // One refusal first (a wrong code), then the release.
  EXPECT_EQ(rig.call("/unlock/release", rig.signed_release("dev-1", rig.seed1, "dev-1", rig.wrong_code())).status, 403);
  // signed_release takes a new challenge for this second attempt, so the earlier refusal costs the
  // device nothing but one counted failure.
  Response released = rig.call("/unlock/release", rig.signed_release("dev-1", rig.seed1, "dev-1", rig.code()));
  ASSERT_EQ(released.status, 200) << released.body;
  EXPECT_EQ(header_of(released, "Cache-Control"), "no-store");
  const Json j = Json::parse(released.body);
  EXPECT_EQ(j["server_key_share"], base64_encode(rig.share));
  EXPECT_EQ(j["server_share_version"], 1);
  EXPECT_EQ(j["client_ip"], rig.address);
  // The answer counts the release it belongs to: with one refusal before it, there are two
  // attempts, the success at index 0 and the wrong code at index 1.
  ASSERT_EQ(j["recent_attempts"].size(), 2u);
  EXPECT_EQ(j["recent_attempts"][0]["success"], true);
  EXPECT_EQ(j["recent_attempts"][0]["device_id"], "dev-1");
  EXPECT_EQ(j["recent_attempts"][0]["failure_reason_code"], nullptr);
  EXPECT_EQ(j["recent_attempts"][1]["success"], false);
  EXPECT_EQ(j["recent_attempts"][1]["failure_reason_code"], "totp_invalid");
  EXPECT_EQ(j["recent_attempts"][1]["ip"], rig.address);
  EXPECT_EQ(j["recent_attempts"][1]["created_at"], time_text(kNow));
  EXPECT_NE(j["recent_attempts"][0]["request_id"], j["recent_attempts"][1]["request_id"]);
  // The audit keeps who and where, never the share.
  for (const AuditEntry& e : rig.audit()) {
    EXPECT_EQ(e.detail.find(base64_encode(rig.share)), std::string::npos);
    EXPECT_EQ(e.outcome.find(base64_encode(rig.share)), std::string::npos);
  }
  EXPECT_EQ(rig.audit()[0].event, "release");
}

TEST(RemoteUnlock, EveryReleaseWithoutAFreshProofOfAnUnrevokedDeviceIsRefusedAndAudited) {
  struct Case {
    // `what` names the case in a failure's trace. `body` may itself make calls, move the clock or
    // change the store; the loop then sends what it returns, and `status` and `word` judge that
    // last call only.
    const char* what;
    std::function<Json(Rig&)> body;
    int status;
    const char* word;
  };
  const Case cases[] = {
      {"no device", [](Rig& r) {
         // Starts from a valid body and clears the device's proof, so the correct code is all that
         // remains. A code alone must not release the share.
         Json b = r.signed_release("dev-1", r.seed1, "dev-1", r.code());
         b["device_id"] = nullptr;
         b["challenge_id"] = nullptr;
         b["device_signature"] = nullptr;
         return b;
       }, 403, "device_required"},
      {"another device's challenge", [](Rig& r) { return r.signed_release("dev-1", r.seed1, "dev-2", r.code()); }, 403,
       "device_signature_invalid"},
      {"signed by another device's key", [](Rig& r) { return r.signed_release("dev-1", r.seed2, "dev-1", r.code()); }, 403,
       "device_signature_invalid"},
      {"a replayed challenge", [](Rig& r) {
         Json b = r.signed_release("dev-1", r.seed1, "dev-1", r.code());
         EXPECT_EQ(r.call("/unlock/release", b).status, 200);
         // The first release used up the code as well as the challenge. A code of the next step
         // leaves the replayed challenge as the reason for the refusal.
         b["totp_code"] = r.code(1);
         return b;
       }, 403, "device_signature_invalid"},
      {"an expired challenge", [](Rig& r) {
         Json b = r.signed_release("dev-1", r.seed1, "dev-1", r.code());
         // One millisecond past the challenge's life. The code is then taken anew, since the old
         // one may have left the accepted steps and would hide what is being tested.
         r.clock.ms += r.settings->challenge_life_ms + 1;
         b["totp_code"] = r.code();
         return b;
       }, 403, "device_signature_invalid"},
      {"a revoked device", [](Rig& r) {
         // The challenge is taken and signed while the device is still valid, and the device
         // revoked afterwards. The release must therefore check revocation itself and not rely on
         // the check made when the challenge was given.
         Json b = r.signed_release("dev-2", r.seed2, "dev-2", r.code());
         EXPECT_TRUE(r.store->in_transaction(Store::Mode::write, [](Transaction& tx) {
           return tx.set_device_revoked("acct", "v-1", "dev-2");
         }));
         return b;
       }, 403, "device_signature_invalid"},
      {"a code used for a release before", [](Rig& r) {
         // The second body has a new challenge and a valid signature; only the code repeats, hence
         // the different word.
         EXPECT_EQ(r.call("/unlock/release", r.signed_release("dev-1", r.seed1, "dev-1", r.code())).status, 200);
         return r.signed_release("dev-1", r.seed1, "dev-1", r.code());
       }, 403, "totp_invalid"},
      {"another vault id", [](Rig& r) {
         Json b = r.signed_release("dev-1", r.seed1, "dev-1", r.code());
         b["vault_id"] = "v-2";
         return b;
       }, 404, "vault_not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.register_vault();
    rig.add_device("dev-2", rig.seed2);
    // Built before the release is sent, because building it may release once, revoke a device or
    // move the clock on this rig.
    const Json body = c.body(rig);
    const Response r = rig.call("/unlock/release", body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Json::parse(r.body)["error"], c.word);
    EXPECT_EQ(r.body.find(base64_encode(rig.share)), std::string::npos);
    EXPECT_EQ(header_of(r, "Cache-Control"), "no-store");
    const auto audit = rig.audit();
    ASSERT_FALSE(audit.empty());
    // Some cases release successfully while building their body, so the newest entry has to be the
    // refusal and not that earlier release.
    EXPECT_EQ(audit[0].event, "release_refused");
    EXPECT_EQ(audit[0].outcome, c.word);
    EXPECT_EQ(audit[0].client_address, rig.address);
  }
}

TEST(RemoteUnlock, StrangersNamingTheAccountAreLimitedByTheirAddressAndLockTheOwnerOutOfNothing) {
  Rig rig;
  rig.register_vault();
  rig.add_device("dev-2", rig.seed2);
  // Releases without a valid proof, far past the account's limit, from one address.
  rig.address = "203.0.113.66";
  int limited = 0;
  // Sixty attempts are far above the account's limit of 3. Each still gets its challenge, as
  // signed_release expects a 200 for it; only the releases are turned away.
  for (int i = 0; i < 60; ++i) {
    Json bogus = rig.signed_release("dev-2", rig.seed1, "dev-2", rig.code());  // signed with another key
    limited += rig.call("/unlock/release", bogus).status == 429 ? 1 : 0;
  }
  EXPECT_GT(limited, 0);  // the address's window filled
  // The owner, from its own address, is let through.
  rig.address = "198.51.100.4";
  // With an account limit of 3, this passes only if failures without a valid device proof do not
  // fill the account's window. Were they counted there, anyone who knew the account's name could
  // lock its owner out.
  EXPECT_EQ(rig.call("/unlock/release", rig.signed_release("dev-1", rig.seed1, "dev-1", rig.code())).status, 200);
}

TEST(RemoteUnlock, RevokedDevicesGetNoChallengeAndFailuresAreLimitedPerAccount) {
  Rig rig;
  rig.register_vault();
  rig.add_device("dev-2", rig.seed2, true);
  // A revoked device and an unknown one are answered differently: 403 for dev-2, 404 for dev-9,
  // which was never added.
  EXPECT_EQ(rig.challenge("dev-2").status, 403);
  EXPECT_EQ(rig.challenge("dev-9").status, 404);
  // Three failures fill the account's window (this rig's limit): even the right proof and code wait.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(rig.call("/unlock/release", rig.signed_release("dev-1", rig.seed1, "dev-1", rig.wrong_code())).status, 403);
  // The fourth attempt carries a valid signature and code, so the 429 can come only from the three
  // failures before it. Those had valid signatures and wrong codes, the kind that counts against
  // the account.
  const Response limited = rig.call("/unlock/release", rig.signed_release("dev-1", rig.seed1, "dev-1", rig.code()));
  EXPECT_EQ(limited.status, 429);
  EXPECT_FALSE(header_of(limited, "Retry-After").empty());
  EXPECT_EQ(limited.body.find(base64_encode(rig.share)), std::string::npos);
  EXPECT_EQ(rig.audit()[0].outcome, "rate_limited");
  // Once the window has passed, the code of that moment serves.
  rig.clock.ms += rig.settings->codes.window_ms;
  // The challenge and the code are both made after the clock has moved, so neither is left over
  // from the blocked attempt.
  EXPECT_EQ(rig.call("/unlock/release", rig.signed_release("dev-1", rig.seed1, "dev-1", rig.code())).status, 200);
}

TEST(RemoteUnlock, AReplacedAuthenticatorIsTheOnlyOneThatReleases) {
  Rig rig;
  // This test is refused several times on purpose, and with the rig's limit of 3 the later calls
  // could be answered 429 instead of the status under test.
  rig.settings->codes.account_failures = 10;
  rig.register_vault();
  const std::vector<std::uint8_t> fresh(20, 0x77);
  // Reads the clock at each call, so it follows the later move of the clock. It is the counterpart
  // of `rig.code()`, which keeps using the old secret.
  const auto fresh_code = [&] { return totp_code_at_step(fresh, rig.clock.ms / kTotpStepMs); };
  Json body = {{"account_id", "acct"},
               {"current_totp_code", rig.wrong_code()},
               {"new_totp_code", fresh_code()},
               {"new_totp_secret", base64_encode(fresh)},
               {"vault_id", "v-1"}};
  EXPECT_EQ(rig.call("/totp/replace", body).status, 401);
  body["current_totp_code"] = rig.code(1);
  // The current code is right this time and the new one a digit short: a replacement needs a valid
  // code of both secrets, so an authenticator that was set up wrongly cannot take over.
  body["new_totp_code"] = "12345";
  EXPECT_EQ(rig.call("/totp/replace", body).status, 401);
  body["new_totp_code"] = fresh_code();
  body["vault_id"] = "v-2";
  EXPECT_EQ(rig.call("/totp/replace", body).status, 404);
  body["vault_id"] = "v-1";
  // The previous step's code, which no earlier request in this test has sent; the two refused
  // requests before this one carried code(1).
  body["current_totp_code"] = rig.code(-1);
  ASSERT_EQ(rig.call("/totp/replace", body).status, 200);
  EXPECT_EQ(rig.audit()[0].event, "totp_replace");
  // From step n the clock goes to n+3, whose accepted steps are n+2 to n+4. The latest step sent
  // so far was n+1, so the refusal below is due to the old secret and not to a reused code.
  rig.clock.ms += kTotpStepMs * 3;  // past every step used so far
  EXPECT_EQ(rig.call("/unlock/release", rig.signed_release("dev-1", rig.seed1, "dev-1", rig.code())).status, 403);
  EXPECT_EQ(rig.call("/unlock/release", rig.signed_release("dev-1", rig.seed1, "dev-1", fresh_code())).status, 200);
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(RemoteUnlock, AStolenDatabaseWithoutTheServerKeyReleasesNothing) {
  // Declared before the rigs so that it is destroyed after them: the folder is removed only once
  // their stores are gone.
  TempFolder folder;
  const std::string url = "sqlite://" + (folder.path / "server.db").string();
  std::string share_text, proof_body;
  {
    // The inner scope destroys this rig's store before the files are read and before the second
    // rig opens the same database.
    Rig rig(url);
    rig.register_vault();
    share_text = base64_encode(rig.share);
    proof_body = rig.signed_release("dev-1", rig.seed1, "dev-1", rig.code()).dump();
    // A full release runs before the files are searched, so the search also covers whatever a
    // release writes, not just the registration.
    ASSERT_EQ(rig.call("/unlock/release", rig.signed_release("dev-1", rig.seed1, "dev-1", rig.code(1))).status, 200);
  }
  // Neither the share's bytes nor its Base64 text are anywhere in the database's files.
  const std::string raw(32, static_cast<char>(0xC3));
  // Goes through the whole folder, since SQLite may keep journal files beside the database that
  // hold row contents too.
  for (const auto& entry : fs::directory_iterator(folder.path)) {
    const std::string bytes = file_bytes(entry.path());
    EXPECT_EQ(bytes.find(raw), std::string::npos) << entry.path();
    EXPECT_EQ(bytes.find(share_text), std::string::npos) << entry.path();
  }
  // The same file behind a server with another key: the right device, proof and code get nothing.
  Rig thief(url);
  thief.settings->server_key = key_of(8);
  // Rebuilt so that the handlers work with the changed key; the account, vault and device come
  // from the file the first rig left.
  thief.routes = key_routes(thief.settings);
  // The second rig has the same seeds and secret as the first, so its signature and code are
  // computed exactly as the owner's. A challenge is still given under the other key; it is the
  // release that must fail, with any status but 200 and without the share in its answer.
  const Response r = thief.call("/unlock/release", thief.signed_release("dev-1", thief.seed1, "dev-1", thief.code(-1)));
  EXPECT_NE(r.status, 200);
  EXPECT_EQ(r.body.find(share_text), std::string::npos);
}

}  // namespace
}  // namespace tessaryn::server
