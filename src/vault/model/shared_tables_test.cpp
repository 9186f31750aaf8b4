// The page and the back end decide sensitivity from one table; both test against the same file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "vault/model/builtin_templates.hpp"

namespace tessaryn::vault {
namespace {

// Gives a null value when the variable is not set. Parsing runs with exceptions off, so a file
// that cannot be opened or parsed gives a discarded value; neither is an object, and the test's
// first assertion stops on both.
nlohmann::json load_fixture(const char* name) {
  const char* root = std::getenv("TESSARYN_SOURCE_DIR");
  if (root == nullptr) return nullptr;
  std::ifstream in(std::string(root) + "/tests/fixtures/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str(), nullptr, false);
}

TEST(SharedTables, SensitiveKeyFragmentsMatchThePage) {
  const nlohmann::json table = load_fixture("sensitive-key-fragments.json");
  ASSERT_TRUE(table.is_object()) << "set TESSARYN_SOURCE_DIR to the source tree";
  // Compared as vectors, so the fragments must match in order as well as in content.
  std::vector<std::string> ours(sensitive_key_fragments().begin(), sensitive_key_fragments().end());
  EXPECT_EQ(ours, table.at("fragments").get<std::vector<std::string>>());
  for (const auto& c : table.at("cases")) {
    const auto key = c.at("key").get<std::string>();
    EXPECT_EQ(is_sensitive_field_key(key), c.at("sensitive").get<bool>()) << key;
  }
}

}  // namespace
}  // namespace tessaryn::vault
