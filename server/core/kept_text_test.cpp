/*
 * Checks which texts get a sealed memory file, that nothing can alter such a file, how many may
 * exist at once, and which ranges count as inside a text. The count of open files belongs to the
 * process, so a text kept alive beyond its test would take room from the test of the limit. The
 * file cases need a system with sealable memory files, since make otherwise falls back to a string
 * and fd() is -1.
 */
#include "server/core/kept_text.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace tessaryn::server {
namespace {

TEST(KeptText, ALargeTextIsKeptInASealedFileThatNothingCanChange) {
  // 786449 bytes: the 17 past a round size make the view end inside a page, so it must follow the
  // text's length.
  std::string text(KeptText::kFileFrom * 3 + 17, '\0');
  // The pattern repeats every 251 bytes, which does not line up with pages, so a misplaced piece
  // would show.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 31 % 251);
  const auto kept = KeptText::make(text);
  ASSERT_GE(kept->fd(), 0);
  EXPECT_EQ(kept->view(), text);
  // Neither written over, grown nor cut, through the file or by taking the seals off.
  const char byte = 'x';
  EXPECT_EQ(::pwrite(kept->fd(), &byte, 1, 0), -1);
  EXPECT_NE(::ftruncate(kept->fd(), 1), 0);
  EXPECT_NE(::ftruncate(kept->fd(), static_cast<off_t>(text.size()) + 1), 0);
  // Adding an empty set of seals fails too, because F_SEAL_SEAL closes the set itself.
  EXPECT_NE(::fcntl(kept->fd(), F_ADD_SEALS, 0), 0);
  EXPECT_EQ(kept->view(), text);
  // Not passed on to programs this one starts.
  EXPECT_NE(::fcntl(kept->fd(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(KeptText, ShortTextsAndInMemoryOnesHaveNoFile) {
  for (const auto& kept : {KeptText::make(std::string(KeptText::kFileFrom - 1, 'a')), KeptText::make(""),
                           KeptText::in_memory(std::string(KeptText::kFileFrom * 2, 'b'))}) {
    EXPECT_EQ(kept->fd(), -1);
    // Even an empty range is refused here, as there is no file to send it from.
    EXPECT_FALSE(kept->holds(kept->view().data(), 0));
  }
  EXPECT_EQ(KeptText::make("abc")->view(), "abc");
}

TEST(KeptText, NoMoreThanItsShareOfDescriptorsAreFiles) {
  std::vector<std::shared_ptr<const KeptText>> kept;
  for (int i = 0; i < KeptText::kMostFiles + 3; ++i) kept.push_back(KeptText::make(std::string(KeptText::kFileFrom, 'd')));
  int files = 0;
  for (const auto& k : kept) files += k->fd() >= 0 ? 1 : 0;
  EXPECT_EQ(files, KeptText::kMostFiles);
  for (const auto& k : kept) EXPECT_EQ(k->view(), std::string(KeptText::kFileFrom, 'd'));
  // A file given back makes room for the next.
  kept.erase(kept.begin());
  EXPECT_GE(KeptText::make(std::string(KeptText::kFileFrom, 'e'))->fd(), 0);
}

TEST(KeptText, HoldsOnlyRangesWithinItself) {
  const auto kept = KeptText::make(std::string(KeptText::kFileFrom, 'c'));
  const char* at = kept->view().data();
  const std::size_t n = kept->size();
  EXPECT_TRUE(kept->holds(at, n));
  EXPECT_TRUE(kept->holds(at + n - 1, 1));
  EXPECT_TRUE(kept->holds(at + n, 0));
  // holds compares the size first, so its later subtraction cannot wrap below zero.
  EXPECT_FALSE(kept->holds(at, n + 1));
  EXPECT_FALSE(kept->holds(at + 1, n));
  EXPECT_FALSE(kept->holds(at - 1, 1));
  const std::string elsewhere(10, 'c');
  EXPECT_FALSE(kept->holds(elsewhere.data(), elsewhere.size()));
}

}  // namespace
}  // namespace tessaryn::server
