/*
 * Checks the device list and both revocations against a fake key service. Every test builds its
 * own world, in which this device is dev-1 and the vault is v-1 of account acct-1. A scripted
 * answer serves one request to its path; after that the fake answers from its own state. The
 * checks cover the returned error, the requests that were sent and what is left on the device:
 * session, credentials and sync state.
 */
#include "remote/device_list.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "remote/remote_test_support.hpp"
#include "sync/credentials.hpp"
#include "sync/device_state.hpp"

namespace tessaryn::remote {
namespace {

using testing::TrustedDeviceWorld;

// The trusted world with the pool and the device check the list and this device's revocation use.
struct DeviceListWorld : TrustedDeviceWorld {
  // One worker is enough, as each list call waits for its single task.
  ThreadPool pool{1, "device-list-test"};
  DeviceCheckEnv env;
  DeviceListWorld() {
    // A plain pointer to the context this world owns, so env must not be used after the world is
    // gone.
    env.store = w.ctx.get();
    env.keys = keys;
    env.sync = server_sync_steps(*w.ctx, w.ctx->model.getenv);
    // Gives the sign-out something to remove; without it, the later checks that the sync
    // credential is gone would pass even if nothing removed it.
    EXPECT_TRUE(sync::store_device_sync_credential(devices(), "v-1",
                                                   sync::DeviceSyncCredential("v2.dev-1.b", "v2.dev-1.s")));
  }
  Result<std::vector<AuthorizedDeviceSummary>> list() { return list_authorized_devices_task(w.state, pool, env); }
  // The current code as typed, with white space around it.
  RevocationProof proof(const SecretString& password) {
    // The returned proof refers to padded_code and to the caller's password instead of holding
    // copies, so both must outlive it, and a further call changes the text an earlier proof refers
    // to.
    typed_code = code();
    padded_code = " " + typed_code + "\n";
    return {password, padded_code};
  }
  std::string typed_code, padded_code;
};

TEST(AuthorizedDevices, MarksOnlyThisDevicesRowCurrentWhateverTheServiceSent) {
  DeviceListWorld t;
  const std::string path = std::string(testing::kKeyApi) + "/v1/device-authorization/vaults/acct-1/v-1/devices";
  // Opens with a comma so that each row can put its own members first. It leaves out last_seen_at
  // and is_current, the two members a row may lack.
  const std::string tail = R"(,"device_name":"n","platform":"Linux","device_model":"x86_64","app_version":"0.1.85",)"
                           R"("last_public_ip":"1.2.3.4","approximate_region":"r","created_at":"c")";
  // The first row claims to be current, the second differs from this device's id only in case, and
  // the third says false and carries an unknown member x. Only the third id equals dev-1 byte for
  // byte, so the flags come out as false, false, true.
  t.fakes.script("POST", path,
                 {200, R"([{"device_id":"other","is_current":true,"last_seen_at":"s")" + tail +
                           R"(},{"device_id":"DEV-1")" + tail + R"(},{"device_id":"dev-1","is_current":false,"x":1)" +
                           tail + "}]"});
  auto listed = t.list();
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].device_id, "other");
  EXPECT_FALSE((*listed)[0].is_current);
  EXPECT_FALSE((*listed)[1].is_current) << "ids differing in case are other devices";
  EXPECT_TRUE((*listed)[2].is_current);
  // The third row had no last_seen_at, which is written as null, and its unknown x is not written
  // back.
  const WipedString written = json::to_json_text((*listed)[2]);
  EXPECT_EQ(std::string(written.data(), written.size()),
            R"({"device_id":"dev-1","device_name":"n","platform":"Linux","device_model":"x86_64",)"
            R"("app_version":"0.1.85","last_public_ip":"1.2.3.4","approximate_region":"r","last_seen_at":null,)"
            R"("created_at":"c","is_current":true})");

  // The fake's own list: the vault's trusted devices, last seen at the list's proof.
  auto served = t.list();
  ASSERT_TRUE(served) << served.error();
  ASSERT_EQ(served->size(), 1u);
  EXPECT_TRUE(served->front().is_current);
  EXPECT_TRUE(served->front().last_seen_at.has_value());

  // An object is not a list, and the second body has a row cut off before created_at, a required
  // member. Both have to fail as unreadable and must not pass for a short or empty list.
  for (const std::string& body : {std::string("{}"), "[{\"device_id\":\"d\"" + tail.substr(0, tail.find(",\"created_at")) + "}]"}) {
    t.fakes.script("POST", path, {200, body});
    EXPECT_EQ(t.list().error(), kDeviceInvalid) << body;
  }
  // A server error says nothing about trust, so it must not sign the device out.
  t.fakes.script("POST", path, {500, "{}"});
  EXPECT_EQ(t.list().error(), kDeviceUnavailable);
  EXPECT_TRUE(t.w.has_session());
}

TEST(AuthorizedDevices, ARefusedDeviceIsSignedOut) {
  const struct {
    const char* what;
    bool drop_credential;
  } cases[] = {{"revoked at the key service", false}, {"no credential here", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceListWorld t;
    // The two cases fail at different points: without a credential no context can be built, while
    // the revoked device gets as far as the service's refusal. Both must end in the same sign-out.
    if (c.drop_credential) ASSERT_TRUE(t.devices().remove_local_device_credential("v-1"));
    else t.fakes.key_service().revoke_device("acct-1", "dev-1");
    EXPECT_EQ(t.list().error(), kDeviceRevoked);
    EXPECT_FALSE(t.w.has_session());
    EXPECT_EQ(*t.devices().find_local_device_credential("v-1"), std::nullopt);
    EXPECT_EQ(*sync::load_device_sync_credential(t.devices(), "v-1"), std::nullopt);
    // The first call closed the session, so the second stops at the locked vault and does not
    // report the revocation again.
    EXPECT_EQ(t.list().error(), "保险库未解锁");
  }
}

TEST(DeviceRevocation, AnotherDeviceIsRevokedAfterThePresenceCheckAndTheProof) {
  DeviceListWorld t;
  t.other_device("dev-2");
  const SecretString password(vault::testing::kStrongPassword);
  ASSERT_TRUE(revoke_authorized_device(t.w.state, *t.w.ctx, t.keys, "dev-2", t.proof(password)));
  EXPECT_EQ(t.presence->calls, 1);
  const auto sent = t.operations("devices/revoke");
  ASSERT_EQ(sent.size(), 1u);
  // The payload supplies target_device_id and totp_code; proof is added when the request is
  // signed.
  EXPECT_EQ(testing::written_keys(sent[0].body), (std::vector<std::string>{"proof", "target_device_id", "totp_code"}));
  EXPECT_EQ(nlohmann::json::parse(sent[0].body)["totp_code"], t.typed_code) << "trimmed";
  EXPECT_TRUE(t.fakes.key_service().vault("acct-1")->revoked_devices.count("dev-2"));
  EXPECT_TRUE(t.w.has_session());
  // The list no longer shows it; this device stays trusted.
  auto listed = t.list();
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().device_id, "dev-1");
}

TEST(DeviceRevocation, NothingIsSentWithoutTheConfirmationOrTheProof) {
  const struct {
    const char* what;
    Status presence;
    const char* password;
    bool locked;
    std::string_view error;
  } cases[] = {
      {"presence canceled", fail(Error(platform::kConfirmationCanceled)), vault::testing::kStrongPassword.data(), false,
       platform::kConfirmationCanceled},
      {"a wrong password", ok(), "wrong-but-long-enough", false, kDeviceRevocationAuthFailed},
      {"an empty password", ok(), "", false, kDeviceRevocationAuthFailed},
      {"locked", ok(), vault::testing::kStrongPassword.data(), true, "保险库未解锁"},
  };
  // The first three cases start with an open vault and the last with a locked one. There the
  // presence check passes and the session lookup fails, so the error is the locked vault's and not
  // kDeviceRevocationAuthFailed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceListWorld t;
    t.other_device("dev-2");
    t.answer_presence(c.presence);
    if (c.locked) {
      ASSERT_TRUE(vault::lock_vault(t.w.state));
    }
    const SecretString password{std::string_view(c.password)};
    EXPECT_EQ(revoke_authorized_device(t.w.state, *t.w.ctx, t.keys, "dev-2", t.proof(password)).error(), c.error);
    EXPECT_EQ(revoke_current_device(t.w.state, t.env, t.proof(password)).error(), c.error);
    // One call for each of the two revocations, which share the steps before the request.
    EXPECT_EQ(t.presence->calls, 2) << "asked first, even while locked";
    EXPECT_TRUE(t.operations("devices/revoke").empty());
    // A failed attempt must leave the session as it was, open or locked.
    EXPECT_EQ(t.w.has_session(), !c.locked);
  }
}

TEST(DeviceRevocation, ThisDeviceSignsItselfOutOnceTheServiceAccepted) {
  DeviceListWorld t;
  const SecretString password(vault::testing::kStrongPassword);
  // Refused at the key service: nothing changes here.
  t.fakes.script("POST", std::string(testing::kKeyApi) + "/v1/device-authorization/vaults/acct-1/v-1/devices/revoke",
                 {409, "{}"});
  // The scripted 409 is used up by this call, so the next attempt reaches the fake's own handling
  // and is accepted.
  EXPECT_EQ(revoke_current_device(t.w.state, t.env, t.proof(password)).error(), "device_authorization_already_handled");
  EXPECT_TRUE(t.w.has_session());
  EXPECT_TRUE(*t.devices().find_local_device_credential("v-1"));

  ASSERT_TRUE(revoke_current_device(t.w.state, t.env, t.proof(password)));
  // Looks at the last request, that of the accepted call. The test never passes an id, so dev-1
  // must come from the context's credential.
  EXPECT_EQ(nlohmann::json::parse(t.operations("devices/revoke").back().body)["target_device_id"], "dev-1");
  EXPECT_FALSE(t.w.has_session());
  EXPECT_EQ(*t.devices().find_local_device_credential("v-1"), std::nullopt);
  EXPECT_EQ(*sync::load_device_sync_credential(t.devices(), "v-1"), std::nullopt);
  auto state = sync::load_device_sync_state(t.devices(), "v-1");
  // The first half checks that the load worked, the second that a state was found: turning sync
  // off leaves a stored state with automatic false, not a missing one.
  ASSERT_TRUE(state && *state);
  EXPECT_FALSE((*state)->automatic);
  EXPECT_TRUE(std::filesystem::exists(t.w.file())) << "no vault file is deleted";
}

}  // namespace
}  // namespace tessaryn::remote
