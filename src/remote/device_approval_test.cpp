/*
 * Checks listing and deciding on device requests in test worlds that record the key service's
 * traffic, so a test can judge both the returned value and what was sent. The listing tests follow
 * one approval from start to end and probe how strictly rows are read. The decision tests cover
 * the order of presence check, vault and request, and how a request id becomes part of the path.
 */
#include "remote/device_approval.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "remote/device_authorization.hpp"
#include "remote/remote_test_support.hpp"

namespace tessaryn::remote {
namespace {

using testing::TrustedDeviceWorld;

// One request goes the whole way: started by the joining device, listed, approved with the
// matching number, seen as approved by the requester, then gone from the list. The later checks
// need the decision already made, so the order matters.
TEST(PendingDeviceAuthorizations, ListsTheRequestWithItsElevenMembersAndTheRightNumberApproves) {
  testing::JoiningDeviceWorld t;
  const DeviceAuthorizationStarted started = t.begin();
  auto listed = list_pending_device_authorizations(t.w.state, *t.w.ctx, t.keys);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  const PendingDeviceAuthorization& row = listed->front();
  EXPECT_EQ(row.request_id, started.request_id);
  EXPECT_EQ(row.status, "waiting_for_trusted_device");
  EXPECT_EQ(row.platform, "Linux");
  EXPECT_EQ(row.choices.size(), 3u);
  EXPECT_NE(std::find(row.choices.begin(), row.choices.end(), started.matching_number), row.choices.end());
  const WipedString written = json::to_json_text(*listed);
  // The listing holds one row, so dropping the first and last character, the array's brackets,
  // leaves a single object whose keys can be compared in order.
  const std::string text(written.data(), written.size());
  EXPECT_EQ(testing::written_keys(text.substr(1, text.size() - 2)), (std::vector<std::string>{"request_id", "status", "device_name", "platform", "device_model",
                                            "app_version", "public_ip", "approximate_region", "choices", "created_at",
                                            "expires_at"}));

  // The id is sent with spaces around it; the operation looked up below has none, which shows the
  // trimming.
  ASSERT_TRUE(decide_device_authorization(t.w.state, *t.w.ctx, t.keys, " " + started.request_id + " ", "approve",
                                          started.matching_number));
  EXPECT_EQ(t.presence->calls, 1);
  const auto sent = nlohmann::json::parse(t.operations("requests/" + started.request_id + "/decision").back().body);
  EXPECT_EQ(sent["decision"], "approve");
  EXPECT_EQ(sent["selected_number"], started.matching_number);
  auto status = device_authorization_status(*t.requester.ctx, t.keys, "v-1");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->status, "approved");
  // Decided once: a second decision is the other device's 409.
  EXPECT_EQ(decide_device_authorization(t.w.state, *t.w.ctx, t.keys, started.request_id, "reject", "").error(),
            "device_authorization_already_handled");
  auto after = list_pending_device_authorizations(t.w.state, *t.w.ctx, t.keys);
  ASSERT_TRUE(after) << after.error();
  EXPECT_TRUE(after->empty());
}

// Each case is one scripted answer to the same call. An unknown extra member is tolerated, while a
// wrong container, a missing member or a wrong type fails the whole listing.
TEST(PendingDeviceAuthorizations, AnAnswerThatIsNotAnArrayOfWholeRowsIsInvalid) {
  TrustedDeviceWorld t;
  const std::string path = std::string(testing::kKeyApi) + "/v1/device-authorization/vaults/acct-1/v-1/pending";
  // Ten members without braces and without choices, for the cases to complete or spoil. The null
  // case cuts this text after its first comma to replace request_id.
  const std::string row =
      R"("request_id":"r","status":"cooling_down","device_name":"n","platform":"p","device_model":"m",)"
      R"("app_version":"1","public_ip":"1.2.3.4","approximate_region":"x","created_at":"c","expires_at":"e")";
  const struct {
    const char* what;
    std::string body;
    bool valid;
  } cases[] = {
      {"an empty array", "[]", true},
      {"a row with an unknown member", "[{" + row + R"(,"choices":["12"],"extra":1}])", true},
      {"an object", "{" + row + R"(,"choices":[]})", false},
      {"a row without choices", "[{" + row + "}]", false},
      {"a number among the choices", "[{" + row + R"(,"choices":[12]}])", false},
      {"a null text", R"([{"request_id":null,)" + row.substr(row.find(',') + 1) + R"(,"choices":[]}])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    t.fakes.script("POST", path, {200, c.body});
    auto listed = list_pending_device_authorizations(t.w.state, *t.w.ctx, t.keys);
    EXPECT_EQ(static_cast<bool>(listed), c.valid) << (listed ? "" : listed.error());
    if (!listed) {
      EXPECT_EQ(listed.error(), kDeviceInvalid);
    }
  }
  // A refusal is answered as it is: the list never signs the device out.
  t.fakes.script("POST", path, {401, "{}"});
  EXPECT_EQ(list_pending_device_authorizations(t.w.state, *t.w.ctx, t.keys).error(), kDeviceVerificationFailed);
  EXPECT_TRUE(t.w.has_session());
}

// The prompt is counted once in each case, the locked vault included, so it comes before the
// vault's state is judged.
TEST(DeviceDecision, ThePresenceCheckComesFirstAndARefusalSendsNothing) {
  const struct {
    const char* what;
    Status presence;
    bool locked;
    std::string_view error;
  } cases[] = {
      {"canceled", fail(Error(platform::kConfirmationCanceled)), false, platform::kConfirmationCanceled},
      {"unavailable", fail(Error(platform::kConfirmationUnavailable)), false, platform::kConfirmationUnavailable},
      {"confirmed, vault locked", ok(), true, "保险库未解锁"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh world per case, so the prompt count and the recorded requests belong to that case
    // alone.
    TrustedDeviceWorld t;
    t.answer_presence(c.presence);
    if (c.locked) {
      ASSERT_TRUE(vault::lock_vault(t.w.state));
    }
    EXPECT_EQ(decide_device_authorization(t.w.state, *t.w.ctx, t.keys, "r-1", "approve", "12").error(), c.error);
    EXPECT_EQ(t.presence->calls, 1);
    EXPECT_TRUE(testing::key_requests_all(t.fakes).empty());
  }
}

// Characters that would change the path are escaped: "/" becomes %2F and "?" becomes %3F. An inner
// space becomes %20, while outer ones are trimmed.
TEST(DeviceDecision, TheRequestIdIsOneSegmentAndABlankOneSendsNothing) {
  TrustedDeviceWorld t;
  const struct {
    const char* id;
    const char* operation;
  } ids[] = {
      {"../devices/revoke?", "requests/..%2Fdevices%2Frevoke%3F/decision"},
      {" a b ", "requests/a%20b/decision"},
  };
  for (const auto& c : ids) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(decide_device_authorization(t.w.state, *t.w.ctx, t.keys, c.id, " not_me", " ").error(),
              "device_authorization_rejected");
    const auto sent = t.operations(c.operation);
    ASSERT_EQ(sent.size(), 1u);
    const auto body = nlohmann::json::parse(sent[0].body);
    EXPECT_EQ(body["decision"], " not_me") << "the decision goes as given";
    EXPECT_EQ(body["selected_number"], " ");
  }
  EXPECT_TRUE(t.operations("devices/revoke").empty());
  // The cases above left requests behind, so the count is compared with its value just before the
  // call, not with zero.
  const std::size_t before = testing::key_requests_all(t.fakes).size();
  EXPECT_EQ(decide_device_authorization(t.w.state, *t.w.ctx, t.keys, "  ", "approve", "1").error(),
            kDeviceRequestNotFound);
  EXPECT_EQ(testing::key_requests_all(t.fakes).size(), before);
}

}  // namespace
}  // namespace tessaryn::remote
