#pragma once
// A random source that always fails, with the operating system's error text it is given.
#include <span>
#include <string>
#include <utility>

#include "common/random.hpp"

namespace tessaryn::testing {

class FailingRandom final : public RandomSource {
 public:
  explicit FailingRandom(std::string error) : error_(std::move(error)) {}
  Status fill(std::span<std::uint8_t>) override { return fail(error_); }

 private:
  std::string error_;
};

}  // namespace tessaryn::testing
