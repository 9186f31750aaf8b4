// The bridge token and the registration file.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "browser_integration/messages.hpp"
#include "browser_integration/registration.hpp"
#include "browser_integration/token.hpp"
#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "support/json.hpp"
#include "vault/store/store_test_support.hpp"

namespace tessaryn::browser_integration {
namespace {

using vault::testing::read_text;
using vault::testing::TempDir;
using vault::testing::write_file_text;

// Members are built in this order and destroyed in reverse: `keys` and `file` take their paths
// from `dir`, and `file` holds a pointer to `keys`, so neither may move above what it uses.
class TokenTest : public ::testing::Test {
 protected:
  TempDir dir;
  platform::UserKeyStore keys{dir / "config"};
  BridgeTokenFile file{bridge_token_path(dir / "data"), &keys};

  // Writes a blob protected with the fixture's own keys, so that reading gets past unprotecting
  // and the plain length decides the result. The helper has to return void because ASSERT_TRUE
  // leaves it with a bare return.
  void write_blob_of(std::size_t plain_bytes) {
    std::filesystem::create_directories(file.path.parent_path());
    auto blob = keys.protect(SecretBytes(plain_bytes).span());
    ASSERT_TRUE(blob);
    write_file_text(file.path.string(), std::string(blob->begin(), blob->end()));
  }
};

// The steps go through the reader's failures in turn: no file, a file that cannot be unprotected,
// a blob of the wrong length, and last a blob that reads.
TEST_F(TokenTest, ReadingNamesWhatIsWrongWithTheFile) {
  EXPECT_EQ(read_bridge_token(file).error(), kNotRegistered);

  std::filesystem::create_directories(file.path.parent_path());
  write_file_text(file.path.string(), std::string(32, 'k'));
  EXPECT_EQ(read_bridge_token(file).error(), kTokenUnprotectFailed) << "32 plain bytes are no blob";

  // This blob unprotects properly but holds 16 bytes instead of 32, hence a different code from
  // the one above.
  write_blob_of(16);
  EXPECT_EQ(read_bridge_token(file).error(), kTokenInvalid);

  write_blob_of(32);
  auto token = read_bridge_token(file);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), kBridgeTokenBytes);
}

TEST_F(TokenTest, ANewTokenKeepsThePreviousFileAndTheOldTokensMacNoLongerMatches) {
  ASSERT_TRUE(create_bridge_token(file));
  struct stat st {};
  ASSERT_EQ(stat(file.path.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto first = read_bridge_token(file);
  ASSERT_TRUE(first);

  // The second creation replaces the token and moves the first one's file to the ".previous" name.
  ASSERT_TRUE(create_bridge_token(file));
  auto second = read_bridge_token(file);
  ASSERT_TRUE(second);
  EXPECT_FALSE(first->equals(second->span()));
  auto previous = read_text(file.path.string() + ".previous");
  ASSERT_TRUE(previous);
  // Opening the kept file with the same keys shows that it still holds the protected blob, not the
  // plain token.
  auto reopened = unprotect_bridge_token(keys, {reinterpret_cast<const std::uint8_t*>(previous->data()), previous->size()});
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(reopened->equals(first->span())) << "the old token is kept aside";

  BrowserRequest request;
  request.message_type = "status";
  // The two MACs differ only in the token used as key, so a mismatch can come only from the new
  // token.
  const auto old_mac = compute_bridge_mac(first->span(), "o", request, "n");
  const auto new_mac = compute_bridge_mac(second->span(), "o", request, "n");
  EXPECT_FALSE(bridge_mac_matches(*new_mac, *old_mac));
}

TEST_F(TokenTest, AFailedCreationLeavesTheOldToken) {
  ASSERT_TRUE(create_bridge_token(file));
  const auto before = read_text(file.path.string());
  // With a random source that fails, creation must report an error before it touches the file, so
  // the stored text is compared before and after.
  tessaryn::testing::FailingRandom no_entropy("no entropy");
  EXPECT_EQ(create_bridge_token(file, no_entropy).error(), kTokenProtectFailed);
  EXPECT_EQ(read_text(file.path.string()), before);
}

class RegistrationTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path path = browser_registration_path(dir.path());
  // Makes the folder but not the file, so a test can begin with the file absent.
  void SetUp() override { std::filesystem::create_directories(path.parent_path()); }
  RegistrationConfig load_text(const std::string& text) {
    write_file_text(path.string(), text);
    return load_browser_registration(path);
  }
};

// Each case overwrites the same file and loads it again. Unknown members are ignored and a blank
// Chrome id falls back to the default, but a value of the wrong type or range, or malformed JSON,
// discards the whole file.
TEST_F(RegistrationTest, LoadingFollowsTheTableAndDamageGivesTheDefaults) {
  const RegistrationConfig defaults;
  EXPECT_EQ(defaults.chrome_extension_id, kDefaultExtensionId);
  EXPECT_EQ(defaults.edge_extension_id, "");
  EXPECT_EQ(defaults.preferences, (BrowserPreferences{true, true, "exact_host", 30}));
  EXPECT_EQ(load_browser_registration(path), defaults) << "no file";

  struct Case {
    const char* what;
    std::string text;
    RegistrationConfig expected;
  };
  // A Chrome id that is not blank is kept as written, with its leading space.
  RegistrationConfig spaced;
  spaced.chrome_extension_id = " a";
  RegistrationConfig seconds45;
  seconds45.preferences.clipboard_clear_seconds = 45;
  RegistrationConfig never;
  never.preferences.default_match_mode = "never_match";
  RegistrationConfig read_all{"chromeid", "edgeid", {false, false, "exact_url", 10}};
  // Where a bad value comes with the Chrome id "x", expecting the plain defaults proves that the
  // good member is dropped as well. With 70000 seconds, for example, neither "x" nor 70000
  // survives. The repeated member likewise gives an empty Edge id, neither "a" nor "b".
  const Case cases[] = {
      {"an empty object", "{}", defaults},
      {"a blank Chrome id", R"({"chrome_extension_id":" \t "})", defaults},
      {"a Chrome id with a space", R"({"chrome_extension_id":" a"})", spaced},
      {"a null Edge id", R"({"chrome_extension_id":"x","edge_extension_id":null})", defaults},
      {"45 seconds", R"({"preferences":{"clipboard_clear_seconds":45}})", seconds45},
      {"70000 seconds", R"({"chrome_extension_id":"x","preferences":{"clipboard_clear_seconds":70000}})", defaults},
      {"-5 seconds", R"({"chrome_extension_id":"x","preferences":{"clipboard_clear_seconds":-5}})", defaults},
      {"30.5 seconds", R"({"chrome_extension_id":"x","preferences":{"clipboard_clear_seconds":30.5}})", defaults},
      {"never_match", R"({"preferences":{"default_match_mode":"never_match"}})", never},
      {"a repeated member", R"({"edge_extension_id":"a","edge_extension_id":"b"})", defaults},
      {"a second value", R"({"edge_extension_id":"a"} {})", defaults},
      {"an unknown member", R"({"other":[1,{"x":null}],"edge_extension_id":"e"})",
       RegistrationConfig{std::string(kDefaultExtensionId), "e", {}}},
      {"a byte-order mark", "\xEF\xBB\xBF{\"edge_extension_id\":\"e\"}", defaults},
      {"an array", R"([{"edge_extension_id":"e"}])", defaults},
      {"not UTF-8", "{\"edge_extension_id\":\"\xFF\"}", defaults},
      {"every member",
       R"({"chrome_extension_id":"chromeid","edge_extension_id":"edgeid","preferences":{"allow_save_new_login":false,)"
       R"("allow_password_update":false,"default_match_mode":"exact_url","clipboard_clear_seconds":10}})",
       read_all},
  };
  for (const auto& c : cases) EXPECT_EQ(load_text(c.text), c.expected) << c.what;

  // The file left by the last case has to go first, since a folder cannot be created over it.
  std::filesystem::remove(path);
  std::filesystem::create_directories(path);
  EXPECT_EQ(load_browser_registration(path), defaults) << "a folder";
}

// The browser names an extension after its manifest's public key: the first 16 bytes of the key's
// SHA-256, each half-byte as a letter a..p. The default id must be our extension's.
TEST(DefaultExtensionId, IsTheIdOurExtensionsKeyGives) {
  std::ifstream in(TESSARYN_EXTENSION_MANIFEST);
  if (!in) GTEST_SKIP() << "no extension manifest in this checkout";
  // With exceptions turned off, unparsable text gives a discarded value, which is not an object
  // and so ends in the skip below.
  const Json manifest = Json::parse(in, nullptr, false);
  if (!manifest.is_object() || !manifest.contains("key")) GTEST_SKIP() << "the manifest's key is added by its build";
  auto key = base64_decode(manifest["key"].get<std::string>());
  ASSERT_TRUE(key);
  // The hash is taken over the decoded key bytes, not over the base64 text in the manifest.
  const auto digest = sha256(*key);
  std::string id;
  // The high half-byte comes first, so 16 bytes give 32 letters. A first byte of 0xa1 gives 'a' +
  // 10 and 'a' + 1, the "kb" that the default id starts with.
  for (std::size_t i = 0; i < 16; ++i)
    for (const int nibble : {digest[i] >> 4, digest[i] & 0xF}) id += static_cast<char>('a' + nibble);
  EXPECT_EQ(id, kDefaultExtensionId);
}

TEST_F(RegistrationTest, TheDefaultFileIsTenLinesAndReadsBackTheSame) {
  const RegistrationConfig defaults;
  ASSERT_TRUE(save_browser_registration(path, defaults));
  // The comparison is exact: member order, two-space indentation and no line break after the last
  // brace are all part of the expected text.
  EXPECT_EQ(read_text(path.string()),
            "{\n"
            "  \"chrome_extension_id\": \"kbfknibhbpbibhgidichaojddakgdakm\",\n"
            "  \"edge_extension_id\": \"\",\n"
            "  \"preferences\": {\n"
            "    \"allow_save_new_login\": true,\n"
            "    \"allow_password_update\": true,\n"
            "    \"default_match_mode\": \"exact_host\",\n"
            "    \"clipboard_clear_seconds\": 30\n"
            "  }\n"
            "}");
  EXPECT_EQ(load_browser_registration(path), defaults);

  // The two switches differ here, so swapping them while saving or loading would show.
  RegistrationConfig changed{"c", "e", {false, true, "base_domain", 60}};
  ASSERT_TRUE(save_browser_registration(path, changed));
  EXPECT_EQ(load_browser_registration(path), changed);
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".previous")) << "nothing reads an older copy";
  // The registration file must be alone in its folder after two saves, so a temporary file left
  // behind would fail this too.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
}

TEST_F(RegistrationTest, SavingNeedsTheFolderAndWritableTexts) {
  // SetUp() did not make this folder, and saving reports a failure instead of creating it.
  EXPECT_EQ(save_browser_registration(dir / "missing/registration.json", RegistrationConfig{}).error(),
            kBrowserConfigWriteFailed);
  RegistrationConfig broken;
  // The byte 0xFF never occurs in UTF-8, so this text cannot be written as JSON.
  broken.edge_extension_id = "\xFF";
  EXPECT_EQ(save_browser_registration(path, broken).error(), kBrowserConfigInvalid);
  // A refused configuration must leave no file behind, not even an empty one.
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace tessaryn::browser_integration
