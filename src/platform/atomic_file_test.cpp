#include "platform/atomic_file.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tessaryn::platform {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "atomic-file-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
  }

  std::string dir_;
};

TEST_F(AtomicFileTest, NoReplaceInstallsOnlyWhereNothingIs) {
  AtomicWriteOptions options;
  options.no_replace = true;
  ASSERT_TRUE(write_file_atomic(path("restored.enc"), bytes("first"), options));
  auto again = write_file_atomic(path("restored.enc"), bytes("second"), options);
  ASSERT_FALSE(again);
  EXPECT_FALSE(again.error().check_failed);
  EXPECT_EQ(read(path("restored.enc")), "first");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);  // no temp, no previous
}

TEST_F(AtomicFileTest, CheckSeesTheBytesReadBackAndCanRefuse) {
  AtomicWriteOptions options;
  std::string seen;
  options.check = [&](std::span<const std::uint8_t> back) -> Status {
    seen.assign(back.begin(), back.end());
    return fail("not acceptable");
  };
  auto st = write_file_atomic(path("f"), bytes("payload"), options);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().check_failed);
  EXPECT_EQ(st.error().text, "not acceptable");
  EXPECT_EQ(seen, "payload");
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(AtomicFileTest, ReplaceWithBackupKeepsTheOldTarget) {
  std::ofstream(path("t")) << "old";
  std::ofstream(path("b")) << "older";
  std::ofstream(path("s")) << "new";
  ASSERT_TRUE(replace_file_with_backup(path("t"), path("s"), path("b")));
  EXPECT_EQ(read(path("t")), "new");
  EXPECT_EQ(read(path("b")), "old");
  EXPECT_FALSE(fs::exists(path("s")));
  // No target yet: a plain rename and no backup.
  std::ofstream(path("s2")) << "fresh";
  ASSERT_TRUE(replace_file_with_backup(path("t2"), path("s2"), path("b2")));
  EXPECT_EQ(read(path("t2")), "fresh");
  EXPECT_FALSE(fs::exists(path("b2")));
}

TEST_F(AtomicFileTest, ReadCapAndNames) {
  std::ofstream(path("ten")) << "0123456789";
  EXPECT_TRUE(read_file_capped(path("ten"), 10));
  EXPECT_FALSE(read_file_capped(path("ten"), 9));
  EXPECT_FALSE(read_file_capped(dir_, 100));  // a folder is not a file

  EXPECT_EQ(parent_folder("/a/b/vault.enc"), "/a/b");
  EXPECT_EQ(parent_folder("vault.enc"), "");
  EXPECT_EQ(parent_folder("/vault.enc"), "/");
  EXPECT_EQ(previous_path_for("/a/vault.enc", "vault.enc"), "/a/vault.enc.previous");
  EXPECT_EQ(previous_path_for("/a/\xc3\x28", "vault.enc"), "/a/vault.enc.previous");
  EXPECT_EQ(previous_path_for("x.anchor", "vault.enc"), "x.anchor.previous");
}

}  // namespace
}  // namespace tessaryn::platform
