/*
 * Runs the category commands against a real unlocked vault and checks the answer, the working
 * document and the stored file. Tests prepare state by editing w.doc() directly, call a command,
 * then compare: a refusal must leave the document equal to a copy taken earlier, and a success
 * must show up in w.stored(), which proves the commit happened. The fixed clock has to be advanced
 * by hand wherever a changed updated_at is expected.
 */
#include "vault/content/categories.hpp"

#include <gtest/gtest.h>

#include "vault/content/catalogue_test_support.hpp"
#include "vault/content/projects.hpp"
#include "vault/model/builtin_templates.hpp"

namespace tessaryn::vault {
namespace {

using testing::UnlockedWorld;

// Keeps the list's order, so comparing two results also compares the sequence.
std::vector<std::string> ids_of(const std::vector<Category>& list) {
  std::vector<std::string> ids;
  for (const auto& c : list) ids.push_back(c.id);
  return ids;
}

TEST(AddCategory, TrimsNameAndValidatesIcon) {
  // A non-empty error marks a row that must be refused; its stored_name and stored_icon are then
  // not looked at.
  struct Row {
    std::string name, icon;
    std::string error, stored_name, stored_icon;
  };
  // Taken from the catalogue itself, so the test does not depend on one particular icon name being
  // present.
  const std::string some_icon(category_icon_names()[0]);
  std::string upper = some_icon;
  // Changing the case of one letter is enough to show that icon names match case-sensitively. The
  // cast to unsigned char is needed because std::toupper is undefined for negative values.
  upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
  // The last row holds an ideographic space, U+3000, between plain ones: it counts as white space
  // too, so the name trims to nothing.
  const Row rows[] = {
      {"  网站备份 \t", "", "", "网站备份", std::string(category_icon_for_name("网站备份"))},
      {"公司资料", "", "", "公司资料", "building"},
      {"Mine", "  " + some_icon + " ", "", "Mine", some_icon},
      {"Mine", upper, "类目图标无效", "", ""},
      {" \u3000 ", "", "类目名称不能为空", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name + "|" + row.icon);
    UnlockedWorld w;
    // doc() returns a reference, so auto without an ampersand is what makes this a snapshot that
    // the command cannot alter.
    const auto before = w.doc().categories;
    auto added = add_category(w.state, {row.name, row.icon, ""}, *w.ctx);
    if (!row.error.empty()) {
      ASSERT_FALSE(added);
      EXPECT_EQ(added.error(), row.error);
      EXPECT_EQ(w.doc().categories, before);
      continue;
    }
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(added->name, row.stored_name);
    EXPECT_EQ(added->icon, row.stored_icon);
    EXPECT_EQ(w.stored().categories.back(), *added);  // committed to the file
  }
}

TEST(AddCategory, DefaultTemplateFallsBackToFirstTemplate) {
  UnlockedWorld w;
  // Both ids are copied as strings because the templates they come from are cleared further down.
  const std::string first = w.doc().templates.at(0).id;
  const std::string third = w.doc().templates.at(2).id;
  for (const auto& [wanted, expected] : std::vector<std::pair<std::string, std::string>>{
           {"", first}, {"no-such-template", first}, {third, third}}) {
    auto added = add_category(w.state, {"X", "", wanted}, *w.ctx);
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(added->default_template_id, expected) << wanted;
  }
  // With no templates left, even an id that was valid a moment ago resolves to the empty string.
  w.doc().templates.clear();
  auto bare = add_category(w.state, {"Y", "", third}, *w.ctx);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->default_template_id, "");
}

TEST(AddCategory, SortOrderIsTheCountNotTheLargestValue) {
  UnlockedWorld w;
  auto& cats = w.doc().categories;
  // Three entries with a largest order of 9 tell the two rules apart: the count gives 3, the
  // largest plus one would give 10.
  cats.resize(3);
  cats[0].sort_order = 0;
  cats[1].sort_order = 5;
  cats[2].sort_order = 9;
  auto added = add_category(w.state, {"New", "", ""}, *w.ctx);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->sort_order, 3);
}

TEST(RenameCategory, RefusalsChangeNothingAndSuccessKeepsPlace) {
  UnlockedWorld w;
  const Category original = w.doc().categories.at(1);
  // Under the fixed clock the rename would otherwise get the same time text as the creation, and
  // the updated_at check below would fail.
  w.clock.advance(std::chrono::hours(1));

  auto missing = rename_category(w.state, {"nope", "Name", "", ""}, *w.ctx);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "类目不存在");
  auto blank = rename_category(w.state, {"nope", "  ", "", ""}, *w.ctx);
  EXPECT_EQ(blank.error(), "类目名称不能为空");  // the name is checked before the id
  auto bad_icon = rename_category(w.state, {original.id, "Renamed", "no-such-icon", ""}, *w.ctx);
  EXPECT_EQ(bad_icon.error(), "类目图标无效");
  // Checked once after the three refusals, as none of them may have touched the entry.
  EXPECT_EQ(w.doc().categories.at(1), original);

  auto renamed = rename_category(w.state, {original.id, " Renamed ", "", ""}, *w.ctx);
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(renamed->name, "Renamed");
  EXPECT_EQ(renamed->sort_order, original.sort_order);
  EXPECT_EQ(renamed->created_at, original.created_at);
  EXPECT_NE(renamed->updated_at, original.updated_at);
  EXPECT_EQ(renamed->default_template_id, w.doc().templates.at(0).id);
  EXPECT_EQ(w.stored().categories.at(1), *renamed);
}

// Deleting categories and projects: anything that refers to them blocks the deletion.
TEST(DeleteCategoryAndProject, RefusedWhileRecordsRecycleBinOrDraftsUseThem) {
  enum class User { record, recycle_bin, draft };
  for (User user : {User::record, User::recycle_bin, User::draft}) {
    SCOPED_TRACE(static_cast<int>(user));
    UnlockedWorld w;
    auto project = add_project(w.state, {"P", ""}, *w.ctx);
    ASSERT_TRUE(project);
    const std::string category_id = w.doc().categories.at(0).id;
    // One record refers to both the category and the project, so a single world tests both
    // deletions. The first is refused, so the second meets the same content.
    Record r = testing::record_using(category_id, project->id, w.doc().templates.at(0).id);
    VaultData& doc = w.doc();
    if (user == User::record) doc.records.push_back(r);
    // The bin entry carries the whole record, so the references inside it still count.
    if (user == User::recycle_bin) doc.recycle_bin.push_back(RecycleBinEntry{"bin-1", r, {}, "", ""});
    if (user == User::draft) doc.drafts.push_back(VaultDraft{.id = "d", .category_id = category_id, .project_id = project->id});
    // doc is a reference to the working document, while this is a full copy, taken after the user
    // was added.
    const auto before = doc;

    auto cat = delete_category(w.state, category_id, *w.ctx);
    ASSERT_FALSE(cat);
    EXPECT_EQ(cat.error(), "该类目仍被正式记录、回收站或未完成记录使用，请先处理相关资料");
    auto proj = delete_project(w.state, project->id, *w.ctx);
    ASSERT_FALSE(proj);
    EXPECT_EQ(proj.error(), "该项目仍被正式记录、回收站或未完成记录使用，请先处理相关资料");
    EXPECT_EQ(w.doc(), before);
  }
}

TEST(DeleteCategory, RemovesWithoutRenumbering) {
  UnlockedWorld w;
  const auto before = w.doc().categories;
  EXPECT_EQ(delete_category(w.state, "nope", *w.ctx).error(), "类目不存在");
  ASSERT_TRUE(delete_category(w.state, before.at(1).id, *w.ctx));
  const auto after = w.stored().categories;
  ASSERT_EQ(after.size(), before.size() - 1);
  // Removing index 1 moves the old index 2 down by one; equality covers all compared fields, so
  // its position changes but its content does not.
  EXPECT_EQ(after.at(1), before.at(2));  // sort_order 2 stays 2
}

TEST(ReorderCategories, AcceptsExactlyThePresentIds) {
  UnlockedWorld w;
  const auto before = w.doc().categories;
  std::vector<std::string> ids = ids_of(before);
  std::string upper = ids[0];
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  std::vector<std::vector<std::string>> refused;
  refused.push_back({ids.begin() + 1, ids.end()});  // one missing
  auto repeated = ids;
  // The length stays right while the first id appears twice and the last is missing, so a check of
  // the size alone would let it through.
  repeated.back() = ids.front();
  refused.push_back(repeated);
  auto foreign = ids;
  // Again the right length and no repeats, but one id belongs to no category.
  foreign.back() = "foreign";
  refused.push_back(foreign);
  auto extra = ids;
  extra.push_back("foreign");
  refused.push_back(extra);
  auto cased = ids;
  // Differs from the real id in letter case alone, so ids must be compared exactly.
  cased[0] = upper;
  refused.push_back(cased);
  for (const auto& list : refused) {
    auto r = reorder_categories(w.state, list, *w.ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "类目排序数据无效");
    EXPECT_EQ(w.doc().categories, before);
  }

  // Reversing gives a complete list in a new order, which must be accepted.
  std::reverse(ids.begin(), ids.end());
  w.clock.advance(std::chrono::minutes(5));
  auto ordered = reorder_categories(w.state, ids, *w.ctx);
  ASSERT_TRUE(ordered) << ordered.error();
  EXPECT_EQ(ids_of(*ordered), ids);
  for (std::size_t i = 0; i < ordered->size(); ++i) {
    // Reordering renumbers from zero by position, unlike deletion, which leaves the orders alone.
    EXPECT_EQ((*ordered)[i].sort_order, static_cast<std::int32_t>(i));
    EXPECT_NE((*ordered)[i].updated_at, before.at(0).updated_at);
  }
  EXPECT_EQ(w.stored().categories, *ordered);
}

TEST(ReorderCategories, EmptyListOnEmptyDocumentCommits) {
  UnlockedWorld w;
  w.doc().categories.clear();
  const auto generation = w.envelope().generation;
  // An empty list is the complete order of an empty document, so this is a success and not a
  // refusal. The higher generation shows that a commit took place although nothing was moved.
  auto r = reorder_categories(w.state, {}, *w.ctx);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_GT(w.envelope().generation, generation);
}

}  // namespace
}  // namespace tessaryn::vault
