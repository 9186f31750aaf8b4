/*
 * Checks which inspector variables survive drop_inspector_environment and what
 * inspector_environment_present then reports. The fixture sets them all along with one unrelated
 * variable, so its tests start from a full environment and clear it themselves when they need
 * another start.
 */
#include "shell/web_environment.hpp"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace tessaryn::shell;

// Each test runs in a process of its own; the variables are put back all the same.
class InspectorEnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kInspectorVariables) ASSERT_EQ(::setenv(name, "127.0.0.1:9222", 1), 0);
    ASSERT_EQ(::setenv("TESSARYN_UNRELATED", "kept", 1), 0);
  }
  void TearDown() override {
    for (const char* name : kInspectorVariables) ::unsetenv(name);
    ::unsetenv("TESSARYN_UNRELATED");
  }
};

TEST_F(InspectorEnvironmentTest, AReleaseBuildRemovesEveryInspectorSwitchAndNothingElse) {
  ASSERT_TRUE(inspector_environment_present());
  drop_inspector_environment(false);
  for (const char* name : kInspectorVariables) EXPECT_EQ(std::getenv(name), nullptr) << name;
  EXPECT_FALSE(inspector_environment_present());
  // ASSERT rather than EXPECT, because the next line builds a std::string from the pointer, which
  // must not be null.
  ASSERT_NE(std::getenv("TESSARYN_UNRELATED"), nullptr);
  EXPECT_EQ(std::string(std::getenv("TESSARYN_UNRELATED")), "kept");
}

TEST_F(InspectorEnvironmentTest, EachSwitchAloneCounts) {
  for (const char* set : kInspectorVariables) {
    // SetUp has set all three, so they are cleared first; otherwise the other two would hide a
    // switch that the check misses.
    drop_inspector_environment(false);
    ASSERT_EQ(::setenv(set, "1", 1), 0);
    EXPECT_TRUE(inspector_environment_present()) << set;
    drop_inspector_environment(false);
    EXPECT_EQ(std::getenv(set), nullptr) << set;
  }
}

TEST_F(InspectorEnvironmentTest, ABuildWithDeveloperToolsKeepsThem) {
  drop_inspector_environment(true);
  for (const char* name : kInspectorVariables) EXPECT_NE(std::getenv(name), nullptr) << name;
}

// Calls without an argument, so the expectation holds in both kinds of build: the variables stay
// exactly when the tools are built in.
TEST(InspectorEnvironment, TheDefaultFollowsTheBuild) {
  for (const char* name : kInspectorVariables) ASSERT_EQ(::setenv(name, "x", 1), 0);
  drop_inspector_environment();
  EXPECT_EQ(inspector_environment_present(), developer_tools_built());
  for (const char* name : kInspectorVariables) ::unsetenv(name);
}

}  // namespace
