/*
 * Runs the recovery steps from a device that is not trusted yet, against a fake key service and a
 * fake Telegram. The world holds a trusted device and a requester; begin() leaves a pending entry
 * with the requester, and the steps then work on that entry. Full recoveries use the fake
 * service's own handling and its adjustable clock, while scripted answers cover the error mapping.
 * Throughout, the requester's store is what counts: the entry has to last until an approval has
 * been stored, and tokens may appear only then.
 */
#include "remote/device_recovery.hpp"

#include <gtest/gtest.h>

#include "remote/remote_test_support.hpp"
#include "sync/credentials.hpp"

namespace tessaryn::remote {
namespace {

using testing::JoiningDeviceWorld;

// The recovery chat bound by the trusted device, as the binding command sends it.
void bind_recovery_chat(JoiningDeviceWorld& t) {
  // A failed ASSERT_TRUE leaves only this helper, so the calling test carries on after the failure
  // is recorded.
  ASSERT_TRUE(send_signed_device_request(t.trusted_context(), "telegram",
                                         {{"bot_token", "bot"}, {"chat_id", "42"}, {"totp_code", t.code()}}));
}

TEST(LostDeviceRecovery, TheCodeFromTheRecoveryChatApprovesAndStoresTheTokens) {
  JoiningDeviceWorld t;
  bind_recovery_chat(t);
  const DeviceAuthorizationStarted started = t.begin();
  // The blanks around the vault id and the code show that both are trimmed: the entry stored for
  // v-1 is found, and the body checked below holds the bare code.
  auto waiting = start_lost_device_recovery(*t.requester.ctx, t.keys, " v-1 ", "telegram", " " + t.code() + " ");
  ASSERT_TRUE(waiting) << waiting.error();
  EXPECT_EQ(waiting->status, "waiting_for_telegram");
  EXPECT_EQ(waiting->recovery_method, "telegram");
  const auto start = testing::key_requests_to(t.fakes, "/v1/device-authorization/requests/" + started.request_id + "/lost-device");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].body, R"({"method":"telegram","totp_code":")" + t.code() + R"("})");
  const auto codes = t.fakes.key_service().recovery_codes();
  ASSERT_EQ(codes.size(), 1u);

  // Picks a code that is sure to be wrong: 000000, or 111111 should the real one happen to be
  // 000000.
  EXPECT_EQ(verify_device_recovery_telegram(*t.requester.ctx, t.keys, "v-1", "000000" == codes[0] ? "111111" : "000000")
                .error(),
            kDeviceVerificationFailed);
  EXPECT_EQ(*sync::load_device_sync_credential(t.requester_devices(), "v-1"), std::nullopt);
  // The wrong attempt has not used up the request or its code, so the right code is still
  // accepted, again with white space around it.
  auto approved = verify_device_recovery_telegram(*t.requester.ctx, t.keys, "v-1", "\t" + codes[0] + " ");
  ASSERT_TRUE(approved) << approved.error();
  EXPECT_EQ(approved->status, "approved");
  auto tokens = sync::load_device_sync_credential(t.requester_devices(), "v-1");
  // Checks first that the load worked and then that it found a credential.
  ASSERT_TRUE(tokens && *tokens);
  EXPECT_EQ(load_pending_device_authorization(t.requester_devices(), "v-1").error(), kDeviceRequestNotFound);
  // The tokens never reach the answer.
  const WipedString written = device_authorization_status_json(*approved);
  EXPECT_EQ(std::string(written.data(), written.size()).find("v2."), std::string::npos);
}

TEST(LostDeviceRecovery, AFailedSendToTheRecoveryChatIsRejectedAndChangesNothing) {
  JoiningDeviceWorld t;
  bind_recovery_chat(t);
  t.begin();
  // Fails one sendMessage; the retry further down gets the fake's normal answer.
  t.fakes.telegram().send_message.script({502, R"({"ok":false,"error_code":502})"});
  EXPECT_EQ(start_lost_device_recovery(*t.requester.ctx, t.keys, "v-1", "telegram", t.code()).error(),
            "device_authorization_rejected");
  auto still = device_authorization_status(*t.requester.ctx, t.keys, "v-1");
  ASSERT_TRUE(still) << still.error();
  // The failed start must leave the request in the status it had before, or the retry would start
  // from a different one.
  EXPECT_EQ(still->status, "waiting_for_trusted_device");
  // The message did reach the Bot API (its code was never put in force); the retry's code serves.
  ASSERT_EQ(t.fakes.telegram().send_message.requests().size(), 1u);
  EXPECT_EQ(t.fakes.telegram().send_message.requests()[0].path, "/telegram/botbot/sendMessage");
  auto waiting = start_lost_device_recovery(*t.requester.ctx, t.keys, "v-1", "telegram", t.code());
  ASSERT_TRUE(waiting) << waiting.error();
  EXPECT_EQ(waiting->status, "waiting_for_telegram");
  const auto codes = t.fakes.key_service().recovery_codes();
  // One code for each start. The second belongs to the retry and is the one the service accepts.
  ASSERT_EQ(codes.size(), 2u);
  auto approved = verify_device_recovery_telegram(*t.requester.ctx, t.keys, "v-1", codes[1]);
  ASSERT_TRUE(approved) << approved.error();
  EXPECT_EQ(approved->status, "approved");
}

TEST(LostDeviceRecovery, TheDelayedMethodWaitsFortyEightHoursOfTheServicesClock) {
  JoiningDeviceWorld t;
  t.begin();
  auto cooling = start_lost_device_recovery(*t.requester.ctx, t.keys, "v-1", "delayed_48h", t.code());
  ASSERT_TRUE(cooling) << cooling.error();
  EXPECT_EQ(cooling->status, "cooling_down");
  EXPECT_TRUE(cooling->recovery_available_at.has_value());
  // Tried at once, before the clock has moved, so the wait has only begun.
  EXPECT_EQ(finalize_delayed_device_recovery(*t.requester.ctx, t.keys, "v-1", t.code()).error(), kDeviceWaitingPeriod);
  // Stops one minute short of the wait, where finalizing must still be refused. The 60'000 ms
  // added afterwards bring the two advances to exactly kRecoveryWaitMs, and the same call is
  // approved.
  t.fakes.clock().advance_ms(fakes::KeyServiceFake::kRecoveryWaitMs - 60'000);
  EXPECT_EQ(finalize_delayed_device_recovery(*t.requester.ctx, t.keys, "v-1", t.code()).error(), kDeviceWaitingPeriod);
  // Two refused attempts have left the entry in place, which the final call needs for its request
  // id and secret.
  EXPECT_TRUE(load_pending_device_authorization(t.requester_devices(), "v-1"));
  t.fakes.clock().advance_ms(60'000);
  auto approved = finalize_delayed_device_recovery(*t.requester.ctx, t.keys, "v-1", t.code());
  ASSERT_TRUE(approved) << approved.error();
  EXPECT_EQ(approved->status, "approved");
  EXPECT_TRUE(*sync::load_device_sync_credential(t.requester_devices(), "v-1"));
}

TEST(LostDeviceRecovery, StatusesMapAndOnlyACompletingExactApprovalStores) {
  JoiningDeviceWorld t;
  const DeviceAuthorizationStarted started = t.begin();
  const std::string base = std::string(testing::kKeyApi) + "/v1/device-authorization/requests/" + started.request_id;
  // An approval with no token members: enough for the start, which reads a plain status, but not
  // for a completing step, which has to store tokens.
  const std::string approved_body = R"({"request_id":"r","status":"approved","expires_at":"e"})";
  const struct {
    const char* what;
    const char* step;
    fakes::FakeAnswer answer;
    std::string_view error;  // empty: answered
  } cases[] = {
      {"409", "/lost-device", {409, "{}"}, "device_authorization_rejected"},
      {"429", "/lost-device", {429, "{}"}, "device_authorization_rejected"},
      {"500", "/telegram/verify", {500, "{}"}, "device_authorization_rejected"},
      {"403", "/telegram/verify", {403, "{}"}, kDeviceVerificationFailed},
      {"410", "/delayed/finalize", {410, "{}"}, "device_authorization_expired"},
      {"not JSON", "/delayed/finalize", {200, "approved"}, kDeviceInvalid},
      {"a start answered approved", "/lost-device", {200, approved_body}, ""},
      {"a start whose token members are null (unknown keys there)", "/lost-device",
       {200, R"({"request_id":"r","status":"approved","expires_at":"e","device_sync_token":null})"}, ""},
      {"a completing step whose token members are null", "/telegram/verify",
       {200, R"({"request_id":"r","status":"approved","expires_at":"e","device_sync_token":null})"}, kDeviceInvalid},
      {"an approval without this device's tokens", "/telegram/verify", {200, approved_body},
       sync::kCredentialResponseInvalid},
      {"a status only resembling approval", "/delayed/finalize",
       {200, R"({"request_id":"r","status":"approved ","expires_at":"e"})"}, ""},
  };
  // All cases share one world and one pending entry. That works only because none of them may
  // change the store, which the two checks at the end of the loop confirm each time.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    t.fakes.script("POST", base + c.step, c.answer);
    // Begins as a failure that matches no expected error, so a case that never reached a call
    // could not pass.
    Result<DeviceAuthorizationStatus> answered = fail(Error("not called"));
    // The method "x" and the code "1" are arbitrary, because the scripted answer does not depend
    // on them.
    if (std::string_view(c.step) == "/lost-device")
      answered = start_lost_device_recovery(*t.requester.ctx, t.keys, "v-1", "x", "1");
    else if (std::string_view(c.step) == "/telegram/verify")
      answered = verify_device_recovery_telegram(*t.requester.ctx, t.keys, "v-1", "1");
    else
      answered = finalize_delayed_device_recovery(*t.requester.ctx, t.keys, "v-1", "1");
    if (c.error.empty()) {
      EXPECT_TRUE(answered) << answered.error();
    } else {
      EXPECT_EQ(answered.error(), c.error);
    }
    // Holds for the approved answers too, each for its own reason: a start never stores, a null
    // token makes the answer unreadable, missing tokens fail the store before the entry is
    // cleared, and "approved " is not the exact word.
    EXPECT_TRUE(load_pending_device_authorization(t.requester_devices(), "v-1")) << "the entry stays";
    EXPECT_EQ(*sync::load_device_sync_credential(t.requester_devices(), "v-1"), std::nullopt);
  }
  // With no service to answer, the error is kDeviceUnavailable and not one of the refusals above.
  EXPECT_EQ(start_lost_device_recovery(*t.requester.ctx, testing::closed_key_env(), "v-1", "telegram", "1").error(),
            kDeviceUnavailable);
}

TEST(LostDeviceRecovery, TheStoredIdIsOneSegmentAndTheSecretOnlyAValidHeader) {
  JoiningDeviceWorld t;
  // Puts an entry with a chosen id and secret into the requester's store without going through
  // begin(), so that values a service would not normally issue can be tried.
  const auto store_pending = [&](std::string_view id, std::string_view secret) {
    testing::save_test_pending(t.requester_devices(), id, secret);
  };
  // The slashes and the question mark of this id must be escaped, to %2F and %3F. Unescaped, the
  // ".." could lead the request out of requests/ and the "?" would cut off the step's ending.
  store_pending("../devices/revoke?", "s");
  // This request does go out and is refused by the service, unlike the ones below, which must stop
  // on this device.
  EXPECT_EQ(verify_device_recovery_telegram(*t.requester.ctx, t.keys, "v-1", "1").error(),
            "device_authorization_rejected");
  EXPECT_EQ(t.fakes.requests().back().path,
            std::string(testing::kKeyApi) + "/v1/device-authorization/requests/..%2Fdevices%2Frevoke%3F/telegram/verify");
  // Taken after the one request that is sent, so that the comparison below covers just the two
  // attempts between.
  const std::size_t before = t.fakes.requests().size();
  store_pending("", "s");
  EXPECT_EQ(start_lost_device_recovery(*t.requester.ctx, t.keys, "v-1", "telegram", "1").error(), kDeviceRequestNotFound);
  // A line break would end the header early, so this secret cannot be sent as one. The failure
  // shows as an unavailable service, not as a rejection.
  store_pending("r", "line\nbreak");
  EXPECT_EQ(start_lost_device_recovery(*t.requester.ctx, t.keys, "v-1", "telegram", "1").error(), kDeviceUnavailable);
  EXPECT_EQ(t.fakes.requests().size(), before) << "nothing sent";
  // No entry exists for v-2, which gives the same error as an entry whose id cannot be used.
  EXPECT_EQ(start_lost_device_recovery(*t.requester.ctx, t.keys, "v-2", "telegram", "1").error(), kDeviceRequestNotFound);
}

}  // namespace
}  // namespace tessaryn::remote
