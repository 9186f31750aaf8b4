#pragma once
// Small builders for the health tests: template fields and a vault with one template and category
// (the model's), the tests' fixed now, and the fixture folder tests/fixtures/password_health/.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "common/time.hpp"
#include "vault/model/model_test_support.hpp"
#include "vault/model/types.hpp"

namespace tessaryn::health::testing {

// The model's builders serve the health tests too.
using vault::testing::field;
using vault::testing::OneRecordVault;

// The health tests' fixed now.
inline constexpr std::string_view kNow = "2025-03-01T12:00:00Z";

inline std::chrono::system_clock::time_point at(std::string_view rfc3339) {
  return std::chrono::system_clock::time_point(parse_rfc3339_parts(rfc3339).value().utc);
}

inline std::string fixture_path(const std::string& name) {
  const char* root = std::getenv("TESSARYN_SOURCE_DIR");
  if (root == nullptr) {
    std::fprintf(stderr, "set TESSARYN_SOURCE_DIR to the source tree\n");
    std::abort();
  }
  return std::string(root) + "/tests/fixtures/password_health/" + name;
}

}  // namespace tessaryn::health::testing
