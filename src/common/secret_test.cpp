/*
 * Checks that secrets leave no bytes behind in released blocks, spare capacity or a string
 * object's inline buffer, and that a key sits in locked, undumped pages. The tests look at raw
 * memory: a recording allocator copies released blocks, pointers taken before a wipe are read
 * after it, and /proc/self/smaps gives the flags of a key's pages. The last tests cover Guarded,
 * where an exception that leaves a locked section poisons the value and one handled inside does
 * not.
 */
#include "common/secret.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "common/guarded.hpp"

namespace tessaryn {
namespace {

// Records every block the allocator hands back, after the wipe and before the free, so the
// test can see what a released buffer still held.
std::vector<std::vector<std::uint8_t>>& released() {
  // One list serves every InspectingAllocator instantiation, so a test empties it before
  // collecting.
  static std::vector<std::vector<std::uint8_t>> blocks;
  return blocks;
}

template <typename T>
struct InspectingAllocator : WipingAllocator<T> {
  using value_type = T;
  InspectingAllocator() = default;
  template <typename U>
  InspectingAllocator(const InspectingAllocator<U>&) noexcept {}
  template <typename U>
  struct rebind { using other = InspectingAllocator<U>; };
  void deallocate(T* p, std::size_t n) noexcept {
    // Repeats the wipe rather than calling the base's deallocate(), which would free the block
    // before it could be read.
    secure_wipe(p, n * sizeof(T));
    auto* bytes = reinterpret_cast<std::uint8_t*>(p);
    // The copy uses the default allocator, so recording does not come back into this function.
    released().emplace_back(bytes, bytes + n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
};

bool all_zero(const std::vector<std::uint8_t>& block) {
  for (auto b : block)
    if (b != 0) return false;
  return true;
}

TEST(WipingAllocator, ReleasedBlocksAreZeroOnGrowthAndDestruction) {
  released().clear();
  {
    std::basic_string<char, std::char_traits<char>, InspectingAllocator<char>> s;
    for (int i = 0; i < 200; ++i) s.push_back('x');  // several reallocations
  }
  // Keeps the loop below from passing on an empty list. If capacity doubled from 15, 200
  // characters would release blocks for 30, 60, 120 and, at destruction, 240.
  ASSERT_GE(released().size(), 2u);
  for (const auto& block : released()) EXPECT_TRUE(all_zero(block));
}

TEST(SecretBytes, MoveLeavesSourceEmptyAndWiped) {
  SecretBytes a(32);
  std::memset(a.data(), 0xAB, a.size());
  const std::uint8_t* old = a.data();
  // The vector hands its block over before the source is cleared, so that clear() finds nothing
  // left to wipe and b keeps its bytes.
  SecretBytes b(std::move(a));
  EXPECT_EQ(b.size(), 32u);
  EXPECT_EQ(b.data(), old);  // storage moved, not copied
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b[0], 0xAB);
}

TEST(SecretBytes, ClearWipesSpareCapacityToo) {
  SecretBytes a(64);
  std::memset(a.data(), 0x5A, 64);
  a.resize(8);  // the tail keeps the old bytes until clear()
  // Shrinking does not reallocate, so the capacity is still at least 64 and clear() has to zero
  // all of it, not just the 8 bytes in use.
  const std::uint8_t* p = a.data();
  a.clear();
  for (int i = 0; i < 64; ++i) EXPECT_EQ(p[i], 0) << i;
}

TEST(SecretString, ClearWipesWholeCapacity) {
  SecretString s(std::string(100, 'p'));
  const char* p = s.data();
  // Keeps the heap block allocated, which is why p can still be read below.
  s.clear();
  for (int i = 0; i < 100; ++i) EXPECT_EQ(p[i], 0) << i;
}

// The bytes of a SecretString object itself (its inline buffer among them) hold none of `text`:
// not while it lives, after growth, nor once it is destroyed.
bool object_holds(const unsigned char* storage, std::string_view text) {
  // Searches the whole object, pointer and size fields included, so the result does not depend on
  // where the library places the inline buffer.
  const std::string_view bytes(reinterpret_cast<const char*>(storage), sizeof(SecretString));
  return bytes.find(text) != std::string_view::npos;
}

TEST(SecretString, AShortValueNeverStaysInTheObjectsInlineBuffer) {
  struct Build {
    const char* name;
    void (*make)(SecretString&);
  };
  // Each writing method has to call leave_inline_buffer() itself, so the cases take different
  // routes: construction with move assignment, push_back() and append(), with and without later
  // growth.
  const Build builds[] = {
      {"constructed short, appended past the inline size", [](SecretString& s) {
         s = SecretString("s3cr3t-pw");
         s.append("-and-a-long-tail-beyond-sso");
       }},
      {"pushed one at a time", [](SecretString& s) {
         for (char c : std::string_view("s3cr3t-pw-and-a-long-tail-beyond-sso")) s.push_back(c);
       }},
      {"appended short, then more", [](SecretString& s) {
         s.append("s3cr3t-pw");
         s.append("-and-a-long-tail-beyond-sso");
       }},
      {"short only", [](SecretString& s) { s.append("s3cr3t-pw"); }},
  };
  for (const Build& b : builds) {
    // The array outlives the object placed in it, so its bytes can still be examined after the
    // destructor has run.
    alignas(SecretString) unsigned char storage[sizeof(SecretString)];
    auto* s = new (storage) SecretString();
    b.make(*s);
    // Without this, a string that stayed empty would pass the checks on the object's bytes.
    ASSERT_TRUE(s->view().starts_with("s3cr3t-pw")) << b.name;
    EXPECT_FALSE(object_holds(storage, "s3cr3t")) << b.name;
    s->~SecretString();
    EXPECT_FALSE(object_holds(storage, "s3cr3t")) << b.name << ", destroyed";
  }
}

// The VmFlags line of the mapping of /proc/self/smaps that holds `address`.
std::string mapping_flags(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    unsigned long start = 0, stop = 0;
    // Only a mapping's header line starts with two hexadecimal addresses joined by a dash. Each
    // header sets inside afresh, and the end address is exclusive because it may be the start of
    // the next mapping.
    if (std::sscanf(line.c_str(), "%lx-%lx ", &start, &stop) == 2 && line.find(' ') > line.find('-')) {
      inside = at >= start && at < stop;
    } else if (inside && line.starts_with("VmFlags:")) {
      return line;
    }
  }
  return {};
}

TEST(SecretKey, LivesInLockedPagesLeftOutOfCoreDumps) {
  // The counter covers the whole process and is not reset, so only its change can be tested.
  const std::size_t failures_before = SecretKey::lock_failures();
  SecretBytes source(32);
  for (std::size_t i = 0; i < 32; ++i) source[i] = static_cast<std::uint8_t>(i + 1);
  SecretKey key(std::move(source));
  EXPECT_TRUE(source.empty());
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(key[31], 32);
  // Needs a memory-lock limit that allows one more page; a refused lock leaves the key usable but
  // fails here.
  EXPECT_TRUE(key.locked());
  EXPECT_EQ(SecretKey::lock_failures(), failures_before);
  const std::string flags = mapping_flags(key.data());
  // The leading space ties the match to the start of a flag.
  EXPECT_NE(flags.find(" lo"), std::string::npos) << flags;  // locked
  EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;  // not dumped

  // Moving swaps the page pointer and sizes, so the source is left with the null and zero values
  // of a new key.
  SecretKey moved = std::move(key);
  EXPECT_TRUE(key.empty());
  EXPECT_EQ(key.data(), nullptr);
  SecretKey copy = moved.clone();
  EXPECT_TRUE(copy.equals(moved.span()));
  EXPECT_NE(copy.data(), moved.data());
  SecretBytes bytes = copy.bytes_copy();
  EXPECT_TRUE(moved.equals(bytes.span()));
  copy.clear();
  EXPECT_TRUE(copy.empty());
  EXPECT_TRUE(moved.equals(bytes.span())) << "a copy's release leaves the original's pages alone";
}

TEST(SecretString, TakeWipesTheSourceString) {
  std::string plain(40, 's');
  // Forty characters are meant to exceed the inline buffer, so p points to a heap block that
  // take() wipes but does not free.
  const char* p = plain.data();
  SecretString s = SecretString::take(plain);
  EXPECT_EQ(s.view(), std::string(40, 's'));
  EXPECT_TRUE(plain.empty());
  for (int i = 0; i < 40; ++i) EXPECT_EQ(p[i], 0) << i;
}

TEST(SecretString, ComparesByContent) {
  EXPECT_TRUE(SecretString("abc") == SecretString("abc"));
  EXPECT_FALSE(SecretString("abc") == SecretString("abd"));
  EXPECT_FALSE(SecretString("abc") == SecretString("ab"));
  // Two empty strings are equal without sodium_memcmp() being called.
  EXPECT_TRUE(SecretString() == SecretString(""));
}

TEST(Guarded, ThrowInsideLockedSectionPoisons) {
  Guarded<int> g(1);
  try {
    auto guard = g.lock();
    ASSERT_TRUE(guard);
    **guard = 2;
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(g.is_poisoned());
  std::optional<Guarded<int>::Poisoned> poisoned;
  EXPECT_FALSE(g.lock(&poisoned).has_value());
  ASSERT_TRUE(poisoned.has_value());
  // The poisoned result still holds the mutex; without this, the next lock() would block.
  poisoned->release();
  EXPECT_FALSE(g.lock().has_value());  // stays poisoned
}

TEST(Guarded, NormalExitAndCaughtInnerExceptionDoNotPoison) {
  Guarded<int> g(1);
  {
    // The guard is declared outside the inner try, so the exception is caught before unwinding
    // reaches it.
    auto guard = g.lock();
    try {
      throw std::runtime_error("handled inside");
    } catch (...) {
    }
    **guard = 3;
  }
  EXPECT_FALSE(g.is_poisoned());
  auto guard = g.lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(**guard, 3);
}

TEST(Guarded, LockTakenDuringUnwindingOfOuterExceptionIsNotPoisonedByIt) {
  Guarded<int> g(0);
  struct Unwinder {
    Guarded<int>* g;
    // Runs during unwinding, so an exception is already in flight when the lock is taken. A guard
    // that merely asked whether one was in flight at release would poison the value wrongly.
    ~Unwinder() {
      auto guard = g->lock();  // taken and released while an exception is in flight
      if (guard) **guard = 7;
    }
  };
  try {
    Unwinder u{&g};
    throw 1;
  } catch (int) {
  }
  EXPECT_FALSE(g.is_poisoned());
}

}  // namespace
}  // namespace tessaryn
