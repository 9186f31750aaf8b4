#pragma once
// Finds secrets left behind in freed memory. Include this header in exactly one test file of a
// test program: it replaces the global operator new and delete of that program (plain, sized,
// array and nothrow forms, all on malloc and free, so the sanitizers still see every block), and
// while a started FreedBlockWatch lives on a thread, every block that thread hands back to
// operator delete is searched for the watched texts before it is freed. The search runs at the
// moment of release, so it sees what the block held then: a buffer wiped first holds none of them.
#include <malloc.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace tessaryn::testing {

class FreedBlockWatch {
 public:
  static constexpr std::size_t kMaxNeedles = 8;

  // Will watch this thread's releases for each of `needles` (at most kMaxNeedles, none empty).
  explicit FreedBlockWatch(std::vector<std::string> needles) : needles_(std::move(needles)) {
    needles_.resize(std::min(needles_.size(), kMaxNeedles));
  }
  // Starts the watch: a statement of its own, so that the texts the watch was made from, freed at
  // the end of that statement, are not counted.
  void start() { current() = this; }
  FreedBlockWatch(const FreedBlockWatch&) = delete;
  FreedBlockWatch& operator=(const FreedBlockWatch&) = delete;
  ~FreedBlockWatch() { stop(); }

  // Ends the watch; what was found stays readable.
  void stop() {
    if (current() == this) current() = nullptr;
  }
  // The watched texts some freed block held, each once, in the order they were given. Ends the
  // watch first: the answer's own blocks hold the texts.
  std::vector<std::string> found() {
    stop();
    std::vector<std::string> out;
    for (std::size_t i = 0; i < needles_.size(); ++i)
      if (hits_[i]) out.push_back(needles_[i]);
    return out;
  }
  // How many blocks were searched.
  std::size_t searched() const { return searched_; }

  // Called with every block about to be freed.
  static void search(void* block) {
    FreedBlockWatch* watch = current();
    if (watch == nullptr || block == nullptr) return;
    const std::size_t size = ::malloc_usable_size(block);
    const std::string_view bytes(static_cast<const char*>(block), size);
    ++watch->searched_;
    for (std::size_t i = 0; i < watch->needles_.size(); ++i)
      if (!watch->needles_[i].empty() && bytes.find(watch->needles_[i]) != std::string_view::npos)
        watch->hits_[i] = true;
  }

 private:
  static FreedBlockWatch*& current() {
    static thread_local FreedBlockWatch* watch = nullptr;
    return watch;
  }

  std::vector<std::string> needles_;
  std::array<bool, kMaxNeedles> hits_{};
  std::size_t searched_ = 0;
};

namespace freed_blocks_detail {
inline void* allocate(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
inline void release(void* block) noexcept {
  FreedBlockWatch::search(block);
  std::free(block);
}
}  // namespace freed_blocks_detail

}  // namespace tessaryn::testing

// The replacements (not inline: one definition in the program).
void* operator new(std::size_t size) { return tessaryn::testing::freed_blocks_detail::allocate(size); }
void* operator new[](std::size_t size) { return tessaryn::testing::freed_blocks_detail::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* block) noexcept { tessaryn::testing::freed_blocks_detail::release(block); }
void operator delete[](void* block) noexcept { tessaryn::testing::freed_blocks_detail::release(block); }
void operator delete(void* block, std::size_t) noexcept { tessaryn::testing::freed_blocks_detail::release(block); }
void operator delete[](void* block, std::size_t) noexcept { tessaryn::testing::freed_blocks_detail::release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept {
  tessaryn::testing::freed_blocks_detail::release(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  tessaryn::testing::freed_blocks_detail::release(block);
}
