/*
 * Exercises per-user blob protection against real folders, checking file modes, error codes and
 * byte layouts as well as round trips. Tests give a store a temporary config root, seal a small
 * text, then disturb the key, the folder, the blob or the keyring item and look at which error
 * comes back. State passes between stores only through the disk and the keyring, so opening a blob
 * with a newly built store shows that the key was really kept. Separate tests cover the choice of
 * config root and the judging of bus addresses, neither of which needs a key.
 */
#include "platform/protect.hpp"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/secret_service.hpp"
#include "support/secret_service.hpp"


namespace tessaryn::platform {
namespace {

namespace fs = std::filesystem;

// Gives each test its own folder to act as the config root. A store creates `tessaryn/` inside it,
// so counting the entries of root_ reveals any staging folder left over.
class ProtectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "protect-test-XXXXXX").string();
    // mkdtemp writes the chosen name into `pattern` itself, so root_ can be set only after it
    // succeeds.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Permission bits of the entry itself: lstat does not follow a link, and the mask drops the file
  // type bits so the result compares directly with values such as 0600.
  static mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0);
    return info.st_mode & 0777;
  }

  fs::path root_;
};

// The road of the key file, whatever the environment offers.
UserKeyStore file_store(const fs::path& root) { return std::move(UserKeyStore(root).without_secret_service()); }
// The uid given here goes only into the associated data. Ownership of the key files is checked
// against the effective uid of the process, so made-up uids such as 1000 and 1001 work under
// whichever account runs the tests.
UserKeyStore file_store(const fs::path& root, std::uint32_t uid) {
  return std::move(UserKeyStore(root, uid, system_random()).without_secret_service());
}

const std::vector<std::uint8_t> kPlain = {'{', '"', 'a', '"', ':', '1', '}'};

TEST_F(ProtectTest, RoundTripMakesKeyOnceWithPrivateModes) {
  UserKeyStore store = file_store(root_);
  auto first = store.protect(kPlain);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(store.key_path(), root_ / "tessaryn" / "user.key");
  EXPECT_EQ(fs::file_size(store.key_path()), kUserKeyBytes);
  EXPECT_EQ(mode_of(store.key_path()), 0600u);
  EXPECT_EQ(mode_of(root_ / "tessaryn"), 0700u);
  // Only the key folder is left behind: no staging folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);

  // Magic, nonce, ciphertext as long as the plaintext, and tag: 4 + 24 + 7 + 16 = 51 bytes for
  // kPlain.
  ASSERT_EQ(first->size(), 4 + 24 + kPlain.size() + 16);
  EXPECT_EQ(std::string(first->begin(), first->begin() + 4), "TSP1");

  // The key's bytes are taken before the second protect, so a key silently replaced by another of
  // the same size would be noticed.
  std::ifstream in(store.key_path(), std::ios::binary);
  std::vector<char> key_before((std::istreambuf_iterator<char>(in)), {});
  auto second = store.protect(kPlain);
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second) << "fresh nonce per blob";
  std::ifstream again(store.key_path(), std::ios::binary);
  EXPECT_EQ(std::vector<char>((std::istreambuf_iterator<char>(again)), {}), key_before) << "key reused";

  for (const auto& blob : {*first, *second}) {
    // A new store for each blob has to read the key from the file again.
    auto opened = file_store(root_).unprotect(blob);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(opened->equals(kPlain));
  }
}

TEST_F(ProtectTest, UnprotectBeforeFirstUseCreatesNothing) {
  UserKeyStore store = file_store(root_);
  // A blob-shaped input, so the key is looked for.
  std::vector<std::uint8_t> blob(64, 0);
  // With the magic in place the 64 bytes pass the shape check, whose minimum is 4 + 24 + 16 = 44.
  // Without it unprotect would answer kProtectedDataInvalid and never look for the key.
  std::copy(kProtectMagic.begin(), kProtectMagic.end(), blob.begin());
  auto opened = store.unprotect(blob);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), kUserKeyMissing);
  // A folder left behind here would be harmful: the next protect would take it as the sign of a
  // lost key and refuse, instead of making the first one.
  EXPECT_FALSE(fs::exists(root_ / "tessaryn"));
}

TEST_F(ProtectTest, LostKeyIsNeverRegenerated) {
  UserKeyStore store = file_store(root_);
  auto blob = store.protect(kPlain);
  ASSERT_TRUE(blob);
  // Only the file goes. The folder that stays is what marks the key as lost; with the folder gone
  // too, protect would see a first use and make a new key.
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
  // Each damage hits a different check: sizes 16 and 33 miss the required 32 on either side, a
  // folder is not a regular file, and a link is stopped by O_NOFOLLOW at open.
  const std::map<std::string, void (*)(const fs::path&)> damages = {
      {"truncated", [](const fs::path& key) { fs::resize_file(key, 16); }},
      {"grown", [](const fs::path& key) { fs::resize_file(key, 33); }},
      {"folder", [](const fs::path& key) {
         // Opening a folder read-only succeeds, so this case gets past open and is refused by the
         // file type check in read_key_file.
         fs::remove(key);
         fs::create_directory(key);
       }},
      {"link", [](const fs::path& key) {
         // The link leads to the intact key, so following it would work. The refusal is therefore
         // about the link itself, which open reports as ELOOP.
         fs::rename(key, key.parent_path() / "real.key");
         fs::create_symlink("real.key", key);
       }},
  };
  for (const auto& [name, damage] : damages) {
    SCOPED_TRACE(name);
    // Every case needs its own root because a damaged key is never repaired; the first protect
    // creates the missing folders.
    const fs::path root = root_ / name;
    UserKeyStore store = file_store(root);
    auto blob = store.protect(kPlain);
    ASSERT_TRUE(blob);
    damage(store.key_path());
    auto opened = store.unprotect(*blob);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), kUserKeyDamaged);
    // Protect must refuse as well: writing a new key over the damaged one would give up every blob
    // sealed under the old key.
    auto sealed = store.protect(kPlain);
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error(), kUserKeyDamaged);
  }
}

TEST_F(ProtectTest, ForeignOrAlteredBlobsDoNotOpen) {
  UserKeyStore mine = file_store(root_, 1000);
  auto blob = mine.protect(kPlain);
  ASSERT_TRUE(blob);

  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases;
  cases.push_back({"empty", {}});
  // Four bytes are below the 44-byte minimum, so this is refused by length before the key is
  // loaded.
  cases.push_back({"magic only", std::vector<std::uint8_t>(blob->begin(), blob->begin() + 4)});
  auto wrong_magic = *blob;
  // Index 3 is the last byte of the magic, which turns "TSP1" into "TSP2", the mark of a bound
  // blob; unprotect must not accept that form.
  wrong_magic[3] = '2';
  cases.push_back({"wrong magic", wrong_magic});
  auto flipped = *blob;
  flipped.back() ^= 1;
  cases.push_back({"tag flipped", flipped});
  auto nonce_flipped = *blob;
  // Byte 5 lies in the nonce, which fills bytes 4 to 27.
  nonce_flipped[5] ^= 1;
  cases.push_back({"nonce flipped", nonce_flipped});
  // The cut blob still has 50 bytes, enough for the length check, so it is authentication that
  // refuses it.
  cases.push_back({"cut", std::vector<std::uint8_t>(blob->begin(), blob->end() - 1)});
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    auto opened = mine.unprotect(bytes);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), kProtectedDataInvalid);
  }

  // Same key file, another account's uid: the binding in the associated data refuses it.
  auto other_user = file_store(root_, 1001).unprotect(*blob);
  ASSERT_FALSE(other_user);
  EXPECT_EQ(other_user.error(), kProtectedDataInvalid);

  // Another user key.
  UserKeyStore elsewhere = file_store(root_ / "other", 1000);
  // This call makes the second root's key. Without it the next unprotect would answer
  // kUserKeyMissing and say nothing about a wrong key. The uid is the same 1000, so the key is the
  // only difference.
  ASSERT_TRUE(elsewhere.protect(kPlain));
  auto other_key = elsewhere.unprotect(*blob);
  ASSERT_FALSE(other_key);
  EXPECT_EQ(other_key.error(), kProtectedDataInvalid);
}

// All threads may find no folder and prepare a key of their own. The rename without replacement
// lets one win; the others get EEXIST, drop their staging folder and load the winner's key before
// sealing.
TEST_F(ProtectTest, ConcurrentFirstUseAgreesOnOneKey) {
  constexpr int kThreads = 8;
  // Sized up front so that each thread writes only its own element and no lock is needed.
  std::vector<Result<std::vector<std::uint8_t>>> blobs(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] { blobs[i] = file_store(root_).protect(kPlain); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& blob : blobs) {
    ASSERT_TRUE(blob) << blob.error();
    // A blob sealed under a losing key would fail here, since only the winner's key is on disk.
    auto opened = file_store(root_).unprotect(*blob);
    ASSERT_TRUE(opened) << opened.error();
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

TEST_F(ProtectTest, WrongModesOfTheKeyOrItsFolderAreDamage) {
  // Owner-only is required: a key or a folder others may read is not used, for either operation.
  const std::map<std::string, std::pair<mode_t, mode_t>> modes = {
      {"key readable by group", {0640, 0700}}, {"key readable by all", {0644, 0700}},
      {"folder open to group", {0600, 0750}},  {"folder open to all", {0600, 0755}},
  };
  // The first two cases are caught when the open key file is examined, the last two when load_key
  // examines the folder, before it opens anything inside.
  for (const auto& [name, mode] : modes) {
    SCOPED_TRACE(name);
    const fs::path root = root_ / name;
    UserKeyStore store = file_store(root);
    auto blob = store.protect(kPlain);
    ASSERT_TRUE(blob);
    ASSERT_EQ(::chmod(store.key_path().c_str(), mode.first), 0);
    ASSERT_EQ(::chmod(store.key_path().parent_path().c_str(), mode.second), 0);
    auto opened = store.unprotect(*blob);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), kUserKeyDamaged);
    auto sealed = store.protect(kPlain);
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error(), kUserKeyDamaged);
  }
  // A stricter key (read-only for its owner) is fine.
  UserKeyStore store = file_store(root_ / "read-only");
  auto blob = store.protect(kPlain);
  ASSERT_TRUE(blob);
  // The check looks only at the group and other bits: 0400 & 077 is 0, so the missing owner write
  // bit does not matter.
  ASSERT_EQ(::chmod(store.key_path().c_str(), 0400), 0);
  EXPECT_TRUE(store.unprotect(*blob));
}

TEST_F(ProtectTest, BoundBlobsNeedBothKeysAndTheirContext) {
  UserKeyStore store = file_store(root_);
  const std::vector<std::uint8_t> bound(32, 7), other_bound(32, 8);
  auto blob = store.protect_bound(kPlain, bound, "drafts v1");
  ASSERT_TRUE(blob) << blob.error();
  EXPECT_EQ(std::string(blob->begin(), blob->begin() + 4), "TSP2");
  // The bound form adds an 8-byte key id after the magic: 4 + 8 + 24 + 7 + 16 = 59 bytes.
  ASSERT_EQ(blob->size(), 4 + 8 + 24 + kPlain.size() + 16);
  auto opened = store.unprotect_bound(*blob, bound, "drafts v1");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(opened->equals(kPlain));

  struct Case {
    std::string name;
    std::vector<std::uint8_t> bound;
    std::string context;
  };
  // Another bound key is told apart before anything is decrypted.
  for (const auto& other : {other_bound, std::vector<std::uint8_t>{}}) {
    // The id is recomputed from the bound key given and compared with the blob's before the user
    // key is loaded. An empty bound key also yields an id, just a different one.
    auto wrong = store.unprotect_bound(*blob, other, "drafts v1");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), kProtectedDataOtherBoundKey);
  }
  auto id_flipped = *blob;
  // Byte 5 is in the id (bytes 4 to 11) and byte 13 in the nonce (12 to 35). The first reads as
  // another bound key and the second fails authentication, so the shared check asks only for
  // failure.
  id_flipped[5] ^= 1;
  auto nonce_flipped = *blob;
  nonce_flipped[13] ^= 1;
  for (const auto& damaged : {id_flipped, nonce_flipped}) EXPECT_FALSE(store.unprotect_bound(damaged, bound, "drafts v1"));
  // The bound key is right in both cases, so the id matches. Only the context differs, and being
  // part of the associated data it makes authentication fail.
  const Case refused[] = {
      {"other vault", bound, "drafts v2"},
      {"other entry", bound, "sync-base v1"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto wrong = store.unprotect_bound(*blob, c.bound, c.context);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), kProtectedDataInvalid);
  }
  // The user key alone opens neither form as the other.
  auto as_plain = store.unprotect(*blob);
  ASSERT_FALSE(as_plain);
  EXPECT_EQ(as_plain.error(), kProtectedDataInvalid);
  auto plain_blob = store.protect(kPlain);
  ASSERT_TRUE(plain_blob);
  auto as_bound = store.unprotect_bound(*plain_blob, bound, "drafts v1");
  ASSERT_FALSE(as_bound);
  EXPECT_EQ(as_bound.error(), kProtectedDataInvalid);
  // Another user key with the same bound key.
  auto elsewhere = file_store(root_ / "other").protect(kPlain);
  ASSERT_TRUE(elsewhere);
  auto foreign = file_store(root_ / "other").unprotect_bound(*blob, bound, "drafts v1");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), kProtectedDataInvalid);
}

// ---- the Secret Service road ----

class SecretServiceProtectTest : public ProtectTest {
 protected:
  // Reads the id file as text; an absent file gives an empty string.
  std::string item_id(const UserKeyStore& store) {
    std::ifstream in(store.keyring_id_path());
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
};

TEST_F(SecretServiceProtectTest, TheKeyLivesInTheKeyringAndNoKeyFileIsWritten) {
  TESSARYN_REQUIRE_SECRET_SERVICE();
  UserKeyStore store(root_);
  // No key folder exists yet, so this answer is a forecast of where a first use would keep the
  // key, and asking creates nothing.
  EXPECT_EQ(store.storage(), UserKeyStorage::secret_service);
  auto blob = store.protect(kPlain);
  ASSERT_TRUE(blob) << blob.error();
  EXPECT_FALSE(fs::exists(store.key_path()));
  EXPECT_EQ(mode_of(store.keyring_id_path()), 0600u);
  EXPECT_EQ(mode_of(root_ / "tessaryn"), 0700u);
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "tessaryn"), fs::directory_iterator()), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
  EXPECT_EQ(store.storage(), UserKeyStorage::secret_service);

  // The folder names the item: the item holds a 32-byte key, and every file in the folder together
  // with the blob opens nothing.
  const std::string id = item_id(store);
  // 16 random bytes written as hex make 32 characters.
  ASSERT_EQ(id.size(), 32u);
  auto item = secret_service_lookup(id);
  ASSERT_EQ(item.answer, SecretServiceAnswer::found);
  EXPECT_EQ(item.secret.size(), kUserKeyBytes);

  auto opened = UserKeyStore(root_).unprotect(*blob);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(opened->equals(kPlain));
  // Without a Secret Service the same folder opens nothing and makes no key file.
  auto without = file_store(root_).unprotect(*blob);
  ASSERT_FALSE(without);
  // Unavailable and not missing: the id file shows that the key has a home, which this store is
  // told not to ask.
  EXPECT_EQ(without.error(), kUserKeyUnavailable);
  EXPECT_FALSE(fs::exists(store.key_path()));
}

TEST_F(SecretServiceProtectTest, AKeyFileMovesIntoTheKeyringLosingNothing) {
  TESSARYN_REQUIRE_SECRET_SERVICE();
  UserKeyStore old = file_store(root_);
  auto blob = old.protect(kPlain);
  ASSERT_TRUE(blob);
  ASSERT_TRUE(fs::exists(old.key_path()));

  UserKeyStore store(root_);
  // The key for this call is read from the file and then moved, so this success alone does not
  // show that the keyring copy works. The new store further down has to go through the id.
  auto opened = store.unprotect(*blob);  // the first use with a Secret Service moves the key
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(opened->equals(kPlain));
  EXPECT_FALSE(fs::exists(store.key_path()));
  ASSERT_TRUE(fs::exists(store.keyring_id_path()));
  EXPECT_EQ(store.storage(), UserKeyStorage::secret_service);
  auto again = UserKeyStore(root_).unprotect(*blob);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->equals(kPlain));
}

TEST_F(SecretServiceProtectTest, AnItemGoneFromTheKeyringIsALostKeyNeverRegenerated) {
  TESSARYN_REQUIRE_SECRET_SERVICE();
  UserKeyStore store(root_);
  auto blob = store.protect(kPlain);
  ASSERT_TRUE(blob);
  // Removes the item but leaves the id file, which now names nothing.
  secret_service_clear(item_id(store));
  // The second round shows that the refused protect of the first left no new key or item behind
  // for later calls to find.
  for (int i = 0; i < 2; ++i) {
    auto opened = store.unprotect(*blob);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), kUserKeyMissing);
    auto sealed = store.protect(kPlain);
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error(), kUserKeyMissing);
  }
  EXPECT_FALSE(fs::exists(store.key_path()));
}

TEST_F(SecretServiceProtectTest, ConcurrentFirstUseAgreesOnOneItem) {
  TESSARYN_REQUIRE_SECRET_SERVICE();
  constexpr int kThreads = 6;
  std::vector<Result<std::vector<std::uint8_t>>> blobs(kThreads);
  std::vector<std::thread> threads;
  // Each thread may store an item of its own before the rename decides. A loser clears its item
  // and reads the winner's through the id file.
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&, i] { blobs[i] = UserKeyStore(root_).protect(kPlain); });
  for (auto& thread : threads) thread.join();
  for (const auto& blob : blobs) {
    ASSERT_TRUE(blob) << blob.error();
    auto opened = UserKeyStore(root_).unprotect(*blob);
    ASSERT_TRUE(opened) << opened.error();
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(root_ / "tessaryn" / "user.key"));
}

TEST_F(ProtectTest, WithoutASessionBusTheKeyFileServesAndSaysSo) {
  TESSARYN_WITHOUT_SESSION_BUS();
  EXPECT_FALSE(secret_service_answers());
  // Unlike file_store, this store may use a Secret Service, so the fall back to the file comes
  // from what it finds and not from the switch.
  UserKeyStore store(root_);
  EXPECT_EQ(store.storage(), UserKeyStorage::file);
  auto blob = store.protect(kPlain);
  ASSERT_TRUE(blob) << blob.error();
  EXPECT_TRUE(fs::exists(store.key_path()));
  EXPECT_FALSE(fs::exists(store.keyring_id_path()));
  // Now that the folder exists, storage() tries to move the key file first and reports the file
  // because no id file appeared.
  EXPECT_EQ(store.storage(), UserKeyStorage::file);
  EXPECT_TRUE(UserKeyStore(root_).unprotect(*blob));
}

// A bus address that plainly leads nowhere is not asked at all: asking would start GLib's bus
// worker thread for nothing. Anything that cannot be seen to lead nowhere is left to GLib.
TEST(SessionBusAddress, OnlyAUnixPathThatIsNotThereCountsAsNoBus) {
  // The process id keeps test processes that run at the same time out of each other's folder.
  const fs::path folder = fs::path(::testing::TempDir()) / ("bus-address-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const std::string socket_path = (folder / "bus").string();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path has to fit sun_path: snprintf would cut a longer one, and the socket would then get
  // another name than the one in the cases.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  ::unlink(socket_path.c_str());
  // bind alone creates the socket file. Nothing listens on it, yet its address is expected to
  // count as one that may answer, so being there is enough.
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const std::string plain_file = (folder / "file").string();
  std::ofstream(plain_file) << "x";
  struct Case {
    std::string address;
    bool may_answer;
  };
  // Semicolons separate alternatives, and one that may answer is enough for the whole address. An
  // existing file that is not a socket counts as nowhere, while abstract, tcp and escaped
  // addresses count as possible.
  const Case cases[] = {
      {"unix:path=/nonexistent/tessaryn-no-bus", false},
      {"unix:path=" + plain_file, false},
      {"unix:path=" + socket_path, true},
      {"unix:path=" + socket_path + ",guid=0123", true},
      {"unix:path=/nonexistent/a;unix:path=" + socket_path, true},
      {"unix:path=/nonexistent/a;;unix:path=/nonexistent/b", false},
      {"unix:abstract=/tmp/dbus-x", true},
      {"tcp:host=127.0.0.1,port=1", true},
      {"unix:path=/nonexistent/with%20escape", true},
  };
  for (const Case& c : cases) EXPECT_EQ(bus_address_may_answer(c.address), c.may_answer) << c.address;
  ::close(fd);
  // Closing a bound socket leaves its file in place, so it is removed along with the folder.
  fs::remove_all(folder);
}

TEST(UserKeyStoreEnvironment, PicksTheConfigRoot) {
  struct Case {
    std::optional<std::string> xdg, home;
    // No value means that from_environment must fail.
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
    // Stands in for the process environment, so the real variables neither influence the cases nor
    // have to be changed.
    auto env = [&](const char* name) -> std::optional<std::string> {
      return std::string(name) == "XDG_CONFIG_HOME" ? c.xdg : std::string(name) == "HOME" ? c.home : std::nullopt;
    };
    // Only paths are put together here and the disk is not touched, so the folders in the cases
    // need not exist.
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
