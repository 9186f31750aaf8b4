#include "import_export/sources.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "import_export/import_test_support.hpp"

namespace tessaryn::import_export {
namespace {

ParsedImport parse(ImportSource source, std::string_view text) {
  auto parsed = parse_import_source(source, text);
  EXPECT_TRUE(parsed.has_value()) << parsed.error();
  return parsed ? std::move(*parsed) : ParsedImport{};
}

ImportRow only_row(ImportSource source, std::string_view text) {
  ParsedImport parsed = parse(source, text);
  EXPECT_EQ(parsed.rows.size(), 1U);
  return parsed.rows.empty() ? ImportRow{} : std::move(parsed.rows[0]);
}

TEST(ImportSource, IdsLabelsAndOrder) {
  const std::pair<std::string_view, std::string_view> expected[] = {
      {"chrome_csv", "Chrome CSV"},         {"edge_csv", "Microsoft Edge CSV"}, {"firefox_csv", "Firefox CSV"},
      {"safari_csv", "Safari CSV"},         {"bitwarden_json", "Bitwarden JSON"}, {"bitwarden_csv", "Bitwarden CSV"},
      {"one_password_csv", "1Password CSV"}, {"lastpass_csv", "LastPass CSV"},   {"keepass_csv", "KeePass CSV"},
      {"keepass_xml", "KeePass XML"},       {"generic_csv", "通用 CSV"},
  };
  static_assert(std::size(expected) == kImportSourceCount);
  for (std::size_t i = 0; i < kImportSourceCount; ++i) {
    const auto source = static_cast<ImportSource>(i);
    EXPECT_EQ(import_source_id(source), expected[i].first);
    EXPECT_EQ(import_source_label(source), expected[i].second);
    EXPECT_EQ(import_source_from_id(expected[i].first), source);
  }
  for (std::string_view unknown : {"", "Chrome_csv", "chrome", "chrome_csv ", "csv"})
    EXPECT_FALSE(import_source_from_id(unknown).has_value()) << unknown;
  EXPECT_TRUE(import_source_columns(ImportSource::keepass_xml).empty());
  EXPECT_EQ(import_source_columns(ImportSource::edge_csv).data(), import_source_columns(ImportSource::chrome_csv).data());
}

// Every kind reads its text its own way; the CSV kinds set their label on every row.
TEST(ParseImportSource, DispatchesOnTheKindAlone) {
  const std::string csv = "name,url,username,password\nMail,https://mail.example,ann,pw\n";
  for (std::size_t i = 0; i < kImportSourceCount; ++i) {
    const auto source = static_cast<ImportSource>(i);
    SCOPED_TRACE(import_source_id(source));
    auto parsed = parse_import_source(source, csv);
    if (source == ImportSource::bitwarden_json) {
      EXPECT_EQ(testing::error_of(parsed), "import_json_invalid");
    } else if (source == ImportSource::keepass_xml) {
      EXPECT_EQ(testing::error_of(parsed), "import_xml_invalid");
    } else {
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      ASSERT_EQ(parsed->rows.size(), 1U);
      EXPECT_EQ(parsed->rows[0].source_label, import_source_label(source));
      EXPECT_EQ(plain(parsed->rows[0].password), "pw");
      EXPECT_EQ(texts(parsed->headers), (Strings{"name", "url", "username", "password"}));
    }
  }
  EXPECT_EQ(testing::error_of(parse_import_source(ImportSource::chrome_csv, "  \n")), "import_empty_file");
}

TEST(MapImportRow, AliasesInOrderOfPreference) {
  struct Case {
    const char* name;
    std::string csv;
    const char* field;
    std::string expected;
  };
  const Case cases[] = {
      {"id before guid and uuid", "uuid,guid,id,name\nu,g,i,t\n", "source_id", "i"},
      {"guid before uuid", "uuid,guid,name\nu,g,t\n", "source_id", "g"},
      {"an empty id still decides", "id,uuid,name\n,u,t\n", "source_id", ""},
      {"type before kind", "kind,type,name\nk,t,x\n", "item_type", "t"},
      {"kind", "kind,name\nnote,x\n", "item_type", "note"},
      {"username before email", "email,user,username,name\ne,u,n,x\n", "username", "n"},
      {"login_username before user", "user,login_username,name\nu,l,x\n", "username", "l"},
      {"email last", "email,name\ne,x\n", "username", "e"},
      {"pass", "pass,name\np,x\n", "password", "p"},
      {"login_password before pass", "pass,login_password,name\np,l,x\n", "password", "l"},
      {"uri before login_uri and hostname", "hostname,login_uri,uri,name\nh,l,u,x\n", "url", "u"},
      {"hostname", "hostname,name\nh,x\n", "url", "h"},
      {"note", "note,name\nn,x\n", "notes", "n"},
      {"notes before note and extra", "extra,note,notes,name\ne,n,s,x\n", "notes", "s"},
      {"extra", "extra,name\ne,x\n", "notes", "e"},
      {"group before grouping", "grouping,group,name\ng2,g1,x\n", "folder", "g1"},
      {"grouping", "grouping,name\ng,x\n", "folder", "g"},
      {"otpauth before otp", "otp,otpauth,name\no,a,x\n", "totp", "a"},
      {"login_totp before otpauth", "otpauth,login_totp,name\na,l,x\n", "totp", "l"},
      {"created_at before timecreated", "timecreated,created_at,name\n1,2,x\n", "created", "2"},
      {"timepasswordchanged", "timepasswordchanged,name\n9,x\n", "updated", "9"},
      {"updated before updated_at", "updated_at,updated,name\n1,2,x\n", "updated", "2"},
      {"values stand as read", "name,password\n  T  , p \n", "password", " p "},
      {"a column named after a mark and a blank", "name,\uFEFF url\nx,https://a.example\n", "url",
       "https://a.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ImportRow row = only_row(ImportSource::chrome_csv, c.csv);
    EXPECT_EQ(testing::row_json(row)[c.field], c.expected);
  }
}

TEST(MapImportRow, CustomFieldsAreColumnsOutsideTheKindsList) {
  // group fills the folder and, not being a Chrome column, is also a custom field.
  const ImportRow chrome = only_row(ImportSource::chrome_csv,
                                    "name,url,username,password,note,group,Zeta,alpha,blank,empty\n"
                                    "n,u,us,p,no,Work,z,a,  ,\n");
  EXPECT_EQ(plain(chrome.folder), "Work");
  EXPECT_EQ(pairs(chrome.custom_fields), (Pairs{{"alpha", "a"}, {"blank", "  "}, {"group", "Work"}, {"zeta", "z"}}));
  EXPECT_EQ(pairs(chrome.raw_fields).size(), 10U);
  EXPECT_EQ(chrome.raw_fields.find("empty"), "");

  // The unknown fields of a header are not the custom fields of its rows.
  ParsedImport parsed = parse(ImportSource::firefox_csv, "url,user,email,hostname\nhttps://a.example,u,e,h\n");
  EXPECT_EQ(texts(parsed.unknown_fields), (Strings{"user", "email", "hostname"}));
  EXPECT_EQ(plain(parsed.rows[0].username), "u");
  EXPECT_EQ(plain(parsed.rows[0].url), "https://a.example");
  EXPECT_EQ(pairs(parsed.rows[0].custom_fields), (Pairs{{"email", "e"}, {"hostname", "h"}, {"user", "u"}}));

  // A header that matches nothing of the kind is read all the same.
  const ImportRow foreign = only_row(ImportSource::safari_csv, "Site,Login\nexample,ann\n");
  EXPECT_EQ(plain(foreign.title), "");
  EXPECT_EQ(pairs(foreign.custom_fields), (Pairs{{"login", "ann"}, {"site", "example"}}));
}

TEST(MapImportRow, HandledColumnsAreNotUnknown) {
  std::string header;
  for (std::string_view name : HANDLED_IMPORT_COLUMNS) header += std::string(header.empty() ? "" : ",") + std::string(name);
  ParsedImport parsed = parse(ImportSource::generic_csv, header + ",note,uuid,kind,pass,otp\n");
  EXPECT_EQ(texts(parsed.unknown_fields), (Strings{"note", "uuid", "kind", "pass", "otp"}));
}

TEST(MapImportRow, Favourites) {
  const std::pair<std::string, bool> cases[] = {
      {"TRUE", true}, {"Yes", true}, {"1", true},  {"true", true},   {" true", false}, {"y", false},
      {"0", false},   {"", false},   {"no", false}, {"yes ", false},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(only_row(ImportSource::one_password_csv, "title,favorite\nt," + value + "\n").favorite, expected);
  }
  EXPECT_TRUE(only_row(ImportSource::lastpass_csv, "name,fav\nt,1\n").favorite);
  // favorite before fav: an empty favorite decides.
  EXPECT_FALSE(only_row(ImportSource::lastpass_csv, "name,favorite,fav\nt,,1\n").favorite);
}

TEST(SplitImportTags, CutTrimmedAndKeptInOrder) {
  const std::pair<std::string_view, Strings> cases[] = {
      {" a, b;;c ,a", {"a", "b", "c", "a"}},
      {"", {}},
      {" , ;\u3000", {}},
      {"工作;个人", {"工作", "个人"}},
      {"one tag", {"one tag"}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(texts(split_import_tags(text)), expected) << text;
  EXPECT_EQ(texts(only_row(ImportSource::one_password_csv, "title,tags\nt,\" a, b;;c ,a\"\n").tags),
            (Strings{"a", "b", "c", "a"}));
}

// A blank title is filled from the url, else the username, untrimmed.
TEST(ReadCsvSource, BlankTitles) {
  struct Case {
    const char* name;
    ImportSource source;
    std::string csv;
    std::string title;
  };
  const Case cases[] = {
      {"name decides over title", ImportSource::chrome_csv, "name,title,url\n,T, https://u.example \n",
       " https://u.example "},
      {"a blank url gives the username", ImportSource::chrome_csv, "name,url,username\n \u3000, ,ann\n", "ann"},
      {"nothing left", ImportSource::chrome_csv, "name,url,username\n,,\n", ""},
      {"Firefox has no title column", ImportSource::firefox_csv, "url,username\nhttps://f.example,ann\n",
       "https://f.example"},
      {"Firefox without a url", ImportSource::firefox_csv, "url,username\n,  ann\n", "  ann"},
      {"a title with content stays", ImportSource::safari_csv, "title,url\n T ,https://s.example\n", " T "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plain(only_row(c.source, c.csv).title), c.title);
  }
}

TEST(ReadCsvSource, BitwardenFieldsColumnKeptUnparsed) {
  const ParsedImport parsed = parse(ImportSource::bitwarden_csv,
                                    "folder,favorite,type,name,notes,fields,login_uri,login_username,login_password,"
                                    "bitwarden_fields\n"
                                    "Work,1,login,Mail,,\"PIN: 1234\nRecovery: a,b\",https://m.example,ann,pw,col\n"
                                    ",,login,Empty,,,,,,\n");
  ASSERT_EQ(parsed.rows.size(), 2U);
  EXPECT_EQ(pairs(parsed.rows[0].custom_fields), (Pairs{{"bitwarden_fields", "PIN: 1234\nRecovery: a,b"}}));
  EXPECT_TRUE(parsed.rows[0].favorite);
  EXPECT_EQ(plain(parsed.rows[0].item_type), "login");
  EXPECT_TRUE(parsed.rows[1].custom_fields.empty());
}

struct ExportCase {
  const char* name;
  std::string version;
  std::string title;
  std::string expected_title;
};

// The formula escape is undone only under "apostrophe_v1", exactly spelled.
TEST(ReadOwnExportCsv, FormulaEscape) {
  const ExportCase cases[] = {
      {"equals", "apostrophe_v1", "'=SUM(A1)", "=SUM(A1)"},
      {"plus", "apostrophe_v1", "'+1", "+1"},
      {"minus", "apostrophe_v1", "'-5", "-5"},
      {"at", "apostrophe_v1", "'@cmd", "@cmd"},
      {"only one apostrophe goes", "apostrophe_v1", "''=x", "''=x"},
      {"other text stays", "apostrophe_v1", "'hello", "'hello"},
      {"a lone apostrophe stays", "apostrophe_v1", "'", "'"},
      {"no version", "", "'=SUM(A1)", "'=SUM(A1)"},
      {"capital A", "Apostrophe_v1", "'=SUM(A1)", "'=SUM(A1)"},
      {"with a blank", "apostrophe_v1 ", "'=SUM(A1)", "'=SUM(A1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ImportRow row = only_row(ImportSource::generic_csv, "formula_escape_version,title,password,extra_col\n" +
                                                                  c.version + "," + c.title + ",'-pw,'=col\n");
    EXPECT_EQ(plain(row.title), c.expected_title);
    const bool undone = c.version == "apostrophe_v1";
    EXPECT_EQ(row.raw_fields.find("title"), c.expected_title);
    EXPECT_EQ(plain(row.password), undone ? "-pw" : "'-pw");
    EXPECT_EQ(pairs(row.custom_fields), (Pairs{{"extra_col", undone ? "=col" : "'=col"}}));
  }
}

TEST(ReadOwnExportCsv, CustomFieldsJson) {
  struct Case {
    const char* name;
    std::string json;
    Pairs custom;
  };
  const Case cases[] = {
      {"members with values", R"({"pin":"1234","empty":"","note":" "})", {{"note", " "}, {"pin", "1234"}}},
      {"a number member spoils the object", R"({"pin":"1234","n":1})", {}},
      {"null member", R"({"pin":null})", {}},
      {"not an object", R"(["a"])", {}},
      {"a string", R"("a")", {}},
      {"trailing text", R"({"pin":"1"} x)", {}},
      {"white space around", " \n{\"pin\":\"1\"}\t", {{"pin", "1"}}},
      {"invalid JSON", R"({"pin":)", {}},
      {"repeated member", R"({"pin":"1","pin":"2"})", {}},
      {"nested deeper than the reader allows", std::string(100000, '[') + std::string(100000, ']'), {}},
      {"a column of the file wins", R"({"site":"json","pin":"1"})", {{"pin", "1"}, {"site", "column"}}},
      {"no formula un-escaping inside", R"({"f":"'=x"})", {{"f", "'=x"}}},
      {"escapes decoded", R"({"k\u00e9y":"line\nbreak"})", {{"k\xC3\xA9y", "line\nbreak"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string quoted = "\"";
    for (char ch : c.json) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    quoted += "\"";
    const ImportRow row = only_row(ImportSource::generic_csv,
                                   "formula_escape_version,title,site,custom_fields_json\napostrophe_v1,t,column," +
                                       quoted + "\n");
    Pairs expected = c.custom;
    if (std::find(expected.begin(), expected.end(), std::pair<std::string, std::string>{"site", "column"}) ==
        expected.end())
      expected.emplace_back("site", "column");  // a column outside the list is a custom field anyway
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(pairs(row.custom_fields), expected);
    EXPECT_EQ(row.raw_fields.find("custom_fields_json"), c.json);
  }
}

TEST(ReadOwnExportCsv, ExportColumnsStayRaw) {
  const ParsedImport parsed = parse(ImportSource::generic_csv,
                                    "formula_escape_version,title,url,username,password,notes,tags,category,template,"
                                    "project,custom_fields_json,name\r\n"
                                    "apostrophe_v1,GitHub,https://github.example,ann,pw,n,\"a,b\",开发,网站,P1,{},Named\r\n");
  ASSERT_EQ(parsed.rows.size(), 1U);
  const ImportRow& row = parsed.rows[0];
  EXPECT_EQ(row.source_label, "通用 CSV");
  EXPECT_EQ(plain(row.title), "Named");  // name is before title among the aliases
  EXPECT_EQ(texts(row.tags), (Strings{"a", "b"}));
  EXPECT_EQ(pairs(row.custom_fields), (Pairs{{"name", "Named"}}));
  EXPECT_EQ(row.raw_fields.find("category"), "开发");
  EXPECT_EQ(row.raw_fields.find("project"), "P1");
  EXPECT_EQ(texts(parsed.unknown_fields),
            (Strings{"formula_escape_version", "category", "template", "project", "custom_fields_json"}));
}

}  // namespace
}  // namespace tessaryn::import_export
