/*
 * Pins the built-in catalogue: the order and shape of the system templates and default categories,
 * and the lookups for colours, icons and secret field keys. The catalogue tests build their lists
 * from a fresh TestEnv and check them against those same lookups, so a new template or category
 * needs its row here as well as its entry there. The lookup tests feed plain texts that probe
 * trimming, letter case and fallbacks. The last two tests cover how template use is counted and
 * when two field lists are equal.
 */
#include "vault/model/builtin_templates.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "vault/model/model_test_support.hpp"

namespace tessaryn::vault {
namespace {

using testing::TestEnv;

TEST(SystemTemplates, CatalogueOrderAndShape) {
  TestEnv t;
  const auto templates = system_templates(t);
  struct Expected {
    std::string_view type;
    std::size_t fields;
  };
  // Rows are compared by position, so a template inserted in the middle shifts each row after it.
  const Expected expected[] = {
      {"website", 7},  {"server", 11},   {"database", 9},          {"api_key", 8},         {"wallet_private_key", 5},
      {"mnemonic", 7}, {"free_text", 4}, {"bank_card", 8},         {"document", 7},        {"software_license", 7},
      {"wifi", 6},     {"ssh_key", 7},   {"exchange_account", 11}, {"custom_template", 3},
  };
  // Must be an ASSERT: the loop below indexes expected with i and would run past its end if the
  // catalogue grew.
  ASSERT_EQ(templates.size(), std::size(expected));
  std::set<std::string> ids;
  for (std::size_t i = 0; i < templates.size(); ++i) {
    const Template& tpl = templates[i];
    SCOPED_TRACE(tpl.type);
    EXPECT_EQ(tpl.type, expected[i].type);
    EXPECT_EQ(tpl.fields.size(), expected[i].fields);
    EXPECT_TRUE(tpl.is_system);
    EXPECT_EQ(tpl.color, template_color_for_type(tpl.type));
    EXPECT_FALSE(tpl.name.empty());
    // Timestamps come from the env's clock, which TestEnv starts at this moment.
    EXPECT_EQ(tpl.created_at, "2024-05-01T08:00:00Z");
    EXPECT_EQ(tpl.updated_at, tpl.created_at);
    ids.insert(tpl.id);
    for (std::size_t k = 0; k < tpl.fields.size(); ++k) {
      const TemplateField& f = tpl.fields[k];
      // new_template_field does not set sort_order, so whoever builds the list has to number the
      // fields, starting from 0.
      EXPECT_EQ(f.sort_order, static_cast<std::int32_t>(k)) << f.key;
      EXPECT_EQ(f.required, k == 0) << f.key;
      EXPECT_TRUE(f.placeholder.empty()) << f.key;
      // Comparing two booleans tests both directions: a select needs options, and a field of
      // another type must have none.
      EXPECT_EQ(f.field_type == "select", !f.options.empty()) << f.key;
      EXPECT_FALSE(f.label.empty()) << f.key;
    }
    EXPECT_EQ(tpl.fields[0].key, "title");
    EXPECT_EQ(tpl.fields[0].field_type, "text");
  }
  EXPECT_EQ(ids.size(), templates.size()) << "every template has its own id";
}

// Secrecy has two sources, the template's flag and the fragments found in the key. The api_key and
// passphrase fields are secret only by their flag, so dropping it would expose them;
// require_sensitive_field consults both sources.
TEST(SystemTemplates, SecretFieldsThatTheKeyAloneDoesNotReveal) {
  TestEnv t;
  const auto templates = system_templates(t);
  // The type and key passed in must exist in the catalogue, because both search results are
  // dereferenced directly. The returned reference points into templates and lasts as long as that
  // list.
  const auto field = [&](std::string_view type, std::string_view key) -> const TemplateField& {
    const auto tpl =
        std::find_if(templates.begin(), templates.end(), [&](const Template& x) { return x.type == type; });
    const auto f =
        std::find_if(tpl->fields.begin(), tpl->fields.end(), [&](const TemplateField& x) { return x.key == key; });
    return *f;
  };
  EXPECT_TRUE(field("api_key", "api_key").sensitive);
  EXPECT_FALSE(is_sensitive_field_key("api_key"));
  EXPECT_TRUE(field("mnemonic", "passphrase").sensitive);
  EXPECT_FALSE(field("website", "username").sensitive);
  EXPECT_EQ(field("server", "protocol").options.back(), "其他");
  // A field whose key the fragments mark as secret is always flagged secret in the catalogue.
  for (const Template& tpl : templates)
    for (const TemplateField& f : tpl.fields)
      EXPECT_TRUE(f.sensitive || !is_sensitive_field_key(f.key)) << tpl.type << "." << f.key;
}

TEST(DefaultCategories, NamesIconsAndDefaultTemplateTypes) {
  TestEnv t;
  const auto categories = default_categories(t);
  const auto templates = system_templates(t);
  const std::string_view names[] = {"网站", "服务器",   "数据库",   "钱包", "交易所",
                                    "证件", "公司资料", "个人资料", "其他"};
  ASSERT_EQ(categories.size(), std::size(names));
  const auto icons = category_icon_names();
  for (std::size_t i = 0; i < categories.size(); ++i) {
    const Category& c = categories[i];
    EXPECT_EQ(c.name, names[i]);
    EXPECT_EQ(c.sort_order, static_cast<std::int32_t>(i));
    // The icon is not chosen freely: it has to equal what the name lookup suggests, and it must
    // also appear in the list of icon names.
    EXPECT_EQ(c.icon, category_icon_for_name(c.name));
    EXPECT_NE(std::find(icons.begin(), icons.end(), c.icon), icons.end()) << c.icon;
    // Template ids are fresh in each document, so a category is linked to its template by type,
    // and that type has to exist in the catalogue.
    EXPECT_TRUE(c.default_template_id.empty());
    const std::string_view type = default_template_type_for_category(c.name);
    EXPECT_TRUE(std::any_of(templates.begin(), templates.end(), [&](const Template& x) { return x.type == type; }))
        << c.name << " → " << type;
  }
  // The nine names suggest nine different icons.
  std::set<std::string> distinct;
  for (const Category& c : categories) distinct.insert(c.icon);
  EXPECT_EQ(distinct.size(), categories.size());
  // A name outside the built-in nine falls back to the custom template.
  EXPECT_EQ(default_template_type_for_category("旅行"), "custom_template");
  EXPECT_EQ(icons.size(), 17u);
}

// Blanks around the type are ignored, including the ideographic space U+3000, but letter case
// counts: " wifi " finds its own colour while "WiFi" gets the fallback #4F6DF5. That fallback is
// also the colour of website, so a match cannot be told from a miss by colour alone.
TEST(TemplateColorForType, TrimsAndMatchesExactly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" wifi ", "#258D9E"}, {"WiFi", "#4F6DF5"},   {"website", "#4F6DF5"},         {"custom_template", "#4F6DF5"},
      {"server", "#3FA7F5"}, {"custom", "#4F6DF5"}, {"\u3000ssh_key\t", "#8359B8"}, {"", "#4F6DF5"},
  };
  for (const auto& [type, color] : cases) EXPECT_EQ(template_color_for_type(type), color) << type;
}

// The fragment may stand anywhere in the name. 个人服务器 gives server although it begins like 个人资料,
// which gives user, so the order in which fragments are tried matters. A name without a known
// fragment, the empty one included, gives tag.
TEST(CategoryIconForName, FirstContainedFragmentDecides) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"我的网站们", "globe"},    {"个人服务器", "server"}, {"", "tag"},
      {"公司资料", "building"},   {"个人资料", "user"},     {"Misc", "tag"},
      {"交易所账户", "exchange"}, {"证件照", "id-card"},    {"冷钱包", "wallet"},
      {"数据库备份", "database"},
  };
  for (const auto& [name, icon] : cases) EXPECT_EQ(category_icon_for_name(name), icon) << name;
}

// A blank icon is replaced by the suggestion for the name. An icon that is not blank is trimmed
// and must then match exactly: " wallet " passes as wallet, "Wallet" is refused. An unknown icon
// is an error and does not fall back to the suggestion, and a valid one wins over the name, as
// credit-card does for 网站.
TEST(ValidateCategoryIcon, VocabularyBlankAndRefusal) {
  struct Case {
    std::string_view icon, name;
    std::optional<std::string_view> result;  // none: refused
  };
  const Case cases[] = {
      {" wallet ", "x", "wallet"}, {"Wallet", "x", std::nullopt},          {"  ", "公司资料", "building"},
      {"", "其他", "tag"},         {"credit-card", "网站", "credit-card"}, {"rocket", "网站", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto r = validate_category_icon(c.icon, c.name);
    if (c.result) {
      ASSERT_TRUE(r) << c.icon;
      EXPECT_EQ(*r, *c.result);
    } else {
      ASSERT_FALSE(r) << c.icon;
      EXPECT_EQ(r.error(), "类目图标无效");
    }
  }
}

// Keys are lower-cased by Unicode rules before the search. The Kelvin sign becomes a plain k and
// completes a fragment, whereas U+0130 becomes i plus a combining dot, which splits one.
TEST(IsSensitiveFieldKey, LowerCasedContainment) {
  const std::pair<std::string_view, bool> cases[] = {
      {"API_SECRET", true},
      {"otp_note", false},
      {"db_password", true},
      {"username", false},
      {"passphrase", false},
      {"我的私钥", true},
      {"recovery_codes", true},
      {"Card_Number", true},
      {"", false},
      {"PRIVATE_\u212AEY", true},  // KELVIN SIGN lowers to "k"
      {"pr\u0130vate_key", false},
      {"登录密码", true},
      {"cvv2", true},
      {"notes", false},
      {"ssecret", true},      // a fragment right after a false start
      {"my_secre", false},    // a fragment cut off at the end
      {"\u5bc6", false},      // half of a CJK fragment
  };
  // A key longer than any the page makes, with the fragment only at its end.
  const std::string long_key = std::string(100, 'x') + "Password";
  EXPECT_TRUE(is_sensitive_field_key(long_key));
  EXPECT_FALSE(is_sensitive_field_key(std::string(100, 'x') + "passwor"));
  for (const auto& [key, sensitive] : cases) EXPECT_EQ(is_sensitive_field_key(key), sensitive) << key;
  // Each fragment must be found in itself after lower-casing, which catches an entry written with
  // capitals.
  for (std::string_view fragment : sensitive_key_fragments()) EXPECT_TRUE(is_sensitive_field_key(fragment)) << fragment;
  EXPECT_EQ(sensitive_key_fragments().size(), 14u);
}

// Two records, one recycle bin entry and one draft make 4. The record with "T1" is left out
// because ids are compared with their letter case.
TEST(CountTemplateUsage, CountsRecordsBinRecordsAndDrafts) {
  VaultData doc;
  Record r;
  r.template_id = "t1";
  doc.records = {r, r};
  RecycleBinEntry e;
  e.record.template_id = "t1";
  doc.recycle_bin = {e};
  VaultDraft d;
  d.template_id = "t1";
  doc.drafts = {d};
  Record other;
  other.template_id = "T1";
  doc.records.push_back(other);
  EXPECT_EQ(count_template_usage(doc, "t1"), 4u);
  EXPECT_EQ(count_template_usage(doc, "t2"), 0u);
}

TEST(TemplateFieldsEqual, EveryMemberAndTheLengthCount) {
  const std::vector<TemplateField> base = {new_template_field("a", "A", "select", true, false, {"x", "y"}),
                                           new_template_field("b", "B", "text", false, true, {})};
  EXPECT_TRUE(template_fields_equal(base, base));
  // Each change touches one member of the first field. A new member of TemplateField needs its own
  // entry here, or a comparison that ignores it would go unnoticed. Swapping the options counts as
  // a change, so their order is significant.
  const std::function<void(TemplateField&)> changes[] = {
      [](TemplateField& f) { f.key = "c"; },
      [](TemplateField& f) { f.label = "C"; },
      [](TemplateField& f) { f.field_type = "url"; },
      [](TemplateField& f) { f.sensitive = !f.sensitive; },
      [](TemplateField& f) { f.required = !f.required; },
      [](TemplateField& f) { f.placeholder = "p"; },
      [](TemplateField& f) {
        f.options = {"y", "x"};
      },
      [](TemplateField& f) { f.sort_order = 3; },
  };
  for (const auto& change : changes) {
    auto other = base;
    change(other[0]);
    EXPECT_FALSE(template_fields_equal(base, other));
  }
  // The shorter list is a prefix of base, so a comparison that stopped at the shorter length would
  // wrongly find them equal.
  EXPECT_FALSE(template_fields_equal(base, {base[0]}));
}

}  // namespace
}  // namespace tessaryn::vault
