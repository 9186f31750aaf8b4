#include "vault/store/paths.hpp"

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/files.hpp"

namespace tessaryn::vault {
namespace {

namespace fs = std::filesystem;
using tessaryn::testing::read_file_text;
using tessaryn::testing::write_file_text;

class VaultPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vault-paths-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    at_ = DataLocations{root_ / "data", root_ / "local", root_ / "roaming", root_ / "cwd"};
    fs::create_directories(at_.current_dir);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  DataLocations at_;
};

TEST_F(VaultPathsTest, RelativeTextsKeepOnlyTheirSanitisedLastName) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "vault.enc"},
      {"vault.enc", "vault.enc"},
      {" \t vault.enc \n", "vault.enc"},
      {"\u3000vault.enc\u00a0", "vault.enc"},
      {"..\\secret\\my:vault?.enc", "my_vault_.enc"},
      {"../secret/other.enc", "other.enc"},
      {"a/b/./", "b"},
      {"...", "vault.enc"},
      {"..", "vault.enc"},
      {"foo/..", "vault.enc"},
      {"..hidden.enc.", "hidden.enc"},
      {"a\x01\x7f\u0085|\"*<>b", "a________b"},
      {"\xff.enc", "vault.enc"},
      {"我的保险库.enc", "我的保险库.enc"},
      {"C:", "C_"},
  };
  for (const auto& [text, name] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(resolve_vault_path(text, at_), at_.data_dir / "vaults" / name);
  }
}

TEST_F(VaultPathsTest, AbsolutePathsMapOnlyFromTheOldBaseFolders) {
  const std::string roaming = (root_ / "roaming" / "com.tessaryn.vault").string();
  const std::string local = (root_ / "local" / "Tessaryn" / "vaults").string();
  const fs::path vaults = at_.data_dir / "vaults";
  const std::pair<std::string, fs::path> cases[] = {
      {roaming + "/Main.ENC", vaults / "legacy-roaming" / "Main.ENC"},
      {"  " + roaming + "//./Main.enc ", vaults / "legacy-roaming" / "Main.enc"},
      {roaming + "/sub/Main.enc", roaming + "/sub/Main.enc"},
      {roaming + "/Main.enc.bak", roaming + "/Main.enc.bak"},
      {roaming + "/.enc", roaming + "/.enc"},
      {local + "/v.enc", vaults / "legacy-local" / "v.enc"},
      {(root_ / "local" / "tessaryn" / "vaults" / "v.enc").string(),
       root_ / "local" / "tessaryn" / "vaults" / "v.enc"},
      {"/elsewhere/v.enc", "/elsewhere/v.enc"},
      {"/", "/"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(resolve_vault_path(text, at_), expected);
  }

  DataLocations no_roaming = at_;
  no_roaming.roaming_root.reset();
  EXPECT_EQ(resolve_vault_path(local + "/v.enc", no_roaming), vaults / "legacy-local" / "v.enc");
  EXPECT_EQ(resolve_vault_path(roaming + "/v.enc", no_roaming), fs::path(roaming + "/v.enc"));
  DataLocations no_local = at_;
  no_local.local_root.reset();
  EXPECT_EQ(resolve_vault_path(local + "/v.enc", no_local), fs::path(local + "/v.enc"));
}

TEST_F(VaultPathsTest, ExistsLooksAtTheDataFolderThenTheCurrentFolder) {
  fs::create_directories(at_.data_dir / "vaults" / "vault.enc");
  EXPECT_FALSE(vault_file_exists("vault.enc", at_)) << "a folder is not a vault file";

  write_file_text(at_.current_dir / "vault.enc", "old");
  EXPECT_TRUE(vault_file_exists("vault.enc", at_));
  EXPECT_FALSE(vault_file_exists((at_.current_dir / "missing.enc").string(), at_));
  EXPECT_TRUE(vault_file_exists((at_.current_dir / "vault.enc").string(), at_));

  fs::create_symlink(at_.current_dir / "vault.enc", at_.current_dir / "link.enc");
  EXPECT_TRUE(vault_file_exists("link.enc", at_)) << "links are followed";
}

TEST_F(VaultPathsTest, MigrateCopiesFromTheCurrentFolderOnce) {
  write_file_text(at_.current_dir / "vault.enc", "old bytes");
  auto path = migrate_legacy_vault_file(" vault.enc ", at_);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, at_.data_dir / "vaults" / "vault.enc");
  EXPECT_EQ(read_file_text(*path), "old bytes");
  EXPECT_EQ(read_file_text(at_.current_dir / "vault.enc"), "old bytes") << "the old file stays";
  EXPECT_EQ(std::distance(fs::directory_iterator(path->parent_path()), fs::directory_iterator()), 1)
      << "no temporary file left";

  write_file_text(at_.current_dir / "vault.enc", "newer old bytes");
  ASSERT_TRUE(migrate_legacy_vault_file("vault.enc", at_));
  EXPECT_EQ(read_file_text(*path), "old bytes") << "an existing vault file is never overwritten";
}

TEST_F(VaultPathsTest, MigrateNeverCopiesForAnAbsolutePath) {
  const fs::path old_file = root_ / "roaming" / "com.tessaryn.vault" / "v.enc";
  write_file_text(old_file, "x");
  auto path = migrate_legacy_vault_file(old_file.string(), at_);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, at_.data_dir / "vaults" / "legacy-roaming" / "v.enc");
  EXPECT_FALSE(fs::exists(*path));
}

TEST_F(VaultPathsTest, MigrateFailures) {
  write_file_text(at_.current_dir / "v.enc", "x");
  // A folder standing where the copy should go.
  fs::create_directories(at_.data_dir / "vaults" / "v.enc");
  auto blocked = migrate_legacy_vault_file("v.enc", at_);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), kVaultFileMigrateFailed);
  EXPECT_EQ(read_file_text(at_.current_dir / "v.enc"), "x");

  // A file where the vaults folder should be.
  fs::remove_all(at_.data_dir);
  write_file_text(at_.data_dir / "vaults", "not a folder");
  auto no_dir = migrate_legacy_vault_file("v.enc", at_);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error(), kVaultDataDirCreateFailed);

  EXPECT_EQ(create_vault_data_dir(at_.data_dir / "vaults" / "x" / "v.enc").error(), kVaultDataDirCreateFailed);
  EXPECT_EQ(default_vault_path(at_).error(), kDefaultVaultDirCreateFailed);
}

TEST_F(VaultPathsTest, DefaultAndResolvedPathCommands) {
  auto path = default_vault_path(at_);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, (at_.data_dir / "vaults" / "vault.enc").string());
  EXPECT_TRUE(fs::is_directory(at_.data_dir / "vaults"));

  EXPECT_EQ(resolved_vault_path("a/b.enc", at_), (at_.data_dir / "vaults" / "b.enc").string());
  EXPECT_EQ(resolved_vault_path("/x/\xff.enc", at_), "/x/\uFFFD.enc");

  ASSERT_TRUE(create_vault_data_dir(root_ / "new" / "deep" / "v.enc"));
  EXPECT_TRUE(fs::is_directory(root_ / "new" / "deep"));
  EXPECT_TRUE(create_vault_data_dir("v.enc"));
}

TEST(VaultPathHelpers, EncExtensionAndXdgHomes) {
  EXPECT_TRUE(has_enc_extension("a.enc"));
  EXPECT_TRUE(has_enc_extension("a.b.EnC"));
  EXPECT_FALSE(has_enc_extension(".enc"));
  EXPECT_FALSE(has_enc_extension("a.enc.bak"));
  EXPECT_FALSE(has_enc_extension("aenc"));

  auto env = [](std::optional<std::string> xdg, std::optional<std::string> home) {
    return [=](const char* name) -> std::optional<std::string> {
      return std::string(name) == "HOME" ? home : xdg;
    };
  };
  EXPECT_EQ(xdg_config_home(env("/c", "/h")), fs::path("/c"));
  EXPECT_EQ(xdg_config_home(env("rel", "/h")), fs::path("/h/.config"));
  EXPECT_EQ(xdg_data_home(env(std::nullopt, "/h")), fs::path("/h/.local/share"));
  EXPECT_EQ(xdg_data_home(env(std::nullopt, std::nullopt)), std::nullopt);
}

}  // namespace
}  // namespace tessaryn::vault
