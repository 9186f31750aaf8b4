#include "shell/clipboard.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace {

using namespace tessaryn::shell;

// Built without a display: the target list is the toolkit's own text targets and the hint.
TEST(ClipboardCopy, OffersTextAndMarksTheCopyAsASecretForClipboardManagers) {
  const std::vector<std::string> names = clipboard_copy_target_names();
  ASSERT_FALSE(names.empty());
  for (const char* text : {"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT", "text/plain"})
    EXPECT_NE(std::find(names.begin(), names.end(), text), names.end()) << text;
  EXPECT_EQ(names.back(), "x-kde-passwordManagerHint");
  EXPECT_EQ(std::count(names.begin(), names.end(), "x-kde-passwordManagerHint"), 1);
  EXPECT_EQ(kPasswordManagerHintSecret, "secret");
}

}  // namespace
