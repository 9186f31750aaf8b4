/*
 * Runs the version check against scripted fake services and compares the parsed documents and the
 * exact error texts. The fixture turns the fakes' settings into a check context, and overrides can
 * point either service elsewhere. Tests of a failure arrange it for both addresses, because a good
 * answer from the second would hide what went wrong at the first. A separate test pins the version
 * and channel strings.
 */
#include "update/version.hpp"

#include <gtest/gtest.h>

#include <map>

#include "fakes/fake_services.hpp"
#include "update/update_test_support.hpp"

namespace tessaryn::update {
namespace {

using fakes::FakeAnswer;
using fakes::FakeServices;
using namespace std::chrono_literals;

// Members stand in the order to_json_text writes them, without spaces, because tests compare the
// serialised result with this text byte for byte.
constexpr const char* kDocument =
    R"({"app":"Tessaryn","platform":"linux-x64","latest_version":"0.2.0","min_supported_version":"0.1.0",)"
    R"("download_url":"https://u.example/Tessaryn_latest_x64_portable.run","sha256":"AB","release_notes_url":"https://u.example/n",)"
    R"("force_update":false,"message":"m"})";

class VersionTest : public ::testing::Test {
 protected:
  // An override replaces the fakes' setting of the same name, so one service can be redirected
  // while the other stays on the fakes. The three waits are cut to 5 s.
  VersionCheckContext context(std::map<std::string, std::string> overrides = {}) {
    VersionCheckContext ctx;
    std::map<std::string, std::string> settings = fakes_.environment();
    for (auto& [k, v] : overrides) settings[k] = v;
    ctx.env = testing::env_of(settings);
    ctx.client.connect_timeout = ctx.client.header_timeout = ctx.client.body_timeout = 5s;
    return ctx;
  }
  // Connecting to this port is refused, which gives a failure before any HTTP answer.
  std::string closed() const { return "https://127.0.0.1:" + std::to_string(fakes::closed_loopback_port()) + "/x"; }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : fakes_.requests()) out.push_back(r.path);
    return out;
  }

  FakeServices fakes_{FakeServices::Scheme::https};
};

TEST_F(VersionTest, TheKeyServiceAnswersFirstAndTheSyncServiceOnlyWhenItFails) {
  fakes_.script("GET", "/keys/version", FakeAnswer{200, kDocument});
  Result<TessarynVersionInfo> info = check_tessaryn_version(context());
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(std::string(json::to_json_text(*info).data()), kDocument);
  // A single recorded path shows that the sync service was not asked.
  EXPECT_EQ(paths(), std::vector<std::string>{"/keys/version"});
  EXPECT_EQ(fakes_.requests()[0].header("accept"), "application/json");

  // With the key service answering 500, a document can only come from the sync service.
  fakes_.script("GET", "/keys/version", FakeAnswer{500, "{}"});
  fakes_.script("GET", "/sync/version", FakeAnswer{200, kDocument});
  EXPECT_TRUE(check_tessaryn_version(context()));
}

TEST_F(VersionTest, WhenBothFailTheSecondAddresssErrorIsAnswered) {
  Result<TessarynVersionInfo> both = check_tessaryn_version(
      context({{"TESSARYN_KEY_SERVICE_URL", closed()}, {"TESSARYN_SYNC_URL", closed()}}));
  // The client's "network: " prefix has been cut off, leaving its description after the error
  // kind.
  EXPECT_EQ(both.error(), "version_server_unreachable: connection refused");

  // The two failures differ here, refused connection and then 404, so the text shows that the
  // later one is kept.
  fakes_.script("GET", "/sync/version", FakeAnswer{404, "{}"});
  EXPECT_EQ(check_tessaryn_version(context({{"TESSARYN_KEY_SERVICE_URL", closed()}})).error(),
            "version_server_unavailable: 404 Not Found");

  fakes_.script("GET", "/keys/version", FakeAnswer{200, kDocument});
  fakes_.script("GET", "/sync/version", FakeAnswer{599, "{}"});
  EXPECT_TRUE(check_tessaryn_version(context()));  // the first answered: the second is never asked
  // The 503 is dropped in favour of the 599, which has no reason phrase and so gets the suffix.
  fakes_.script("GET", "/keys/version", FakeAnswer{503, "{}"});
  fakes_.script("GET", "/sync/version", FakeAnswer{599, "{}"});
  EXPECT_EQ(check_tessaryn_version(context()).error(), "version_server_unavailable: 599 <unknown status code>");
}

// Plain http is for this computer only: a version document from elsewhere could be anyone's.
TEST_F(VersionTest, PlainHttpToAnotherHostIsRefusedBeforeAnythingIsSent) {
  Result<TessarynVersionInfo> refused = check_tessaryn_version(
      context({{"TESSARYN_KEY_SERVICE_URL", "http://203.0.113.7/keys"}, {"TESSARYN_SYNC_URL", "http://203.0.113.8/sync"}}));
  ASSERT_FALSE(refused);
  // The client refuses the address without an answer, so this counts as unreachable. Both settings
  // are plain http, so the fallback is refused as well.
  EXPECT_EQ(refused.error(), "version_server_unreachable: https required (plain http only to this computer)");

  // The counterpart: plain http to services on this computer is accepted.
  FakeServices plain;
  plain.script("GET", "/keys/version", FakeAnswer{200, kDocument});
  VersionCheckContext local;
  local.env = testing::env_of(plain.environment());
  EXPECT_TRUE(check_tessaryn_version(local));
}

TEST_F(VersionTest, OnlyACompleteDocumentOfTheRightTypesIsAccepted) {
  const std::string doc = kDocument;
  // Cuts the text from the comma before "message" and closes the object again, leaving valid JSON
  // that lacks one member.
  const std::string without_message = doc.substr(0, doc.find(R"(,"message")")) + "}";
  // `from` must occur in the document: otherwise find gives npos and replace throws.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = doc;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // In turn: a missing member, a string for a boolean, null for a string, a repeated member, text
  // after the document, and no JSON at all.
  for (const std::string& bad :
       {without_message, replaced(R"("force_update":false)", R"("force_update":"true")"),
        replaced(R"("message":"m")", R"("message":null)"), replaced(R"("message":"m")", R"("message":"m","app":"x")"),
        doc + " {}", std::string("not json")}) {
    SCOPED_TRACE(bad);
    fakes_.script("GET", "/keys/version", FakeAnswer{200, bad});
    fakes_.script("GET", "/sync/version", FakeAnswer{200, bad});
    EXPECT_EQ(check_tessaryn_version(context()).error(), "version_response_invalid: error decoding response body");
  }
  // An unknown member is ignored, whatever its type, and is gone from the serialised result.
  fakes_.script("GET", "/keys/version", FakeAnswer{200, replaced(R"("message":"m")", R"("message":"m","extra":[1])")});
  Result<TessarynVersionInfo> extra = check_tessaryn_version(context());
  ASSERT_TRUE(extra) << extra.error();
  EXPECT_EQ(std::string(json::to_json_text(*extra).data()), kDocument);

  // An array gives the values by position, in the order of kDocument's members: the third is
  // latest_version and the eighth force_update, true here where kDocument has false.
  fakes_.script("GET", "/keys/version",
                FakeAnswer{200, R"(["Tessaryn","linux-x64","0.2.0","0.1.0","https://u","AB","https://n",true,""])"});
  Result<TessarynVersionInfo> array = check_tessaryn_version(context());
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->latest_version, "0.2.0");
  EXPECT_TRUE(array->force_update);

  // The answer stops after 10 body bytes, so the 200 ms body wait runs out. Since the headers had
  // arrived, the error is of the invalid kind, not the unreachable one.
  FakeAnswer stall{200, doc};
  stall.stall_after_body_bytes = 10;
  fakes_.script("GET", "/keys/version", stall);
  fakes_.script("GET", "/sync/version", stall);
  VersionCheckContext ctx = context();
  ctx.client.body_timeout = 200ms;
  EXPECT_TRUE(check_tessaryn_version(ctx).error().starts_with("version_response_invalid: "));
}

// The texts are written out again, so changing a constant or the program's version fails here
// until the literal is changed with it.
TEST(VersionConstants, TheBuildsVersionAndTheChannelsThePageMatchesOn) {
  EXPECT_EQ(program_version(), "0.1.85");
  EXPECT_EQ(kStoreChannel, "microsoft-store");
  EXPECT_EQ(kPortableChannel, "portable");
  EXPECT_EQ(kUnmanagedChannel, "unmanaged");
  // The suite's build is not one for the package system.
  EXPECT_FALSE(packaged_build());
}

}  // namespace
}  // namespace tessaryn::update
