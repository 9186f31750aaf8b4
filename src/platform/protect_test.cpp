#include "platform/protect.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>


namespace tessaryn::platform {
namespace {

namespace fs = std::filesystem;

class ProtectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "protect-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  static mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0);
    return info.st_mode & 0777;
  }

  fs::path root_;
};

const std::vector<std::uint8_t> kPlain = {'{', '"', 'a', '"', ':', '1', '}'};

TEST_F(ProtectTest, RoundTripMakesKeyOnceWithPrivateModes) {
  UserKeyStore store(root_);
  auto first = store.protect(kPlain);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(store.key_path(), root_ / "tessaryn" / "user.key");
  EXPECT_EQ(fs::file_size(store.key_path()), kUserKeyBytes);
  EXPECT_EQ(mode_of(store.key_path()), 0600u);
  EXPECT_EQ(mode_of(root_ / "tessaryn"), 0700u);
  // Only the key folder is left behind: no staging folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);

  ASSERT_EQ(first->size(), 4 + 24 + kPlain.size() + 16);
  EXPECT_EQ(std::string(first->begin(), first->begin() + 4), "TSP1");

  std::ifstream in(store.key_path(), std::ios::binary);
  std::vector<char> key_before((std::istreambuf_iterator<char>(in)), {});
  auto second = store.protect(kPlain);
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second) << "fresh nonce per blob";
  std::ifstream again(store.key_path(), std::ios::binary);
  EXPECT_EQ(std::vector<char>((std::istreambuf_iterator<char>(again)), {}), key_before) << "key reused";

  for (const auto& blob : {*first, *second}) {
    auto opened = UserKeyStore(root_).unprotect(blob);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(opened->equals(kPlain));
  }
}

TEST_F(ProtectTest, UnprotectBeforeFirstUseCreatesNothing) {
  UserKeyStore store(root_);
  // A blob-shaped input, so the key is looked for.
  std::vector<std::uint8_t> blob(64, 0);
  std::copy(kProtectMagic.begin(), kProtectMagic.end(), blob.begin());
  auto opened = store.unprotect(blob);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), kUserKeyMissing);
  EXPECT_FALSE(fs::exists(root_ / "tessaryn"));
}

TEST_F(ProtectTest, LostKeyIsNeverRegenerated) {
  UserKeyStore store(root_);
  auto blob = store.protect(kPlain);
  ASSERT_TRUE(blob);
  fs::remove(store.key_path());

  auto again = store.protect(kPlain);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kUserKeyMissing);
  auto opened = store.unprotect(*blob);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), kUserKeyMissing);
  EXPECT_FALSE(fs::exists(store.key_path()));
}

TEST_F(ProtectTest, DamagedKeyFileIsItsOwnError) {
  const std::map<std::string, void (*)(const fs::path&)> damages = {
      {"truncated", [](const fs::path& key) { fs::resize_file(key, 16); }},
      {"grown", [](const fs::path& key) { fs::resize_file(key, 33); }},
      {"folder", [](const fs::path& key) {
         fs::remove(key);
         fs::create_directory(key);
       }},
      {"link", [](const fs::path& key) {
         fs::rename(key, key.parent_path() / "real.key");
         fs::create_symlink("real.key", key);
       }},
  };
  for (const auto& [name, damage] : damages) {
    SCOPED_TRACE(name);
    const fs::path root = root_ / name;
    UserKeyStore store(root);
    auto blob = store.protect(kPlain);
    ASSERT_TRUE(blob);
    damage(store.key_path());
    auto opened = store.unprotect(*blob);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), kUserKeyDamaged);
    auto sealed = store.protect(kPlain);
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error(), kUserKeyDamaged);
  }
}

TEST_F(ProtectTest, ForeignOrAlteredBlobsDoNotOpen) {
  UserKeyStore mine(root_, 1000, system_random());
  auto blob = mine.protect(kPlain);
  ASSERT_TRUE(blob);

  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"magic only", std::vector<std::uint8_t>(blob->begin(), blob->begin() + 4)});
  auto wrong_magic = *blob;
  wrong_magic[3] = '2';
  cases.push_back({"wrong magic", wrong_magic});
  auto flipped = *blob;
  flipped.back() ^= 1;
  cases.push_back({"tag flipped", flipped});
  auto nonce_flipped = *blob;
  nonce_flipped[5] ^= 1;
  cases.push_back({"nonce flipped", nonce_flipped});
  cases.push_back({"cut", std::vector<std::uint8_t>(blob->begin(), blob->end() - 1)});
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    auto opened = mine.unprotect(bytes);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), kProtectedDataInvalid);
  }

  // Same key file, another account's uid: the binding in the associated data refuses it.
  auto other_user = UserKeyStore(root_, 1001, system_random()).unprotect(*blob);
  ASSERT_FALSE(other_user);
  EXPECT_EQ(other_user.error(), kProtectedDataInvalid);

  // Another user key.
  UserKeyStore elsewhere(root_ / "other", 1000, system_random());
  ASSERT_TRUE(elsewhere.protect(kPlain));
  auto other_key = elsewhere.unprotect(*blob);
  ASSERT_FALSE(other_key);
  EXPECT_EQ(other_key.error(), kProtectedDataInvalid);
}

TEST_F(ProtectTest, ConcurrentFirstUseAgreesOnOneKey) {
  constexpr int kThreads = 8;
  std::vector<Result<std::vector<std::uint8_t>>> blobs(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] { blobs[i] = UserKeyStore(root_).protect(kPlain); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& blob : blobs) {
    ASSERT_TRUE(blob) << blob.error();
    auto opened = UserKeyStore(root_).unprotect(*blob);
    ASSERT_TRUE(opened) << opened.error();
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

TEST(UserKeyStoreEnvironment, PicksTheConfigRoot) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"/x/config", "/home/u", "/x/config/tessaryn/user.key"},
      {"relative/config", "/home/u", "/home/u/.config/tessaryn/user.key"},
      {"", "/home/u", "/home/u/.config/tessaryn/user.key"},
      {std::nullopt, "/home/u", "/home/u/.config/tessaryn/user.key"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto env = [&](const char* name) -> std::optional<std::string> {
      return std::string(name) == "XDG_CONFIG_HOME" ? c.xdg : std::string(name) == "HOME" ? c.home : std::nullopt;
    };
    auto store = UserKeyStore::from_environment(env);
    if (!c.expected) {
      ASSERT_FALSE(store);
      EXPECT_EQ(store.error(), kUserKeyUnavailable);
      continue;
    }
    ASSERT_TRUE(store);
    EXPECT_EQ(store->key_path(), fs::path(*c.expected));
  }
}

}  // namespace
}  // namespace tessaryn::platform
