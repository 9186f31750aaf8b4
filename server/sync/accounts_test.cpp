// The server key checked against the store: the first server writes the check, one with the same
// key passes, one with another key is told, on either engine, and servers starting together on an
// empty store agree on one check.
#include "server/sync/accounts.hpp"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <latch>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "server/store/store.hpp"
#include "support/postgres_database.hpp"

namespace tessaryn::server {
namespace {

namespace fs = std::filesystem;

struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "tessaryn-keycheck-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempFolder() { fs::remove_all(path); }
};

SecretBytes key_of(std::uint8_t fill) {
  SecretBytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(fill + i);
  return key;
}

// A store's place: a SQLite file in the test's folder, or a scratch PostgreSQL database.
class ServerKeyCheckTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (std::string_view(GetParam()) == "sqlite") {
      url = "sqlite://" + (folder.path / "server.db").string();
      return;
    }
    scratch.emplace();
    if (!scratch->ready()) {
      if (scratch->required()) FAIL() << scratch->why();
      GTEST_SKIP() << scratch->why();
    }
    url = scratch->url();
  }
  std::unique_ptr<Store> open() {
    auto store = open_store(url);
    EXPECT_TRUE(store) << (store ? "" : store.error());
    return store ? std::move(*store) : nullptr;
  }

  TempFolder folder;
  std::optional<::tessaryn::testing::ScratchDatabase> scratch;
  std::string url;
};

TEST_P(ServerKeyCheckTest, TheFirstKeyIsWrittenTheSameKeyPassesAndAnotherIsTold) {
  const SecretBytes first = key_of(1), other = key_of(2);
  {
    auto store = open();
    ASSERT_TRUE(store);
    auto written = check_server_key(*store, first, system_random());
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, ServerKeyCheck::written);
  }
  // Another process of the deployment later (a restart, a second server): a store opened anew.
  auto store = open();
  ASSERT_TRUE(store);
  for (int round = 0; round < 2; ++round) {
    auto same = check_server_key(*store, first, system_random());
    ASSERT_TRUE(same) << same.error();
    EXPECT_EQ(*same, ServerKeyCheck::same_key);
  }
  auto wrong = check_server_key(*store, other, system_random());
  ASSERT_TRUE(wrong) << wrong.error();
  EXPECT_EQ(*wrong, ServerKeyCheck::other_key);
  // Being told changed nothing: the deployment's key still passes, the other is still told.
  EXPECT_EQ(*check_server_key(*store, first, system_random()), ServerKeyCheck::same_key);
  EXPECT_EQ(*check_server_key(*store, other, system_random()), ServerKeyCheck::other_key);

  // The row holds a sealed value, never the key.
  std::vector<std::uint8_t> held;
  ASSERT_TRUE(store->in_transaction(Store::Mode::read, [&](Transaction& tx) -> Status {
    auto row = tx.server_key_check();
    if (!row) return fail(row.error());
    held = *row;
    return ok();
  }));
  ASSERT_GT(held.size(), first.size());
  const auto key_bytes = first.span();
  EXPECT_EQ(std::search(held.begin(), held.end(), key_bytes.begin(), key_bytes.end()), held.end());
}

TEST_P(ServerKeyCheckTest, ACheckThatIsNoSealedValueOfThisKeyIsAnotherKeys) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->in_transaction(Store::Mode::write, [](Transaction& tx) {
    return tx.put_server_key_check(std::vector<std::uint8_t>{1, 2, 3});
  }));
  auto verdict = check_server_key(*store, key_of(1), system_random());
  ASSERT_TRUE(verdict) << verdict.error();
  EXPECT_EQ(*verdict, ServerKeyCheck::other_key);
}

// Servers starting at once on an empty store: one writes the check, the others read it, whatever
// order their transactions take.
TEST_P(ServerKeyCheckTest, ServersStartingTogetherOnAnEmptyStoreAgreeOnOneCheck) {
  for (const bool same_keys : {true, false}) {
    SCOPED_TRACE(same_keys ? "the same key" : "two keys");
    if (GetParam() == std::string_view("postgres")) {
      // A database of its own for each round.
      scratch.emplace();
      url = scratch->url();
    } else {
      url = "sqlite://" + (folder.path / (same_keys ? "same.db" : "two.db")).string();
    }
    constexpr int kServers = 3;
    std::vector<std::unique_ptr<Store>> stores;
    for (int i = 0; i < kServers; ++i) stores.push_back(open());
    for (const auto& s : stores) ASSERT_TRUE(s);
    std::vector<std::optional<ServerKeyCheck>> verdicts(kServers);
    std::vector<std::string> errors(kServers);
    std::latch start(kServers);
    std::vector<std::thread> servers;
    for (int i = 0; i < kServers; ++i)
      servers.emplace_back([&, i] {
        const SecretBytes key = key_of(same_keys ? 1 : static_cast<std::uint8_t>(10 * (i + 1)));
        start.arrive_and_wait();
        auto verdict = check_server_key(*stores[static_cast<std::size_t>(i)], key, system_random());
        if (verdict) verdicts[static_cast<std::size_t>(i)] = *verdict;
        else errors[static_cast<std::size_t>(i)] = verdict.error();
      });
    for (auto& t : servers) t.join();
    for (const auto& e : errors) EXPECT_EQ(e, "");
    const auto count = [&](ServerKeyCheck v) { return std::count(verdicts.begin(), verdicts.end(), v); };
    EXPECT_EQ(count(ServerKeyCheck::written), 1);
    EXPECT_EQ(count(same_keys ? ServerKeyCheck::same_key : ServerKeyCheck::other_key), kServers - 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, ServerKeyCheckTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace tessaryn::server
