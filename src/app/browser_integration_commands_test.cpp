// The browser-integration commands through the command layer: what their arguments accept and
// refuse before a body runs, in a folder of the test's own for the data, the browsers and the host.
#include "app/browser_integration_commands.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "app/command_test_support.hpp"
#include "browser_integration/registration.hpp"
#include "json/read.hpp"
#include "vault/store/store_test_support.hpp"
#include "support/json.hpp"

namespace tessaryn::app {
namespace {

namespace bi = browser_integration;
namespace fs = std::filesystem;

// Thirty-two letters from a to p, the form of a Chromium extension id. It has to differ from the
// built-in default id, because the registration test expects both in the manifest.
constexpr std::string_view kOther = "abcdefghijklmnopabcdefghijklmnop";

// Gives a test its own folder, integration context and command rig, so nothing is written to a
// real browser's configuration. A test sends a command by name through the dispatcher and then
// checks both the reply and what reached the disk. Members are destroyed in reverse order, so the
// rig with its command threads goes before the folder those commands write into.
class BrowserIntegrationCommandsTest : public ::testing::Test {
 protected:
  // The context is filled while still mutable and then shared as const. The store is null because
  // the commands sent in these tests do not use it; a test that decides a capture or a fill would
  // need a real one.
  BrowserIntegrationCommandsTest() {
    const fs::path root = dir.path();
    auto ctx = std::make_shared<bi::IntegrationContext>();
    ctx->data_dir = root / "data";
    ctx->config_home = root / "config";
    ctx->host_dir = root / "bin";
    ctx->executable = root / "program";
    fs::create_directories(ctx->host_dir);
    std::ofstream(ctx->executable) << "program";
    integration = ctx;
    register_browser_integration_commands(rig.registry, ctx, nullptr);
  }

  Reply send(const std::string& name, std::string_view body) { return testing::send_command(rig.dispatcher, name, body); }
  // Reads the preferences back from the registration file, not from the reply. No file gives
  // nullopt, which keeps "nothing was saved" apart from "the defaults were saved".
  std::optional<bi::BrowserPreferences> stored() {
    const fs::path file = bi::browser_registration_path(integration->data_dir);
    if (!fs::exists(file)) return std::nullopt;
    return bi::load_browser_registration(file).preferences;
  }

  vault::testing::TempDir dir;
  std::shared_ptr<const bi::IntegrationContext> integration;
  testing::CommandRig rig;
};

// Members left out take their defaults: true, true, "exact_host" and 30. The cases share one
// folder, so they also show that a save replaces the earlier preferences and does not merge with
// them: the second case stores allow_save_new_login as false, the third leaves it out, and true is
// expected again.
TEST_F(BrowserIntegrationCommandsTest, ThePreferencesArgumentAsAnObjectOrAnArray) {
  const struct {
    const char* what;
    const char* preferences;
    bi::BrowserPreferences expected;
  } accepted[] = {
      {"empty object", "{}", {true, true, "exact_host", 30}},
      {"one member, unknown ones skipped", R"({"allow_save_new_login":false,"theme":"dark"})", {false, true, "exact_host", 30}},
      {"every member", R"({"clipboard_clear_seconds":60,"default_match_mode":"base_domain","allow_password_update":false})",
       {true, false, "base_domain", 60}},
      {"array of the four in order", R"([false,true,"exact_url",10])", {false, true, "exact_url", 10}},
  };
  for (const auto& c : accepted) {
    const Reply r = send("save_browser_integration_preferences", std::string(R"({"preferences":)") + c.preferences + "}");
    ASSERT_TRUE(r.resolved) << c.what << ": " << r.text;
    EXPECT_EQ(stored(), c.expected) << c.what;
    const bi::BrowserPreferences& e = c.expected;
    // The reply has to carry the same values as the file, under the snake-case key names.
    EXPECT_EQ(Json::parse(r.text).at("preferences"),
              (Json{{"allow_save_new_login", e.allow_save_new_login}, {"allow_password_update", e.allow_password_update},
                    {"default_match_mode", e.default_match_mode}, {"clipboard_clear_seconds", e.clipboard_clear_seconds}}))
        << c.what;
  }
}

// Every case fails while the argument is being read, so the command body does not run. The limits
// sit close to the cases: 70000 is above 65535, the largest 16-bit value, -1 is below zero, and
// the five-element array has one element more than the four preferences.
TEST_F(BrowserIntegrationCommandsTest, APreferencesValueTheReaderRefusesStoresNothing) {
  const struct {
    const char* what;
    const char* body;
    const char* reason;  // what the argument error ends with
  } refused[] = {
      {"no preferences", "{}", "missing required key preferences"},
      {"a boolean as text", R"({"preferences":{"allow_save_new_login":"no"}})", "expected a boolean"},
      {"seconds past 16 bits", R"({"preferences":{"clipboard_clear_seconds":70000}})", "u16"},
      {"negative seconds", R"({"preferences":{"clipboard_clear_seconds":-1}})", "u16"},
      {"null mode", R"({"preferences":{"default_match_mode":null}})", "expected a string"},
      {"array of five", R"({"preferences":[true,true,"exact_host",30,1]})", "length"},
      {"neither object nor array", R"({"preferences":"all"})", "BrowserPreferences"},
  };
  for (const auto& c : refused) {
    const Reply r = send("save_browser_integration_preferences", c.body);
    EXPECT_FALSE(r.resolved) << c.what;
    // A search with rfind from position 0 that returns 0 means the text starts with this prefix,
    // which names both the argument and the command.
    EXPECT_EQ(r.text.rfind("invalid args `preferences` for command `save_browser_integration_preferences`: ", 0), 0u)
        << c.what << ": " << r.text;
    EXPECT_NE(r.text.find(c.reason), std::string::npos) << c.what << ": " << r.text;
  }
  // Checked once after all the cases, since a single write by any of them would have left the
  // folder behind.
  EXPECT_FALSE(fs::exists(integration->data_dir / "browser-integration")) << "a refused value writes nothing";
}

// The page's message is read whole before any command, and a repeated key there refuses it; the
// argument's own reader says the same of the preferences text.
TEST_F(BrowserIntegrationCommandsTest, ARepeatedPreferenceIsADuplicateField) {
  auto read = json::read_json_text<bi::BrowserPreferences>(R"({"allow_save_new_login":true,"allow_save_new_login":false})");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().rfind("duplicate field `allow_save_new_login`", 0), 0u) << read.error();
}

// The first body lacks the Edge id and the second gives the Chrome id as a number. The failing key
// differs between them, so only the common start of the error is compared.
TEST_F(BrowserIntegrationCommandsTest, RegisterNeedsBothIdsAsTextAndRegistersChromeWithTheDefaultFirst) {
  for (const char* body : {R"({"chromeExtensionId":""})", R"({"chromeExtensionId":5,"edgeExtensionId":""})"}) {
    const Reply r = send("register_browser_integration", body);
    EXPECT_FALSE(r.resolved) << body;
    EXPECT_EQ(r.text.rfind("invalid args `", 0), 0u) << r.text;
  }
  // An empty Edge id is still text and passes the argument reader; it leaves Edge unregistered,
  // without a manifest, while Chrome is registered.
  const Reply r = send("register_browser_integration",
                       Json{{"chromeExtensionId", kOther}, {"edgeExtensionId", ""}}.dump());
  ASSERT_TRUE(r.resolved) << r.text;
  const Json status = Json::parse(r.text);
  EXPECT_EQ(status.at("chromeRegistered"), true);
  EXPECT_EQ(status.at("edgeRegistered"), false);
  std::ifstream in(bi::native_host_manifest_path(*integration, "chrome"));
  // Array comparison depends on order, so this also fixes the default extension's place before the
  // id that was given.
  EXPECT_EQ(Json::parse(in).at("allowed_origins"),
            (Json{"chrome-extension://" + std::string(bi::kDefaultExtensionId) + "/",
                  "chrome-extension://" + std::string(kOther) + "/"}));
  EXPECT_FALSE(fs::exists(bi::native_host_manifest_path(*integration, "edge")));
}

}  // namespace
}  // namespace tessaryn::app
