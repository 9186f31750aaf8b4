/*
 * Drives the recovery routes through their real handlers, over an in-memory store, a clock that
 * moves only by hand and a Bot API double that records each message. A Rig seeds one vault with a
 * trusted device and an authenticator secret, and its helpers then walk the steps: bind a chat,
 * begin a request from a new device, start a recovery, and verify the sent code or finalize the
 * wait. The tests judge the answers, then look behind them at the stored request, the sealed bytes
 * and the audit table. Authenticator codes follow the clock and are used up by success, so a test
 * that repeats a step often has to move the clock first.
 */
#include "server/keys/recovery.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "server/core/answer.hpp"
#include "server/core/still_clock_test_support.hpp"
#include "server/store/store_wrappers_test_support.hpp"

namespace tessaryn::server {
namespace {

using Json = nlohmann::json;
using testing::kNow;
// Route patterns, not paths: Rig::call compares them as text with the placeholders left in, and
// the ids travel separately in `params`.
constexpr std::string_view kDeviceVault = "/keys/api/v1/device-authorization/vaults/{account_id}/{vault_id}";
constexpr std::string_view kRequest = "/keys/api/v1/device-authorization/requests/{request_id}";

using testing::StillClock;

// The Bot API as the handlers see it: every message recorded, the answers scripted.
class RecordingOutbound final : public Outbound {
 public:
  // The request is recorded before an answer is chosen, so a failed send counts in `sent` too.
  // Scripted answers are used up front first; once they run out, a send succeeds.
  Result<OutboundAnswer> send(const OutboundRequest& request) override {
    sent.push_back(request);
    if (answers.empty()) return OutboundAnswer{200, R"({"ok":true,"result":{"message_id":7}})", {}};
    auto next = std::move(answers.front());
    answers.pop_front();
    return next;
  }
  std::vector<OutboundRequest> sent;
  std::deque<Result<OutboundAnswer>> answers;
};

// The constructor stores this secret for the account and code() computes from it, so the two sides
// agree.
const std::vector<std::uint8_t> kTotpSecret(20, 0x42);

// Member order matters here: the initializer of `settings` reads `outbound`, and the constructor
// body needs all of them.
struct Rig {
  std::unique_ptr<Store> store = std::move(*open_store("sqlite::memory:"));
  StillClock clock;
  std::shared_ptr<RecordingOutbound> outbound = std::make_shared<RecordingOutbound>();
  // Runs while the Rig is being built, so it may touch only members declared above it. The
  // handlers and the tests share the one `outbound`, which is how a test sees what was sent.
  std::shared_ptr<RecoverySettings> settings = [this] {
    auto keys = std::make_shared<KeySettings>();
    keys->server_key = SecretBytes(32);
    // A fixed key of the bytes 0 to 31, so that what one handler seals another can open.
    for (std::size_t i = 0; i < 32; ++i) keys->server_key[i] = static_cast<std::uint8_t>(i);
    keys->codes = CodeRules{1, 0, true, 10, 50, 15 * 60'000};
    auto s = std::make_shared<RecoverySettings>();
    s->keys = keys;
    // The trailing slash is deliberate: the tests expect ".../telegram/bot..." with a single
    // slash, so the joining of base and token has to cope with it.
    s->telegram_url = "http://127.0.0.1:9/telegram/";
    s->outbound = outbound;
    return s;
  }();
  std::vector<Route> routes;
  // The store the handlers are given, when not `store` itself.
  Store* serving = nullptr;
  // The Ed25519 seed of dev-1. The constructor stores the public key made from it and proof()
  // signs with it; changing one without the other breaks every proof.
  std::vector<std::uint8_t> seed = std::vector<std::uint8_t>(32, 9);
  std::string address = "198.51.100.4";

  // Seeds the store directly and not through `serving`, which a test can set only afterwards. The
  // vault is made before the device that belongs to it.
  Rig() {
    rebuild();
    const auto pair = ed25519_keypair_from_seed(seed);
    StoredDevice device{"dev-1", "Laptop", base64_encode(pair->public_key), "Linux", "", "", "t", std::nullopt, false, ""};
    EXPECT_TRUE(store->in_transaction(Store::Mode::write, [&](Transaction& tx) -> Status {
      if (auto st = tx.ensure_vault("acct", "v", "t"); !st) return st;
      if (auto st = store_account_secret(tx, settings->keys->server_key, system_random(), "acct", kTotpSecret, "t"); !st)
        return st;
      return tx.put_device("acct", "v", device);
    }));
  }
  // Run again after a change to `settings`, so that the handlers are made from the new values. The
  // key routes come along because the challenge, request and decision steps live there. The list
  // is replaced, not extended, so no route appears twice.
  void rebuild() {
    routes = key_routes(settings->keys);
    for (Route& r : recovery_routes(settings)) routes.push_back(std::move(r));
  }
  // Stands in for the router: finds the route by method and exact pattern, and hands over the
  // parameters as if they had been parsed from a path. A pattern that no route has fails the test
  // and yields a default answer.
  Response call(const std::string& method, const std::string& pattern, const Json& body,
                std::map<std::string, std::string, std::less<>> params,
                std::vector<std::pair<std::string, std::string>> headers = {}) {
    for (const Route& route : routes) {
      if (route.method != method || route.pattern != pattern) continue;
      Request r;
      r.method = method;
      r.body = body.dump();
      r.params = std::move(params);
      r.headers = std::move(headers);
      r.client_address = address;
      // A test that sets `serving` puts its wrapper between the handlers and the store, while the
      // Rig's own reads still go to `store`.
      Context ctx{serving ? *serving : *store, clock, system_random()};
      return route.handler(r, ctx);
    }
    ADD_FAILURE() << pattern;
    return {};
  }
  // The authenticator code of the clock's step (`offset` steps away).
  std::string code(int offset = 0) const { return totp_code_at_step(kTotpSecret, clock.ms / kTotpStepMs + offset); }
  // Asks for a fresh challenge on each call and signs its decoded bytes, not the Base64 text. The
  // challenge id has to come from the same answer as the signed bytes.
  Json proof() {
    Response c = call("POST", std::string(kDeviceVault) + "/challenge", {{"device_id", "dev-1"}},
                      {{"account_id", "acct"}, {"vault_id", "v"}});
    EXPECT_EQ(c.status, 200) << c.body;
    const Json j = Json::parse(c.body);
    const auto bytes = base64_decode(j["challenge"].get<std::string>());
    const auto signature = ed25519_sign(seed, *bytes);
    return {{"device_id", "dev-1"}, {"challenge_id", j["challenge_id"]}, {"device_signature", base64_encode(*signature)}};
  }
  // Fetches a valid device proof each time, so a refusal comes from the token, the chat id or the
  // code that the test varied.
  Response bind(const std::string& token, const std::string& chat, const std::string& totp) {
    return call("POST", std::string(kDeviceVault) + "/telegram",
                {{"bot_token", token}, {"chat_id", chat}, {"proof", proof()}, {"totp_code", totp}},
                {{"account_id", "acct"}, {"vault_id", "v"}});
  }
  struct Begun {
    std::string id, secret;
  };
  // The new device has a key pair of its own (seed bytes 3, against 9 for dev-1), and it is not
  // yet a device of the vault. The answer's secret is kept because the later steps have to present
  // it.
  Begun begin(const std::string& device_id = "dev-new") {
    const auto pair = ed25519_keypair_from_seed(std::vector<std::uint8_t>(32, 3));
    Response r = call("POST", "/keys/api/v1/device-authorization/requests",
                      {{"account_id", "acct"}, {"vault_id", "v"}, {"device_id", device_id},
                       {"device_public_key", base64_encode(pair->public_key)}, {"device_name", "New"}},
                      {});
    EXPECT_EQ(r.status, 200) << r.body;
    const Json j = Json::parse(r.body);
    return {j["request_id"], j["request_secret"]};
  }
  // The request secret goes in a header, not in the body. A test can pair one request's id with
  // another's secret by building the Begun itself.
  Response step(const Begun& b, const std::string& suffix, const Json& body,
                std::vector<std::pair<std::string, std::string>> extra = {}) {
    extra.emplace_back("x-device-request-secret", b.secret);
    return call("POST", std::string(kRequest) + "/" + suffix, body, {{"request_id", b.id}}, std::move(extra));
  }
  Response start(const Begun& b, const std::string& method, const std::string& totp) {
    return step(b, "lost-device", {{"method", method}, {"totp_code", totp}});
  }
  // Reads the row past the handlers. An unknown id leaves a default row and fails nothing here, so
  // the caller's own checks have to notice it.
  StoredAuthorization request(const std::string& id) {
    StoredAuthorization out;
    EXPECT_TRUE(store->in_transaction(Store::Mode::read, [&](Transaction& tx) -> Status {
      auto found = tx.authorization(id);
      if (!found) return fail(found.error());
      if (*found) out = **found;
      return ok();
    }));
    return out;
  }
  // The tests rely on the entries coming newest first: front() is the latest event and [1] the one
  // before it.
  std::vector<AuditEntry> audit() {
    std::vector<AuditEntry> out;
    EXPECT_TRUE(store->in_transaction(Store::Mode::read, [&](Transaction& tx) -> Status {
      auto entries = tx.audit_entries("", 1000);
      if (!entries) return fail(entries.error());
      out = std::move(*entries);
      return ok();
    }));
    return out;
  }
  // The code in the last message the Bot API was sent.
  std::string sent_code() {
    EXPECT_FALSE(outbound->sent.empty());
    // EXPECT_FALSE does not leave the function, so this return keeps back() from being called on
    // an empty list.
    if (outbound->sent.empty()) return "";
    const Json body = Json::parse(outbound->sent.back().body);
    return code_in_recovery_message(body["text"].get<std::string>()).value_or("");
  }
};

// Without a status member the whole body is returned, so a failed comparison prints the answer
// that came instead. The parse is told not to throw on a body that is not JSON.
std::string status_of(const Response& r) {
  const Json j = Json::parse(r.body, nullptr, false);
  return j.is_object() && j.contains("status") ? j["status"].get<std::string>() : j.dump();
}

// Looks for the text byte for byte, which shows that a sealed value does not carry it in plain
// form.
bool holds(std::span<const std::uint8_t> haystack, std::string_view needle) {
  const std::string_view text(reinterpret_cast<const char*>(haystack.data()), haystack.size());
  return text.find(needle) != std::string_view::npos;
}

TEST(RecoveryChat, BoundWithAProofAndACodeAndKeptSealed) {
  Rig rig;
  // A code that is surely wrong: "000000", unless that happens to be the right one at this time,
  // in which case "111111".
  EXPECT_EQ(rig.bind("123:bot-token", "42", "000000" == rig.code() ? "111111" : "000000").status, 400);
  // Characters that would leave the token's path segment are refused.
  for (const std::string& bad : std::vector<std::string>{"1/../x", "a?b", "a b", "a#b", "%2e", std::string(300, 'a')})
    EXPECT_EQ(rig.bind(bad, "42", rig.code()).status, 400) << bad;
  EXPECT_EQ(rig.bind("123:bot-token", "4\n2", rig.code()).status, 400);
  Json forged = rig.proof();
  // 64 bytes is the right length for an Ed25519 signature, so it is the check of the signature
  // that fails, not its shape. That answers 403, where malformed input above got 400.
  forged["device_signature"] = base64_encode(std::vector<std::uint8_t>(64, 1));
  EXPECT_EQ(rig.call("POST", std::string(kDeviceVault) + "/telegram",
                     {{"bot_token", "t"}, {"chat_id", "42"}, {"proof", forged}, {"totp_code", rig.code()}},
                     {{"account_id", "acct"}, {"vault_id", "v"}})
                .status,
            403);

  // The clock has not moved, so this is the same code the refused attempts carried: a refusal for
  // a bad token, chat id or signature must not use it up.
  const Response bound = rig.bind("123:bot-token", "42", rig.code());
  ASSERT_EQ(bound.status, 200) << bound.body;
  std::vector<std::uint8_t> sealed;
  ASSERT_TRUE(rig.store->in_transaction(Store::Mode::read, [&](Transaction& tx) -> Status {
    auto s = tx.sealed_recovery_chat("acct", "v");
    if (!s) return fail(s.error());
    sealed = *s;
    return ok();
  }));
  // Has to hold before the next check means anything, since an empty value would trivially not
  // contain the token.
  ASSERT_FALSE(sealed.empty());
  EXPECT_FALSE(holds(sealed, "bot-token"));
  // The same code serves no second binding.
  EXPECT_EQ(rig.bind("123:other", "43", rig.code()).status, 400);
  const auto audit = rig.audit();
  ASSERT_FALSE(audit.empty());
  EXPECT_EQ(audit.front().event, "recovery_chat_bind");
  // The newest entry is the second binding: a code already used is recorded just like a wrong one.
  // The successful binding comes right after it in the list.
  EXPECT_EQ(audit.front().outcome, "totp_invalid");
  EXPECT_EQ(audit[1].outcome, "ok");
  EXPECT_EQ(audit[1].device_id, "dev-1");
  EXPECT_EQ(audit[1].client_address, "198.51.100.4");
  for (const AuditEntry& e : audit) EXPECT_EQ((e.detail + e.outcome).find("bot-token"), std::string::npos);
}

TEST(LostDeviceTelegram, TheCodeGoesToTheBoundChatAndApprovesOnce) {
  Rig rig;
  ASSERT_EQ(rig.bind("123:bound-token", "42", rig.code()).status, 200);
  const auto begun = rig.begin();
  // The same code has just served the binding, and it still serves here: using it for one purpose
  // does not use it up for another.
  const Response waiting = rig.start(begun, "telegram", rig.code());
  ASSERT_EQ(waiting.status, 200) << waiting.body;
  EXPECT_EQ(status_of(waiting), "waiting_for_telegram");
  ASSERT_EQ(rig.outbound->sent.size(), 1u);
  const OutboundRequest& sent = rig.outbound->sent[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.url, "http://127.0.0.1:9/telegram/bot123:bound-token/sendMessage");
  EXPECT_EQ(sent.content_type, "application/json");
  EXPECT_EQ(Json::parse(sent.body)["chat_id"], "42");
  const std::string code = rig.sent_code();
  ASSERT_EQ(code.size(), 6u);
  const StoredAuthorization held = rig.request(begun.id);
  EXPECT_EQ(held.recovery_method, "telegram");
  EXPECT_FALSE(holds(held.sealed_recovery_code, code));

  // Started once: a second start while the code is in force is refused and sends nothing.
  EXPECT_EQ(rig.start(begun, "telegram", rig.code(1)).status, 409);
  EXPECT_EQ(rig.outbound->sent.size(), 1u);
  // Another request's secret proves nothing.
  const auto other = rig.begin("dev-other");
  // The other secret is genuine but belongs to another request. The right code comes with it, so
  // only the secret can be the cause of the 403.
  EXPECT_EQ(rig.step({begun.id, other.secret}, "telegram/verify", {{"code", code}}).status, 403);

  const Response approved = rig.step(begun, "telegram/verify", {{"code", code}});
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(status_of(approved), "approved");
  const Json j = Json::parse(approved.body);
  // The token names the new device that began the request, not the trusted one that bound the
  // chat.
  EXPECT_TRUE(j["device_sync_token"].get<std::string>().starts_with("v2.dev-new."));
  // Compares the whole header list: an answer that carries a token must not be cached.
  EXPECT_EQ(approved.headers, (std::vector<std::pair<std::string, std::string>>{{"Cache-Control", "no-store"}}));
  // Approval erases the sealed code, which leaves nothing for a second verification to match.
  EXPECT_TRUE(rig.request(begun.id).sealed_recovery_code.empty());
  // Single use.
  EXPECT_EQ(rig.step(begun, "telegram/verify", {{"code", code}}).status, 409);

  const auto audit = rig.audit();
  std::vector<std::string> events;
  for (const AuditEntry& e : audit)
    if (e.event.starts_with("recovery_") && e.detail.find(begun.id) != std::string::npos)
      events.push_back(e.event + ":" + e.outcome);
  // Newest first, so read from the end: the start, the refused second start, the foreign secret,
  // the approval, and the repeat after it.
  EXPECT_EQ(events, (std::vector<std::string>{"recovery_code_verify:not_waiting_for_telegram",
                                              "recovery_code_verify:ok", "recovery_code_verify:request_secret_invalid",
                                              "recovery_start:already_handled", "recovery_start:ok"}));
  for (const AuditEntry& e : audit) {
    EXPECT_EQ((e.detail + e.outcome).find(code), std::string::npos);
    EXPECT_EQ((e.detail + e.outcome).find("bound-token"), std::string::npos);
  }
}

// A database may run a writer's work again when it met another writer: the message still goes
// out once, and once only is the start audited.
TEST(LostDeviceTelegram, AStartWhoseTransactionsRunAgainSendsOneMessage) {
  Rig rig;
  testing::RerunningStore rerunning(*rig.store);
  rig.serving = &rerunning;
  ASSERT_EQ(rig.bind("123:bound-token", "42", rig.code()).status, 200);
  const auto begun = rig.begin();
  // Taken after the binding and the request, whose own transactions may have run again too; only
  // the reruns of the start are to count.
  const int reruns_before = rerunning.reruns;
  const Response waiting = rig.start(begun, "telegram", rig.code());
  ASSERT_EQ(waiting.status, 200) << waiting.body;
  EXPECT_EQ(status_of(waiting), "waiting_for_telegram");
  EXPECT_GE(rerunning.reruns - reruns_before, 2) << "the checks and the code put in force both ran twice";
  // Sending inside a transaction would send once per run. One message after at least two reruns
  // shows that it goes out between the transactions.
  ASSERT_EQ(rig.outbound->sent.size(), 1u);
  // The code in the message has to be the one put in force: a rerun that drew a new code would
  // leave the recipient with one that does not match.
  const Response approved = rig.step(begun, "telegram/verify", {{"code", rig.sent_code()}});
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(status_of(approved), "approved");
  int starts = 0;
  // The comparison adds 1 for a start and 0 for anything else.
  for (const AuditEntry& e : rig.audit()) starts += e.event == "recovery_start";
  EXPECT_EQ(starts, 1);
}

TEST(LostDeviceTelegram, TheDeploymentsTokenWinsAndWithoutAChatNothingIsSent) {
  Rig rig;
  const auto begun = rig.begin();
  // The refusal does not use up the code: the start further down presents the same one and
  // succeeds.
  EXPECT_EQ(rig.start(begun, "telegram", rig.code()).status, 400) << "no chat bound";
  rig.settings->bot_token = SecretString("999:deployment");
  rig.rebuild();
  // An empty token is accepted because the deployment's serves. The code is that of the step
  // before the current one, which is still taken.
  ASSERT_EQ(rig.bind("", "@recovery", rig.code(-1)).status, 200);
  ASSERT_EQ(rig.start(begun, "telegram", rig.code()).status, 200);
  // One message in all, so the refused start above sent nothing.
  ASSERT_EQ(rig.outbound->sent.size(), 1u);
  EXPECT_EQ(rig.outbound->sent[0].url, "http://127.0.0.1:9/telegram/bot999:deployment/sendMessage");
  EXPECT_EQ(Json::parse(rig.outbound->sent[0].body)["chat_id"], "@recovery");
}

TEST(LostDeviceTelegram, AFailedSendAnswersAnErrorAndUsesNothingUp) {
  struct Case {
    const char* name;
    Result<OutboundAnswer> answer;
  };
  // A send counts as delivered only when the status is 200 and the body is JSON with a true "ok";
  // the last two cases have the status but not the body.
  const std::vector<Case> cases = {
      {"no answer", fail("connection refused")},
      {"a refusal", OutboundAnswer{403, R"({"ok":false,"description":"Forbidden"})", {}}},
      {"a 200 that is no success", OutboundAnswer{200, R"({"ok":false})", {}}},
      {"not JSON", OutboundAnswer{200, "<html>", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_EQ(rig.bind("123:t", "42", rig.code(-1)).status, 200);
    const auto begun = rig.begin();
    // Only one answer is scripted, so the retry below finds the queue empty and gets the default
    // success.
    rig.outbound->answers.push_back(c.answer);
    const std::string totp = rig.code();
    const Response failed = rig.start(begun, "telegram", totp);
    EXPECT_EQ(failed.status, 502);
    EXPECT_EQ(Json::parse(failed.body), Json({{"error", "telegram_send_failed"}}));
    const StoredAuthorization after = rig.request(begun.id);
    // The request stays as begin() left it, without a code, so a retry is an ordinary first start.
    EXPECT_EQ(after.status, "waiting_for_trusted_device");
    EXPECT_TRUE(after.sealed_recovery_code.empty());
    EXPECT_EQ(rig.audit().front().outcome, "telegram_send_failed");
    // The same authenticator code serves the retry, and its code is the one in force.
    const Response again = rig.start(begun, "telegram", totp);
    ASSERT_EQ(again.status, 200) << again.body;
    // sent_code() reads the last message. The failed attempt was recorded as well, and its code
    // must not be the one that counts.
    EXPECT_EQ(rig.step(begun, "telegram/verify", {{"code", rig.sent_code()}}).status, 200);
  }
}

TEST(LostDeviceTelegram, WrongCodesPastTheLimitVoidTheCodeAndALapsedCodeCanBeAskedAgain) {
  Rig rig;
  ASSERT_EQ(rig.bind("123:t", "42", rig.code(-1)).status, 200);
  const auto begun = rig.begin();
  ASSERT_EQ(rig.start(begun, "telegram", rig.code()).status, 200);
  const std::string code = rig.sent_code();
  const std::string wrong = code == "000000" ? "000001" : "000000";
  // With the default limit, five wrong codes are each answered 403. The sixth try then gets 410
  // although its code is right.
  for (std::uint32_t i = 0; i < rig.settings->code_attempts; ++i)
    EXPECT_EQ(rig.step(begun, "telegram/verify", {{"code", wrong}}).status, 403) << i;
  // Void now, even for the right code.
  EXPECT_EQ(rig.step(begun, "telegram/verify", {{"code", code}}).status, 410);
  // The request itself survives the voided code, which is what lets a new start replace it.
  EXPECT_EQ(rig.request(begun.id).status, "waiting_for_telegram");

  // A new code may be asked for; it lapses after its life.
  rig.clock.ms += kTotpStepMs;
  // The clock has just moved one step because the first start used up the earlier authenticator
  // code.
  ASSERT_EQ(rig.start(begun, "telegram", rig.code()).status, 200);
  const std::string second = rig.sent_code();
  // 600,001 ms with the default life, one past the ten minutes. A lapsed code answers 410, like a
  // voided one.
  rig.clock.ms += rig.settings->code_life_ms + 1;
  EXPECT_EQ(rig.step(begun, "telegram/verify", {{"code", second}}).status, 410);
  ASSERT_EQ(rig.start(begun, "telegram", rig.code()).status, 200);
  EXPECT_EQ(rig.step(begun, "telegram/verify", {{"code", rig.sent_code()}}).status, 200);
}

TEST(LostDeviceDelayed, FinalizedOnlyAfterTheStoredTimeAndNeverRestarted) {
  Rig rig;
  const auto begun = rig.begin();
  // A wrong authenticator code is answered 401 here, where the binding of a chat answers 400.
  EXPECT_EQ(rig.start(begun, "delayed_48h", "000000" == rig.code() ? "111111" : "000000").status, 401);
  EXPECT_EQ(rig.start(begun, "weekly; forged audit line", rig.code()).status, 400);
  // The client's text for the method is not copied into the audit entry; a fixed phrase stands in
  // its place.
  EXPECT_EQ(rig.audit().front().detail, "request " + begun.id + " (unknown method)");
  // A line break (a forged second line) is refused with the body, before anything is audited.
  const auto audited = rig.audit().size();
  EXPECT_EQ(rig.start(begun, "weekly\nforged audit line", rig.code()).status, 400);
  EXPECT_EQ(rig.audit().size(), audited);
  EXPECT_EQ(rig.audit().front().detail, "request " + begun.id + " (unknown method)");
  const Response cooling = rig.start(begun, "delayed_48h", rig.code());
  ASSERT_EQ(cooling.status, 200) << cooling.body;
  EXPECT_EQ(status_of(cooling), "cooling_down");
  // Expected from the server's clock alone: kNow plus 172,800,000 ms.
  EXPECT_EQ(Json::parse(cooling.body)["recovery_available_at"], time_text(kNow + rig.settings->wait_ms));
  EXPECT_EQ(*rig.request(begun.id).recovery_available_ms, kNow + rig.settings->wait_ms);
  EXPECT_TRUE(rig.outbound->sent.empty());

  // Neither a new start (of either method) nor anything the client says about the time moves it.
  rig.clock.ms += kTotpStepMs;
  // The clock moved a step so that the code is unused; the 409 can then come only from the wait
  // already running.
  EXPECT_EQ(rig.start(begun, "delayed_48h", rig.code()).status, 409);
  EXPECT_EQ(rig.start(begun, "telegram", rig.code()).status, 409);
  // 172800000 ms is exactly the 48 hours, so a handler that believed either header would find the
  // wait over.
  const std::vector<std::pair<std::string, std::string>> claims = {
      {"date", "Tue, 01 Jan 2030 00:00:00 GMT"}, {"x-tessaryn-clock-offset", "172800000"}};
  EXPECT_EQ(rig.step(begun, "delayed/finalize", {{"totp_code", rig.code()}, {"now", "2030-01-01T00:00:00Z"}}, claims)
                .status,
            423);
  // One millisecond early is still refused with 423. The exact end, tried next, is enough.
  rig.clock.ms = kNow + rig.settings->wait_ms - 1;
  EXPECT_EQ(rig.step(begun, "delayed/finalize", {{"totp_code", rig.code()}}).status, 423);
  EXPECT_EQ(*rig.request(begun.id).recovery_available_ms, kNow + rig.settings->wait_ms);

  rig.clock.ms = kNow + rig.settings->wait_ms;
  // The end of the wait does not replace the authenticator: a wrong code still gets 401 and leaves
  // the request open for the right one.
  EXPECT_EQ(rig.step(begun, "delayed/finalize", {{"totp_code", "000000" == rig.code() ? "111111" : "000000"}}).status,
            401);
  const Response approved = rig.step(begun, "delayed/finalize", {{"totp_code", rig.code()}});
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(status_of(approved), "approved");
  EXPECT_EQ(rig.step(begun, "delayed/finalize", {{"totp_code", rig.code()}}).status, 409);
  const auto audit = rig.audit();
  EXPECT_EQ(audit.front().event, "recovery_finalize");
  EXPECT_EQ(audit[1].outcome, "ok");
}

TEST(LostDeviceDelayed, ATrustedDeviceMayRejectTheWait) {
  Rig rig;
  const auto begun = rig.begin();
  ASSERT_EQ(rig.start(begun, "delayed_48h", rig.code()).status, 200);
  // The decision is signed by dev-1, the trusted device, and needs no authenticator code.
  const Response decided = rig.call("POST", std::string(kDeviceVault) + "/requests/{request_id}/decision",
                                    {{"proof", rig.proof()}, {"decision", "not_me"}},
                                    {{"account_id", "acct"}, {"vault_id", "v"}, {"request_id", begun.id}});
  ASSERT_EQ(decided.status, 200) << decided.body;
  rig.clock.ms += rig.settings->wait_ms;
  // The wait is over by now, so the 409 comes from the rejection; a wait still running would have
  // answered 423.
  EXPECT_EQ(rig.step(begun, "delayed/finalize", {{"totp_code", rig.code()}}).status, 409);
}

TEST(LostDeviceSteps, UnknownRequestsAndMissingSecretsAreRefused) {
  Rig rig;
  const auto begun = rig.begin();
  // The body has no authenticator code either, yet the answer is 404: the request is looked up
  // first.
  EXPECT_EQ(rig.step({"request-none", begun.secret}, "lost-device", {{"method", "delayed_48h"}}).status, 404);
  // Calls the route directly because step() would add the secret header. Everything else is valid.
  EXPECT_EQ(rig.call("POST", std::string(kRequest) + "/lost-device", {{"method", "delayed_48h"}, {"totp_code", rig.code()}},
                     {{"request_id", begun.id}})
                .status,
            403);
  // The id ".." is refused for its form with 400, not looked up and answered 404.
  EXPECT_EQ(rig.call("POST", std::string(kRequest) + "/delayed/finalize", {}, {{"request_id", ".."}}).status, 400);
  // A request past its life is expired for recovery too.
  rig.clock.ms += 11 * 60'000;
  // Eleven minutes end a request that is still undecided. One whose wait has started outlives
  // that, as the finalize after 48 hours shows.
  EXPECT_EQ(rig.start(begun, "delayed_48h", rig.code()).status, 410);
}

TEST(RecoveryMessage, TheCodeReadsBackFromTheText) {
  // The leading zero has to survive, so the code is handled as text and never as a number.
  EXPECT_EQ(code_in_recovery_message(recovery_message("012345").view()), "012345");
  EXPECT_EQ(code_in_recovery_message("no code here"), std::nullopt);
  EXPECT_TRUE(valid_bot_token("123456:AA-b_c"));
  EXPECT_TRUE(valid_bot_token(""));
  EXPECT_FALSE(valid_bot_token("123/456"));
}

}  // namespace
}  // namespace tessaryn::server
