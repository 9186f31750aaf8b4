/*
 * Checks duplicate matching from two sides: hand-written cases that pin the result of single
 * rules, and a seeded random run in which find_import_duplicate serves as the reference for
 * ImportDuplicateIndex. A RowSpec becomes an ImportRow through row_of, is matched against a small
 * record list by both lookups, and the two answers must be equal in every field. The rank table
 * and the three URL reductions are tested separately, since the rules and the index keys rest on
 * them.
 */
#include "import_export/duplicates.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace tessaryn::import_export {
namespace {

using vault::Record;
using Fields = std::map<std::string, std::string>;

constexpr std::string_view kHash = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

Record record(std::string id, std::string title, const Fields& fields) {
  Record r;
  r.id = std::move(id);
  r.title = std::move(title);
  for (const auto& [k, v] : fields) r.fields[k] = v;
  return r;
}

// Cases fill this by position, so {"", "T", "u", "p"} means no source id, title T, user name u and
// password p, with the rest empty. The first members are all strings, so reordering them would
// still compile while changing what the cases test.
struct RowSpec {
  std::string source_id, title, username, password, url, notes, totp;
  Fields custom;
};

ImportRow row_of(const RowSpec& s) {
  ImportRow row;
  // Equal to the import_source in kProvenance, so a record built from it passes the source
  // comparison unless a case overrides that field.
  row.source_label = "KeePass XML";
  row.source_id = WipedString(s.source_id);
  row.title = WipedString(s.title);
  row.username = WipedString(s.username);
  row.password = WipedString(s.password);
  row.url = WipedString(s.url);
  row.notes = WipedString(s.notes);
  row.totp = WipedString(s.totp);
  // An entry with an empty value is still set. The case with an empty `pin` in the row against "1"
  // in the record needs that to raise its conflict flag.
  for (const auto& [k, v] : s.custom) row.custom_fields.set(k, v);
  return row;
}

// The flags default to false and are checked for every expected match, so a case that omits them
// asserts that no conflict was reported. That includes title_password_conflict with a password on
// one side only: the kind names the difference, yet password_conflict stays false.
struct Case {
  const char* what;
  RowSpec row;
  std::vector<Record> records;
  std::string kind;  // "" for no match
  std::string record_id;
  bool password_conflict = false, totp_conflict = false, custom_conflict = false;
};

const Fields kProvenance = {{"import_source", "KeePass XML"}, {"import_source_id", "e1"},
                            {"import_file_hash", std::string(kHash)}};

std::vector<Case> cases() {
  Fields other_hash = kProvenance;
  other_hash["import_file_hash"] = "bbbb";
  // With the source changed, the equal id e1 no longer counts. Title T then matches, and password
  // p against no password gives title_password_conflict.
  Fields other_source = kProvenance;
  other_source["import_source"] = "Chrome CSV";
  return {
      {"provenance with the session's hash", {"e1", "T"}, {record("r1", "X", kProvenance)}, "same_file", "r1"},
      {"provenance with another hash", {"e1", "T"}, {record("r1", "X", other_hash)}, "source_id", "r1"},
      {"another import_source goes on to the later rules: the id",
       {"r1", "T"},
       {record("r1", "X", {{"import_source", "Chrome CSV"}, {"import_source_id", "r1"}})},
       "uuid",
       "r1"},
      {"another import_source goes on to the later rules: the title",
       {"e1", "T", "", "p"},
       {record("r1", "T", other_source)},
       "title_password_conflict",
       "r1"},
      {"exact beats an earlier url_username",
       {"", "T", "u", "p", "https://a.example/"},
       {record("r1", "Other", {{"url", "https://a.example"}, {"username", "u"}}),
        record("r2", "T", {{"url", "https://a.example/"}, {"username", "u"}, {"password", "p"}})},
       "exact",
       "r2"},
      {"exact with notes absent on the record and empty in the row",
       {"", "T", "u", "p", "x"},
       {record("r1", "T", {{"url", "x"}, {"username", "u"}, {"password", "p"}})},
       "exact",
       "r1"},
      {"a same-kind tie keeps the earlier record",
       {"", "T", "u", "", "https://a.example"},
       {record("r1", "A", {{"url", "https://a.example"}, {"username", "u"}}),
        record("r2", "B", {{"url", "https://a.example"}, {"username", "u"}})},
       "url_username",
       "r1"},
      {"URLs that differ in case and trailing slashes",
       {"", "T", "u", "", "HTTPS://A.Example.com//"},
       {record("r1", "X", {{"url", "https://a.example.com"}, {"username", "u"}})},
       "url_username",
       "r1"},
      {"a present but empty url key hides the host",
       {"", "T", "", "", "https://a.example"},
       {record("r1", "X", {{"url", ""}, {"host", "https://a.example"}})},
       "",
       ""},
      {"the host is read when url is absent",
       {"", "T", "", "", "https://a.example"},
       {record("r1", "X", {{"host", "https://a.example"}})},
       "url_other_username",
       "r1"},
      {"the domain rule across schemes",
       {"", "T", "u", "", "http://login.shop.example/x"},
       {record("r1", "X", {{"url", "https://www.shop.example"}, {"username", "u"}})},
       "domain_username",
       "r1"},
      {"the domain rule needs a user name",
       {"", "T", "", "", "http://login.shop.example/x"},
       {record("r1", "X", {{"url", "https://www.shop.example"}})},
       "",
       ""},
      {"title_password_conflict with one empty password",
       {"", "T", "", ""},
       {record("r1", "T", {{"password", "p"}})},
       "title_password_conflict",
       "r1"},
      {"two empty passwords are equal: no title match",
       {"", "T", "", "", "", "n"},
       {record("r1", "T", {})},
       "",
       ""},
      {"title_username", {"", "T", "u", "p"}, {record("r1", "T", {{"username", "u"}})}, "title_username", "r1"},
      {"username_other_site",
       {"", "T", "u", "", "https://a.example"},
       {record("r1", "X", {{"url", "https://b.other"}, {"account_email", "u"}})},
       "username_other_site",
       "r1"},
      {"conflict flags: password, totp before otp, custom field",
       {"", "T", "u", "p1", "", "", "seed1", {{"pin", "1"}, {"empty_there", "x"}, {"absent", "y"}}},
       {record("r1", "T",
               {{"username", "u"}, {"password", "p2"}, {"totp", "seed2"}, {"otp", "seed1"}, {"pin", "2"},
                {"empty_there", ""}})},
       "title_username",
       "r1",
       true,
       true,
       true},
      {"no flags: totp key empty (otp not read), custom values equal",
       {"", "T", "u", "", "", "", "seed1", {{"pin", "1"}}},
       {record("r1", "T", {{"username", "u"}, {"password", "p"}, {"totp", ""}, {"otp", "seed2"}, {"pin", "1"}})},
       "title_username",
       "r1"},
      {"an empty row value differs from a held one",
       {"", "T", "u", "", "", "", "", {{"pin", ""}}},
       {record("r1", "T", {{"username", "u"}, {"password", "p"}, {"pin", "1"}})},
       "title_username",
       "r1",
       false,
       false,
       true},
  };
}

TEST(FindImportDuplicate, OneRowPerRule) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    const ImportRow row = row_of(c.row);
    const auto found = find_import_duplicate(4, row, c.records, kHash);
    ImportDuplicateIndex index(c.records);
    // Compares the optionals whole, so agreeing on no match passes too, and a difference in any
    // member of ImportDuplicate fails.
    EXPECT_EQ(index.find(4, row, kHash), found);
    if (c.kind.empty()) {
      EXPECT_FALSE(found) << found->kind;
      continue;
    }
    // A fatal assertion leaves the whole test, so an unexpected miss also stops the cases after
    // it; the lines below can dereference `found`.
    ASSERT_TRUE(found);
    EXPECT_EQ(found->kind, c.kind);
    EXPECT_EQ(found->existing_record_id, c.record_id);
    EXPECT_EQ(found->import_index, 4u);
    EXPECT_EQ(found->imported_title, row.title);
    EXPECT_EQ(found->password_conflict, c.password_conflict);
    EXPECT_EQ(found->totp_conflict, c.totp_conflict);
    EXPECT_EQ(found->custom_field_conflict, c.custom_conflict);
    EXPECT_EQ(found->suggested_action, "skip");
  }
}

// Kinds are compared with case, so "EXACT" counts as unknown. Unknown text shares rank 7 with
// username_other_site, so the rank alone cannot tell them apart.
TEST(DuplicateKindRank, TableAndUnknownKinds) {
  const std::pair<std::string_view, int> table[] = {
      {"exact", 0}, {"same_file", 0}, {"source_id", 1}, {"uuid", 1}, {"url_username", 2}, {"domain_username", 3},
      {"title_username", 4}, {"title_password_conflict", 5}, {"url_other_username", 6}, {"username_other_site", 7},
      {"", 7}, {"EXACT", 7}};
  for (const auto& [kind, rank] : table) EXPECT_EQ(duplicate_kind_rank(kind), rank) << kind;
}

TEST(ImportUrlReductions, Table) {
  struct Row {
    std::string_view url, host, key, domain;
  };
  const Row rows[] = {
      {"  https://User@Login.Example.COM:8443/path?q#f  ", "User@Login.Example.COM:8443",
       "https://user@login.example.com:8443/path?q#f", "example.com:8443"},
      {"Example.com///", "Example.com", "example.com", "example.com"},
      {"a.b.co.uk/x", "a.b.co.uk", "a.b.co.uk/x", "co.uk"},
      {"localhost", "localhost", "localhost", "localhost"},
      {"", "", "", ""},
      {"\u3000https://例子.测试/\u3000", "例子.测试", "https://例子.测试", "例子.测试"},
      {"ftp://a?b/c", "a", "ftp://a?b/c", "a"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(import_url_host(r.url), r.host) << r.url;
    EXPECT_EQ(import_url_key(r.url), r.key) << r.url;
    EXPECT_EQ(import_domain_key(r.url), r.domain) << r.url;
  }
  EXPECT_EQ(import_url_host("https://" + std::string(130, 'h')), std::string(120, 'h'));
  // Characters, not bytes, are counted.
  std::string cjk;
  // Each of these characters takes three bytes in UTF-8, so the input is 390 bytes and the
  // expected host 360; a limit counted in bytes would leave only 40 characters.
  for (int i = 0; i < 130; ++i) cjk += "\u4e2d";
  EXPECT_EQ(import_url_host(cjk), cjk.substr(0, 120 * 3));
}

// Rows and records over a few letters, so that every rule and many ties come up.
TEST(ImportDuplicateIndex, EqualsThePairwiseReferenceOverManyCollisions) {
  // The fixed seed makes a run repeatable with one toolchain. The distribution's algorithm and the
  // order in which function arguments draw numbers are left to the implementation, so another one
  // may produce other records.
  std::mt19937 gen(20261216);
  // Needs at least one option, because size() - 1 would wrap around on an empty list. Repeating an
  // option raises its weight.
  auto pick = [&](std::initializer_list<const char*> options) {
    std::uniform_int_distribution<std::size_t> d(0, options.size() - 1);
    return std::string(*(options.begin() + d(gen)));
  };
  const auto url = [&] {
    return pick({"", "https://a.x", "HTTPS://A.X/", "http://b.a.x", "https://c.a.x/p", "d.a.x?q", "c.y", "  ", "/"});
  };
  const auto text = [&] { return pick({"", "a", "b", "c", "d", "e", "f", "A"}); };
  std::vector<Record> records;
  for (int i = 0; i < 300; ++i) {
    Fields f;
    if (gen() % 2) f[pick({"url", "host", "panel_url"})] = url();
    if (gen() % 2) f[pick({"username", "account_email"})] = text();
    if (gen() % 2) f[pick({"password", "login_password", "api_secret"})] = text();
    if (gen() % 3 == 0) f["notes"] = text();
    if (gen() % 3 == 0) f[pick({"totp", "otp"})] = text();
    if (gen() % 3 == 0) f["pin"] = text();
    if (gen() % 8 == 0) {
      f["import_source_id"] = pick({"s1", "s2", "s3"});
      f["import_source"] = pick({"KeePass XML", "Chrome CSV"});
      // The temporary string behind c_str() lives until the end of the full expression, and pick
      // has copied its choice by then. One draw in three gives the session's hash.
      if (gen() % 2) f["import_file_hash"] = pick({std::string(kHash).c_str(), "other", "other"});
    }
    // "s4" occurs only as a record id and "s3" only as an import_source_id, so the two id rules
    // can be reached independently. Ids may repeat, which adds ties.
    records.push_back(record(gen() % 8 == 0 ? pick({"s1", "s2", "s4"}) : "r" + std::to_string(i), text(), f));
  }
  // One index serves all 2000 rows, so marks left by earlier lookups would show up as wrong
  // answers in later ones. `records` must not change from here on.
  ImportDuplicateIndex index(records);
  std::map<std::string, int> kinds;
  for (std::uint64_t i = 0; i < 2000; ++i) {
    RowSpec s{pick({"", "", "", "", "s1", "s2", "s3", "s4"}), text(), text(), text(), url(), text(), text(), {}};
    if (gen() % 2) s.custom["pin"] = text();
    const ImportRow row = row_of(s);
    const auto expected = find_import_duplicate(i, row, records, kHash);
    ASSERT_EQ(index.find(i, row, kHash), expected) << "row " << i;
    ++kinds[expected ? expected->kind : "none"];
  }
  // Every kind came up, so the comparison covered every rule.
  std::string seen;
  for (const auto& [kind, count] : kinds) seen += kind + "=" + std::to_string(count) + " ";
  // The ten match kinds plus "none" make 11.
  EXPECT_EQ(kinds.size(), 11u) << seen;
}

}  // namespace
}  // namespace tessaryn::import_export
