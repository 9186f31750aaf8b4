/*
 * Checks the cache through its public calls, with small made-up files and texts of chosen sizes.
 * One test varies the file's fields and the key one at a time to show that a lookup needs them all
 * to match. The other follows kept_bytes() through eviction, replacement and an oversized text.
 */
#include "server/sync/answer_cache.hpp"

#include <gtest/gtest.h>

namespace tessaryn::server {
namespace {

// Tag and time are fixed, so files differ by hash and generation unless a test changes the rest.
StoredFile file_of(std::string hash, std::uint64_t generation) {
  StoredFile f;
  f.sha256_hash = std::move(hash);
  f.generation = generation;
  f.version_tag = "t";
  f.updated_at = "2026-01-01T00:00:00Z";
  return f;
}

std::shared_ptr<const KeptText> text_of(std::size_t size, char fill) { return KeptText::make(std::string(size, fill)); }

TEST(AnswerCache, AnswersOnlyForTheFileItWasMadeFrom) {
  AnswerCache cache(1000);
  cache.keep("acct", "v", file_of("aa", 1), text_of(10, 'x'));
  ASSERT_NE(cache.find("acct", "v", file_of("aa", 1)), nullptr);
  // Any field of the file that differs is another file.
  const StoredFile others[] = {file_of("bb", 1), file_of("aa", 2), [] {
                                 auto f = file_of("aa", 1);
                                 f.version_tag = "u";
                                 return f;
                               }(),
                               [] {
                                 auto f = file_of("aa", 1);
                                 f.updated_at = "2026-01-02T00:00:00Z";
                                 return f;
                               }()};
  for (const StoredFile& other : others) EXPECT_EQ(cache.find("acct", "v", other), nullptr);
  // The same file under another vault or account misses, as both ids form the key.
  EXPECT_EQ(cache.find("acct", "w", file_of("aa", 1)), nullptr);
  EXPECT_EQ(cache.find("other", "v", file_of("aa", 1)), nullptr);
}

TEST(AnswerCache, KeepsWithinItsBudgetDroppingTheLeastRecentlyServed) {
  AnswerCache cache(1000);
  cache.keep("a", "1", file_of("h1", 1), text_of(400, '1'));
  cache.keep("a", "2", file_of("h2", 1), text_of(400, '2'));
  ASSERT_NE(cache.find("a", "1", file_of("h1", 1)), nullptr);  // now the most recent
  // 800 bytes plus 400 would pass 1000, so the entry at the back, "2", goes and 800 remain.
  cache.keep("a", "3", file_of("h3", 1), text_of(400, '3'));
  EXPECT_NE(cache.find("a", "1", file_of("h1", 1)), nullptr);
  EXPECT_EQ(cache.find("a", "2", file_of("h2", 1)), nullptr);
  EXPECT_NE(cache.find("a", "3", file_of("h3", 1)), nullptr);
  EXPECT_EQ(cache.kept_bytes(), 800u);
  // A newer file of a vault replaces its entry; an answer larger than the budget is not kept.
  cache.keep("a", "1", file_of("h1b", 2), text_of(300, '4'));
  EXPECT_EQ(cache.find("a", "1", file_of("h1", 1)), nullptr);
  // 800 - 400 for the replaced text + 300 for the new one; "3" stays.
  EXPECT_EQ(cache.kept_bytes(), 700u);
  // One byte over the budget is turned away before any eviction, so the total stays at 700.
  cache.keep("a", "5", file_of("h5", 1), text_of(1001, '5'));
  EXPECT_EQ(cache.find("a", "5", file_of("h5", 1)), nullptr);
  EXPECT_EQ(cache.kept_bytes(), 700u);
}

}  // namespace
}  // namespace tessaryn::server
