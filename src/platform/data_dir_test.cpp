/*
 * Runs the data folder's hardening and its marker against real files in a temporary tree, then
 * compares modes, error texts and what is left on disk. Each test starts from an empty `data`
 * folder, the one being hardened, and a sibling `outside`, which holds link targets that must keep
 * their modes. The expected error texts include Linux error numbers, and the ownership test is
 * skipped unless it runs as root.
 */
#include "platform/data_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace tessaryn::platform {
namespace {

namespace fs = std::filesystem;

class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tessaryn-datadir-XXXXXX").string();
    // mkdtemp replaces the X's inside the string itself, so root may be taken from pattern only
    // after this call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root = pattern;
    data = root / "data";
    outside = root / "outside";
    fs::create_directory(data);
    fs::create_directory(outside);
  }
  void TearDown() override {
    std::error_code ec;
    // A test that stops early can leave this folder at mode 0000, which would keep remove_all from
    // emptying it. Most tests have no such folder, hence the ignored error code.
    fs::permissions(data / "locked", fs::perms::owner_all, ec);
    fs::remove_all(root, ec);
  }
  static void write(const fs::path& p, mode_t mode) {
    std::ofstream(p) << "x";
    // Set separately because the umask trims the mode of a newly created file.
    ASSERT_EQ(chmod(p.c_str(), mode), 0);
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    // lstat, so a link would report its own mode and not its target's.
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  fs::path root, data, outside;
};

TEST_F(DataDirTest, RestrictsTheWholeTreeWithoutFollowingLinks) {
  ASSERT_EQ(chmod(data.c_str(), 0755), 0);
  write(data / "vault.enc", 0644);
  fs::create_directories(data / "config" / "deep");
  ASSERT_EQ(chmod((data / "config").c_str(), 0777), 0);
  write(data / "config" / "deep" / "settings.json", 0666);
  fs::create_directory(data / "locked");
  write(data / "locked" / "inner", 0644);
  // Locked only after `inner` is written. Without root, the pass can reach `inner` only by setting
  // the folder to 0700 before opening it.
  ASSERT_EQ(chmod((data / "locked").c_str(), 0), 0);
  // Links out of the folder: their targets must stay as they are.
  write(outside / "target", 0644);
  fs::create_directory(outside / "dir");
  write(outside / "dir" / "file", 0644);
  ASSERT_EQ(chmod((outside / "dir").c_str(), 0755), 0);
  fs::create_symlink(outside / "target", data / "link-to-file");
  fs::create_symlink(outside / "dir", data / "link-to-dir");

  ASSERT_TRUE(secure_data_directory(data));

  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "vault.enc"), 0600u);
  EXPECT_EQ(mode_of(data / "config"), 0700u);
  EXPECT_EQ(mode_of(data / "config" / "deep"), 0700u);
  EXPECT_EQ(mode_of(data / "config" / "deep" / "settings.json"), 0600u);
  EXPECT_EQ(mode_of(data / "locked"), 0700u);
  EXPECT_EQ(mode_of(data / "locked" / "inner"), 0600u);
  EXPECT_EQ(mode_of(outside / "target"), 0644u);
  EXPECT_EQ(mode_of(outside / "dir"), 0755u);
  EXPECT_EQ(mode_of(outside / "dir" / "file"), 0644u);
}

TEST_F(DataDirTest, RefusesAFolderThatIsALinkOrMissing) {
  ASSERT_EQ(chmod(outside.c_str(), 0755), 0);
  fs::create_symlink(outside, root / "linked");
  auto st = secure_data_directory(root / "linked");
  ASSERT_FALSE(st);
  // Opening a link with both O_DIRECTORY and O_NOFOLLOW gives ENOTDIR on Linux, hence 20 and not
  // the link-loop error.
  EXPECT_EQ(st.error(), "Not a directory (os error 20)");
  EXPECT_EQ(mode_of(outside), 0755u);
  st = secure_data_directory(root / "missing");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "No such file or directory (os error 2)");
}

TEST_F(DataDirTest, ForeignOwnersAreRefusedWithTheFixedTexts) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  write(data / "foreign", 0644);
  ASSERT_EQ(chown((data / "foreign").c_str(), 65534, 65534), 0);
  auto st = secure_data_directory(data);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), kPropagatePermissionsFailed);
  // The owner is compared before any chmod, so the refused file keeps its 0644.
  EXPECT_EQ(mode_of(data / "foreign"), 0644u);

  // The foreign file is still inside, yet the other text is expected: the folder's own owner is
  // checked before its entries are listed.
  ASSERT_EQ(chown(data.c_str(), 65534, 65534), 0);
  st = secure_data_directory(data);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), kSecureDataDirFailed);
}

TEST_F(DataDirTest, MarkerIsWrittenAtomicallyAndOnlyARegularFileCounts) {
  EXPECT_FALSE(hardening_marker_present(data));
  ASSERT_TRUE(write_hardening_marker(data));
  EXPECT_TRUE(hardening_marker_present(data));
  std::ifstream in(data / ".acl-hardened-v1", std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "acl-hardened-v1\n");
  EXPECT_EQ(mode_of(data / ".acl-hardened-v1"), 0600u);
  // The rename consumes the temporary name, so a finished write leaves only the marker.
  EXPECT_FALSE(fs::exists(data / ".acl-hardened-v1.tmp"));
  ASSERT_TRUE(write_hardening_marker(data));  // replaces the old one
  EXPECT_TRUE(hardening_marker_present(data));

  // A link counts by its target.
  fs::remove(data / ".acl-hardened-v1");
  write(outside / "marker", 0600);
  fs::create_symlink(outside / "marker", data / ".acl-hardened-v1");
  EXPECT_TRUE(hardening_marker_present(data));
}

TEST_F(DataDirTest, AFolderAtTheMarkerPathDoesNotCountAndCannotBeReplaced) {
  fs::create_directory(data / ".acl-hardened-v1");
  EXPECT_FALSE(hardening_marker_present(data));
  auto st = write_hardening_marker(data);
  ASSERT_FALSE(st);
  // A file cannot be renamed over a folder, so the error comes from the rename step, after the
  // temporary file was written.
  EXPECT_EQ(st.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(data / ".acl-hardened-v1"));
}

}  // namespace
}  // namespace tessaryn::platform
