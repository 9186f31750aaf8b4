#include "app/roles.hpp"

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessaryn::app {
namespace {

namespace fs = std::filesystem;

// A start whose runtime folder cannot be made private ends with exit 3, and the user is told why
// in Chinese through the start-failure hook (the window program's dialog), not only on stderr.
TEST(StartFailure, AnUnusableRuntimeFolderIsShownToTheUser) {
  std::string pattern = (fs::temp_directory_path() / "tessaryn-roles-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  fs::create_directory(dir / "decoy");
  fs::create_directory_symlink(dir / "decoy", dir / "tessaryn");
  ASSERT_EQ(setenv("XDG_RUNTIME_DIR", dir.c_str(), 1), 0);

  std::vector<std::string> shown;
  RoleHooks hooks;
  hooks.show_start_failure = [&](const std::string& message) { shown.push_back(message); };
  char name[] = "tessaryn";
  char* argv[] = {name, nullptr};
  EXPECT_EQ(run_process_main(1, argv, hooks), kExitNoInstanceGuard);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown[0].starts_with("Tessaryn 无法准备自己的运行文件夹")) << shown[0];
  EXPECT_NE(shown[0].find((dir / "tessaryn").string()), std::string::npos) << shown[0];

  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace tessaryn::app
