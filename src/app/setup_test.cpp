/*
 * Drives the preparation of the data folder on a real file system and reads back modes, owners and
 * the marker. The fixture makes a fresh temporary root and only names a data folder two levels
 * beneath it. Repeated calls of prepare_data_folder stand for successive starts; between them the
 * tests loosen modes or move things, to see which entries a start touches again.
 */
#include "app/setup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace tessaryn::app {
namespace {

namespace fs = std::filesystem;

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the string must be writable and holds the real path
    // afterwards.
    std::string pattern = (fs::temp_directory_path() / "tessaryn-setup-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root = pattern;
    data = root / "nested" / "TessarynData";
  }
  void TearDown() override {
    // The error_code overload keeps a failed clean-up from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // lstat reads the entry itself, not a link's target. The mask drops the file type and keeps the
  // permission, setuid, setgid and sticky bits.
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  fs::path root, data;
};

TEST_F(SetupTest, FirstStartHardensAndMarksLaterStartsSkipTheHardening) {
  fs::create_directories(data / "config");
  // Set by chmod, because the modes given at creation depend on the umask of the process.
  ASSERT_EQ(chmod(data.c_str(), 0755), 0);
  ASSERT_EQ(chmod((data / "config").c_str(), 0755), 0);
  std::ofstream(data / "config" / "a.json") << "{}";
  ASSERT_EQ(chmod((data / "config" / "a.json").c_str(), 0644), 0);

  ASSERT_TRUE(prepare_data_folder(data));
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "config"), 0700u);
  EXPECT_EQ(mode_of(data / "config" / "a.json"), 0600u);
  std::ifstream in(data / ".acl-hardened-v1", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "acl-hardened-v1\n");

  // With the marker in place the hardening does not run again.
  ASSERT_EQ(chmod((data / "config" / "a.json").c_str(), 0644), 0);
  ASSERT_TRUE(prepare_data_folder(data));
  // Had the tree been walked again, the file would be back at 0600 as after the first start.
  EXPECT_EQ(mode_of(data / "config" / "a.json"), 0644u);

  // Deleting the marker makes the next start harden again.
  fs::remove(data / ".acl-hardened-v1");
  ASSERT_TRUE(prepare_data_folder(data));
  EXPECT_EQ(mode_of(data / "config" / "a.json"), 0600u);
}

// The marker skips only the pass over the tree: the folder itself is checked on every start.
TEST_F(SetupTest, WithTheMarkerTheFolderItselfIsStillCheckedAndRestricted) {
  ASSERT_TRUE(prepare_data_folder(data));
  std::ofstream(data / "a.json") << "{}";
  ASSERT_EQ(chmod((data / "a.json").c_str(), 0644), 0);
  // Folder and file are both loosened, so one call shows the difference between the check and the
  // pass over the tree.
  ASSERT_EQ(chmod(data.c_str(), 0755), 0);
  ASSERT_TRUE(prepare_data_folder(data));
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "a.json"), 0644u);  // the tree is not walked again

  // A link in the folder's place, to a marked folder, is not taken.
  const fs::path elsewhere = root / "elsewhere";
  // The marker moves along with the folder, so the link leads to a folder that counts as hardened.
  fs::rename(data, elsewhere);
  fs::create_directory_symlink(elsewhere, data);
  auto st = prepare_data_folder(data);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Not a directory (os error 20)");
}

TEST_F(SetupTest, AMarkedFolderOfAnotherUserIsRefused) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user";
  ASSERT_TRUE(prepare_data_folder(data));
  ASSERT_EQ(chown(data.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(data.c_str(), 0777), 0);
  // Twice, since a refused start must not leave anything behind that lets the next one through.
  for (int start = 0; start < 2; ++start) {
    auto st = prepare_data_folder(data);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "unable to secure the Tessaryn data directory");
  }
  EXPECT_EQ(mode_of(data), 0777u);  // someone else's: left as it is
}

TEST_F(SetupTest, CreatesTheFolderWithItsParents) {
  ASSERT_TRUE(prepare_data_folder(data));
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_TRUE(fs::is_regular_file(data / ".acl-hardened-v1"));
}

TEST_F(SetupTest, AFolderAtTheMarkerPathFailsEveryStart) {
  // The marker cannot be written over a directory, and a failed start does not clear it away.
  fs::create_directories(data / ".acl-hardened-v1");
  for (int start = 0; start < 2; ++start) {
    auto st = prepare_data_folder(data);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "Is a directory (os error 21)");
  }
  EXPECT_TRUE(fs::is_directory(data / ".acl-hardened-v1"));
}

TEST_F(SetupTest, AFileInTheWayOfTheFolderIsTheOsError) {
  fs::create_directories(root / "nested");
  // A regular file stands where a parent folder is needed, so creating the path fails with code
  // 20, which the message carries.
  std::ofstream(data) << "";
  auto st = prepare_data_folder(data / "below");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace tessaryn::app
