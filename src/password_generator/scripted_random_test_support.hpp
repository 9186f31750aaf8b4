#pragma once
// Test random source: serves the scripted 32-bit values (little-endian, as the generators read
// them) in order, then a fixed pseudo-random stream so longer runs stay deterministic.
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <vector>

#include "common/random.hpp"

namespace tessaryn::generator::testing {

class ScriptedRandom final : public RandomSource {
 public:
  ScriptedRandom() = default;
  explicit ScriptedRandom(std::vector<std::uint32_t> values) { add(values); }

  void add(const std::vector<std::uint32_t>& values) {
    for (std::uint32_t v : values)
      for (int k = 0; k < 4; ++k) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
  }

  Status fill(std::span<std::uint8_t> out) override {
    for (std::uint8_t& b : out) {
      if (bytes_.empty()) {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        b = static_cast<std::uint8_t>(state_ >> 24);
      } else {
        b = bytes_.front();
        bytes_.pop_front();
      }
    }
    served_ += out.size();
    return ok();
  }

  // Scripted bytes not yet handed out.
  std::size_t unread() const { return bytes_.size(); }
  std::size_t served() const { return served_; }

 private:
  std::deque<std::uint8_t> bytes_;
  std::uint64_t state_ = 0x9E3779B97F4A7C15u;
  std::size_t served_ = 0;
};

}  // namespace tessaryn::generator::testing
