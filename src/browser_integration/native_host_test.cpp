// Host registration on this system and the integration commands, each test in its own folders
// for the data, the browsers' configuration and the host.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser_integration/native_host.hpp"
#include "browser_integration/token.hpp"
#include "platform/paths.hpp"
#include "platform/protect.hpp"
#include "vault/store/store_test_support.hpp"
#include "support/json.hpp"

namespace tessaryn::browser_integration {
namespace {

namespace fs = std::filesystem;
using vault::testing::TempDir;

// The letters a to p twice: 32 characters that use every permitted letter. The tests also rely on
// it differing from the default id.
constexpr std::string_view kOther = "abcdefghijklmnopabcdefghijklmnop";

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison, not an exception.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Keeps the tests away from the user's real browser folders. Only the host folder is created up
// front; data and config are left out so tests can check that nothing made them. The executable is
// a plain text file, which works because installing copies it and never runs it, and changing its
// text shows whether a new copy was made.
class NativeHostTest : public ::testing::Test {
 protected:
  TempDir dir;
  IntegrationContext ctx;
  void SetUp() override {
    const fs::path root = dir.path();
    ctx.data_dir = root / "data";
    ctx.config_home = root / "config";
    ctx.host_dir = root / "bin";
    ctx.executable = root / "program";
    fs::create_directories(ctx.host_dir);
    std::ofstream(ctx.executable) << "program v1";
  }
  // Spelled out rather than taken from kHostExecutableName, so a change to the constant shows up
  // here.
  fs::path host() const { return ctx.host_dir / "tessaryn-browser-host"; }
  Json status() { return Json::parse(write_browser_registration_status(read_browser_registration_status(ctx))); }
  // Folds the result into one string, "ok" or the error, so success and failure can be compared
  // the same way.
  std::string reg(std::string_view chrome, std::string_view edge) {
    auto answer = register_browser_integration(ctx, chrome, edge);
    return answer ? "ok" : answer.error();
  }
};

TEST_F(NativeHostTest, ExtensionIdsAndTheAllowedList) {
  // The rows fail for different reasons. 31 and 33 letters miss the length; a final q, A or 1 has
  // the right length but a wrong character, as does the leading space. The last row is 29 letters
  // plus a two-byte é, 31 bytes in all, so it fails on length.
  const std::vector<std::pair<std::string, bool>> ids = {
      {std::string(kOther), true}, {std::string(31, 'a'), false}, {std::string(33, 'a'), false},
      {std::string(31, 'a') + "q", false}, {std::string(31, 'a') + "A", false}, {std::string(31, 'a') + "1", false},
      {" " + std::string(31, 'a'), false}, {std::string(29, 'a') + "é", false}};
  for (const auto& [id, valid] : ids) EXPECT_EQ(is_valid_extension_id(id), valid) << id;
  const std::vector<std::string> one{std::string(kDefaultExtensionId)};
  // Empty, malformed and default ids all give the same single entry, so the default is never
  // listed twice.
  EXPECT_EQ(allowed_extension_ids(""), one);
  EXPECT_EQ(allowed_extension_ids("bad"), one);
  EXPECT_EQ(allowed_extension_ids(kDefaultExtensionId), one);
  EXPECT_EQ(allowed_extension_ids(kOther), (std::vector<std::string>{std::string(kDefaultExtensionId), std::string(kOther)}));
}

TEST_F(NativeHostTest, RegisterChecksTheIdsInOrderAndChangesNothing) {
  // The row with both ids bad shows that Chrome is checked first. The row with only Chrome bad
  // gets the Chrome message, not the one for two empty ids.
  const std::vector<std::tuple<std::string, std::string, std::string>> rows = {
      {"", "", "至少填写一个扩展 ID"},
      {"bad", "bad", "Chrome 扩展 ID 必须是 32 位 a-p 字符"},
      {"bad", "", "Chrome 扩展 ID 必须是 32 位 a-p 字符"},
      {"", "bad", "Edge 扩展 ID 必须是 32 位 a-p 字符"},
  };
  for (const auto& [chrome, edge, message] : rows) EXPECT_EQ(reg(chrome, edge), message) << chrome << "/" << edge;
  // Holds after all the rows together, because the ids are checked before the folder is made.
  EXPECT_FALSE(fs::exists(ctx.data_dir / "browser-integration"));
}

TEST_F(NativeHostTest, ChromeOnlyWritesTheManifestAndBothLinks) {
  ASSERT_EQ(reg(kOther, ""), "ok");
  const fs::path manifest = ctx.data_dir / "browser-integration" / "com.tessaryn.browser.chrome.json";
  // Compares the complete text, so key order, two-space indentation and the absence of a final
  // newline are all fixed, along with the default id coming before the configured one.
  EXPECT_EQ(read(manifest), "{\n  \"allowed_origins\": [\n    \"chrome-extension://" + std::string(kDefaultExtensionId) +
                                "/\",\n    \"chrome-extension://" + std::string(kOther) +
                                "/\"\n  ],\n  \"description\": \"Tessaryn authenticated browser bridge\",\n  \"name\": "
                                "\"com.tessaryn.browser\",\n  \"path\": \"" + host().string() +
                                "\",\n  \"type\": \"stdio\"\n}");
  for (const char* browser : {"google-chrome", "chromium"})
    EXPECT_EQ(fs::read_symlink(ctx.config_home / browser / "NativeMessagingHosts" / "com.tessaryn.browser.json"), manifest);
  EXPECT_FALSE(fs::exists(ctx.data_dir / "browser-integration" / "com.tessaryn.browser.chrome.json.previous"));
  EXPECT_EQ(read(host()), "program v1");
  const Json s = status();
  EXPECT_TRUE(s["chromeRegistered"]);
  EXPECT_FALSE(s["edgeRegistered"]);
  EXPECT_TRUE(s["pathValid"]);
  EXPECT_EQ(s["chromeExtensionId"], kOther);
  EXPECT_EQ(s["edgeExtensionId"], "");
  EXPECT_TRUE(fs::exists(bridge_token_path(ctx.data_dir)));
}

TEST_F(NativeHostTest, EdgeOnlyListsItsOneIdAndAnEmptyChromeIdReadsAsTheDefault) {
  ASSERT_EQ(reg("", kOther), "ok");
  const Json manifest = Json::parse(read(ctx.data_dir / "browser-integration" / "com.tessaryn.browser.edge.json"));
  // The id passed for Edge stands alone; no default is added as it would be for Chrome.
  EXPECT_EQ(manifest["allowed_origins"], Json::array({"chrome-extension://" + std::string(kOther) + "/"}));
  EXPECT_TRUE(fs::is_symlink(ctx.config_home / "microsoft-edge" / "NativeMessagingHosts" / "com.tessaryn.browser.json"));
  // An empty Chrome id skips that browser entirely, so not even its folder appears.
  EXPECT_FALSE(fs::exists(ctx.config_home / "google-chrome"));
  // Registration saved an empty Chrome id, yet the default comes back. An empty Edge id stays
  // empty, as the Chrome-only test shows.
  EXPECT_EQ(status()["chromeExtensionId"], kDefaultExtensionId);
}

TEST_F(NativeHostTest, RegisteringAgainGivesANewTokenAndTheOldOneNoLongerOpens) {
  ASSERT_EQ(reg(kOther, ""), "ok");
  // Built on the same configuration folder that registration used, so it reads the token with the
  // same key. It must outlive the file description below, which holds a pointer to it.
  platform::UserKeyStore keys(ctx.config_home);
  const BridgeTokenFile file{bridge_token_path(ctx.data_dir), &keys};
  auto first = read_bridge_token(file);
  ASSERT_TRUE(first);
  ASSERT_EQ(reg(kOther, ""), "ok");
  auto second = read_bridge_token(file);
  ASSERT_TRUE(second);
  // Differing bytes show that the second registration made a new token instead of keeping the
  // first.
  EXPECT_FALSE(std::equal(first->span().begin(), first->span().end(), second->span().begin(), second->span().end()));
  ASSERT_TRUE(remove_browser_integration(ctx));
  EXPECT_FALSE(fs::exists(bridge_token_path(ctx.data_dir).string() + ".previous")) << "the removed token goes too";
}

TEST_F(NativeHostTest, ADanglingLinkAndAFolderAsHostReadAsAbsent) {
  ASSERT_EQ(reg(kOther, ""), "ok");
  // Both links remain and now dangle. The link check still passes, so it is the missing manifest
  // that turns the status false.
  fs::remove(ctx.data_dir / "browser-integration" / "com.tessaryn.browser.chrome.json");
  EXPECT_FALSE(status()["chromeRegistered"]);
  fs::remove(host());
  // A folder under the host's name can be read by stat, but it is not a regular file, so the path
  // is not valid.
  fs::create_directory(host());
  EXPECT_FALSE(status()["pathValid"]);
}

TEST_F(NativeHostTest, RemoveTakesEverythingButTheHost) {
  ASSERT_EQ(reg(kOther, kOther), "ok");
  auto answer = remove_browser_integration(ctx);
  ASSERT_TRUE(answer);
  const Json s = Json::parse(*answer);
  EXPECT_FALSE(s["chromeRegistered"]);
  EXPECT_FALSE(s["edgeRegistered"]);
  // Still valid because removal leaves the host copy where it is.
  EXPECT_TRUE(s["pathValid"]);
  EXPECT_EQ(s["chromeExtensionId"], kDefaultExtensionId);
  // symlink_status does not follow the link. A plain exists would also be false for a dangling
  // link and so would miss one left behind after its manifest was deleted.
  for (const fs::path& p : native_host_key_paths(ctx, "chrome")) EXPECT_FALSE(fs::exists(fs::symlink_status(p)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(native_host_key_paths(ctx, "edge")[0])));
  for (const char* name : {"com.tessaryn.browser.chrome.json", "com.tessaryn.browser.edge.json", "registration.json",
                           "bridge-token.dpapi"})
    EXPECT_FALSE(fs::exists(ctx.data_dir / "browser-integration" / name)) << name;
  EXPECT_TRUE(fs::exists(host()));
  EXPECT_TRUE(remove_browser_integration(ctx)) << "removing nothing is done";
}

TEST_F(NativeHostTest, AHostThatCannotBeReplacedStaysAsItWas) {
  ASSERT_EQ(reg(kOther, ""), "ok");
  std::ofstream(ctx.executable) << "program v2";
  // Fails the way renaming over a program in use can, without moving either file. By then the new
  // version has already been copied to the temporary name, so the checks below cover both the
  // untouched host and the cleanup.
  ctx.replace = [](const char*, const char*) {
    errno = ETXTBSY;
    return -1;
  };
  EXPECT_EQ(reg(kOther, ""), kCloseBrowserFirst);
  EXPECT_EQ(read(host()), "program v1");
  EXPECT_FALSE(fs::exists(host().string() + ".new"));
  // With the old host gone the same failed rename must give the other error, since no running copy
  // can be in the way.
  fs::remove(host());
  EXPECT_EQ(reg(kOther, ""), "browser_host_install_failed") << "no old copy: not the browser's fault";
}

TEST_F(NativeHostTest, PreferencesAreCheckedAndStored) {
  // "Exact_host" shows that case matters, and 15 lies between two accepted values, so the seconds
  // are a fixed set and not a range. The last row has both values wrong and expects the mode
  // error, which is checked first.
  const std::vector<std::tuple<std::string, std::uint16_t, std::string>> rows = {
      {"never_match", 30, "browser_match_mode_invalid"}, {"Exact_host", 30, "browser_match_mode_invalid"},
      {"exact_host", 0, "browser_clipboard_clear_seconds_invalid"}, {"exact_host", 15, "browser_clipboard_clear_seconds_invalid"},
      {"exact_host", 61, "browser_clipboard_clear_seconds_invalid"}, {"never_match", 61, "browser_match_mode_invalid"},
  };
  for (const auto& [mode, seconds, message] : rows) {
    auto answer = save_browser_integration_preferences(ctx, {true, true, mode, seconds});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), message) << mode << seconds;
  }
  // No rejected row got as far as creating the folder.
  EXPECT_FALSE(fs::exists(ctx.data_dir / "browser-integration"));
  // Sets one member and leaves the rest at their defaults. The comparison below pins those
  // defaults, and saving them shows that they pass the checks themselves.
  auto saved = save_browser_integration_preferences(ctx, {.allow_save_new_login = false});
  ASSERT_TRUE(saved);
  const RegistrationConfig config = load_browser_registration(browser_registration_path(ctx.data_dir));
  EXPECT_EQ(config.chrome_extension_id, kDefaultExtensionId);
  EXPECT_EQ(config.preferences, (BrowserPreferences{false, true, "exact_host", 30}));
}

TEST_F(NativeHostTest, StatusKeepsTheNewestTwentyEvents) {
  // A fixed time keeps the recorded events independent of when the test runs.
  FixedClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))};
  BrowserBridgeState state{clock};
  EXPECT_EQ(Json::parse(browser_integration_status(ctx, &state))["lastConnectedAt"], nullptr);
  // Far more events than the status returns, so the limit is really exercised.
  for (int i = 0; i < 150; ++i) {
    BrowserRequest r;
    r.message_type = "op" + std::to_string(i);
    record_bridge_event(state, r, true, "ok");
  }
  note_bridge_contact(state);
  const Json s = Json::parse(browser_integration_status(ctx, &state));
  ASSERT_EQ(s["events"].size(), 20u);
  EXPECT_EQ(s["events"][0]["operation"], "op149");
  // The newest event comes first: index 0 is op149, so index 19 is 149 - 19 = op130.
  EXPECT_EQ(s["events"][19]["operation"], "op130");
  EXPECT_TRUE(s["lastConnectedAt"].is_string());
  EXPECT_EQ(s["registration"]["protocolVersion"], 1);
}

// The panel names the folder to load the unpacked extension from, and whether it holds one yet.
TEST_F(NativeHostTest, StatusNamesTheUnpackedExtensionFolder) {
  ctx.extension_dir = ctx.data_dir / "unpacked";
  // A null bridge state is allowed; the folder part does not depend on it.
  Json s = Json::parse(browser_integration_status(ctx, nullptr));
  EXPECT_EQ(s["extensionFolder"], (Json{{"exists", false}, {"path", ctx.extension_dir.string()}}));
  fs::create_directories(ctx.extension_dir);
  std::ofstream(ctx.extension_dir / "manifest.json") << "{}";
  s = Json::parse(browser_integration_status(ctx, nullptr));
  EXPECT_EQ(s["extensionFolder"]["exists"], true);
  EXPECT_EQ(unpacked_extension_folder(true), fs::path("/usr/share/tessaryn/browser-extension"));
  EXPECT_EQ(unpacked_extension_folder(false).filename(), "dist");
  EXPECT_EQ(unpacked_extension_folder(false).parent_path().filename(), "extension");
}

TEST_F(NativeHostTest, TheRefreshNeverMakesAFirstRegistration) {
  refresh_browser_registration(ctx);
  // With no registration file, manifest or link, the refresh returns before it creates a folder or
  // copies the host.
  EXPECT_FALSE(fs::exists(ctx.data_dir / "browser-integration"));
  EXPECT_FALSE(fs::exists(host()));
  ASSERT_EQ(reg(kOther, ""), "ok");
  std::ofstream(ctx.executable) << "program v2";
  // Now that a registration exists, the same call copies the changed program over the old host.
  refresh_browser_registration(ctx);
  EXPECT_EQ(read(host()), "program v2");
}

// A packaged build's programs lie in the package system's folder (/usr/lib/tessaryn), which the
// user may not write and the package system must find as it left it: the copy goes to the data
// folder instead. Any other build keeps it beside the program.
TEST(IntegrationContext, APackagedBuildKeepsTheHostCopyInTheDataFolder) {
  // These paths need not exist, because the function only joins or returns them.
  const fs::path program = "/usr/lib/tessaryn", data = "/home/u/.local/share/TessarynData";
  EXPECT_EQ(browser_host_folder(program, data, true), data / "browser-integration");
  EXPECT_EQ(browser_host_folder(program, data, false), program);
}

// The window program's own file would make every browser start load the GUI libraries.
TEST(IntegrationContext, InstallsTheLeanProgramBesideTheRunningOne) {
  // Unlike the fixture, this takes the real environment, so the expected paths are derived from
  // the running test program.
  const IntegrationContext from_env = integration_context_from_environment();
  const fs::path running = platform::running_executable();
  ASSERT_FALSE(running.empty());
  // Holds for a build that is not packaged; a packaged one would give the data folder's
  // integration directory.
  EXPECT_EQ(from_env.host_dir, running.parent_path());
  // The installed program has a fixed name beside the running one, so the test's own file name
  // must not appear here.
  EXPECT_EQ(from_env.executable, running.parent_path() / "tessaryn");
}

}  // namespace
}  // namespace tessaryn::browser_integration
