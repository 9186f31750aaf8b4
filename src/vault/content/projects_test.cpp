/*
 * Tests the project commands on an unlocked test vault, comparing each answer with the open
 * document or the stored vault. The cases cover trimming, refusals, sort order and a commit that
 * fails.
 */
#include "vault/content/projects.hpp"

#include <gtest/gtest.h>

#include "vault/content/catalogue_test_support.hpp"

namespace tessaryn::vault {
namespace {

using testing::UnlockedWorld;

TEST(Projects, AddUpdateAndTheirRefusals) {
  UnlockedWorld w;
  EXPECT_EQ(add_project(w.state, {" \t", "d"}, *w.ctx).error(), "项目名称不能为空");
  auto first = add_project(w.state, {" Shop ", "  for the shop  "}, *w.ctx);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->name, "Shop");
  EXPECT_EQ(first->description, "for the shop");
  auto second = add_project(w.state, {"Site", ""}, *w.ctx);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->sort_order, 1);

  EXPECT_EQ(update_project(w.state, {"nope", "Name", ""}, *w.ctx).error(), "项目不存在");
  // Both the id and the name are wrong here; the name error must win.
  EXPECT_EQ(update_project(w.state, {"nope", "  ", ""}, *w.ctx).error(), "项目名称不能为空");
  // Moves the clock so that the new updated_at can differ from the old one.
  w.clock.advance(std::chrono::minutes(1));
  // A missing description clears the stored one.
  auto updated = update_project(w.state, {first->id, " Shop 2 ", ""}, *w.ctx);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->description, "");
  EXPECT_EQ(updated->sort_order, 0);
  EXPECT_EQ(updated->created_at, first->created_at);
  EXPECT_NE(updated->updated_at, first->updated_at);
  EXPECT_EQ(w.stored().projects, (std::vector<Project>{*updated, *second}));
}

TEST(Projects, DeleteKeepsTheOthersSortOrder) {
  UnlockedWorld w;
  std::vector<Project> added;
  for (const char* name : {"a", "b", "c"}) added.push_back(*add_project(w.state, {name, ""}, *w.ctx));
  EXPECT_EQ(delete_project(w.state, "nope", *w.ctx).error(), "项目不存在");
  ASSERT_TRUE(delete_project(w.state, added[0].id, *w.ctx));
  // Compared with the projects as first added, so the sort orders 1 and 2 must be unchanged.
  EXPECT_EQ(w.stored().projects, (std::vector<Project>{added[1], added[2]}));
}

TEST(ReorderProjects, StoresTheGivenOrderOrRefusesWhole) {
  UnlockedWorld w;
  std::vector<Project> added;
  for (const char* name : {"a", "b", "c"}) added.push_back(*add_project(w.state, {name, ""}, *w.ctx));
  const auto before = w.doc().projects;
  const std::string a = added[0].id, b = added[1].id, c = added[2].id;
  // Each list breaks the order in its own way. {a, b, b} has the right length and fails only
  // because an id repeats; {a, b, "x"} has three distinct ids and fails only because x is unknown.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {a, b}, {a, b, c, "x"}, {a, b, b}, {a, b, "x"}, {}}) {
    auto r = reorder_projects(w.state, bad, *w.ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "项目排序数据无效");
    // A refused order must leave places and times as they were.
    EXPECT_EQ(w.doc().projects, before);
  }
  auto r = reorder_projects(w.state, {c, a, b}, *w.ctx);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].id, c);
  EXPECT_EQ((*r)[1].id, a);
  EXPECT_EQ((*r)[2].id, b);
  // The sort orders are numbered anew from 0 to match the places in the list.
  for (int i = 0; i < 3; ++i) EXPECT_EQ((*r)[i].sort_order, i);
  EXPECT_EQ(w.stored().projects, *r);
}

// A failed commit answers its text; the change stays in the open document for the next commit.
TEST(ReorderProjects, FailedCommitKeepsTheChangeInMemory) {
  UnlockedWorld w;
  auto a = *add_project(w.state, {"a", ""}, *w.ctx);
  auto b = *add_project(w.state, {"b", ""}, *w.ctx);
  // Called after both adds, so that they are already stored and just the reorder fails.
  w.refuse_commits();
  auto r = reorder_projects(w.state, {b.id, a.id}, *w.ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "sync_schema_read_only");
  // The open document has the new order with b first, while the stored vault still begins with a.
  EXPECT_EQ(w.doc().projects.at(0).id, b.id);
  EXPECT_EQ(w.stored().projects.at(0).id, a.id);
}

}  // namespace
}  // namespace tessaryn::vault
