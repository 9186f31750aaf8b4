#pragma once
// The handlers' tests' clock: it stands at `ms` (milliseconds since the epoch) until a test moves it.
#include <chrono>
#include <cstdint>

#include "common/random.hpp"

namespace tessaryn::server::testing {

inline constexpr std::int64_t kNow = 1'700'000'000'000;  // 2023-11-14T22:13:20Z

class StillClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
  }
  std::int64_t ms = kNow;
};

}  // namespace tessaryn::server::testing
