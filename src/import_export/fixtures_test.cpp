// Files in tests/fixtures/import/: genuine exports of a peer password manager and hand-written
// files in the public formats of the others. Each goes the preview's way (decode, then the chosen
// kind's reader) and must give the rows, issues and column names in the JSON file beside it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "import_export/apply.hpp"
#include "import_export/plaintext_export.hpp"
#include "vault/model/builtin_templates.hpp"
#include "vault/model/masked_view.hpp"

#include "import_export/decode.hpp"
#include "import_export/import_test_support.hpp"
#include "import_export/sources.hpp"

namespace tessaryn::import_export {
namespace {

// {"encoding", "rows", "issues", "headers", "unknown_fields"}, or {"encoding", "error"}.
nlohmann::json read_fixture(const std::string& name, ImportSource source) {
  const std::string bytes = testing::read_file_text(testing::fixture_path(name));
  if (bytes.empty()) return {{"error", "missing fixture " + name}};
  auto decoded = decode_import_text(testing::bytes_of(bytes));
  if (!decoded) return {{"error", decoded.error()}};
  auto parsed = parse_import_source(source, decoded->text);
  nlohmann::json out = parsed ? testing::parsed_json(*parsed) : nlohmann::json{{"error", parsed.error()}};
  out["encoding"] = std::string(decoded->encoding);
  return out;
}

struct Fixture {
  const char* file;
  ImportSource source;
};

constexpr Fixture kFixtures[] = {
    {"chrome.csv", ImportSource::chrome_csv},
    {"edge.csv", ImportSource::edge_csv},
    {"firefox.csv", ImportSource::firefox_csv},
    {"safari.csv", ImportSource::safari_csv},
    {"bitwarden.csv", ImportSource::bitwarden_csv},
    {"bitwarden.json", ImportSource::bitwarden_json},
    {"bitwarden-encrypted.json", ImportSource::bitwarden_json},
    {"1password.csv", ImportSource::one_password_csv},
    {"lastpass.csv", ImportSource::lastpass_csv},
    {"generic.csv", ImportSource::generic_csv},
    {"keepass-source.xml", ImportSource::keepass_xml},
    {"keepassxc-export.xml", ImportSource::keepass_xml},
    {"keepassxc-export-utf16le.xml", ImportSource::keepass_xml},
    {"keepassxc-export.csv", ImportSource::keepass_csv},
};

TEST(ImportFixtures, ParseToTheirExpectedRows) {
  for (const Fixture& fixture : kFixtures) {
    SCOPED_TRACE(fixture.file);
    const std::string expected_text =
        testing::read_file_text(testing::fixture_path(std::string(fixture.file) + ".expected.json"));
    ASSERT_FALSE(expected_text.empty());
    const nlohmann::json expected = nlohmann::json::parse(expected_text);
    const nlohmann::json actual = read_fixture(fixture.file, fixture.source);
    EXPECT_EQ(actual, expected) << actual.dump(2);
  }
}

// The UTF-16 copy of the peer's XML export reads as the same rows as the original.
TEST(ImportFixtures, Utf16ExportReadsLikeItsUtf8Original) {
  nlohmann::json utf8 = read_fixture("keepassxc-export.xml", ImportSource::keepass_xml);
  nlohmann::json utf16 = read_fixture("keepassxc-export-utf16le.xml", ImportSource::keepass_xml);
  EXPECT_EQ(utf8["encoding"], "UTF-8");
  EXPECT_EQ(utf16["encoding"], "UTF-16 LE");
  utf8.erase("encoding");
  utf16.erase("encoding");
  EXPECT_EQ(utf16, utf8);
}

ParsedImport parse_fixture(const std::string& name, ImportSource source) {
  const std::string bytes = testing::read_file_text(testing::fixture_path(name));
  auto decoded = decode_import_text(testing::bytes_of(bytes));
  EXPECT_TRUE(decoded) << name;
  if (!decoded) return {};
  auto parsed = parse_import_source(source, decoded->text);
  EXPECT_TRUE(parsed) << name << ": " << parsed.error();
  return parsed ? std::move(*parsed) : ParsedImport{};
}

using FieldMap = std::unordered_map<std::string, std::string>;

FieldMap keyed_fields(const ImportFields& custom) {
  FieldMap fields;
  for (const auto& [key, value] : import_custom_field_keys(custom)) fields.emplace(key, std::string(value));
  return fields;
}

// The fields a record gets from a row, as the bulk view shows them, and whether reveal takes each.
void expect_secrets(const FieldMap& fields, const std::map<std::string, bool>& want) {
  vault::VaultData doc;
  FieldMap masked = fields;
  vault::mask_fields(doc, "", masked);
  std::map<std::string, bool> got;
  for (const auto& [key, value] : fields) {
    SCOPED_TRACE(key);
    const bool secret = vault::is_sensitive_field(doc, "", key);
    got.emplace(key, secret);
    if (secret) {
      EXPECT_EQ(masked.at(key), "") << "a secret reaches the page";
      EXPECT_EQ(masked.at(std::string(vault::kSecretPresenceMarker) + key), "1");
    } else {
      EXPECT_EQ(masked.at(key), value);
    }
  }
  EXPECT_EQ(got, want);
}

// Names as a source writes them keep a readable key each; the ones that name a secret, and a
// field the source marks hidden, are masked and revealable; deleted entries stay deleted.
TEST(ImportFixtures, CustomFieldNamesSecretsAndTheRecycleBin) {
  const ParsedImport keepass = parse_fixture("keepass-names-and-bin.xml", ImportSource::keepass_xml);
  ASSERT_EQ(keepass.rows.size(), 2u);
  EXPECT_EQ(plain(keepass.rows[0].title), "招商银行");
  EXPECT_EQ(plain(keepass.rows[1].title), "Work mail");
  ASSERT_EQ(keepass.issues.size(), 1u);
  EXPECT_EQ(keepass.issues[0].code, "recycle_bin_entries_skipped");
  EXPECT_EQ(keepass.issues[0].message, "已跳过回收站中的 2 个条目");
  EXPECT_FALSE(keepass.issues[0].blocking);
  const FieldMap bank = keyed_fields(keepass.rows[0].custom_fields);
  expect_secrets(bank, {{"import_交易密码", true},
                        {"import_密码", true},
                        {"import_卡号", true},
                        {"import_pin", true},
                        {"import_api_token", true},
                        {"import_security_answer", true},
                        {"import_开户行", false}});

  const ParsedImport bitwarden = parse_fixture("bitwarden-hidden-field.json", ImportSource::bitwarden_json);
  ASSERT_EQ(bitwarden.rows.size(), 1u);
  const FieldMap forum = keyed_fields(bitwarden.rows[0].custom_fields);
  expect_secrets(forum, {{"import_secret_memorable_word", true}, {"import_nickname", false}});

  // Our own plaintext export reads back under the same keys.
  vault::VaultData doc;
  for (const FieldMap* fields : {&bank, &forum}) {
    vault::Record record;
    record.title = "r";
    record.fields = *fields;
    record.fields.emplace("title", "r");
    doc.records.push_back(std::move(record));
  }
  auto text = format_plaintext_export(doc);
  ASSERT_TRUE(text);
  auto back = parse_import_source(ImportSource::generic_csv, std::string_view(text->data(), text->size()));
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->rows.size(), 2u);
  EXPECT_EQ(keyed_fields(back->rows[0].custom_fields), bank);
  EXPECT_EQ(keyed_fields(back->rows[1].custom_fields), forum);
}

// Whole words only: a name that merely holds the letters of one is no secret.
TEST(SecretImportNames, WholeWordsAndChineseNames) {
  const std::pair<std::string_view, bool> table[] = {
      {"PIN", true},           {"PIN码", true},         {"card_pin", true},       {"Shipping", false},
      {"pinyin", false},       {"API Token", true},     {"tokenizer", false},     {"CVC", true},
      {"Security Answer", true}, {"security-answer", true}, {"令牌", true},       {"密钥", true},
      {"安全问题答案", true},  {"开户行", false},       {"Nickname", false},
  };
  for (const auto& [name, secret] : table) EXPECT_EQ(vault::is_secret_import_name(name), secret) << name;
}

}  // namespace
}  // namespace tessaryn::import_export
