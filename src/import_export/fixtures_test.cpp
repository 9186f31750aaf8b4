// Files in tests/fixtures/import/: genuine exports of a peer password manager and hand-written
// files in the public formats of the others. Each goes the preview's way (decode, then the chosen
// kind's reader) and must give the rows, issues and column names in the JSON file beside it.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "import_export/decode.hpp"
#include "import_export/import_test_support.hpp"
#include "import_export/sources.hpp"

namespace tessaryn::import_export {
namespace {

// {"encoding", "rows", "issues", "headers", "unknown_fields"}, or {"encoding", "error"}.
nlohmann::json read_fixture(const std::string& name, ImportSource source) {
  const std::string bytes = testing::read_file(testing::fixture_path(name));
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
        testing::read_file(testing::fixture_path(std::string(fixture.file) + ".expected.json"));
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

}  // namespace
}  // namespace tessaryn::import_export
