#pragma once
// Shared by the plan, application and execution tests: rows, import sessions and vault documents
// made from a few texts, and plans read from JSON.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/random.hpp"
#include "import_export/plan.hpp"
#include "json/read.hpp"
#include "vault/model/constructors.hpp"
#include "vault/model/normalize.hpp"
#include "vault/store/store_test_support.hpp"

namespace tessaryn::import_export::testing {

struct RowSpec {
  std::string title;
  std::string username;
  std::string url;
  std::string password;
  std::vector<std::pair<std::string, std::string>> custom = {};
  std::string totp = {};
  std::string notes = {};
};

inline ImportRow make_row(const RowSpec& r, std::size_t n) {
  ImportRow row;
  row.source_label = "Generic CSV";
  row.source_id = WipedString("row:" + std::to_string(n + 1));
  row.title = WipedString(r.title);
  row.username = WipedString(r.username);
  row.url = WipedString(r.url);
  row.password = WipedString(r.password);
  row.totp = WipedString(r.totp);
  row.notes = WipedString(r.notes);
  for (const auto& [k, v] : r.custom) row.custom_fields.set(k, v);
  return row;
}

inline ImportSession make_session(std::initializer_list<RowSpec> rows, std::vector<ImportIssue> issues = {}) {
  ImportSession s;
  s.session_id = "11111111-1111-4111-8111-111111111111";
  s.file_hash = std::string(64, 'a');
  s.source = ImportSource::generic_csv;
  std::size_t n = 0;
  for (const RowSpec& row : rows) s.rows.push_back(make_row(row, n++));
  s.issues = std::move(issues);
  return s;
}

// A fixed clock and the system's randomness (ids stay distinct however many are drawn).
struct ModelWorld {
  FixedClock clock{vault::testing::at_utc(2025, 3, 1, 8, 0, 0)};
  vault::ModelEnv env = [this] {
    vault::ModelEnv e;
    e.clock = &clock;
    return e;
  }();
  vault::VaultData doc = [this] {
    vault::VaultData d = vault::new_vault_data(env);
    vault::normalize_vault_data(d, env);  // links the default categories to their templates
    return d;
  }();

  const vault::Template& template_of_type(std::string_view type) const {
    for (const auto& t : doc.templates)
      if (t.type == type) return t;
    throw std::runtime_error("no template of type " + std::string(type));
  }
  // A website record with these fields (and the title also as the "title" field).
  vault::Record& add_record(std::string title, std::initializer_list<std::pair<std::string, std::string>> fields) {
    vault::Record r = vault::default_record(env);
    r.id = vault::new_id(env);
    r.template_id = template_of_type("website").id;
    for (const auto& c : doc.categories)
      if (c.default_template_id == r.template_id) r.category_id = c.id;
    r.title = title;
    r.fields["title"] = title;
    for (const auto& [k, v] : fields) r.fields[k] = v;
    doc.records.push_back(std::move(r));
    return doc.records.back();
  }
};

inline ImportPlanRequest read_plan(const nlohmann::json& plan) {
  auto read = json::read_json_text<ImportPlanRequest>(plan.dump());
  if (!read) throw std::runtime_error(read.error());
  return *read;
}

inline nlohmann::json plan_for(const ImportSession& session, nlohmann::json extra = nlohmann::json::object()) {
  extra["session_id"] = session.session_id;
  return extra;
}

}  // namespace tessaryn::import_export::testing

// The helpers by their short names in every test of the folder.
namespace tessaryn::import_export {

using testing::make_session;
using testing::ModelWorld;
using testing::plan_for;
using testing::read_plan;

}  // namespace tessaryn::import_export
