/*
 * Runs the template commands on an UnlockedWorld, whose vault already holds the system templates.
 * The tests set up use by putting records or drafts straight into doc(), call a command, then
 * compare its answer with doc() or stored(). Refusals are checked for their exact text, and
 * several also for leaving the templates untouched.
 */
#include "vault/content/templates.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "vault/content/catalogue_test_support.hpp"
#include "vault/model/normalize.hpp"

namespace tessaryn::vault {
namespace {

using testing::UnlockedWorld;

// The order matters when a template has more than one field; single fields keep 0.
TemplateField field(std::string key, std::string label, std::int32_t order = 0) {
  TemplateField f;
  f.key = std::move(key);
  f.label = std::move(label);
  f.field_type = "text";
  f.sort_order = order;
  return f;
}

// The type must be present, as the result is dereferenced at once. The reference points into the
// list and ends when a template is added or erased, so most tests copy the template out.
Template& by_type(VaultData& doc, std::string_view type) {
  return *std::find_if(doc.templates.begin(), doc.templates.end(), [&](const Template& t) { return t.type == type; });
}

TEST(AddTemplate, NameFieldAndColourRules) {
  // An empty `error` marks a row that should succeed; only then are the stored colour and field
  // count looked at.
  struct Row {
    std::string name, type, color;
    std::vector<TemplateField> fields;
    std::string error, stored_color;
    std::size_t stored_fields = 0;
  };
  // A colour needs the # and six digits; outer white space is trimmed and letters become upper
  // case. With no colour given, "wifi" and "t" show that the default depends on the type.
  const Row rows[] = {
      {"  ", "t", "", {field("a", "A")}, "模板名称不能为空"},
      {"Name", "t", "", {}, "模板至少需要一个字段"},
      {"Name", "t", "4F6DF5", {field("a", "A")}, "模板颜色必须使用 #RRGGBB 格式"},
      {"Name", "t", "#12345", {field("a", "A")}, "模板颜色必须使用 #RRGGBB 格式"},
      {"Name", "t", " #abcdef ", {field("a", "A")}, "", "#ABCDEF", 1},
      {"Name", "wifi", "", {field("a", "A")}, "", "#258D9E", 1},
      {"Name", "t", "", {field("a", "  ")}, "", "#4F6DF5", 0},  // a blank label passes, then is dropped
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name + "|" + row.color);
    UnlockedWorld w;
    // A copy, so that a refused command can be shown to have changed nothing in the list.
    const auto before = w.doc().templates;
    auto added = add_template(w.state, {row.name, row.type, row.color, row.fields}, *w.ctx);
    if (!row.error.empty()) {
      ASSERT_FALSE(added);
      EXPECT_EQ(added.error(), row.error);
      EXPECT_EQ(w.doc().templates, before);
      continue;
    }
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(added->color, row.stored_color);
    EXPECT_EQ(added->fields.size(), row.stored_fields);
    EXPECT_FALSE(added->is_system);
    EXPECT_EQ(w.stored().templates.back(), *added);
  }
}

TEST(UpdateTemplate, FieldsAndTypeFrozenWhileInUse) {
  UnlockedWorld w;
  auto added = add_template(w.state, {"Mine", "own", "", {field("a", "A"), field("b", "B", 1)}}, *w.ctx);
  ASSERT_TRUE(added);
  // One draft is enough to count as use; no record is needed.
  w.doc().drafts.push_back(VaultDraft{.id = "d", .template_id = added->id});
  const Template stored = w.doc().templates.back();

  auto changed_label = added->fields;
  // The key stays the same: even a new label counts as a change of the fields.
  changed_label[0].label = "Other";
  auto r = update_template(w.state, {added->id, "Mine", "own", "", changed_label}, *w.ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "已有记录使用该模板，不能修改字段");
  EXPECT_EQ(w.doc().templates.back(), stored);

  // The fields are unchanged here, so the call gets past the frozen check and fails on the colour.
  // The new name must not have been written by then.
  auto bad_color = update_template(w.state, {added->id, "New", "own", "red", added->fields}, *w.ctx);
  EXPECT_EQ(bad_color.error(), "模板颜色必须使用 #RRGGBB 格式");
  EXPECT_EQ(w.doc().templates.back(), stored);
  EXPECT_EQ(update_template(w.state, {"nope", "New", "own", "", added->fields}, *w.ctx).error(), "模板不存在");

  // Larger sort orders in the same order normalise to the stored fields.
  auto spread = added->fields;
  spread[0].sort_order = 10;
  spread[1].sort_order = 20;
  // The name and colour can change while the template is in use. The new type is dropped without
  // an error.
  auto ok = update_template(w.state, {added->id, " New ", "changed_type", "#00aa00", spread}, *w.ctx);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->name, "New");
  EXPECT_EQ(ok->type, "own");
  EXPECT_EQ(ok->color, "#00AA00");
  EXPECT_EQ(w.stored().templates.back(), *ok);
}

TEST(UpdateTemplate, FreeTemplateTakesNewTypeButSystemKeepsIts) {
  UnlockedWorld w;
  auto added = add_template(w.state, {"Mine", "own", "", {field("a", "A")}}, *w.ctx);
  auto user = update_template(w.state, {added->id, "Mine", " other ", "", {field("x", "X")}}, *w.ctx);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->type, "other");
  EXPECT_EQ(user->fields.at(0).key, "x");

  const Template system = by_type(w.doc(), "wifi");
  // Nothing uses this template, so its fields may be replaced, but a system template keeps its
  // type even then.
  auto sys = update_template(w.state, {system.id, "WLAN", "other", "", {field("ssid", "SSID")}}, *w.ctx);
  ASSERT_TRUE(sys) << sys.error();
  EXPECT_EQ(sys->type, "wifi");
  EXPECT_TRUE(sys->is_system);
  EXPECT_EQ(sys->fields.size(), 1u);
}

TEST(ResetSystemTemplate, RestoresTheBuiltInValues) {
  UnlockedWorld w;
  const Template original = by_type(w.doc(), "wifi");
  // Shares the type of a system template, which shows that the system flag decides about a reset,
  // not the type.
  auto user = add_template(w.state, {"Mine", "wifi", "", {field("a", "A")}}, *w.ctx);
  EXPECT_EQ(reset_system_template(w.state, user->id, *w.ctx).error(), "只有系统模板可以恢复默认");
  EXPECT_EQ(reset_system_template(w.state, "nope", *w.ctx).error(), "模板不存在");

  // Moves the name, colour and fields away from the built-in values, so the reset has something to
  // restore and the refusal below has differing fields.
  ASSERT_TRUE(update_template(w.state, {original.id, "WLAN", "wifi", "#000000", {field("x", "X")}}, *w.ctx));
  // While in use with other fields than the built-in ones, the fields cannot be restored.
  w.doc().records.push_back(testing::record_using("", "", original.id));
  EXPECT_EQ(reset_system_template(w.state, original.id, *w.ctx).error(),
            "该模板仍被正式记录、回收站或未完成记录使用，不能恢复字段");
  w.doc().records.clear();
  auto reset = reset_system_template(w.state, original.id, *w.ctx);
  ASSERT_TRUE(reset) << reset.error();
  EXPECT_EQ(reset->name, original.name);
  EXPECT_EQ(reset->color, original.color);
  EXPECT_EQ(reset->fields, original.fields);
  EXPECT_EQ(reset->id, original.id);

  // Set directly, since update_template would keep the type. by_type finds the system template
  // here, because the user's "wifi" was added after it.
  by_type(w.doc(), "wifi").type = "retired_type";
  EXPECT_EQ(reset_system_template(w.state, original.id, *w.ctx).error(), "未找到系统模板默认值");
}

TEST(DeleteTemplate, SystemTypeRememberedAndCategoriesRepointed) {
  UnlockedWorld w;
  const Template wifi = by_type(w.doc(), "wifi");
  // A category default does not count as use: the deletion below succeeds with it still in place,
  // and the category must then get another template.
  w.doc().categories.at(0).default_template_id = wifi.id;
  w.doc().records.push_back(testing::record_using("", "", wifi.id));
  EXPECT_EQ(delete_template(w.state, wifi.id, *w.ctx).error(),
            "该模板仍被正式记录、回收站或未完成记录使用，请先处理相关资料");
  EXPECT_EQ(delete_template(w.state, "nope", *w.ctx).error(), "模板不存在");
  w.doc().records.clear();
  // Filled in beforehand, so that the deletion meets a type that is already remembered.
  w.doc().deleted_system_template_types = {"wifi"};
  ASSERT_TRUE(delete_template(w.state, wifi.id, *w.ctx));
  const VaultData stored = w.stored();
  EXPECT_EQ(stored.deleted_system_template_types, std::vector<std::string>{"wifi"});  // not twice
  EXPECT_TRUE(std::none_of(stored.templates.begin(), stored.templates.end(),
                           [&](const Template& t) { return t.id == wifi.id; }));
  const std::string repointed = stored.categories.at(0).default_template_id;
  EXPECT_FALSE(repointed.empty());
  EXPECT_NE(repointed, wifi.id);
}

TEST(CopyTemplate, CopiesAnyTemplateAsCustom) {
  UnlockedWorld w;
  const Template website = by_type(w.doc(), "website");
  w.doc().records.push_back(testing::record_using("", "", website.id));  // in use: still copied
  auto copy = copy_template(w.state, website.id, *w.ctx);
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(copy->name, website.name + " 副本");
  EXPECT_EQ(copy->type, "custom_website");
  EXPECT_FALSE(copy->is_system);
  EXPECT_EQ(copy->color, website.color);
  EXPECT_EQ(copy->fields, website.fields);
  EXPECT_NE(copy->id, website.id);
  EXPECT_EQ(w.stored().templates.back(), *copy);

  // Copies are not special: one can be copied again and gets the prefix a second time.
  auto twice = copy_template(w.state, copy->id, *w.ctx);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->type, "custom_custom_website");
  EXPECT_EQ(copy_template(w.state, "nope", *w.ctx).error(), "模板不存在");
}

}  // namespace
}  // namespace tessaryn::vault
