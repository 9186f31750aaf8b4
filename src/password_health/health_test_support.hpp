#pragma once
// Small builders for the health tests: template fields, a vault with one template and category,
// the tests' fixed now, and the fixture folder tests/fixtures/password_health/.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "common/time.hpp"
#include "vault/model/types.hpp"

namespace tessaryn::health::testing {

inline vault::TemplateField field(std::string key, std::string label, std::string type = "text",
                                  bool sensitive = false, bool required = false) {
  vault::TemplateField f;
  f.key = std::move(key);
  f.label = std::move(label);
  f.field_type = std::move(type);
  f.sensitive = sensitive;
  f.required = required;
  return f;
}

inline std::chrono::system_clock::time_point at(std::string_view rfc3339) {
  return std::chrono::system_clock::time_point(parse_rfc3339_parts(rfc3339).value().utc);
}

// A vault with the category "cat" (网站) and one template "tpl" of the given type and fields, and
// one record of that template holding `values`.
struct OneRecordVault {
  vault::VaultData vault;

  OneRecordVault(std::string type, std::vector<vault::TemplateField> fields,
                 std::unordered_map<std::string, std::string> values) {
    vault.categories = {vault::Category{"cat", "网站"}};
    vault::Template t;
    t.id = "tpl";
    t.type = std::move(type);
    t.fields = std::move(fields);
    vault.templates = {std::move(t)};
    vault::Record r;
    r.id = "rec";
    r.category_id = "cat";
    r.template_id = "tpl";
    r.title = "记录";
    r.fields = std::move(values);
    vault.records = {std::move(r)};
  }
  vault::Record& record() { return vault.records.front(); }
};

inline std::string fixture_path(const std::string& name) {
  const char* root = std::getenv("TESSARYN_SOURCE_DIR");
  if (root == nullptr) {
    std::fprintf(stderr, "set TESSARYN_SOURCE_DIR to the source tree\n");
    std::abort();
  }
  return std::string(root) + "/tests/fixtures/password_health/" + name;
}

}  // namespace tessaryn::health::testing
