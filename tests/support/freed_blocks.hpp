#pragma once
// Finds secrets a buffer still held when it was handed back. Include this header in exactly one
// test file of a test program: it observes the program's operator delete (which zeroes every block
// after the observer), and while a started FreedBlockWatch lives on a thread, every block that
// thread hands back to operator delete is searched for the watched texts before it is zeroed and
// freed. The search runs at the moment of release, so it sees what the block held then: a buffer
// wiped first holds none of them (the code's own wipes are still what is tested here).
#include <malloc.h>

#include <algorithm>
#include <array>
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

}  // namespace tessaryn::testing

// The program's operator delete (src/common/heap/wiping_delete.cpp) calls this with every block
// before it zeroes and frees it (not inline: one definition in the program).
extern "C" void tessaryn_freed_block_observer(void* block) noexcept {
  tessaryn::testing::FreedBlockWatch::search(block);
}
