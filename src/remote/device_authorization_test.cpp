/*
 * Checks the requesting device's authorisation flow at two levels. The first three tests hand
 * literal answers and states straight to the status reader, the JSON writer and the sync state
 * builder. The others start and poll requests against a fake key service, with AuthorizationWorld
 * supplying both the requesting device's store and a second device that decides on the request.
 * Scripted answers take the fake's place where a malformed or failing reply is needed, and most
 * checks then look at what the store holds, since a failed step must not leave or drop the wrong
 * things.
 */
#include "remote/device_authorization.hpp"

#include <gtest/gtest.h>

#include <string>

#include "remote/device_requests.hpp"
#include "remote/remote_test_support.hpp"
#include "sync/credentials.hpp"

namespace tessaryn::remote {
namespace {

// The status is fixed at 200 because the reader leaves the success check to its caller; only the
// body varies here.
http::Response status_answer(std::string_view body) {
  http::Response answer;
  answer.status = 200;
  answer.body.assign(body.data(), body.size());
  return answer;
}

TEST(DeviceAuthorizationStatusAnswer, ReadsTheSixFieldsAndTheTokensAndWritesOnlyTheSix) {
  // The keys come in a different order than the schema's, with an unknown nested value and a
  // "Status" in another case. Were case ignored, "Status" would count as a repeated "status" and
  // the answer would be refused.
  auto read = read_device_authorization_status(status_answer(
      R"({"status":"approved","request_id":"r-1","expires_at":"2026-01-01T00:00:00Z","recovery_method":null,)"
      R"("handled_at":"2026-01-01T00:01:00Z","unknown":{"x":[1]},"Status":"ignored",)"
      R"("device_sync_token":"v2.d.sync","backup_upload_token":"v2.d.backup"})"));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->device_sync_token, "v2.d.sync");
  EXPECT_EQ(read->backup_upload_token, "v2.d.backup");
  const DeviceAuthorizationStatus status = read->without_tokens();
  EXPECT_EQ(status.status, "approved");
  EXPECT_EQ(status.recovery_method, std::nullopt) << "a null counts as absent";
  const WipedString written = device_authorization_status_json(status);
  // Compares the exact text, which pins the schema's key order and shows the tokens are gone.
  // recovery_method was null in the answer and recovery_available_at was missing; both are written
  // as null.
  EXPECT_EQ(std::string(written.data(), written.size()),
            R"({"request_id":"r-1","status":"approved","recovery_method":null,"recovery_available_at":null,)"
            R"("expires_at":"2026-01-01T00:00:00Z","handled_at":"2026-01-01T00:01:00Z"})");

  // Without the tokens they are empty; the other statuses carry none anyway.
  auto bare = read_device_authorization_status(
      status_answer(R"({"request_id":"r","status":"cooling_down","expires_at":"e","recovery_available_at":"later"})"));
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->device_sync_token, "");
  EXPECT_EQ(bare->backup_upload_token, "");
  // The times are plain text to the reader: "later" passes through without being parsed as a date.
  EXPECT_EQ(bare->recovery_available_at, "later");
}

// Covers missing, repeated, mistyped and null members as well as bodies that are not exactly one
// object. A null is refused for a token yet accepted for recovery_method above, because the tokens
// are plain strings and the recovery fields are optionals.
TEST(DeviceAuthorizationStatusAnswer, AnythingButTheObjectOfTheRulesIsInvalid) {
  const struct {
    const char* what;
    const char* body;
  } cases[] = {
      {"request_id missing", R"({"status":"approved","expires_at":"e"})"},
      {"expires_at missing", R"({"request_id":"r","status":"approved"})"},
      {"a key only in another case", R"({"Request_id":"r","status":"approved","expires_at":"e"})"},
      {"a repeated key", R"({"request_id":"r","status":"approved","status":"rejected","expires_at":"e"})"},
      {"a null status", R"({"request_id":"r","status":null,"expires_at":"e"})"},
      {"a number for an optional text", R"({"request_id":"r","status":"s","expires_at":"e","handled_at":5})"},
      {"a null token", R"({"request_id":"r","status":"approved","expires_at":"e","device_sync_token":null})"},
      {"a number token", R"({"request_id":"r","status":"approved","expires_at":"e","backup_upload_token":1})"},
      {"an array", R"([{"request_id":"r","status":"s","expires_at":"e"}])"},
      {"the array form of the fields", R"(["r","s",null,null,"e",null])"},
      {"not JSON", "approved"},
      {"empty", ""},
      {"trailing text", R"({"request_id":"r","status":"s","expires_at":"e"} x)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = read_device_authorization_status(status_answer(c.body));
    ASSERT_FALSE(read);
    // One code for every case: a caller learns that the answer was unusable, not which rule it
    // broke.
    EXPECT_EQ(read.error(), kDeviceInvalid);
  }
}

TEST(AutomaticEnablePromptAfterApproval, AsksUnlessThisDeviceOptedOutKeepingTheSyncBookkeeping) {
  DeviceAuthorizationPendingSecret pending;
  pending.request_id = "r";
  pending.request_secret = "s";
  pending.server_url = "https://keys.example";
  pending.account_id = "acct-1";
  // Differs from the "v-1" passed as argument, so the expected state shows which of the two ids
  // was used.
  pending.vault_id = "stored-id";

  auto fresh = set_automatic_enable_prompt_after_approval("v-1", pending, std::nullopt);
  ASSERT_TRUE(fresh);
  sync::LocalDeviceSyncState expected;
  expected.vault_id = "v-1";
  expected.server_url = "https://keys.example";
  expected.account_id = "acct-1";
  expected.status = "automatic_enable_prompt";
  expected.automatic_enable_prompt = true;
  EXPECT_EQ(*fresh, expected);

  // The address, account, status and both flags differ from what an approval sets, so any of them
  // carried over would show in the comparison; the four remote and last-sync values are the ones
  // that must survive.
  sync::LocalDeviceSyncState current;
  current.vault_id = "v-1";
  current.server_url = "https://old.example";
  current.account_id = "old";
  current.automatic = true;
  current.pending = true;
  current.remote_version = "7";
  current.remote_hash = "h7";
  current.last_sync_at = "yesterday";
  current.last_sync_hash = "h6";
  current.status = "synced";
  auto kept = set_automatic_enable_prompt_after_approval("v-1", pending, current);
  ASSERT_TRUE(kept);
  // Built on the expectation for a fresh state: having had a state before may change these four
  // fields and nothing else.
  expected.remote_version = "7";
  expected.remote_hash = "h7";
  expected.last_sync_at = "yesterday";
  expected.last_sync_hash = "h6";
  EXPECT_EQ(*kept, expected);

  // Only this flag changes from the previous call, so the empty result can come from nothing else.
  current.automatic_opt_out = true;
  EXPECT_EQ(set_automatic_enable_prompt_after_approval("v-1", pending, current), std::nullopt);
}

// The requesting device (the world's data root) and a trusted one, "dev-1", already in the
// key service's vault "v-1" of "acct-1".
struct AuthorizationWorld : testing::RemoteWorld {
  // The vault has to be known to the fake before a request is made, or the request is refused, as
  // "acct-unknown" is below. The public key registered for "dev-1" belongs to the same test
  // credential that decide() uses.
  AuthorizationWorld() {
    fakes::FakeKeyVault vault;
    vault.account_id = "acct-1";
    vault.vault_id = "v-1";
    vault.devices["dev-1"] = testing::test_device_credential().device_public_key;
    fakes.key_service().put_vault(vault);
  }
  // Opened on the same context and locations as the code under test, so the checks read what that
  // code wrote.
  vault::DeviceStore devices() const { return w.ctx->device_store(w.ctx->locations()); }
  // Plays the other device. Success means the key service took the decision, not that it approved:
  // an "approve" with a wrong number also returns ok and leaves the request rejected.
  Status decide(std::string_view request_id, std::string_view decision, std::string_view number) {
    const DeviceAuthorizationContext trusted{keys, "acct-1", "v-1", testing::test_device_credential()};
    auto answer = send_signed_device_request(trusted, "requests/" + std::string(request_id) + "/decision",
                                             {{"decision", decision}, {"selected_number", number}});
    if (!answer) return fail(answer.error());
    return ok();
  }
  // The requests that reached the key service's request routes.
  std::vector<fakes::RecordedRequest> request_calls() const {
    // The prefix also matches the status and decision routes, so a test counts these calls before
    // it polls and takes back() for its latest one.
    std::vector<fakes::RecordedRequest> out;
    for (auto& r : fakes.requests())
      if (r.path.starts_with(std::string(testing::kKeyApi) + "/v1/device-authorization/requests")) out.push_back(r);
    return out;
  }
};

// Follows one request from start to approval, then starts another. The order matters: the first
// poll must leave the entry in place for the second, which uses it up.
TEST(DeviceAuthorizationRequest, ApprovedWithTheMatchingNumberStoresTheTokensAndAsksForAutomaticSync) {
  AuthorizationWorld t;
  // The ids carry spaces, a tab and a line break; the checks below use the bare ids, so both the
  // request body and the store key must have been trimmed.
  auto started = begin_device_authorization(*t.w.ctx, t.keys, " acct-1\t", "\nv-1 ");
  ASSERT_TRUE(started) << started.error();
  const auto calls = t.request_calls();
  ASSERT_EQ(calls.size(), 1u);
  // ordered_json keeps the members as they were sent; plain json would sort them and hide a change
  // of order.
  const auto sent = nlohmann::ordered_json::parse(calls[0].body);
  std::vector<std::string> keys_sent;
  for (const auto& item : sent.items()) keys_sent.push_back(item.key());
  EXPECT_EQ(keys_sent, (std::vector<std::string>{"account_id", "app_version", "device_id", "device_model",
                                                 "device_name", "device_public_key", "platform", "vault_id"}));
  EXPECT_EQ(sent["account_id"], "acct-1");
  EXPECT_EQ(sent["vault_id"], "v-1");
  EXPECT_EQ(sent["device_name"], vault::testing::kHostName);
  EXPECT_EQ(sent["platform"], "Linux");
  // The fake's own record is the reference for the number and the secret, so neither is checked
  // against a value that the code under test returned.
  const auto request = t.fakes.key_service().authorization_request(started->request_id);
  ASSERT_TRUE(request);
  EXPECT_EQ(started->matching_number, request->matching_number);

  // The credential and the entry are stored; the entry names the key service setting.
  auto device = t.devices().find_local_device_credential("v-1");
  // Two checks in one: the store could be read, and it holds a credential.
  ASSERT_TRUE(device && *device);
  EXPECT_EQ((*device)->device_id, sent["device_id"]);
  auto pending = load_pending_device_authorization(t.devices(), "v-1");
  ASSERT_TRUE(pending) << pending.error();
  EXPECT_EQ(pending->request_secret, request->request_secret);
  EXPECT_EQ(pending->server_url, *key_service_checked_url(t.keys));
  EXPECT_EQ(pending->account_id, "acct-1");

  // "waiting_for_trusted_device" is none of the statuses the client acts on, so this poll must
  // leave the entry alone.
  auto waiting = device_authorization_status(*t.w.ctx, t.keys, " v-1 ");
  ASSERT_TRUE(waiting) << waiting.error();
  EXPECT_EQ(waiting->status, "waiting_for_trusted_device");
  EXPECT_EQ(t.request_calls().back().header("x-device-request-secret"), request->request_secret);

  ASSERT_TRUE(t.decide(started->request_id, "approve", started->matching_number));
  auto approved = device_authorization_status(*t.w.ctx, t.keys, "v-1");
  ASSERT_TRUE(approved) << approved.error();
  EXPECT_EQ(approved->status, "approved");
  EXPECT_TRUE(approved->handled_at.has_value());
  auto tokens = sync::load_device_sync_credential(t.devices(), "v-1");
  ASSERT_TRUE(tokens && *tokens);
  // A token names its device in its second part, "v2.<device_id>.", which ties it to the identity
  // stored when the request was made.
  EXPECT_TRUE((*tokens)->device_sync_token.starts_with("v2." + (*device)->device_id + "."));
  auto state = sync::load_device_sync_state(t.devices(), "v-1");
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((*state)->status, "automatic_enable_prompt");
  EXPECT_TRUE((*state)->automatic_enable_prompt);
  EXPECT_EQ(load_pending_device_authorization(t.devices(), "v-1").error(), kDeviceRequestNotFound);
  // With the entry gone, a further poll ends at the load and has no request to ask about.
  EXPECT_EQ(device_authorization_status(*t.w.ctx, t.keys, "v-1").error(), kDeviceRequestNotFound);

  // A second request of the same vault keeps the device's identity.
  auto again = begin_device_authorization(*t.w.ctx, t.keys, "acct-1", "v-1");
  ASSERT_TRUE(again) << again.error();
  const auto resent = nlohmann::json::parse(t.request_calls().back().body);
  EXPECT_EQ(resent["device_id"], sent["device_id"]);
  EXPECT_EQ(resent["device_public_key"], sent["device_public_key"]);
}

// The decision sent is "approve"; the wrong number alone turns it into a rejection, and the client
// then drops the entry without storing tokens.
TEST(DeviceAuthorizationRequest, AWrongNumberRejectsAndDropsTheEntry) {
  AuthorizationWorld t;
  auto started = begin_device_authorization(*t.w.ctx, t.keys, "acct-1", "v-1");
  ASSERT_TRUE(started) << started.error();
  const auto choices = t.fakes.key_service().authorization_request(started->request_id)->choices;
  std::string wrong;
  // Ends with the last choice that is not the matching number; it would stay empty if the fake
  // offered no other choice.
  for (const std::string& c : choices)
    if (c != started->matching_number) wrong = c;
  ASSERT_TRUE(t.decide(started->request_id, "approve", wrong));
  auto rejected = device_authorization_status(*t.w.ctx, t.keys, "v-1");
  ASSERT_TRUE(rejected) << rejected.error();
  EXPECT_EQ(rejected->status, "rejected");
  EXPECT_EQ(load_pending_device_authorization(t.devices(), "v-1").error(), kDeviceRequestNotFound);
  // Dereferencing the result gives an optional, so nullopt here means the store was read and holds
  // no tokens.
  EXPECT_EQ(*sync::load_device_sync_credential(t.devices(), "v-1"), std::nullopt);
}

// Fails the call at three stages in turn: refused by the service, no connection, and a 200 whose
// body cannot be read. The store is checked once at the end and covers all three.
TEST(DeviceAuthorizationRequest, ARefusedOrUnansweredRequestStoresNothing) {
  AuthorizationWorld t;
  auto refused = begin_device_authorization(*t.w.ctx, t.keys, "acct-unknown", "v-1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "device_authorization_rejected");
  auto unreachable = begin_device_authorization(*t.w.ctx, testing::closed_key_env(), "acct-1", "v-1");
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error(), kDeviceUnavailable);
  // The number 42 stands where the schema requires a string, so the answer passes the success
  // check and fails only when read.
  t.fakes.script("POST", std::string(testing::kKeyApi) + "/v1/device-authorization/requests",
                 {200, R"({"request_id":"r","request_secret":"s","matching_number":42,"expires_at":"e"})"});
  auto invalid = begin_device_authorization(*t.w.ctx, t.keys, "acct-1", "v-1");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), kDeviceInvalid);
  EXPECT_EQ(*t.devices().find_local_device_credential("v-1"), std::nullopt);
  EXPECT_EQ(load_pending_device_authorization(t.devices(), "v-1").error(), kDeviceRequestNotFound);
}

TEST(DeviceAuthorizationRequest, TheStoredIdTravelsAsOneSegmentAndTheSecretOnlyAsAValidHeader) {
  AuthorizationWorld t;
  // Writes the entry directly, so a test can use ids and secrets that the fake did not issue.
  const auto store_pending = [&](std::string_view id, std::string_view secret) {
    testing::save_test_pending(t.devices(), id, secret);
  };
  // Unencoded, the slashes in "../devices/revoke?" would split the segment and the question mark
  // would begin a query; encoded, the whole id stays between "requests/" and "/status".
  const struct {
    const char* id;
    const char* path;
  } ids[] = {
      {"../devices/revoke?", "/v1/device-authorization/requests/..%2Fdevices%2Frevoke%3F/status"},
      {"a b", "/v1/device-authorization/requests/a%20b/status"},
  };
  for (const auto& c : ids) {
    SCOPED_TRACE(c.id);
    store_pending(c.id, "s");
    auto answer = device_authorization_status(*t.w.ctx, t.keys, "v-1");
    ASSERT_FALSE(answer);
    // The fake knows no such request. This code, unlike kDeviceRequestNotFound, shows that the
    // request was sent and answered.
    EXPECT_EQ(answer.error(), "device_authorization_status_rejected");
    EXPECT_EQ(t.request_calls().back().path, std::string(testing::kKeyApi) + c.path) << "the setting, not the entry's URL";
  }
  // Counts all requests, not just those to the request routes, so a stray call to another path
  // would show as well.
  const std::size_t before = t.fakes.requests().size();
  store_pending("", "s");
  // An empty id fails while the path is built, and the line break below fails when the request is
  // sent; the codes differ, but neither reaches the service.
  EXPECT_EQ(device_authorization_status(*t.w.ctx, t.keys, "v-1").error(), kDeviceRequestNotFound);
  store_pending("r", "line\nbreak");
  EXPECT_EQ(device_authorization_status(*t.w.ctx, t.keys, "v-1").error(), kDeviceUnavailable);
  EXPECT_EQ(t.fakes.requests().size(), before) << "nothing sent";
  // A tab is allowed inside a header value, so this secret travels unchanged and the service is
  // what turns the request down.
  store_pending("r", "with\ttab");
  EXPECT_EQ(device_authorization_status(*t.w.ctx, t.keys, "v-1").error(), "device_authorization_status_rejected");
  EXPECT_EQ(t.request_calls().back().header("x-device-request-secret"), "with\ttab");
}

TEST(DeviceAuthorizationRequest, AnApprovalWhoseTokensAreNotThisDevicesKeepsTheEntry) {
  AuthorizationWorld t;
  auto started = begin_device_authorization(*t.w.ctx, t.keys, "acct-1", "v-1");
  ASSERT_TRUE(started) << started.error();
  const std::string path = std::string(testing::kKeyApi) + "/v1/device-authorization/requests/" + started->request_id + "/status";
  // The first two cases pass the reader and are refused when the tokens are stored; the last fails
  // the success check before its body is read.
  const struct {
    const char* what;
    const char* body;
    std::string_view error;
  } cases[] = {
      {"another device's tokens",
       R"({"request_id":"r","status":"approved","expires_at":"e","device_sync_token":"v2.other.s","backup_upload_token":"v2.other.b"})",
       sync::kCredentialResponseInvalid},
      {"no tokens", R"({"request_id":"r","status":"approved","expires_at":"e"})", sync::kCredentialResponseInvalid},
      {"a 500", nullptr, "device_authorization_status_rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A null body selects the 500 answer.
    t.fakes.script("GET", path, c.body ? fakes::FakeAnswer{200, c.body} : fakes::FakeAnswer{500, "{}"});
    auto answer = device_authorization_status(*t.w.ctx, t.keys, "v-1");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
    // The entry is cleared only after the tokens are stored, so it survives each failure, and the
    // next case polls through it again.
    EXPECT_TRUE(load_pending_device_authorization(t.devices(), "v-1")) << "the entry stays";
  }
  // A status that only resembles approval is passed on.
  t.fakes.script("GET", path, {200, R"({"request_id":"r","status":"Approved","expires_at":"e"})"});
  // The comparison is case-sensitive. This answer has no tokens, so taking "Approved" for an
  // approval would fail with the credential error instead of succeeding.
  auto passed = device_authorization_status(*t.w.ctx, t.keys, "v-1");
  ASSERT_TRUE(passed) << passed.error();
  EXPECT_EQ(passed->status, "Approved");
  EXPECT_TRUE(load_pending_device_authorization(t.devices(), "v-1"));
}

}  // namespace
}  // namespace tessaryn::remote
