#pragma once
// Text and bytes for tests: one copy each, so test files compiled together share them.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.hpp"

namespace tessaryn::testing {

// A wiped text as a plain string, for comparing and printing.
inline std::string text(const WipedString& s) { return std::string(s.data(), s.size()); }

// The text's bytes, viewed in place (the text must outlive the view).
inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The text's bytes, copied.
inline std::vector<std::uint8_t> byte_vector(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace tessaryn::testing
