#pragma once
// One generation makes hundreds of 4-byte draws; asking the kernel for each would cost a system
// call per character. This reads the same source in blocks for the length of one call and wipes
// what is left over, so no random bytes outlive the call.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "common/random.hpp"
#include "common/secret.hpp"

namespace tessaryn::generator {

class BufferedRandom final : public RandomSource {
 public:
  explicit BufferedRandom(RandomSource& inner) : inner_(inner), block_(kBlockSize) {}

  Status fill(std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      if (used_ == block_.size()) {
        if (auto st = inner_.fill(block_.span()); !st) return st;
        used_ = 0;
      }
      const std::size_t n = std::min(out.size() - done, block_.size() - used_);
      std::memcpy(out.data() + done, block_.data() + used_, n);
      std::memset(block_.data() + used_, 0, n);  // handed out: do not keep a copy
      used_ += n;
      done += n;
    }
    return ok();
  }

 private:
  static constexpr std::size_t kBlockSize = 256;
  RandomSource& inner_;
  SecretBytes block_;
  std::size_t used_ = kBlockSize;  // empty until the first draw
};

}  // namespace tessaryn::generator
