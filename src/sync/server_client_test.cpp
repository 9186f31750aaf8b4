/*
 * Drives URL building, request preparation, sending and vault fetches against a fake sync server,
 * and feeds the answer readers literal JSON without any server. Request tests go from a builder
 * through send_sync_request to the fake's log and compare what arrived. Fetch tests script the
 * fake's answer first, then run the automatic and the manual fetch on the same connection, because
 * the two map one failure to different texts. A rig belongs to one test, but the cases looped over
 * inside that test share it and its request log.
 */
#include "sync/server_client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/sync_test_support.hpp"
#include "url/server_url.hpp"

namespace tessaryn::sync {
namespace {


// The path as the fake server sees it: the "/sync" of the rig's server URL, the "/api" that
// normalizing appends, then the vault route with both ids. Scripted answers are keyed by it, so it
// must stay equal to what sync_vault_url builds.
const std::string kClientVaultPath = "/sync/api/v1/sync/vaults/acct-1/vault-1";

// Names are kept in the order they were attached, with duplicates, so comparing the vectors also
// catches a reordered or repeated header.
std::vector<std::string> prepared_header_names(const PreparedRequest& prepared) {
  std::vector<std::string> out;
  for (const auto& h : prepared.request.headers) out.push_back(h.name);
  return out;
}

TEST(SyncServerUrls, BaseAndVaultUrlsFollowTheTypedText) {
  struct Case {
    std::string server_url;
    std::string base;  // or the error
  };
  // Blanks around the text and slashes at its end go before "/api" is considered, so "/api///"
  // gains nothing. The comparison is by exact bytes: "/API" gets a second "/api" behind it. Plain
  // http passes for the loopback address but not for a named host.
  const Case cases[] = {
      {"  https://sync.example.com//  ", "https://sync.example.com/api"},
      {"https://sync.example.com/api", "https://sync.example.com/api"},
      {"https://sync.example.com/api///", "https://sync.example.com/api"},
      {"https://sync.example.com/API", "https://sync.example.com/API/api"},
      {"https://Sync.Example.com:8443/base", "https://Sync.Example.com:8443/base/api"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/api"},
      {"http://sync.example.com", std::string(url::kServerUrlMustUseHttps)},
      {" ", std::string(url::kServerUrlRequired)},
      {"sync.example.com", std::string(url::kServerUrlInvalid)},
  };
  for (const Case& c : cases) {
    auto base = normalize_server_base_url(c.server_url);
    EXPECT_EQ(base ? *base : base.error(), c.base) << c.server_url;
  }

  SyncConnection connection;
  connection.server_url = "https://sync.example.com";
  // The blanks outside go and the one inside becomes %20. The two UTF-8 bytes of the accented
  // letter are escaped one by one, while "-._~" stay as they are.
  connection.account_id = " a b\xC3\xA9-._~ ";
  // The slash must come out as %2F, or the id would split into two path segments and address
  // another resource.
  connection.vault_id = "v/1";
  const std::string vault_url = "https://sync.example.com/api/v1/sync/vaults/a%20b%C3%A9-._~/v%2F1";
  // Slashes are stripped at the two ends only and nothing is encoded: "//backups/old/" keeps its
  // inner slash, and " x " keeps its blanks. A suffix made of slashes alone counts as empty and
  // adds no trailing slash.
  const std::pair<std::string, std::string> suffixes[] = {
      {"", vault_url}, {"///", vault_url}, {"backups", vault_url + "/backups"},
      {"//backups/old/", vault_url + "/backups/old"}, {" x ", vault_url + "/ x "},
  };
  for (const auto& [suffix, expected] : suffixes) EXPECT_EQ(*sync_vault_url(connection, suffix), expected) << suffix;
  connection.server_url = "http://sync.example.com";
  // An error from normalizing the base passes through the vault URL unchanged.
  EXPECT_EQ(sync_vault_url(connection, "").error(), url::kServerUrlMustUseHttps);
  // An id that is only dots would name the folder or its parent: no vault, nothing to send.
  connection.server_url = "https://sync.example.com";
  // " .. " shows that the check comes after trimming, so blanks around the dots do not get the id
  // through. Both ids are tried, since each is a path segment of its own.
  for (const char* dots : {".", " .. ", "..."}) {
    SyncConnection named = connection;
    named.vault_id = dots;
    EXPECT_EQ(sync_vault_url(named, "").error(), kSyncNotConfigured) << dots;
    named = connection;
    named.account_id = dots;
    EXPECT_EQ(sync_vault_url(named, "backups").error(), kSyncNotConfigured) << dots;
  }
}

TEST(SyncServerRequests, EachCallCarriesExactlyItsHeaderSet) {
  SyncServerRig rig;
  rig.bind_secret();
  const std::vector<std::string> code_set = {"x-sync-token", "x-totp-code"};
  const std::vector<std::string> backup_set = {"x-sync-token", "x-backup-token", "x-tessaryn-app-version",
                                               "x-tessaryn-sync-capabilities"};
  const std::vector<std::string> device_set = {"x-sync-token", "x-device-sync-token", "x-tessaryn-app-version",
                                               "x-tessaryn-sync-capabilities"};
  struct Case {
    const char* what;
    std::string backup_token, device_token;
    // The builder under test; it receives the code with blanks around it, and cases that need no
    // code ignore it.
    std::function<Result<PreparedRequest>(const SyncConnection&, const std::string& code)> build;
    std::vector<std::string> headers;
  };
  // The choice of set depends on the builder and on the token it looks at. With a device token the
  // code "bad" is accepted because it is not read; a backup token of two blanks counts as none;
  // and the upgrade call stays with the code set although both tokens are held.
  const Case cases[] = {
      {"fetch, no device token", "", "", [](auto& c, auto& code) { return build_sync_request(c, code); }, code_set},
      {"fetch, device token", "", "v2.d.dev", [](auto& c, auto&) { return build_sync_request(c, "bad"); }, device_set},
      {"backup list, no backup token", "", "v2.d.dev",
       [](auto& c, auto& code) { return build_sync_server_request(c, kMethodGet, "backups", code); }, code_set},
      {"backup list, blank backup token", "  ", "",
       [](auto& c, auto& code) { return build_sync_server_request(c, kMethodGet, "backups", code); }, code_set},
      {"backup list, backup token", "v2.d.bak", "",
       [](auto& c, auto&) { return build_sync_server_request(c, kMethodGet, "backups", ""); }, backup_set},
      {"upgrade, tokens held", "v2.d.bak", "v2.d.dev",
       [](auto& c, auto& code) { return build_totp_sync_request(c, kMethodPost, "backup-credential", code); },
       code_set},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SyncConnection connection = rig.connection();
    connection.backup_upload_token = c.backup_token;
    connection.device_sync_token = c.device_token;
    // The log grows across the cases, so the count before the call is what shows that this case
    // sent exactly one request.
    const std::size_t before = rig.sync_requests().size();
    auto prepared = c.build(connection, " " + rig.code() + " ");
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(prepared_header_names(*prepared), c.headers);
    // The answer is dropped on purpose: this test is about what reached the server, whatever the
    // reply was.
    send_sync_request(*prepared, rig.call(), kSmallAnswerBytes);
    const auto log = rig.sync_requests();
    ASSERT_EQ(log.size(), before + 1);
    const fakes::RecordedRequest& sent = log.back();
    // These come from the HTTP client rather than the builders: it accepts any type and sends no
    // User-Agent.
    EXPECT_EQ(sent.header("Accept"), "*/*");
    EXPECT_EQ(sent.headers.count("User-Agent"), 0u);
    for (const std::string& name : c.headers) EXPECT_FALSE(sent.header(name).empty()) << name;
    // Looks for headers that leaked in from another set. x-sync-token is not in the list because
    // all three sets carry it.
    for (const char* other : {"x-totp-code", "x-backup-token", "x-device-sync-token", "x-tessaryn-app-version"}) {
      if (std::find(c.headers.begin(), c.headers.end(), other) == c.headers.end()) {
        EXPECT_EQ(sent.headers.count(other), 0u) << other;
      }
    }
    if (c.headers == code_set) {
      EXPECT_EQ(sent.header("x-totp-code"), rig.code());  // sent without the blanks
    } else {
      EXPECT_EQ(sent.header("x-tessaryn-app-version"), "0.1.85");
      EXPECT_EQ(sent.header("x-tessaryn-sync-capabilities"), "sync-schema-v1-bridge-v1");
    }
  }
}

TEST(SyncServerRequests, BadCodesMethodsAndTokensSendNothing) {
  SyncServerRig rig;
  const SyncConnection connection = rig.connection();
  // Too short, too long, a letter, nothing, and six full-width digits. The last look like a code
  // but are multi-byte characters, and only ASCII digits count.
  for (const char* code : {"12345", "1234567", "12a456", "", "１２３４５６"})
    EXPECT_EQ(build_sync_request(connection, code).error(), kTotpCodeRequired) << code;
  // The code is well formed here, so the method alone can be the reason for the refusal.
  EXPECT_EQ(build_totp_sync_request(connection, "PUT", "", "123456").error(), kUnsupportedMethod);
  SyncConnection with_backup = connection;
  with_backup.backup_upload_token = "v2.d.bak";
  // The refusal text depends on the set: with a backup token held the same kind of mistake gives
  // the other message, and the empty code plays no part.
  EXPECT_EQ(build_sync_server_request(with_backup, "PATCH", "backups", "").error(), kUnsupportedMethodBackupSet);

  // A token with a line break prepares, then fails to send like a network failure.
  SyncConnection broken = connection;
  broken.device_sync_token = "v2.d.dev\r\nx-evil: 1";
  // Preparing does not look into header values; the line break is refused on sending, which leaves
  // `answered` false, and both fetches report that as no network.
  EXPECT_TRUE(build_sync_request(broken, ""));
  EXPECT_EQ(fetch_server_vault(broken, rig.call()).error(), kFetchNetworkUnavailable);
  EXPECT_EQ(fetch_server_vault_for_connection(broken, "", rig.call()).error(), kFetchNetworkUnavailable);
  // Covers the whole test: neither the refused preparations nor the two failed sends reached the
  // server.
  EXPECT_TRUE(rig.sync_requests().empty());
}

TEST(SyncServerFetch, StatusesMapByVariant) {
  SyncServerRig rig;
  rig.bind_secret();
  struct Case {
    int status;  // 0: nothing listens
    bool device_token;
    std::string_view automatic, manual;
  };
  // Only the manual fetch tells a refused device from a refused code, by whether a device token
  // was held. It also reads 500 and 503 as an unreachable service, where the automatic one says
  // failed. The 302 is an outcome of its own because redirects are not followed.
  const Case cases[] = {
      {401, false, kFetchAuthFailed, kFetchAuthFailed},
      {401, true, kFetchAuthFailed, kFetchDeviceNotAuthorized},
      {403, false, kFetchAuthFailed, kFetchAuthFailed},
      {403, true, kFetchAuthFailed, kFetchDeviceNotAuthorized},
      {404, true, kFetchNotFound, kFetchNotFound},
      {429, false, kFetchRateLimited, kFetchRateLimited},
      {503, true, kFetchFailed, kFetchNetworkUnavailable},
      {500, false, kFetchFailed, kFetchNetworkUnavailable},
      {400, true, kFetchFailed, kFetchUnreadableManual},
      {302, true, kFetchFailed, kFetchUnreadableManual},
      {0, true, kFetchNetworkUnavailable, kFetchNetworkUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    SyncConnection connection = rig.connection();
    if (c.device_token) connection.device_sync_token = "v2.d.dev";
    // The script count matches the fetches that get as far as the server: two with a device token,
    // but one without, since the automatic fetch then stops at the missing code before sending.
    if (c.status == 0) connection.server_url = "http://127.0.0.1:" + std::to_string(fakes::closed_loopback_port());
    else rig.fakes.script("GET", kClientVaultPath, {c.status, R"({"error":"x"})"}, c.device_token ? 2 : 1);
    // The automatic fetch has no code: only the device set reaches the server.
    const std::string_view automatic = c.device_token || c.status == 0 ? c.automatic : kTotpCodeRequired;
    EXPECT_EQ(fetch_server_vault(connection, rig.call()).error(), automatic);
    EXPECT_EQ(fetch_server_vault_for_connection(connection, rig.code(), rig.call()).error(), c.manual);
  }
}

TEST(SyncServerFetch, ReadsTheStoredFileAndRefusesBrokenAnswers) {
  SyncServerRig rig;
  rig.bind_secret();
  // The content "abc" gives the values checked below: "YWJj" in Base64, its well-known SHA-256,
  // and a size of 3 bytes, which is the size before encoding.
  rig.fakes.sync().seed_file("acct-1", "vault-1", "abc", "tag-1", 7, rig.fakes.clock().now_ms());
  auto got = fetch_server_vault_for_connection(rig.connection(), rig.code(), rig.call());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->ciphertext_base64, "YWJj");
  EXPECT_EQ(got->sha256_hash, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(got->size_bytes, 3);
  EXPECT_EQ(got->version_tag, "tag-1");
  EXPECT_EQ(got->updated_at, "2023-11-14T22:13:20Z");

  // Short waits let the late and stalled cases end in a fraction of a second, and a cap of 64
  // bytes lets a tiny body pass it.
  SyncCallEnv quick = rig.call();
  quick.client.header_timeout = std::chrono::milliseconds(150);
  quick.client.body_timeout = std::chrono::milliseconds(150);
  quick.vault_answer_cap = 64;
  struct Case {
    const char* what;
    fakes::FakeAnswer answer;
    std::string_view automatic, manual;
  };
  fakes::FakeAnswer late{200, "{}"};
  late.delay_ms = 600'000;  // until the fakes stop: the status never comes in time
  // Forty bytes stay under the cap of 64, so the stall alone can make this body unreadable.
  fakes::FakeAnswer stalled{200, std::string(40, ' ')};
  stalled.stall_after_headers = true;
  fakes::FakeAnswer too_big{200, ""};
  // One byte more than the cap of 64, the smallest body that must be refused.
  too_big.body_size = 65;
  fakes::FakeAnswer dropped{200, "{}"};
  dropped.drop_after_headers = true;
  // The dividing line is the status: without one, both fetches report the network. Once a 200 has
  // arrived, a body that stalls, breaks off, passes the cap or does not parse is an unreadable
  // answer, with a text of its own for each fetch.
  const Case cases[] = {
      {"late status", late, kFetchNetworkUnavailable, kFetchNetworkUnavailable},
      {"stalled body", stalled, kFetchUnreadableAutomatic, kFetchUnreadableManual},
      {"one past the cap", too_big, kFetchUnreadableAutomatic, kFetchUnreadableManual},
      {"dropped body", dropped, kFetchUnreadableAutomatic, kFetchUnreadableManual},
      {"not JSON", {200, "<html>"}, kFetchUnreadableAutomatic, kFetchUnreadableManual},
  };
  // With a device token neither fetch needs a code, so both reach the scripted answer.
  SyncConnection device = rig.connection();
  device.device_sync_token = "v2.d.dev";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rig.fakes.script("GET", kClientVaultPath, c.answer, 2);
    EXPECT_EQ(fetch_server_vault(device, quick).error(), c.automatic);
    EXPECT_EQ(fetch_server_vault_for_connection(device, "", quick).error(), c.manual);
  }
}

TEST(SyncServerAnswers, RecordRulesDecideWhatIsReadable) {
  // The members without their braces, so that a case can put text before, after or between them.
  // It leaves out updated_at.
  const std::string full = R"("ciphertext_base64":"YWJj","sha256_hash":"h","size_bytes":3,"version_tag":"t")";
  // Blanks around the object and unknown members are accepted. A missing or null member, a number
  // written as text or as 12.0, a repeated key, a second value behind the object and an array are
  // refused. The size -3 is readable: the reader checks that it is an integer, not its sign.
  const std::pair<std::string, bool> downloads[] = {
      {"{" + full + R"(,"updated_at":"u"})", true},
      {" {" + full + "}\n", true},
      {"{" + full + R"(,"extra":[1,{"a":null}]})", true},
      {R"({"ciphertext_base64":"YWJj","sha256_hash":"h","size_bytes":3})", false},
      {R"({"ciphertext_base64":"YWJj","sha256_hash":"h","size_bytes":12.0,"version_tag":"t"})", false},
      {R"({"ciphertext_base64":"YWJj","sha256_hash":"h","size_bytes":"3","version_tag":"t"})", false},
      {R"({"ciphertext_base64":"YWJj","sha256_hash":"h","size_bytes":-3,"version_tag":"t"})", true},
      {R"({"ciphertext_base64":"YWJj","sha256_hash":null,"size_bytes":3,"version_tag":"t"})", false},
      {R"({"sha256_hash":"x",)" + full + "}", false},
      {"{" + full + "} {}", false},
      {"[\"YWJj\",\"h\",3,\"t\"]", false},
      {"", false},
  };
  for (const auto& [body, readable] : downloads) {
    auto read = read_encrypted_vault_download(body);
    EXPECT_EQ(read.has_value(), readable) << body;
    // updated_at is the one optional member here; when absent it reads as empty text and not as a
    // failure.
    if (read && body.find("updated_at") == std::string::npos) {
      EXPECT_EQ(read->updated_at, "");
    }
  }

  const std::string backup = R"({"id":"b","sha256_hash":"h","size_bytes":1,"version_tag":"t","created_at":"c"})";
  auto one = read_server_sync_backup(backup);
  ASSERT_TRUE(one);
  // The stored text has no such member, so it reads as false; writing puts it out explicitly,
  // which makes the written JSON longer than what was read.
  EXPECT_FALSE(one->schema_rollout_waiting);
  EXPECT_EQ(std::string(write_server_sync_backup_json(*one).data()),
            R"({"id":"b","sha256_hash":"h","size_bytes":1,"version_tag":"t","created_at":"c","schema_rollout_waiting":false})");
  // A vault member that is absent and one that is null mean the same: an envelope without a vault.
  for (const std::string& vault : {std::string(), std::string(R"(,"vault":null)")}) {
    auto envelope = read_server_backup_envelope(R"({"backup":)" + backup + vault + "}");
    ASSERT_TRUE(envelope) << vault;
    EXPECT_FALSE(envelope->vault.has_value());
  }
  // An empty list is a valid answer, but a missing "backups" member is not taken for one.
  EXPECT_TRUE(read_server_backup_list(R"({"backups":[]})"));
  EXPECT_FALSE(read_server_backup_list(R"({})"));
  EXPECT_EQ(read_server_delete_old_backups(R"({"deleted":2})")->deleted, 2);

  // Both tokens are optional, and an absent one reads as empty text.
  auto empty = read_sync_credential_response("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->backup_upload_token, "");
  EXPECT_EQ(empty->device_sync_token, "");
}

TEST(SyncServerAnswers, UploadRefusalsFallInTheirClass) {
  // Status and error text must fit together: sync_conflict is a conflict under 409 but a plain
  // failure under 426 or 500. The text is matched by case. An upgrade also needs a usable schema
  // number: 2 is reported, while 0, null or none turns the refusal into a plain failure.
  const std::tuple<long, std::string, RefusalClass, std::uint32_t> cases[] = {
      {409, R"({"error":"sync_conflict"})", RefusalClass::conflict, 0},
      {409, R"({"error":"sync_schema_upgrade_required","current_schema":2})", RefusalClass::upgrade_required, 2},
      {409, R"({"error":"sync_schema_upgrade_required","current_schema":0})", RefusalClass::failed, 0},
      {409, R"({"error":"sync_schema_upgrade_required"})", RefusalClass::failed, 0},
      {409, R"({"error":"sync_schema_upgrade_required","current_schema":null})", RefusalClass::failed, 0},
      {409, R"({"error":"SYNC_CONFLICT"})", RefusalClass::failed, 0},
      {426, R"({"error":"sync_schema_v1_rollout_not_enabled"})", RefusalClass::rollout_not_enabled, 0},
      {426, R"({"error":"sync_conflict"})", RefusalClass::failed, 0},
      {409, "not json", RefusalClass::failed, 0},
      {500, R"({"error":"sync_conflict"})", RefusalClass::failed, 0},
  };
  for (const auto& [status, body, kind, schema] : cases) {
    const UploadRefusal refusal = classify_upload_refusal(status, body);
    EXPECT_EQ(refusal.kind, kind) << status << " " << body;
    // The schema number is nonzero only for upgrade_required, so other classes leave nothing stale
    // in it.
    EXPECT_EQ(refusal.current_schema, schema) << body;
  }
}

}  // namespace
}  // namespace tessaryn::sync
