/*
 * Tests the pending entry against a device store built in a session test world, and the secret
 * header against a fake service that records what reaches it. Entries are made by the save
 * function where its own behaviour matters, and written straight through the store where the
 * content has to be damaged. Raw text is also read back past the load function, so that the stored
 * form is checked and not just the round trip.
 */
#include "remote/pending_authorization.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "fakes/fake_services.hpp"
#include "support/files.hpp"
#include "vault/store/session_test_support.hpp"

namespace tessaryn::remote {
namespace {

// Account and server stay fixed; the request id and secret can vary so that a replacement can be
// told from the entry before it.
DeviceAuthorizationPendingSecret pending_for(std::string_view vault_id, std::string_view request_id = "req-1",
                                             std::string_view secret = "s3cret") {
  DeviceAuthorizationPendingSecret p;
  p.request_id = request_id;
  p.request_secret = secret;
  p.server_url = "https://keys.example";
  p.account_id = "acct-1";
  p.vault_id = vault_id;
  return p;
}

// Returns the stored text exactly as saved. A failed read and a missing entry both give an empty
// string, which can't equal the JSON a test expects.
std::string pending_text_at(const vault::DeviceStore& store, std::string_view vault_id) {
  auto blob = store.read_device_secure_blob(*store.device_secure_store_path(vault::kPendingEntry, vault_id));
  if (!blob || !*blob) return "";
  return std::string(reinterpret_cast<const char*>((*blob)->data()), (*blob)->size());
}

// The world is declared first because the store is made from its context, and members are
// initialised in declaration order.
struct PendingEntryTest : ::testing::Test {
  vault::testing::SessionWorld w;
  vault::DeviceStore store = w.ctx->device_store(w.ctx->locations());
};

TEST_F(PendingEntryTest, SavedCompactProtectedPerVaultAndReplacedByTheNextRequest) {
  ASSERT_TRUE(save_pending_device_authorization(store, pending_for("v-1")));
  EXPECT_EQ(pending_text_at(store, "v-1"),
            R"({"request_id":"req-1","request_secret":"s3cret","server_url":"https://keys.example",)"
            R"("account_id":"acct-1","vault_id":"v-1"})");
  const std::filesystem::path file = *store.device_secure_store_path(vault::kPendingEntry, "v-1");
  // The file is read directly here, not through the store, so this sees the bytes on disk.
  EXPECT_EQ(tessaryn::testing::read_file_text(file).find("s3cret"), std::string::npos) << "never in the clear";

  // The same vault id gives the same path, so this save replaces req-1 and leaves the ".previous"
  // copy checked further down.
  ASSERT_TRUE(save_pending_device_authorization(store, pending_for("v-1", "req-2", "second")));
  auto loaded = load_pending_device_authorization(store, "v-1");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->request_id, "req-2");
  EXPECT_EQ(loaded->request_secret, "second");
  EXPECT_EQ(loaded->server_url, "https://keys.example");
  EXPECT_EQ(loaded->account_id, "acct-1");
  EXPECT_EQ(loaded->vault_id, "v-1");

  // Another vault, or the same id with surrounding space, has no entry.
  for (std::string_view other : {"v-2", " v-1"}) {
    // " v-1" finds nothing because the id is used as given; a caller holding untrimmed input must
    // trim it before both save and load.
    auto missing = load_pending_device_authorization(store, other);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), kDeviceRequestNotFound);
  }

  // A vault id that could not be a file name still has its entry.
  ASSERT_TRUE(save_pending_device_authorization(store, pending_for("../a/b:c*?")));
  EXPECT_EQ(load_pending_device_authorization(store, "../a/b:c*?")->request_id, "req-1");

  // Cleared twice, both succeed; the copy a replacement left stays.
  ASSERT_TRUE(clear_pending_device_authorization(store, "v-1"));
  // Nothing is left to remove this time, and that still counts as success, so a caller can clear
  // without checking first.
  ASSERT_TRUE(clear_pending_device_authorization(store, "v-1"));
  EXPECT_EQ(load_pending_device_authorization(store, "v-1").error(), kDeviceRequestNotFound);
  EXPECT_TRUE(std::filesystem::exists(file.string() + ".previous"));
  // Clearing v-1 must not touch the entry of another vault.
  EXPECT_EQ(load_pending_device_authorization(store, "../a/b:c*?")->request_id, "req-1");
}

// Unreadable content and a missing entry are different failures: the first gives
// kPendingSecureStoreFailed and leaves the file where it is, so the load itself never destroys an
// entry.
TEST_F(PendingEntryTest, AnEntryNotHoldingTheFiveTextsIsUnreadableAndStays) {
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"server_url missing", R"({"request_id":"r","request_secret":"s","account_id":"a","vault_id":"v"})"},
      {"a number", R"({"request_id":1,"request_secret":"s","server_url":"u","account_id":"a","vault_id":"v"})"},
      {"a null", R"({"request_id":"r","request_secret":null,"server_url":"u","account_id":"a","vault_id":"v"})"},
      {"a key twice",
       R"({"request_id":"r","request_id":"r","request_secret":"s","server_url":"u","account_id":"a","vault_id":"v"})"},
      {"the array form", R"(["r","s","u","a","v"])"},
      {"not JSON", "request_id=r"},
      {"empty", ""},
  };
  const std::filesystem::path file = *store.device_secure_store_path(vault::kPendingEntry, "v-1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Written through the store, so the protection is valid and only the content is at fault; the
    // refusal then comes from the JSON step. Each case replaces the one before at the same path.
    ASSERT_TRUE(store.write_device_secure_blob(
        file, std::span(reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size())));
    auto loaded = load_pending_device_authorization(store, "v-1");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), kPendingSecureStoreFailed);
    EXPECT_TRUE(std::filesystem::exists(file)) << "a failed load removes nothing";
  }

  // Keys in another order, unknown ones among them, and a vault_id other than the one asked for.
  const std::string reordered =
      R"({"vault_id":"elsewhere","extra":[1],"account_id":"a","server_url":"u","request_secret":"s","request_id":"r"})";
  ASSERT_TRUE(store.write_device_secure_blob(
      file, std::span(reinterpret_cast<const std::uint8_t*>(reordered.data()), reordered.size())));
  // Key order and unknown keys don't matter. The stored vault_id comes back as "elsewhere"
  // although v-1 was asked for, so a caller that relies on the match has to compare them itself.
  auto loaded = load_pending_device_authorization(store, "v-1");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->request_id, "r");
  EXPECT_EQ(loaded->vault_id, "elsewhere");

  // An entry this user's key cannot open is the store's failure.
  tessaryn::testing::write_file_text(file, "TSP1 not a protected blob");
  // Plain text in place of the protected file fails when the store opens it, before any JSON is
  // read, hence the store's own error.
  EXPECT_EQ(load_pending_device_authorization(store, "v-1").error(), vault::kDeviceSecureStoreFailed);
}

TEST(DeviceRequestSecretHeader, ATabIsSentAndAnyOtherControlStopsTheRequestBeforeItLeaves) {
  fakes::FakeServices fakes;
  // The lookup finds no variable, so the environment of the machine running the test can't change
  // how the client is set up.
  auto client = http::Client::create({}, [](const char*) { return std::optional<std::string>(); });
  ASSERT_TRUE(client) << client.error();
  // The NUL case gives its length, 4, because a string built from the literal alone would stop at
  // "ab" and be sent.
  const struct {
    const char* what;
    std::string secret;
    bool sent;
  } cases[] = {
      {"plain", "abc-123", true},
      {"a tab and bytes above 127", "a\tb\xc3\xa9", true},
      {"a line break", "abc\ndef", false},
      {"a carriage return", "abc\rdef", false},
      {"DEL", "abc\x7f", false},
      {"a NUL", std::string("ab\0c", 4), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The recorder keeps requests across cases, so each case is measured from its own starting
    // count: one more if sent, none if refused.
    const std::size_t before = fakes.probe().record.requests().size();
    // A new request for each case, since the header is appended and an earlier secret would still
    // be there.
    http::Request request;
    request.url = SecretString(fakes.probe_url() + "/record");
    add_device_request_secret_header(request, c.secret);
    auto answer = client->send(request, CancelToken{});
    EXPECT_EQ(static_cast<bool>(answer), c.sent);
    const auto seen = fakes.probe().record.requests();
    // Must be an ASSERT: seen.back() below needs at least one recorded request.
    ASSERT_EQ(seen.size(), before + (c.sent ? 1 : 0));
    if (c.sent) {
      EXPECT_EQ(seen.back().header("x-device-request-secret"), c.secret);
    } else {
      // The refusal may end up in a log or on screen, so it must not quote the secret.
      EXPECT_EQ(answer.error().find(c.secret), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace tessaryn::remote
