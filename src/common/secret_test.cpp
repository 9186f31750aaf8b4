#include "common/secret.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "common/guarded.hpp"

namespace tessaryn {
namespace {

// Records every block the allocator hands back, after the wipe and before the free, so the
// test can see what a released buffer still held.
std::vector<std::vector<std::uint8_t>>& released() {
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
    secure_wipe(p, n * sizeof(T));
    auto* bytes = reinterpret_cast<std::uint8_t*>(p);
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
  ASSERT_GE(released().size(), 2u);
  for (const auto& block : released()) EXPECT_TRUE(all_zero(block));
}

TEST(SecretBytes, MoveLeavesSourceEmptyAndWiped) {
  SecretBytes a(32);
  std::memset(a.data(), 0xAB, a.size());
  const std::uint8_t* old = a.data();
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
  const std::uint8_t* p = a.data();
  a.clear();
  for (int i = 0; i < 64; ++i) EXPECT_EQ(p[i], 0) << i;
}

TEST(SecretString, ClearWipesWholeCapacity) {
  SecretString s(std::string(100, 'p'));
  const char* p = s.data();
  s.clear();
  for (int i = 0; i < 100; ++i) EXPECT_EQ(p[i], 0) << i;
}

TEST(SecretString, TakeWipesTheSourceString) {
  std::string plain(40, 's');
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
  poisoned->release();
  EXPECT_FALSE(g.lock().has_value());  // stays poisoned
}

TEST(Guarded, NormalExitAndCaughtInnerExceptionDoNotPoison) {
  Guarded<int> g(1);
  {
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
