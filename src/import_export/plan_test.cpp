/*
 * Checks the import plan from its JSON text to the dry run's JSON answer. The plan reader is
 * tested first; the dry run is then tested on a small world of three rows against two records,
 * with decisions, blocking issues and target ids varied one test at a time. Plans for the dry run
 * are read from JSON as well, so those tests also pass through the reader. The last test fixes the
 * answer's keys and their order.
 */
#include "import_export/plan.hpp"

#include <gtest/gtest.h>

#include "import_export/plan_test_support.hpp"
#include "support/json.hpp"

namespace tessaryn::import_export {
namespace {

TEST(ImportPlanReader, ReadsDefaultsAndRefusesMalformedPlans) {
  // Sets each part of the plan to something other than its default, so a field that was dropped in
  // reading would show. The unknown key `extra` must be ignored, not refused.
  auto full = json::read_json_text<ImportPlanRequest>(
      R"({"session_id":"s","mappings":[{"source_field":"E-Mail","target_field":"custom_field"}],
          "default_duplicate_action":"keep_both","duplicate_decisions":[{"import_index":18446744073709551615,"action":"merge"}],
          "target_category_id":"c","target_template_id":"t","target_project_id":"p","extra":1})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->mappings.at(0).source_field, "E-Mail");
  EXPECT_EQ(full->default_duplicate_action, DuplicateAction::keep_both);
  // The largest 64-bit unsigned value must survive exactly; a reader that went through a double
  // would round it.
  EXPECT_EQ(full->duplicate_decisions.at(0).import_index, 18446744073709551615ULL);
  EXPECT_EQ(full->duplicate_decisions.at(0).action, DuplicateAction::merge);
  EXPECT_EQ(full->target_project_id, "p");

  // Only session_id is required. An absent action has to come out as skip, the choice that leaves
  // existing records alone.
  auto minimal = json::read_json_text<ImportPlanRequest>(R"({"session_id":"s"})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->default_duplicate_action, DuplicateAction::skip);
  EXPECT_TRUE(minimal->mappings.empty() && minimal->duplicate_decisions.empty());
  EXPECT_TRUE(minimal->target_category_id.empty() && minimal->target_template_id.empty());

  // Each entry pairs a malformed plan with a piece of the error it must cause. The misspelled
  // action `Skip` stands twice with different pieces, so the message is shown to name all four
  // actions, and matching to be case-sensitive.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"({"mappings":[]})", "missing field `session_id`"},
      {R"({"session_id":"a","session_id":"b"})", "duplicate field `session_id`"},
      {R"({"session_id":"s","default_duplicate_action":"Skip"})", "`skip`, `overwrite`, `merge`"},
      {R"({"session_id":"s","default_duplicate_action":"Skip"})", "keep_both"},
      {R"({"session_id":"s","duplicate_decisions":[{"import_index":-1,"action":"skip"}]})", "-1"},
      {R"({"session_id":"s","duplicate_decisions":[{"import_index":1.5,"action":"skip"}]})", "1.5"},
      {R"({"session_id":"s","duplicate_decisions":[{"action":"skip"}]})", "missing field `import_index`"},
      {R"({"session_id":"s","duplicate_decisions":[{"import_index":0}]})", "missing field `action`"},
      {R"({"session_id":"s","mappings":[{"source_field":"a"}]})", "missing field `target_field`"},
  };
  for (const auto& [text, message] : refused) {
    auto read = json::read_json_text<ImportPlanRequest>(text);
    // Stops at the first plan that is wrongly accepted, since there would be no error to read
    // below.
    ASSERT_FALSE(read) << text;
    EXPECT_NE(read.error().find(message), std::string::npos) << text << " -> " << read.error();
  }
}

// Three rows: 0 matches record A with a password conflict, 1 matches B without conflict, 2 is new.
struct DryRunWorld : ModelWorld {
  // The ids are copied at once: add_record returns a reference into the record vector, and the
  // next add may move the records.
  DryRunWorld() {
    a_id = add_record("Mail", {{"username", "ann"}, {"url", "https://mail.example"}, {"password", "old"}}).id;
    b_id = add_record("Shop", {{"username", "bob"}, {"url", "https://shop.example"}, {"password", "same"}}).id;
  }
  // Each row gives title, username, url and password in that order. Only the first row's password,
  // `new` against `old`, differs from its record.
  ImportSession session = make_session({{"Mail", "ann", "https://mail.example", "new"},
                                        {"Shop", "bob", "https://shop.example", "same"},
                                        {"Fresh", "cat", "https://fresh.example", "pw"}});
  std::string a_id, b_id;

  // Fills in the world's own session id, so `extra` holds just what a case varies. A refused plan
  // throws, which GoogleTest reports as a failure of the test.
  ImportDryRunResult run(const Json& extra) {
    auto r = dry_run_import_plan(session, doc, read_plan(plan_for(session, extra)));
    if (!r) throw std::runtime_error(r.error());
    return *r;
  }
};

TEST(DryRunImportPlan, DecisionsCountsAndReadiness) {
  // The expected counts stand in the order skip, merge, overwrite, keep_both, which is not the
  // order of the enum; keep to it when adding a case.
  struct Case {
    const char* name;
    Json plan;
    std::uint64_t skip, merge, overwrite, keep_both;
    bool ready;
  };
  // Each case settles rows 0 and 1, the matched ones. For example, with merge as default and row 0
  // decided as skip, row 1 falls to the default: one skip, one merge, and ready because the
  // conflicting row is not merged. Without a default in the plan the undecided rows are skipped,
  // so a lone merge for row 1 gives the same counts.
  const Case cases[] = {
      {"default skip", Json::object(), 2, 0, 0, 0, true},
      {"default merge meets the conflict", {{"default_duplicate_action", "merge"}}, 0, 2, 0, 0, false},
      {"merge, conflicting row skipped",
       {{"default_duplicate_action", "merge"}, {"duplicate_decisions", {{{"import_index", 0}, {"action", "skip"}}}}},
       1, 1, 0, 0, true},
      {"merge, conflicting row overwritten",
       {{"default_duplicate_action", "merge"}, {"duplicate_decisions", {{{"import_index", 0}, {"action", "overwrite"}}}}},
       0, 1, 1, 0, true},
      {"merge, conflicting row kept both",
       {{"default_duplicate_action", "merge"}, {"duplicate_decisions", {{{"import_index", 0}, {"action", "keep_both"}}}}},
       0, 1, 0, 1, true},
      {"merge without conflict", {{"duplicate_decisions", {{{"import_index", 1}, {"action", "merge"}}}}}, 1, 1, 0, 0, true},
      {"first of two decisions for one row",
       {{"duplicate_decisions",
         {{{"import_index", 0}, {"action", "keep_both"}}, {{"import_index", 0}, {"action", "merge"}}}}},
       1, 0, 0, 1, true},
      {"decisions for a new row and no row change nothing",
       {{"duplicate_decisions", {{{"import_index", 2}, {"action", "merge"}}, {{"import_index", 99}, {"action", "merge"}}}}},
       2, 0, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each case keeps the cases independent of one another.
    DryRunWorld w;
    const ImportDryRunResult r = w.run(c.plan);
    EXPECT_EQ(r.original_count, 3u);
    EXPECT_EQ(r.candidate_count, 3u);
    EXPECT_EQ(r.create_count, 1u);
    EXPECT_EQ(r.duplicate_count, 2u);
    EXPECT_EQ(r.skip_count, c.skip);
    EXPECT_EQ(r.merge_count, c.merge);
    EXPECT_EQ(r.overwrite_count, c.overwrite);
    EXPECT_EQ(r.keep_both_count, c.keep_both);
    // Two sums that must hold for any plan: the actions add up to the matched rows, and the new
    // and matched rows add up to the candidates.
    EXPECT_EQ(r.skip_count + r.merge_count + r.overwrite_count + r.keep_both_count, r.duplicate_count);
    EXPECT_EQ(r.create_count + r.duplicate_count, r.candidate_count);
    EXPECT_EQ(r.ready, c.ready);
    // This session has no issues, so the only possible warning is the one added for a plan that is
    // not ready.
    EXPECT_EQ(r.warning_count, c.ready ? 0u : 1u);
    ASSERT_EQ(r.duplicates.size(), 2u);
    EXPECT_EQ(r.duplicates[0].existing_record_id, w.a_id);
    EXPECT_TRUE(r.duplicates[0].password_conflict);
    EXPECT_EQ(r.duplicates[1].existing_record_id, w.b_id);
  }
}

TEST(DryRunImportPlan, InvalidRowsAndIssues) {
  DryRunWorld w;
  // Three blocking issues on row 1 (index 0), a blocking one on no row, a warning on row 2.
  w.session.issues = {{"missing_title", "m", 1, true},
                      {"x", "m", 1, true},
                      {"y", "m", 1, true},
                      {"file", "m", 0, true},
                      {"note", "m", 2, false}};
  // Row 0 would be a merge with a password conflict, so the plan could not be ready if blocked
  // rows were still matched.
  const ImportDryRunResult r =
      w.run({{"default_duplicate_action", "merge"}, {"duplicate_decisions", {{{"import_index", 0}, {"action", "merge"}}}}});
  // The three issues on one row count as one invalid row, and the blocking issue with row 0
  // belongs to no row. That leaves 3 - 1 = 2 candidates: one match and one new row.
  EXPECT_EQ(r.invalid_count, 1u);
  EXPECT_EQ(r.candidate_count, 2u);
  EXPECT_EQ(r.create_count, 1u);
  ASSERT_EQ(r.duplicate_count, 1u);  // the invalid row's conflict is not looked at
  EXPECT_EQ(r.duplicates[0].import_index, 1u);
  EXPECT_EQ(r.merge_count, 1u);
  EXPECT_TRUE(r.ready);
  // Counts issues, not rows: all five are in, the non-blocking one too, and nothing is added
  // because the plan is ready.
  EXPECT_EQ(r.warning_count, 5u);
}

TEST(DryRunImportPlan, TargetsAndSessionChecked) {
  DryRunWorld w;
  // A project is added here so that the table has an id that exists.
  vault::Project project = vault::new_project("P", "", 0, w.env);
  w.doc.projects.push_back(project);
  const std::string category = w.doc.categories.back().id, tmpl = w.doc.templates.back().id;
  // Each target is tried alone with an unknown id and with a known one. The entry with a good
  // category and a bad template shows that passing one check does not end the checking.
  const std::pair<Json, std::string_view> table[] = {
      {{{"target_category_id", "nope"}}, kImportCategoryInvalid},
      {{{"target_template_id", "nope"}}, kImportTemplateInvalid},
      {{{"target_project_id", "nope"}}, kImportProjectInvalid},
      {{{"target_category_id", category}, {"target_template_id", "nope"}}, kImportTemplateInvalid},
      {{{"target_category_id", category}}, ""},
      {{{"target_template_id", tmpl}}, ""},
      {{{"target_project_id", project.id}}, ""},
      {{{"target_category_id", category}, {"target_template_id", tmpl}, {"target_project_id", project.id}}, ""},
  };
  for (const auto& [extra, error] : table) {
    auto r = dry_run_import_plan(w.session, w.doc, read_plan(plan_for(w.session, extra)));
    // A run that succeeds is turned into an empty string, so one comparison serves both the
    // accepted and the refused plans.
    EXPECT_EQ(r ? std::string() : r.error(), error) << extra.dump();
  }
  // Wrong in two ways at once, so the error that comes back shows which check runs first.
  Json other = {{"session_id", "22222222-2222-4222-8222-222222222222"}, {"target_category_id", "nope"}};
  auto mismatch = dry_run_import_plan(w.session, w.doc, read_plan(other));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), kImportSessionMismatch);  // checked before the targets
}

// With no rows and no issues the answer must still hold each key, with an empty array and not a
// missing one.
TEST(DryRunImportPlan, EmptySessionAndOutputKeys) {
  ModelWorld w;
  ImportSession empty = make_session({});
  auto r = dry_run_import_plan(empty, w.doc, read_plan(plan_for(empty)));
  ASSERT_TRUE(r);
  const Json answer = Json::parse(std::string_view(write_import_dry_run(*r)));
  const std::vector<std::string> keys = {"session_id",      "source_label",  "original_count", "candidate_count",
                                         "invalid_count",   "duplicate_count", "create_count", "skip_count",
                                         "merge_count",     "overwrite_count", "keep_both_count", "warning_count",
                                         "duplicates",      "ready"};
  std::vector<std::string> got;
  for (auto it = answer.begin(); it != answer.end(); ++it) got.push_back(it.key());
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(got, sorted);  // nlohmann sorts; the order is checked on the text below
  // Each search starts where the last key was found, so a key written too early is not found again
  // and the test fails. The quotes keep a key from matching inside a longer one.
  const std::string text(write_import_dry_run(*r));
  std::size_t at = 0;
  for (const std::string& key : keys) {
    const std::size_t found = text.find("\"" + key + "\"", at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  for (const char* count : {"original_count", "candidate_count", "invalid_count", "duplicate_count", "create_count",
                            "skip_count", "warning_count"})
    EXPECT_EQ(answer[count], 0) << count;
  EXPECT_EQ(answer["duplicates"], Json::array());
  // Nothing matched means nothing can conflict, so an empty import is ready.
  EXPECT_EQ(answer["ready"], true);
  EXPECT_EQ(answer["session_id"], empty.session_id);
}

}  // namespace
}  // namespace tessaryn::import_export
