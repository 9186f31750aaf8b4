/*
 * Checks how normalize_vault_data and its helpers for colours, template fields and records repair
 * incomplete, out-of-range or older data. Document tests mostly start from a complete
 * new_vault_data document, damage a few members, normalise and compare, with a TestEnv supplying
 * the clock. Record tests call normalize_record directly with made-up placement ids; a separate
 * document test then checks that the real ids come from the document's own categories and
 * templates. The retention tests set the clock before building the document, because their results
 * depend on it to a fraction of a second. The last test normalises twice, since a second run must
 * change nothing.
 */
#include "vault/model/normalize.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "common/uuid.hpp"
#include "vault/model/builtin_templates.hpp"
#include "vault/model/model_test_support.hpp"

namespace tessaryn::vault {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::kNow;
using testing::TestEnv;

// Gives the first template of the type, or null when there is none. The pointer leads into
// doc.templates, so it holds only until that vector changes.
const Template* find_type(const VaultData& doc, std::string_view type) {
  const auto it =
      std::find_if(doc.templates.begin(), doc.templates.end(), [&](const Template& t) { return t.type == type; });
  return it == doc.templates.end() ? nullptr : &*it;
}
// Categories are looked up by name because normalisation sorts them, so a position from before the
// call may hold another category afterwards.
const Category* find_name(const VaultData& doc, std::string_view name) {
  const auto it =
      std::find_if(doc.categories.begin(), doc.categories.end(), [&](const Category& c) { return c.name == name; });
  return it == doc.categories.end() ? nullptr : &*it;
}
// Tells a single template from duplicates, which find_type cannot do because it stops at the first
// match.
std::size_t count_type(const VaultData& doc, std::string_view type) {
  return std::count_if(doc.templates.begin(), doc.templates.end(), [&](const Template& t) { return t.type == type; });
}

// One normalisation case: changes to a new document, then what must hold after normalisation.
struct DocCase {
  const char* name;
  // Starts from a complete document, so a case only has to break what it is about.
  std::function<void(VaultData&)> setup;
  std::function<void(const VaultData&)> check;
};

// Each case gets its own TestEnv and document, so no change carries over to the next one. An
// ASSERT that fails inside a check lambda leaves only that lambda: the remaining cases still run,
// and the trace names the case that failed.
void run_cases(const std::vector<DocCase>& cases) {
  for (const DocCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestEnv t;
    VaultData doc = new_vault_data(t);
    c.setup(doc);
    normalize_vault_data(doc, t);
    c.check(doc);
  }
}

// A low document version is raised and a higher one is left as it is: 1 becomes 3, but 7 is not
// brought down to 3. The other cases follow the same idea of replacing only values that are
// missing or out of range.
TEST(NormalizeVaultData, SettingsVersionsAndIdentity) {
  run_cases({
      {"version 1 becomes 3", [](VaultData& d) { d.vault_data_version = 1; },
       [](const VaultData& d) { EXPECT_EQ(d.vault_data_version, 3u); }},
      {"version 7 stays", [](VaultData& d) { d.vault_data_version = 7; },
       [](const VaultData& d) { EXPECT_EQ(d.vault_data_version, 7u); }},
      {"sync metadata zeros become 1, 5 stays",
       [](VaultData& d) {
         d.sync_metadata.schema_version = 0;
         d.sync_metadata.security_epoch = 5;
       },
       [](const VaultData& d) {
         EXPECT_EQ(d.sync_metadata.schema_version, 1u);
         EXPECT_EQ(d.sync_metadata.security_epoch, 5u);
       }},
      {"missing identity",
       [](VaultData& d) {
         d.vault_id.clear();
         d.created_at.clear();
         d.updated_at.clear();
       },
       [](const VaultData& d) {
         EXPECT_TRUE(is_uuid_text(d.vault_id));
         EXPECT_EQ(d.created_at, kNow);
         EXPECT_EQ(d.updated_at, kNow);
       }},
      {"updated_at copies a kept created_at",
       [](VaultData& d) {
         // The stored created_at wins over the clock here. In the case above both texts are empty,
         // so created_at becomes now and updated_at ends with the same time.
         d.created_at = "2020-02-02T00:00:00Z";
         d.updated_at.clear();
       },
       [](const VaultData& d) { EXPECT_EQ(d.updated_at, "2020-02-02T00:00:00Z"); }},
      {"backup targets",
       [](VaultData& d) {
         // Each member is repaired on its own. "Interval" is not accepted because of its capital
         // letter and becomes on_change, 0 becomes 60, 250 is cut to 100, and the path loses its
         // leading space and its trailing ideographic space (U+3000).
         d.backup_settings.local = {true, true, "Interval", 0, 250, " /backups\u3000", "x", true};
         // The lower-case mode and the 15 are valid and stay, even though the target is switched
         // off. The 0 after them becomes 30, so a zero there means a default and not the lower
         // bound.
         d.backup_settings.remote = {false, false, "interval", 15, 0, "", "", false};
       },
       [](const VaultData& d) {
         EXPECT_EQ(d.backup_settings.local,
                   (BackupAutomationTarget{true, true, "on_change", 60, 100, "/backups", "x", true}));
         EXPECT_EQ(d.backup_settings.remote, (BackupAutomationTarget{false, false, "interval", 15, 30, "", "", false}));
       }},
      {"app lock with a blank hash is disabled",
       [](VaultData& d) {
         // A hash made only of white space counts as none. The lock is then switched off as well
         // as the text emptied, so the settings never claim a lock that has no hash behind it.
         d.app_lock = {true, " \t "};
       },
       [](const VaultData& d) {
         EXPECT_EQ(d.app_lock, (AppLockSettings{false, ""}));
       }},
      {"app lock with a hash stays",
       [](VaultData& d) {
         d.app_lock = {true, "$argon2id$x"};
       },
       [](const VaultData& d) {
         EXPECT_EQ(d.app_lock, (AppLockSettings{true, "$argon2id$x"}));
       }},
      {"password health ranges",
       [](VaultData& d) {
         // Numbers outside their range move to the nearest bound: 5000 days becomes 3650 and,
         // below, 0 days becomes 1. The empty scoring version and the unaccepted provider name are
         // replaced by fixed defaults instead.
         d.password_health.stale_password_days = 5000;
         d.password_health.scoring_version.clear();
         d.password_health.account_breach.remind_every_days = 0;
         d.password_health.account_breach.provider = "HIBP_API_KEY";
       },
       [](const VaultData& d) {
         EXPECT_EQ(d.password_health.stale_password_days, 3650u);
         EXPECT_EQ(d.password_health.scoring_version, "tessaryn-health-v1");
         EXPECT_EQ(d.password_health.account_breach.remind_every_days, 1u);
         EXPECT_EQ(d.password_health.account_breach.provider, "tessaryn_proxy");
       }},
  });
}

TEST(NormalizeVaultData, CategoriesAndBuiltInTemplates) {
  run_cases({
      {"empty categories get the nine defaults", [](VaultData& d) { d.categories.clear(); },
       [](const VaultData& d) { EXPECT_EQ(d.categories.size(), 9u); }},
      {"one category of any name is kept alone", [](VaultData& d) { d.categories = {d.categories[5]}; },
       [](const VaultData& d) {
         // The defaults are filled in only when the list is empty. A list with a single category
         // is left alone, and the other eight are not added back.
         ASSERT_EQ(d.categories.size(), 1u);
         EXPECT_EQ(d.categories[0].name, "证件");
       }},
      {"deleted built-in stays out, a missing one comes back with a new id",
       [](VaultData& d) {
         d.deleted_system_template_types = {"website"};
         // Both templates are removed, but only website is recorded as deleted. That record is
         // what separates a built-in the user removed from one that is merely missing.
         std::erase_if(d.templates, [](const Template& t) { return t.type == "website" || t.type == "ssh_key"; });
       },
       [](const VaultData& d) {
         EXPECT_EQ(count_type(d, "website"), 0u);
         ASSERT_EQ(count_type(d, "ssh_key"), 1u);
         EXPECT_EQ(d.templates.back().type, "ssh_key");  // appended
         EXPECT_TRUE(is_uuid_text(d.templates.back().id));
         // A new document holds 14 built-ins: removing two leaves 12, and putting ssh_key back
         // makes 13.
         EXPECT_EQ(d.templates.size(), 13u);
       }},
      {"a user template of the type keeps the built-in out",
       [](VaultData& d) {
         std::erase_if(d.templates, [](const Template& t) { return t.type == "website"; });
         // The website template is already gone, so this copies some other built-in and gives it
         // its own id, the website type and user ownership. The type alone decides whether the
         // built-in is missing; is_system plays no part in that.
         Template mine = d.templates[0];
         mine.id = "mine";
         mine.type = "website";
         mine.is_system = false;
         d.templates.push_back(mine);
       },
       [](const VaultData& d) {
         ASSERT_EQ(count_type(d, "website"), 1u);
         EXPECT_EQ(find_type(d, "website")->id, "mine");
       }},
      {"icons repaired, categories ordered by sort_order then name bytes",
       [](VaultData& d) {
         d.categories.resize(4);
         // Three categories share sort_order 1 so that the name has to decide among them. Names
         // compare by bytes: "Z" is 0x5A and comes before "a" at 0x61 and "b" at 0x62, where an
         // order ignoring case would put it last.
         d.categories[0].name = "b";
         d.categories[0].sort_order = 1;
         d.categories[0].icon = "Globe";
         d.categories[1].name = "a";
         d.categories[1].sort_order = 1;
         // Spaces around a known icon name are trimmed away, whereas the capital in "Globe" above
         // is not forgiven. An empty or refused icon is chosen from the category's name.
         d.categories[1].icon = " globe ";
         d.categories[2].name = "公司资料";
         d.categories[2].sort_order = -1;
         d.categories[2].icon = "";
         d.categories[3].name = "Z";
         d.categories[3].sort_order = 1;
       },
       [](const VaultData& d) {
         ASSERT_EQ(d.categories.size(), 4u);
         EXPECT_EQ(d.categories[0].name, "公司资料");
         EXPECT_EQ(d.categories[0].icon, "building");
         EXPECT_EQ(d.categories[1].name, "Z");
         EXPECT_EQ(d.categories[2].name, "a");
         EXPECT_EQ(d.categories[2].icon, "globe");
         EXPECT_EQ(d.categories[3].name, "b");
         EXPECT_EQ(d.categories[3].icon, "tag");  // "Globe" refused, derived from the name
       }},
      {"default templates assigned by exact category name",
       [](VaultData& d) {
         // This id belongs to no template, so it has to be replaced just like an empty one.
         d.categories[0].default_template_id = "gone";
         // The copy gets a name that none of the assignments knows, which makes it fall to
         // custom_template.
         d.categories.push_back(d.categories[8]);
         d.categories.back().name = "旅行";
         d.categories.back().sort_order = 9;
       },
       [](const VaultData& d) {
         EXPECT_EQ(find_name(d, "网站")->default_template_id, find_type(d, "website")->id);
         EXPECT_EQ(find_name(d, "其他")->default_template_id, find_type(d, "free_text")->id);
         EXPECT_EQ(find_name(d, "钱包")->default_template_id, find_type(d, "wallet_private_key")->id);
         EXPECT_EQ(find_name(d, "旅行")->default_template_id, find_type(d, "custom_template")->id);
       }},
  });
}

TEST(NormalizeVaultData, TemplatesColoursFieldsAndProjects) {
  run_cases({
      {"colours",
       [](VaultData& d) {
         // A valid colour is only trimmed and put in upper case. The empty, three-digit and named
         // colours each get the default of their template's type, which is why the three expected
         // replacements differ.
         d.templates[0].color = "#a1b2c3";
         d.templates[1].color = "";
         d.templates[2].color = "#abc";
         d.templates[3].color = "red";
         d.templates[4].color = " #00ff00 ";
       },
       [](const VaultData& d) {
         EXPECT_EQ(d.templates[0].color, "#A1B2C3");
         EXPECT_EQ(d.templates[1].color, "#3FA7F5");
         EXPECT_EQ(d.templates[2].color, "#32A6A2");
         EXPECT_EQ(d.templates[3].color, "#7B61D1");
         EXPECT_EQ(d.templates[4].color, "#00FF00");
       }},
      {"the built-in api_key field becomes secret",
       [](VaultData& d) {
         Template* api = &*std::find_if(d.templates.begin(), d.templates.end(),
                                        [](const Template& t) { return t.type == "api_key"; });
         for (auto& f : api->fields) f.sensitive = false;
         // The copy is taken before push_back, which may move the templates and leave the api
         // pointer dangling.
         Template user = *api;
         user.id = "user-api";
         user.is_system = false;
         d.templates.push_back(user);
       },
       [](const VaultData& d) {
         const Template& api = *find_type(d, "api_key");
         EXPECT_TRUE(api.fields[2].sensitive);
         EXPECT_FALSE(api.fields[3].sensitive);                 // only the api_key field
         EXPECT_FALSE(d.templates.back().fields[2].sensitive);  // user templates untouched
       }},
      {"projects all at 0 are numbered by position",
       [](VaultData& d) {
         // With every sort_order at 0 the numbers say nothing about the order, so the list
         // position is taken as the intended order and written back as 0, 1, 2.
         d.projects = {{"p1", "one", "", 0, "", ""}, {"p2", "two", "", 0, "", ""}, {"p3", "three", "", 0, "", ""}};
       },
       [](const VaultData& d) {
         ASSERT_EQ(d.projects.size(), 3u);
         for (int i = 0; i < 3; ++i) EXPECT_EQ(d.projects[i].sort_order, i);
         EXPECT_EQ(d.projects[2].id, "p3");
       }},
      {"projects 0, 5, 0 are sorted, not renumbered",
       [](VaultData& d) {
         // One number other than 0 is enough for the stored order to count. p1 and p3 tie at 0 and
         // keep their relative order, and p2 keeps its 5 instead of being renumbered to 2.
         d.projects = {{"p1", "", "", 0, "", ""}, {"p2", "", "", 5, "", ""}, {"p3", "", "", 0, "", ""}};
       },
       [](const VaultData& d) {
         ASSERT_EQ(d.projects.size(), 3u);
         EXPECT_EQ(d.projects[0].id, "p1");
         EXPECT_EQ(d.projects[1].id, "p3");
         EXPECT_EQ(d.projects[2].id, "p2");
         EXPECT_EQ(d.projects[2].sort_order, 5);
       }},
  });
}

// Called directly, the function reports a bad colour as a failure, while the document case above
// ends with the type's default. Blank text is not an error even here: it gives the default colour
// of the type.
TEST(NormalizeTemplateColor, CommandsSeeTheRefusal) {
  EXPECT_EQ(normalize_template_color("#abcdef", "x"), std::string("#ABCDEF"));
  EXPECT_EQ(normalize_template_color("  ", "wifi"), std::string("#258D9E"));
  // Each text breaks the format in one way: too short, no hash sign, a letter beyond f, a second
  // hash sign, one digit too many, and full-width letters that are not ASCII hex digits. Comparing
  // with the whole Result checks the message too.
  for (std::string_view bad : {"#abc", "red", "#12345g", "##12345", "#1234567", "#ＡＢＣＤＥＦ"})
    EXPECT_EQ(normalize_template_color(bad, "wifi"), Result<std::string>(fail("模板颜色必须使用 #RRGGBB 格式"))) << bad;
}

TEST(NormalizeTemplateFields, KeysOrderAndDrops) {
  // Builds a field with the given order and, unless a case says otherwise, type text, so each call
  // shows only what matters to it.
  const auto field = [](std::string key, std::string label, std::int32_t order, std::string type = "text") {
    TemplateField f = new_template_field(std::move(key), std::move(label), std::move(type), false, false, {});
    f.sort_order = order;
    return f;
  };
  struct KeyCase {
    std::string in, out;
  };
  // Keys end up in lower-case ASCII letters, digits and underscores. Underscores at the ends go,
  // so "__a__b__" becomes "a__b" with the inner pair kept, and a key with nothing usable left,
  // such as "用户名", makes the whole field drop out.
  for (const KeyCase& c :
       {KeyCase{" User Name! ", "user_name"}, KeyCase{"用户名", ""}, KeyCase{"__a__b__", "a__b"},
        KeyCase{"API-Key2", "api_key2"}, KeyCase{"é_x", "x"}, KeyCase{"\u3000Tab\tX\u3000", "tab_x"}}) {
    const auto out = normalize_template_fields({field(c.in, "L", 0)});
    if (c.out.empty()) {
      EXPECT_TRUE(out.empty()) << c.in;
    } else {
      ASSERT_EQ(out.size(), 1u) << c.in;
      EXPECT_EQ(out[0].key, c.out) << c.in;
    }
  }

  // Sort orders 5, 1, 9 with the 5 dropped (blank label): 1 → 0, 9 → 2.
  const auto out =
      normalize_template_fields({field("five", "  ", 5), field("one", "One", 1, ""), field("nine", " N ", 9, " url ")});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].key, "one");
  EXPECT_EQ(out[0].sort_order, 0);
  EXPECT_EQ(out[0].field_type, "text");
  EXPECT_EQ(out[1].key, "nine");
  // Numbers are given by sorted position before the blank label is dropped: one gets 0, five gets
  // 1 and nine gets 2. Dropping five leaves a gap at 1, which is not closed.
  EXPECT_EQ(out[1].sort_order, 2);
  EXPECT_EQ(out[1].label, " N ");         // kept untrimmed
  EXPECT_EQ(out[1].field_type, " url ");  // non-empty types stay as they are

  // Equal sort orders keep their order.
  const auto stable = normalize_template_fields({field("b", "B", 3), field("a", "A", 3), field("c", "C", 1)});
  ASSERT_EQ(stable.size(), 3u);
  EXPECT_EQ(stable[0].key + stable[1].key + stable[2].key, "cba");
}

// ---- records ----

const PlacementTargets kTargets{"cat-web", "tpl-web", "cat-srv", "tpl-srv", "cat-other", "tpl-free"};

// A record in the older form: an optional kind, with values in members of their own instead of in
// fields. It has an id and timestamps already, so a test sees only the changes to placement and
// values.
Record flat_record(std::optional<RecordCategory> kind) {
  Record r;
  r.id = "r";
  r.created_at = r.updated_at = "2023-01-01T00:00:00Z";
  r.category = kind;
  return r;
}

TEST(NormalizeRecord, PlacementByOldKind) {
  struct Case {
    std::optional<RecordCategory> kind;
    std::string category_id, template_id;  // before
    std::string expected_category, expected_template;
  };
  const Case cases[] = {
      {RecordCategory::website_password, "", "", "cat-web", "tpl-web"},
      {RecordCategory::server_password, "", "", "cat-srv", "tpl-srv"},
      {RecordCategory::mnemonic, "", "", "cat-other", "tpl-free"},
      {RecordCategory::database_password, "c", "", "cat-other", "tpl-free"},
      {std::nullopt, "mine", "", "cat-other", "tpl-free"},  // only one id: both replaced
      {std::nullopt, "", "t", "cat-other", "tpl-free"},
      {RecordCategory::website_password, "c", "t", "c", "t"},  // both ids: kept whatever the kind
  };
  // Placement is all or nothing. A record missing either id gets both from the targets according
  // to its old kind, and a kind without targets of its own, or no kind, goes to the "other" pair.
  for (const Case& c : cases) {
    TestEnv t;
    Record r = flat_record(c.kind);
    r.category_id = c.category_id;
    r.template_id = c.template_id;
    normalize_record(r, kTargets, t);
    EXPECT_EQ(r.category_id, c.expected_category);
    EXPECT_EQ(r.template_id, c.expected_template);
    // The old kind is cleared in every case, including the one where both ids were present and the
    // kind was not used.
    EXPECT_FALSE(r.category);
  }
}

TEST(NormalizeRecord, FlatValuesMoveIntoFields) {
  TestEnv t;
  Record server = flat_record(RecordCategory::server_password);
  // Only the user name and the host are set, yet all five keys appear. The host is stored under
  // both url and host, since the old member did not say which of the two it was.
  server.username = "root";
  server.url_or_host = "10.0.0.1";
  normalize_record(server, kTargets, t);
  EXPECT_EQ(server.fields,
            (std::unordered_map<std::string, std::string>{
                {"username", "root"}, {"url", "10.0.0.1"}, {"host", "10.0.0.1"}, {"password", ""}, {"notes", ""}}));
  EXPECT_EQ(server.category_id, "cat-srv");
  EXPECT_TRUE(server.username.empty() && server.url_or_host.empty() && server.secret.empty() && server.notes.empty());

  // One filled value is enough to create all five keys, and a kind is not needed for it.
  Record notes_only = flat_record(std::nullopt);
  notes_only.notes = "n";
  normalize_record(notes_only, kTargets, t);
  EXPECT_EQ(notes_only.fields.size(), 5u);
  EXPECT_EQ(notes_only.fields.at("notes"), "n");
  EXPECT_EQ(notes_only.fields.at("username"), "");

  // With neither a kind nor any value there is nothing to convert, so fields stays empty rather
  // than gaining five blank entries.
  Record nothing = flat_record(std::nullopt);
  normalize_record(nothing, kTargets, t);
  EXPECT_TRUE(nothing.fields.empty());
}

TEST(NormalizeRecord, FlatValuesOfARecordWithFieldsAreNotLost) {
  TestEnv t;
  Record r = flat_record(RecordCategory::website_password);
  r.category_id = "c";
  r.template_id = "t";
  // When fields already has entries, old values only fill keys that are absent. The stored
  // password therefore beats old-secret, and the empty notes add no key, unlike in the conversion
  // of a record without fields.
  r.fields = {{"password", "kept"}, {"title", "x"}};
  r.secret = "old-secret";
  r.username = "alice";
  r.url_or_host = "example.org";
  r.notes = "";  // empty: nothing to carry
  normalize_record(r, kTargets, t);
  EXPECT_EQ(r.fields, (std::unordered_map<std::string, std::string>{{"password", "kept"},  // never overwritten
                                                                    {"title", "x"},
                                                                    {"username", "alice"},
                                                                    {"url", "example.org"},
                                                                    {"host", "example.org"}}));
  EXPECT_TRUE(r.secret.empty() && r.username.empty() && r.url_or_host.empty());
  EXPECT_FALSE(r.category);
}

TEST(NormalizeRecord, CurrentFormOnlyGetsIdentityAndTimestamps) {
  TestEnv t;
  Record r;
  r.category_id = "c";
  r.template_id = "t";
  r.fields = {{"url", "u"}};
  r.tags = {"x"};
  r.reminder = ReminderInput{};
  // Copied before the call, then given the id and times found afterwards, so the final comparison
  // covers every other member, including the tags and the reminder.
  Record expected = r;
  normalize_record(r, kTargets, t);
  EXPECT_TRUE(is_uuid_text(r.id));
  EXPECT_EQ(r.created_at, kNow);
  EXPECT_EQ(r.updated_at, kNow);
  expected.id = r.id;
  expected.created_at = expected.updated_at = std::string(kNow);
  EXPECT_EQ(r, expected);
}

TEST(NormalizeVaultData, RecordsArePlacedWithTheDocumentsTargets) {
  TestEnv t;
  VaultData doc = new_vault_data(t);
  Record web = flat_record(RecordCategory::website_password);
  doc.records = {web};
  RecycleBinEntry entry;
  entry.record = flat_record(RecordCategory::server_password);
  entry.record.id.clear();
  entry.deleted_at = "2024-04-30T00:00:00Z";
  // Lies after the test clock's time of 2024-05-01; a purge time already reached would remove the
  // entry before its record could be checked.
  entry.purge_at = "2024-05-30T00:00:00Z";
  doc.recycle_bin = {entry};
  normalize_vault_data(doc, t);
  EXPECT_EQ(doc.records[0].category_id, find_name(doc, "网站")->id);
  EXPECT_EQ(doc.records[0].template_id, find_type(doc, "website")->id);
  ASSERT_EQ(doc.recycle_bin.size(), 1u);
  EXPECT_EQ(doc.recycle_bin[0].record.category_id, find_name(doc, "服务器")->id);
  EXPECT_EQ(doc.recycle_bin[0].record.template_id, find_type(doc, "server")->id);
  EXPECT_TRUE(is_uuid_text(doc.recycle_bin[0].record.id));
  EXPECT_EQ(doc.recycle_bin[0].id, doc.recycle_bin[0].record.id);  // entry id copied after the record step

  // Without categories or templates (here: no templates and everything deleted) records get empty ids.
  VaultData bare = new_vault_data(t);
  bare.templates.clear();
  // Clearing the templates alone would not be enough, because missing built-ins are put back.
  // Listing every built-in type as deleted keeps them out.
  for (const Template& tpl : system_templates(t)) bare.deleted_system_template_types.push_back(tpl.type);
  bare.records = {web};
  normalize_vault_data(bare, t);
  EXPECT_EQ(bare.records[0].template_id, "");
  // The two ids are found separately: the category still exists, so its id is set although the
  // template id is empty.
  EXPECT_EQ(bare.records[0].category_id, find_name(bare, "网站")->id);
}

// ---- retention ----

TEST(NormalizeVaultData, RecycleBinPurgeTimesAndPurge) {
  // An empty purge_at becomes deleted_at plus 30 days, written in UTC with whole seconds. For
  // instance, 2024-01-01T08:00:00.5+08:00 is midnight UTC on 1 January, which gives 31 January. An
  // unreadable deleted_at counts from now, 15 January, which gives 14 February. Filling comes
  // before purging, so an entry deleted in 2020 is filled and removed in the same run.
  struct Case {
    const char* name;
    std::string deleted_at, purge_at;
    std::optional<std::string> expected_purge_at;  // none: the entry is removed
  };
  // now is 2024-01-15T00:00:00.25Z.
  const Case cases[] = {
      {"fraction dropped, offset turned into Z", "2024-01-01T08:00:00.5+08:00", "", "2024-01-31T00:00:00Z"},
      {"unreadable deleted_at counts from now", "yesterday", "", "2024-02-14T00:00:00Z"},
      {"empty deleted_at becomes now first", "", "", "2024-02-14T00:00:00Z"},
      {"purge time equal to now is removed", "2024-01-01T00:00:00Z", "2024-01-15T00:00:00.250Z", std::nullopt},
      {"purge time a nanosecond later is kept", "2024-01-01T00:00:00Z", "2024-01-15T00:00:00.250000001Z",
       "2024-01-15T00:00:00.250000001Z"},
      {"purge time in another offset compared in UTC", "x", "2024-01-15T08:00:01+08:00", "2024-01-15T08:00:01+08:00"},
      {"unreadable purge time is kept", "2020-01-01T00:00:00Z", "soon", "soon"},
      {"deleted long ago, purge time filled and due", "2020-01-01T00:00:00Z", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestEnv t;
    // The quarter second matters: it puts now exactly on one purge time and a nanosecond before
    // another, so the bound is tested without rounding.
    t.clock.set(testing::utc(2024, 1, 15) + milliseconds(250));
    VaultData doc = new_vault_data(t);
    RecycleBinEntry e;
    e.id = "e";
    e.record = default_record(t);
    e.deleted_at = c.deleted_at;
    e.purge_at = c.purge_at;
    doc.recycle_bin = {e};
    normalize_vault_data(doc, t);
    if (!c.expected_purge_at) {
      EXPECT_TRUE(doc.recycle_bin.empty());
    } else {
      ASSERT_EQ(doc.recycle_bin.size(), 1u);
      // A purge time that was present keeps its own text, offset and fraction included; only the
      // comparison with now uses UTC.
      EXPECT_EQ(doc.recycle_bin[0].purge_at, *c.expected_purge_at);
      if (c.deleted_at.empty()) {
        EXPECT_EQ(doc.recycle_bin[0].deleted_at, "2024-01-15T00:00:00Z");
      }
    }
  }
}

TEST(NormalizeVaultData, LoginHistoryAgeOrderAndLimit) {
  TestEnv t;
  // The half second shows that ages are cut to whole seconds before they are compared. The limit
  // is 90 days, or 7,776,000 seconds: an entry aged exactly that is dropped, while 7,775,999.9
  // counts as 7,775,999 and stays. An entry whose time cannot be read has no age and is kept.
  t.clock.advance(milliseconds(500));
  VaultData doc = new_vault_data(t);
  const auto entry = [](std::string id, std::string at) {
    LoginHistoryEntry e;
    e.id = std::move(id);
    e.occurred_at = std::move(at);
    return e;
  };
  // now is 2024-05-01T08:00:00.5Z; 90 days earlier is 2024-02-01T08:00:00Z.
  doc.login_history = {
      entry("old-exactly-90d", "2024-02-01T08:00:00.5Z"),
      entry("just-under", "2024-02-01T08:00:01Z"),  // 7,775,999.5 s → 7,775,999
      entry("unreadable", "not a time"),
      entry("newest", "2024-05-01T07:00:00Z"),
      entry("older-by-fraction", "2024-02-01T08:00:00.6Z"),  // 7,775,999.9 s → kept
  };
  normalize_vault_data(doc, t);
  std::vector<std::string> ids;
  for (const auto& e : doc.login_history) ids.push_back(e.id);
  // Sorted by the text, descending: "not a time" sorts above the digits.
  EXPECT_EQ(ids, (std::vector<std::string>{"unreadable", "newest", "just-under", "older-by-fraction"}));

  VaultData many = new_vault_data(t);
  for (int i = 0; i < 1500; ++i) {
    char at[32];
    // One entry a minute, with both day and hour moving on after 60, so every time is distinct and
    // later than the one before: entry 500 is 9 April 08:20 and entry 1499 is 25 April 00:59. All
    // lie within 90 days, which leaves only the limit of 1000 to remove any.
    std::snprintf(at, sizeof at, "2024-04-%02dT%02d:%02d:00Z", 1 + i / 60 % 28, i / 60 % 24, i % 60);
    many.login_history.push_back(entry(std::to_string(i), at));
  }
  // Copied before normalisation to work out the expected list independently: newest first, then
  // cut to 1000. Cutting before sorting would keep the oldest entries, as they were added in
  // ascending order.
  auto texts = many.login_history;
  normalize_vault_data(many, t);
  ASSERT_EQ(many.login_history.size(), 1000u);
  std::stable_sort(texts.begin(), texts.end(), [](auto& a, auto& b) { return a.occurred_at > b.occurred_at; });
  texts.resize(1000);
  EXPECT_EQ(many.login_history, texts);
}

TEST(NormalizeVaultData, DraftsAndRemindersGetTheirDefaults) {
  TestEnv t;
  VaultData doc = new_vault_data(t);
  VaultDraft draft;
  draft.title = "d";
  doc.drafts = {draft};
  // Blank id, repeat and message get defaults, while the missing updated_at takes the stored
  // created_at and not the clock's time. The second reminder shows that filled values survive.
  Reminder r;
  r.id.clear();
  r.repeat.clear();
  r.message_template.clear();
  r.created_at = "2023-01-01T00:00:00Z";
  Reminder kept;
  kept.id = "k";
  kept.repeat = "monthly";
  kept.message_template = "m";
  doc.reminders = {r, kept};
  RecycleBinEntry e = default_recycle_bin_entry(t);
  e.reminders = {r};  // reminders inside the bin are left alone
  doc.recycle_bin = {e};

  normalize_vault_data(doc, t);
  EXPECT_TRUE(is_uuid_text(doc.drafts[0].id));
  EXPECT_EQ(doc.drafts[0].created_at, kNow);
  EXPECT_EQ(doc.drafts[0].updated_at, kNow);
  EXPECT_TRUE(is_uuid_text(doc.reminders[0].id));
  EXPECT_EQ(doc.reminders[0].repeat, "none");
  EXPECT_EQ(doc.reminders[0].message_template, "记录即将到期，请检查续费。");
  EXPECT_EQ(doc.reminders[0].updated_at, "2023-01-01T00:00:00Z");
  EXPECT_EQ(doc.reminders[1].repeat, "monthly");
  EXPECT_EQ(doc.reminders[1].message_template, "m");
  // Compared with the reminder as it was put in, so its blank id, repeat and message must still be
  // blank.
  EXPECT_EQ(doc.recycle_bin[0].reminders[0], r);
}

TEST(NormalizeVaultData, ANormalisedDocumentIsAFixedPoint) {
  TestEnv t;
  VaultData doc = new_vault_data(t);
  normalize_vault_data(doc, t);
  // Taken after the first run, which may still complete a new document. Any id generated anew or
  // list reordered by the second run would show up as a difference.
  const VaultData once = doc;
  normalize_vault_data(doc, t);
  EXPECT_EQ(doc, once);
  // A new document leaves normalisation with every category pointing at a template.
  for (const Category& c : once.categories) EXPECT_FALSE(c.default_template_id.empty()) << c.name;
}

}  // namespace
}  // namespace tessaryn::vault
