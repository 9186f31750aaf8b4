/*
 * Checks how the sync credentials are resolved, requested, validated and stored, using real calls
 * against an in-process fake server and a device store in a temporary folder. The tests go from
 * completing a document's connection settings, through storing tokens and bootstrapping a device,
 * to binding an authenticator and fetching tokens that a document lacks. Server replies are either
 * the fake's own behaviour or scripted per path, and failures are compared by exact error text.
 * Failure cases also check what is left behind: no device stored, the earlier tokens kept, or the
 * document's settings unchanged.
 */
#include "sync/credentials.hpp"

#include <gtest/gtest.h>

#include "sync/sync_test_support.hpp"
#include "vault/store/session_test_support.hpp"

namespace tessaryn::sync {
namespace {


// A device store under a temporary data folder, and the sync environment pointing at the fakes.
struct CredentialRig {
  SyncServerRig server;
  vault::testing::SessionWorld world;
  // Must stay below server and world: members are initialised in declaration order, and make_env
  // reads both of them.
  SyncEnv env = make_env();

  // Starts from the environment of the temporary store's context, then swaps in the fake server's
  // variables and call settings, so requests reach the fake while storage stays in the temporary
  // folder.
  SyncEnv make_env() {
    SyncEnv e = sync_env_for(*world.ctx);
    e.env = server.env;
    e.call = server.call();
    return e;
  }
  vault::ServerSyncSettings settings() const { return server.connection(); }
  // Stores a newly generated identity and hands the same one back, so a test can build tokens from
  // its device id. The store takes its copy by move, which is why the private key is cloned
  // explicitly first.
  LocalDeviceCredential register_device(const std::string& vault_id = "vault-1") {
    LocalDeviceCredential device = new_local_device_credential(system_random(), "desk-7");
    LocalDeviceCredential copy{device.device_id, device.device_name, device.device_public_key,
                               device.device_private_key.clone()};
    EXPECT_TRUE(env.store.upsert_local_device_credential(vault_id, std::move(copy)));
    return device;
  }
};

TEST(SyncConnectionResolution, CompletesTheSettingsOrRefuses) {
  SyncServerRig rig;
  const std::string service = rig.vars.at("TESSARYN_SYNC_URL");
  vault::VaultData doc;
  doc.server_sync.enabled = true;
  doc.server_sync.account_id = "acct";
  doc.server_sync.vault_id = "v";
  // A blank URL counts as no configuration even though the account and vault are filled in and the
  // environment names a service.
  doc.server_sync.server_url = " \t";
  EXPECT_EQ(resolve_sync_connection(doc, rig.env).error(), kSyncNotConfigured);

  // The document's own URL only shows that sync is configured: the resolved connection uses the
  // service from the environment instead. The document's token does win, with its surrounding
  // spaces trimmed.
  doc.server_sync.server_url = "https://elsewhere.example";
  doc.server_sync.sync_token = "  own-token ";
  auto own = resolve_sync_connection(doc, rig.env);
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(own->server_url, service);
  EXPECT_EQ(own->sync_token, "own-token");

  // With only remote unlock enabled, the account and vault are taken from the remote unlock
  // settings. The document has no token of its own here, so the fake's default one is expected.
  vault::VaultData remote;
  remote.remote_unlock.enabled = true;
  remote.remote_unlock.account_id = "ru-acct";
  remote.remote_unlock.vault_id = "ru-vault";
  auto filled = resolve_sync_connection(remote, rig.env);
  ASSERT_TRUE(filled) << filled.error();
  EXPECT_TRUE(filled->enabled);
  EXPECT_EQ(filled->status, "remote_unlock_totp");
  EXPECT_EQ(filled->account_id, "ru-acct");
  EXPECT_EQ(filled->vault_id, "ru-vault");
  EXPECT_EQ(filled->sync_token, fakes::SyncFake::kDefaultSyncToken);

  EXPECT_EQ(resolve_sync_connection(vault::VaultData{}, rig.env).error(), kSyncNotConfigured);

  vault::ServerSyncSettings with_tokens = *own;
  with_tokens.backup_upload_token = "b";
  with_tokens.device_sync_token = "d";
  const vault::ServerSyncSettings snapshot = sync_connection_snapshot(with_tokens);
  // Joining the three tokens gives an empty string only if each of them is empty, so one
  // comparison covers them all. The account id must survive the snapshot.
  EXPECT_EQ(snapshot.sync_token + snapshot.backup_upload_token + snapshot.device_sync_token, "");
  EXPECT_EQ(snapshot.account_id, "acct");
}

TEST(DeviceSyncCredentials, OnlyThisDevicesTokensAreStored) {
  CredentialRig rig;
  // Tokens read as "v2.", the device id, a dot and the rest. With no device registered for the
  // vault there is no id to compare with, and the store refuses them with a different error than
  // for a foreign id.
  const DeviceSyncCredential tokens("v2.someone.b1", "v2.someone.d1");
  EXPECT_EQ(store_device_sync_credential(rig.env.store, "vault-1", tokens).error(), kDeviceNotRegistered);
  const LocalDeviceCredential device = rig.register_device();
  const std::string prefix = "v2." + device.device_id + ".";
  ASSERT_TRUE(store_device_sync_credential(rig.env.store, "vault-1", {prefix + "b1", prefix + "d1"}));

  // Each pair has exactly one bad token, so both positions are checked separately. The third case
  // omits the dot after the device id: matching "v2." plus the id alone would let it through, and
  // also any longer id that begins with this one.
  const DeviceSyncCredential refused[] = {{"v2.other-device.b2", prefix + "d2"},
                                          {prefix + "b2", "v2.other-device.d2"},
                                          {"v2." + device.device_id + "b2", prefix + "d2"}};
  for (const DeviceSyncCredential& c : refused)
    EXPECT_EQ(store_device_sync_credential(rig.env.store, "vault-1", c).error(), kCredentialResponseInvalid);
  // After three refusals the first pair is still whole. In the first two cases one of the tokens
  // was valid, so this also shows that a half-valid pair replaces nothing.
  auto kept = load_device_sync_credential(rig.env.store, "vault-1");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->backup_upload_token, prefix + "b1");
  EXPECT_EQ((*kept)->device_sync_token, prefix + "d1");
  // The dereference yields the optional inside the result: a vault without tokens is a successful
  // load of nothing, not an error.
  EXPECT_FALSE(*load_device_sync_credential(rig.env.store, "vault-2"));
}

TEST(DeviceSyncCredentials, BootstrapRegistersTheFirstDeviceOnly) {
  CredentialRig rig;
  rig.server.bind_secret();
  // The spaces around the code must not reach the server; the request body checked further down
  // holds the bare code.
  auto first = bootstrap_device_sync_credential(rig.settings(), " " + rig.server.code() + " ", rig.env);
  ASSERT_TRUE(first) << first.error();
  auto device = rig.env.store.find_local_device_credential("vault-1");
  ASSERT_TRUE(device && *device);
  EXPECT_EQ((*device)->device_name, vault::testing::kHostName);
  // rfind with position 0 can match only at the start, so this is a prefix test: the token must
  // belong to the device the bootstrap has just created and stored.
  EXPECT_EQ(first->device_sync_token.rfind("v2." + (*device)->device_id + ".", 0), 0u);
  auto stored = load_device_sync_credential(rig.env.store, "vault-1");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->device_sync_token, first->device_sync_token);
  const auto registered = rig.server.fakes.sync().account("acct-1")->vaults.at("vault-1").devices;
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].platform, "Linux");
  EXPECT_EQ(registered[0].device_public_key, (*device)->device_public_key);
  // The body of the latest recorded request shows what was really sent, including the fields the
  // fake's device list is not checked for.
  const auto sent = nlohmann::json::parse(rig.server.sync_requests().back().body);
  EXPECT_EQ(sent["totp_code"], rig.server.code());
  EXPECT_EQ(sent["app_version"], "0.1.85");
  EXPECT_EQ(sent["device_model"], "x86_64");

  // Another device of the same vault (a fresh data folder) needs an approval: without the signed
  // request it is refused, and nothing of it is stored.
  CredentialRig second;
  second.server.bind_secret();
  // Seeding an earlier device is what turns this into the approval case; the same call on a vault
  // without devices succeeded above.
  auto [b, d] = second.server.fakes.sync().seed_device("acct-1", "vault-1", {"earlier", "n", "k", "Linux", false});
  (void)b;
  (void)d;
  EXPECT_EQ(bootstrap_device_sync_credential(second.settings(), second.server.code(), second.env).error(),
            kExistingDevicesRequireApproval);
  EXPECT_FALSE(*second.env.store.find_local_device_credential("vault-1"));

  // A device the others approved (its identity stored by the authorisation) gets its tokens
  // through the signed request, and they are stored.
  const LocalDeviceCredential approved_device = second.register_device();
  // Stands in for the signed request and builds both tokens from the id of the device it is given.
  // Tokens with a fixed id would fail the ownership check made before storing.
  second.env.request_device_sync_credentials = [](const DeviceCredentialsRequest& request, const SyncCallEnv&) {
    ServerSyncCredentialEnvelope granted;
    granted.backup_upload_token = "v2." + request.device->device_id + ".b";
    granted.device_sync_token = "v2." + request.device->device_id + ".d";
    return Result<ServerSyncCredentialEnvelope>(std::move(granted));
  };
  // The same call that was refused above now succeeds, because this vault has a local device
  // identity and the signed request is answered.
  auto approved = bootstrap_device_sync_credential(second.settings(), second.server.code(), second.env);
  ASSERT_TRUE(approved) << approved.error();
  EXPECT_EQ(approved->device_sync_token, "v2." + approved_device.device_id + ".d");
  EXPECT_TRUE(*load_device_sync_credential(second.env.store, "vault-1"));
}

TEST(DeviceSyncCredentials, BootstrapFailuresHaveTheirTexts) {
  CredentialRig rig;
  const std::string path = "/sync/api/v1/device-authorization/devices/bootstrap";
  // A server error and a malformed success are told apart: status 500 gives the rejected text,
  // while status 200 with a number where a token string belongs gives the invalid response text.
  rig.server.fakes.script("POST", path, {500, "{}"});
  EXPECT_EQ(bootstrap_device_sync_credential(rig.settings(), "123456", rig.env).error(), kBootstrapRejected);
  rig.server.fakes.script("POST", path, {200, "{\"device_sync_token\":1}"});
  EXPECT_EQ(bootstrap_device_sync_credential(rig.settings(), "123456", rig.env).error(), kCredentialResponseInvalid);
  vault::ServerSyncSettings closed = rig.settings();
  // Nothing listens on this port, so the connection itself fails and the error is the unavailable
  // one, not a rejection.
  closed.server_url = "http://127.0.0.1:" + std::to_string(fakes::closed_loopback_port());
  EXPECT_EQ(bootstrap_device_sync_credential(closed, "123456", rig.env).error(), kAuthorizationUnavailable);
  // Plain http is accepted for the loopback address used above but refused for any other host such
  // as this one, with its own error text.
  closed.server_url = "http://sync.example.com";
  EXPECT_EQ(bootstrap_device_sync_credential(closed, "123456", rig.env).error(),
            "remote_unlock_server_url_must_use_https");
  // None of the four failures may leave a device identity behind, or a later attempt would find a
  // device that the server never registered.
  EXPECT_FALSE(*rig.env.store.find_local_device_credential("vault-1"));
}

TEST(DeviceSyncCredentials, TheAuthenticatorBindingSendsSecretAndCode) {
  CredentialRig rig;
  // The padded secret is sent trimmed, and the fake then holds the decoded bytes, which the
  // comparison with the raw secret confirms.
  auto bound = fetch_server_sync_credential(rig.settings(), " " + rig.server.secret_base64() + " ",
                                            rig.server.code(), rig.env);
  ASSERT_TRUE(bound) << bound.error();
  EXPECT_FALSE(bound->backup_upload_token.empty());
  EXPECT_EQ(rig.server.fakes.sync().account("acct-1")->totp_secret, rig.server.secret);
  const fakes::RecordedRequest sent = rig.server.sync_requests().back();
  EXPECT_EQ(sent.path, "/sync/api/v1/sync/vaults/acct-1/vault-1/totp");
  // Compared as text, not as parsed JSON, so the key order and the absence of further fields are
  // checked as well.
  EXPECT_EQ(sent.body, R"({"totp_code":")" + rig.server.code() + R"(","totp_secret_base64":")" +
                           rig.server.secret_base64() + R"("})");
  // The code travels in the body alone for this request; it must not be repeated as a header.
  EXPECT_EQ(sent.headers.count("x-totp-code"), 0u);

  EXPECT_EQ(fetch_server_sync_credential(rig.settings(), rig.server.secret_base64(), "000000", rig.env).error(),
            kTotpBindRefused);
  // A success whose backup token is only a space is as invalid as one without it, even though the
  // other token is present.
  rig.server.fakes.script("POST", sent.path, {200, R"({"backup_upload_token":" ","device_sync_token":"d"})"});
  EXPECT_EQ(fetch_server_sync_credential(rig.settings(), "c2VjcmV0", "123456", rig.env).error(),
            kServerCredentialResponseInvalid);
  vault::ServerSyncSettings closed = rig.settings();
  closed.server_url = "http://127.0.0.1:" + std::to_string(fakes::closed_loopback_port());
  EXPECT_EQ(fetch_server_sync_credential(closed, "c2VjcmV0", "123456", rig.env).error(), kTotpBindFailed);
}

TEST(DeviceSyncCredentials, UpgradesAskOnlyWhenTheTokenIsMissing) {
  CredentialRig rig;
  rig.server.bind_secret();
  vault::VaultData doc;
  doc.server_sync = rig.settings();
  doc.server_sync.server_url = "https://configured.example";
  // A token already held means no work: both calls return false, need no code and send nothing, as
  // the empty request list proves.
  doc.server_sync.backup_upload_token = "held";
  doc.server_sync.device_sync_token = "held";
  EXPECT_FALSE(*request_backup_credential(doc, "", rig.env));
  EXPECT_FALSE(*request_device_sync_credential(doc, "", rig.env));
  EXPECT_TRUE(rig.server.sync_requests().empty());

  doc.server_sync.backup_upload_token.clear();
  doc.server_sync.device_sync_token.clear();
  // A blank code and a malformed one give different errors: " " reports that the credential is
  // required, while the five digits of "12345" report that a code is required.
  EXPECT_EQ(request_backup_credential(doc, " ", rig.env).error(), kBackupCredentialRequired);
  EXPECT_EQ(request_device_sync_credential(doc, "", rig.env).error(), kDeviceSyncCredentialRequired);
  EXPECT_EQ(request_backup_credential(doc, "12345", rig.env).error(), kTotpCodeRequired);

  ASSERT_TRUE(*request_backup_credential(doc, rig.server.code(), rig.env));
  EXPECT_FALSE(doc.server_sync.backup_upload_token.empty());
  // A successful request also writes the resolved service address back into the document,
  // replacing the configured one. It fills only its own token, so the device sync token is still
  // empty until the second request.
  EXPECT_EQ(doc.server_sync.server_url, rig.server.vars.at("TESSARYN_SYNC_URL"));
  EXPECT_TRUE(doc.server_sync.device_sync_token.empty());
  ASSERT_TRUE(*request_device_sync_credential(doc, rig.server.code(), rig.env));
  EXPECT_FALSE(doc.server_sync.device_sync_token.empty());
  EXPECT_EQ(doc.server_sync.status, "device_sync_ready");

  const std::string base = "/sync/api/v1/sync/vaults/acct-1/vault-1/";
  // The two endpoints map the same status to different texts: 403 is the shared authorisation
  // error for the backup credential but a text of its own for device sync. The 200 rows reply with
  // empty tokens, and 418 stands for a status without a specific mapping.
  const std::tuple<std::string, int, std::string_view> failures[] = {
      {"backup-credential", 401, kFetchAuthFailed},
      {"backup-credential", 403, kFetchAuthFailed},
      {"backup-credential", 404, kFetchNotFound},
      {"backup-credential", 429, kFetchRateLimited},
      {"backup-credential", 500, kBackupCredentialFailed},
      {"backup-credential", 200, kBackupCredentialResponseInvalid},
      {"device-sync-credential", 400, "device_sync_credential_invalid_request"},
      {"device-sync-credential", 403, "device_sync_credential_unauthorized"},
      {"device-sync-credential", 409, "device_sync_credential_conflict"},
      {"device-sync-credential", 429, "device_sync_credential_rate_limited"},
      {"device-sync-credential", 503, "device_sync_credential_server_error"},
      {"device-sync-credential", 418, "device_sync_credential_request_failed"},
      {"device-sync-credential", 200, kCredentialResponseInvalid},
  };
  for (const auto& [suffix, status, error] : failures) {
    // A new document for each row, because a token left from an earlier row would end the call
    // before any request was made.
    vault::VaultData fresh;
    fresh.server_sync = rig.settings();
    rig.server.fakes.script("POST", base + suffix, {status, R"({"backup_upload_token":"","device_sync_token":""})"});
    auto got = suffix == "backup-credential" ? request_backup_credential(fresh, "123456", rig.env)
                                             : request_device_sync_credential(fresh, "123456", rig.env);
    EXPECT_EQ(got.error(), error) << suffix << " " << status;
    // A failed request must leave the sync settings exactly as they were, with no partial token
    // and no changed status.
    EXPECT_EQ(fresh.server_sync, rig.settings());
  }
  vault::VaultData offline;
  offline.server_sync = rig.settings();
  // The variable is changed, not the document, since the service address from the environment
  // overrides the document's own.
  rig.server.vars["TESSARYN_SYNC_URL"] = "http://127.0.0.1:" + std::to_string(fakes::closed_loopback_port());
  EXPECT_EQ(request_backup_credential(offline, "123456", rig.env).error(), kBackupCredentialFailed);
  EXPECT_EQ(request_device_sync_credential(offline, "123456", rig.env).error(), kDeviceSyncCredentialUnavailable);
}

}  // namespace
}  // namespace tessaryn::sync
