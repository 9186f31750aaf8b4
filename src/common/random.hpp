#pragma once
// The random source and the clock, both injectable so tests are deterministic.
#include <chrono>
#include <cstdint>
#include <span>

#include "common/result.hpp"

namespace tessaryn {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills the buffer or answers the operating system's error text.
  virtual Status fill(std::span<std::uint8_t> out) = 0;
};

// The operating system's random source (getrandom).
RandomSource& system_random();

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
};

// The system clock at its full precision.
const Clock& system_clock();

// A clock that stays where it is set; for tests.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(std::chrono::system_clock::time_point at) : at_(at) {}
  std::chrono::system_clock::time_point now() const override { return at_; }
  void set(std::chrono::system_clock::time_point at) { at_ = at; }
  void advance(std::chrono::system_clock::duration by) { at_ += by; }

 private:
  std::chrono::system_clock::time_point at_;
};

}  // namespace tessaryn
