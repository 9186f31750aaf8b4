#pragma once
// What the URL tests share: files of tests/fixtures/url/ and the pinned suffix list, loaded once.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/files.hpp"
#include "url/public_suffix.hpp"

namespace tessaryn::url::test {

// A file of tests/fixtures/url/, found through TESSARYN_SOURCE_DIR (ctest sets it).
inline std::string fixture_path(const std::string& name) {
  const char* root = std::getenv("TESSARYN_SOURCE_DIR");
  if (root == nullptr) {
    std::fprintf(stderr, "set TESSARYN_SOURCE_DIR to the source tree\n");
    std::abort();
  }
  return std::string(root) + "/tests/fixtures/url/" + name;
}

using tessaryn::testing::read_file_text;

// A test input as a JSON string, for traces: controls and ill-formed bytes stay readable.
inline std::string quoted(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The small list the suffix facts are pinned to, so they do not move with the system's list.
inline const PublicSuffixList& pinned_suffixes() {
  static const PublicSuffixList list = [] {
    auto loaded = PublicSuffixList::load_file(fixture_path("public_suffix_list.dat"));
    if (!loaded) {
      std::fprintf(stderr, "pinned suffix list: %s\n", loaded.error().c_str());
      std::abort();
    }
    return *std::move(loaded);
  }();
  return list;
}

}  // namespace tessaryn::url::test
