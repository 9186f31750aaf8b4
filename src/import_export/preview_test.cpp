/*
 * Checks the import preview from its small helpers up to a whole command run. The first tests feed
 * hand-built rows and issues to the masking, column, title and numbering functions and compare
 * exact results, then one parses the written JSON back to check its counts and key order. The last
 * test goes through the real file path: HeldPreview writes a CSV, starts prepare_import_preview on
 * a second thread and stops it inside the slot's file reader, so a vault lock falls at a known
 * moment. It then looks in the slot to see whether a session was kept.
 */
#include "import_export/preview.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "import_export/import_test_support.hpp"
#include "vault/store/session.hpp"
#include "vault/store/session_test_support.hpp"

namespace tessaryn::import_export {
namespace {

std::string bullets(std::size_t n) { return testing::repeat("\u2022", n); }

// Twelve characters is the longest text whose length still shows: 12 − 2 = 10 bullets. The
// 31-character text would need 29 and is capped at 10. The Chinese and emoji rows fail if bytes
// are counted, since "密码" is six UTF-8 bytes but two characters and must give two bullets with
// nothing shown.
TEST(MaskImportValue, Table) {
  const std::pair<std::string, std::string> table[] = {
      {"", ""},
      {"a", bullets(2)},
      {"ab", bullets(2)},
      {"abc", "a" + bullets(1) + "c"},
      {"abcdefghijkl", "a" + bullets(10) + "l"},
      {std::string(30, 'x') + "y", "x" + bullets(10) + "y"},
      {"张三丰", "张" + bullets(1) + "丰"},
      {"密码", bullets(2)},
      {"\U0001F600a\U0001F601", "\U0001F600" + bullets(1) + "\U0001F601"},  // emoji count one each
      {"\U0001F600\U0001F601", bullets(2)},
  };
  for (const auto& [text, masked] : table) EXPECT_EQ(plain(mask_import_value(text)), masked) << text;
  std::string thirty;
  // The last step is i = 29, and 29 % 26 = 3, so the text ends in 'd', the final character
  // expected below.
  for (int i = 0; i < 30; ++i) thirty.push_back(static_cast<char>('a' + i % 26));
  EXPECT_EQ(plain(mask_import_value(thirty)), "a" + bullets(10) + "d");
}

// Types match without regard to case, and both number codes and names are accepted. "identity" has
// no template here, so it falls to "website" just as the empty type does.
TEST(ImportTargetTemplateType, Table) {
  const std::pair<std::string_view, std::string_view> table[] = {
      {"", "website"},       {"login", "website"},       {"2", "free_text"},        {"Note", "free_text"},
      {"SECURE_NOTE", "free_text"}, {"3", "bank_card"}, {"Card", "bank_card"},     {"bank_card", "bank_card"},
      {"server", "server"},  {"License", "software_license"}, {"software_license", "software_license"},
      {"identity", "website"},
  };
  for (const auto& [type, target] : table) EXPECT_EQ(import_target_template_type(type), target) << type;
}

// Fills custom fields only; the caller sets title, url, password and the other named members
// itself.
ImportRow row_with(std::initializer_list<std::pair<std::string_view, std::string_view>> custom) {
  ImportRow row;
  for (const auto& [k, v] : custom) row.custom_fields.set(k, v);
  return row;
}

TEST(BuildImportFieldSuggestions, SamplesMaskedForSecretColumnsAndTargets) {
  // The samples all come from the row that fills the most columns (the second), never a value
  // of one row beside a value of another.
  WipedVector<ImportRow> rows;
  // This row can fill three of the columns below (url, name and group), the second row eight. Its
  // "Work" must therefore not turn up as the sample for "group", which is expected empty.
  ImportRow first = row_with({{"passcode", ""}, {"group", "Work"}});
  first.title = WipedString("Mail");
  first.url = WipedString("https://mail.example");
  rows.push_back(std::move(first));
  ImportRow second = row_with({{"passcode", "123456"}, {"recovery_codes", "r1 r2"}, {"hostname", "h"}});
  second.title = WipedString("Bank");
  // The text is 8 + 100 = 108 characters long; the expected sample keeps 8 + 72, so an unmasked
  // sample is cut at 80.
  second.url = WipedString("https://" + std::string(100, 'u'));
  second.password = WipedString("hunter22");
  second.username = WipedString("alice");
  second.totp = WipedString("JBSWY3DP");
  rows.push_back(std::move(second));

  WipedVector<WipedString> headers;
  // "Passcode" has to find the custom field "passcode", so lookup ignores case. "login_password",
  // "name" and "otpauth" are not custom fields at all: their samples come from the row's password,
  // title and totp.
  for (const char* h : {"Passcode", "login_password", "url", "name", "username", "otpauth", "group", "recovery_codes",
                        "hostname", "empty"})
    headers.emplace_back(h);
  const auto got = build_import_field_suggestions(rows, headers);
  struct Want {
    std::string field, sample, target;
    bool sensitive;
  };
  // Masks follow the sample's length: "123456" gives 6 − 2 = 4 bullets, "hunter22" gives 6, "r1
  // r2" gives 3. The username stays in clear here because its column is not sensitive, unlike
  // username_masked in the preview records.
  const Want want[] = {
      {"Passcode", "1" + bullets(4) + "6", "custom_field", true},
      {"login_password", "h" + bullets(6) + "2", "password", true},
      {"url", "https://" + std::string(72, 'u'), "url", false},
      {"name", "Bank", "title", false},
      {"username", "alice", "username", false},
      {"otpauth", "J" + bullets(6) + "P", "totp", true},
      {"group", "", "folder", false},
      {"recovery_codes", "r" + bullets(3) + "2", "custom_field", true},
      {"hostname", "h", "url", false},
      {"empty", "", "custom_field", false},
  };
  // Stops the test on a wrong size, since the loop below indexes want by got's length.
  ASSERT_EQ(got.size(), std::size(want));
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].field);
    EXPECT_EQ(plain(got[i].source_field), want[i].field);
    EXPECT_EQ(plain(got[i].sample_masked), want[i].sample);
    EXPECT_EQ(got[i].suggested_target, want[i].target);
    EXPECT_EQ(got[i].sensitive, want[i].sensitive);
  }
}

// The column list, and what only the field classifier finds.
TEST(IsSecretImportColumn, TheColumnListOrTheClassifier) {
  for (const char* secret : {"password", "Passcode", "bypass", "totp", "otp", "client_secret", "private_key",
                             "mnemonic", "cvv", "card_number", "recovery_codes", "密码", "口令", "WiFi", "Identity",
                             "证件号", "身份证", "私钥", "助记词", "卡号", "recovery", "CVC", "Passphrase", "pin",
                             "PIN码", "API Token", "令牌", "密钥", "Security Answer", "安全问题答案"})
    EXPECT_TRUE(is_secret_import_column(secret)) << secret;
  // "shipping" contains "pin" yet must stay plain, while "pin" and "PIN码" above are secret, so
  // "pin" cannot be matched as a bare substring.
  for (const char* plain_column : {"url", "title", "username", "notes", "group", "shipping", "用户名", "备注"})
    EXPECT_FALSE(is_secret_import_column(plain_column)) << plain_column;
}

TEST(BuildImportFieldSuggestions, ColumnsOnlyTheClassifierFindsAreMaskedToo) {
  WipedVector<ImportRow> rows(1);
  const char* headers_text[] = {"密码", "口令", "wifi", "identity", "证件号", "备注"};
  for (const char* h : headers_text) rows[0].custom_fields.set(h, "0123456789abcdefghij");
  WipedVector<WipedString> headers;
  for (const char* h : headers_text) headers.emplace_back(h);
  const auto got = build_import_field_suggestions(rows, headers);
  ASSERT_EQ(got.size(), std::size(headers_text));
  // Stops one short of the end, because the last header, "备注", is the plain column that must keep
  // its sample. The value has 20 characters, so its 18 inner ones are capped at 10 bullets.
  for (std::size_t i = 0; i + 1 < got.size(); ++i) {
    EXPECT_TRUE(got[i].sensitive) << headers_text[i];
    EXPECT_EQ(plain(got[i].sample_masked), "0" + bullets(10) + "j") << headers_text[i];
  }
  EXPECT_FALSE(got.back().sensitive);
  EXPECT_EQ(plain(got.back().sample_masked), "0123456789abcdefghij");
}

TEST(CollectBlockedImportRows, RepeatsOnceAndRowZeroNowhere) {
  const std::vector<ImportIssue> issues = {
      {"a", "", 3, true}, {"b", "", 3, true}, {"c", "", 0, true}, {"d", "", 1, false}, {"e", "", 1, true},
  };
  // Row 3 is named twice and gives index 2 once; row 1 counts only through its blocking issue. Row
  // 0 means the whole file and must be skipped, as 0 − 1 in an unsigned type would wrap to a huge
  // index.
  EXPECT_EQ(collect_blocked_import_rows(issues), (std::set<std::uint64_t>{0, 2}));
}

// The generated id uses the row's position, not a count of blank ids: the first blank one is
// "row:2". U+3000, the ideographic space, must be trimmed like ASCII blanks for the second title
// to count as missing. The issue already in the list stays in front.
TEST(CompleteImportRows, BlankIdsNumberedAndMissingTitlesIssued) {
  WipedVector<ImportRow> rows(3);
  rows[0].source_id = WipedString("keep");
  rows[0].title = WipedString("T");
  rows[1].source_id = WipedString(" \t");
  rows[1].title = WipedString("\u3000");
  rows[2].title = WipedString("U");
  std::vector<ImportIssue> issues = {{"extra_columns", "x", 1, false}};
  complete_import_rows(rows, issues);
  EXPECT_EQ(plain(rows[0].source_id), "keep");
  EXPECT_EQ(plain(rows[1].source_id), "row:2");
  EXPECT_EQ(plain(rows[2].source_id), "row:3");
  ASSERT_EQ(issues.size(), 2u);
  EXPECT_EQ(issues[1], (ImportIssue{"missing_title", "记录缺少标题", 2, true}));
}

TEST(ShownImportIssues, OneNumberingInOrder) {
  struct Case {
    ImportSource source;
    std::vector<ImportIssue> issues;  // as the reader and the title check leave them
    std::vector<std::uint64_t> rows;  // as the preview lists them
  };
  const Case cases[] = {
      // The CSV reader gives lines (the ninth line has extra columns); the title check data rows 5
      // and 6, that is lines 6 and 7.
      {ImportSource::chrome_csv,
       {{"extra_columns", "x", 9, false}, {"missing_title", "m", 5, true}, {"missing_title", "m", 6, true}},
       {6, 7, 9}},
      {ImportSource::generic_csv, {{"missing_title", "m", 1, true}}, {2}},
      // Records without lines keep their row; a file-wide issue (row 0) comes first.
      {ImportSource::bitwarden_json,
       {{"content_not_imported", "c", 3, false}, {"missing_title", "m", 2, true}, {"whole", "w", 0, false}},
       {0, 2, 3}},
      {ImportSource::keepass_xml, {{"no_entries", "n", 0, true}}, {0}},
  };
  // In the first case 5 and 6 become 6 and 7 while the reader's 9 stays, so only title issues are
  // shifted. The Bitwarden rows arrive as 3, 2, 0 and leave as 0, 2, 3, unshifted.
  for (const Case& c : cases) {
    ImportSession session;
    session.source = c.source;
    session.issues = c.issues;
    std::vector<std::uint64_t> rows;
    for (const ImportIssue& issue : shown_import_issues(session)) rows.push_back(issue.row);
    EXPECT_EQ(rows, c.rows) << import_source_id(c.source);
    // The session keeps the rows the blocked-row rule reads.
    EXPECT_EQ(session.issues, c.issues);
  }
}

TEST(BuildImportPreviewRecords, LimitTitlesHostsAndValidity) {
  WipedVector<ImportRow> rows(4);
  rows[0].title = WipedString("Mail");
  rows[0].item_type = WipedString("Card");
  rows[0].username = WipedString("alice@example.com");
  rows[0].url = WipedString(" https://mail.example.com/inbox?x ");
  rows[1].title = WipedString("  ");
  // The blocked set holds 0-based indexes, so {1} is the second row, and the limit of 3 drops the
  // fourth.
  const auto records = build_import_preview_records(rows, {1}, 3);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(plain(records[0].title), "Mail");
  EXPECT_EQ(plain(records[0].source_type), "Card");
  EXPECT_EQ(plain(records[0].username_masked), "a" + bullets(10) + "m");
  EXPECT_EQ(plain(records[0].url_display), "mail.example.com");
  EXPECT_EQ(records[0].target_template_type, "bank_card");
  EXPECT_TRUE(records[0].valid);
  EXPECT_EQ(plain(records[1].title), "（缺少标题）");
  EXPECT_FALSE(records[1].valid);
  EXPECT_EQ(records[2].index, 2u);
  EXPECT_EQ(plain(records[2].username_masked), "");
}

TEST(WriteImportPreview, KeysInOrderCountsAndShortHash) {
  ImportSession session;
  session.session_id = "id";
  session.file_hash = std::string(64, 'c');
  session.source = ImportSource::keepass_xml;
  session.rows.resize(3);
  // Two blocking issues on row 2 make one invalid row, and the file-wide one makes none, so 3 rows
  // give 1 invalid and 2 importable.
  session.issues = {{"x", "m", 2, true}, {"y", "m", 2, true}, {"z", "m", 0, true}};
  WipedVector<WipedString> headers, unknown;
  unknown.emplace_back("odd");
  const auto preview = nlohmann::json::parse(plain(write_import_preview(session, 42, "UTF-16 LE", headers, unknown)));
  // nlohmann's object sorts keys, so the order is checked on the text itself.
  const std::string text = plain(write_import_preview(session, 42, "UTF-16 LE", headers, unknown));
  std::size_t at = 0;
  for (const char* key : {"session_id", "source", "source_label", "detected_encoding", "file_size_bytes", "file_hash",
                          "original_count", "importable_count", "invalid_count", "records", "fields", "issues",
                          "unknown_fields"}) {
    // Each search starts where the previous key was found, so a key written too early is not found
    // again. The quotes keep "source" from matching "source_label" and "fields" from matching
    // "unknown_fields".
    const std::size_t found = text.find('"' + std::string(key) + '"', at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  EXPECT_EQ(preview["source"], "keepass_xml");
  EXPECT_EQ(preview["source_label"], "KeePass XML");
  EXPECT_EQ(preview["file_hash"], std::string(12, 'c'));
  EXPECT_EQ(preview["original_count"], 3);
  EXPECT_EQ(preview["invalid_count"], 1);
  EXPECT_EQ(preview["importable_count"], 2);
  EXPECT_EQ(preview["records"][1]["valid"], false);
  // Listed in row order, the file-wide one first.
  EXPECT_EQ(preview["issues"][0]["code"], "z");
  EXPECT_EQ(preview["issues"][1], (nlohmann::json{{"row", 2}, {"code", "x"}, {"message", "m"}, {"blocking", true}}));
  // x and y share row 2 and keep the order in which they were added, so the sort must be stable.
  EXPECT_EQ(preview["issues"][2]["code"], "y");
  EXPECT_EQ(preview["unknown_fields"], nlohmann::json::array({"odd"}));
}

// A preview whose file read is held until the test has done what it does meanwhile.
struct HeldPreview {
  // Members are initialised in declaration order, and slot and file both read world, so it must
  // stay first.
  vault::testing::SessionWorld world;
  ImportSlot& slot = install_import_slot(world.state);
  std::string file = world.dir.path() + "/big.csv";

  HeldPreview() {
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow.
    EXPECT_TRUE(world.create());
    EXPECT_TRUE(world.unlock());
    // About 30 MiB of logins, each with a long password.
    std::ofstream out(file, std::ios::binary);
    out << "name,url,username,password\n";
    const std::string password(1500, 'p');
    for (int i = 0; i < 20'000; ++i) out << "site" << i << ",https://s" << i << ".example,user" << i << "," << password << "\n";
  }

  // Runs the preview, `meanwhile` while its read is held; answers the preview's outcome.
  Result<WipedString> run(const std::function<void()>& meanwhile) {
    std::promise<void> reading, release;
    // std::function needs a copyable callable and a plain future can only be moved, hence the
    // shared one.
    auto released = release.get_future().share();
    // The hook is installed before the thread starts, so the preview never reads read_file while
    // it is being replaced.
    slot.read_file = [&reading, released](const std::string& path, std::uint64_t max) {
      reading.set_value();
      released.wait();
      return platform::read_regular_file(path, max);
    };
    // The async policy is required: a deferred task would start only at answer.get(), and the wait
    // on reading would never end.
    auto answer = std::async(std::launch::async,
                             [&] { return prepare_import_preview(world.state, ImportSource::chrome_csv, file, *world.ctx); });
    reading.get_future().wait();
    // A failed ASSERT inside meanwhile returns from that lambda only, so the read is still
    // released and the worker can finish.
    meanwhile();
    release.set_value();
    return answer.get();
  }
  // Two dereferences lead from lock() to the optional session, whose bool tells whether one is
  // held.
  bool stored() { return static_cast<bool>(**slot.session.lock()); }
};

TEST(PrepareImportPreview, ALockWhileTheFileIsReadLeavesNothingInTheSlot) {
  // In the second case the vault is open again when the read resumes, so a check of the lock state
  // alone would let the stale parse in. Both must fail with the same "not unlocked" error.
  const std::pair<const char*, std::function<void(HeldPreview&)>> cases[] = {
      {"locked", [](HeldPreview& p) { ASSERT_TRUE(vault::lock_vault(p.world.state)); }},
      {"locked and unlocked again",
       [](HeldPreview& p) {
         ASSERT_TRUE(vault::lock_vault(p.world.state));
         ASSERT_TRUE(p.world.unlock());
       }},
  };
  for (const auto& [name, meanwhile] : cases) {
    SCOPED_TRACE(name);
    HeldPreview p;
    auto answer = p.run([&] { meanwhile(p); });
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "保险库未解锁");
    EXPECT_FALSE(p.stored());
  }
  // Nothing in between: the session is stored as ever.
  HeldPreview p;
  // The control run: the same file is stored when no lock intervenes, so the empty slots above are
  // due to the lock. original_count covers the whole file, not just the kPreviewRecordLimit
  // records.
  auto answer = p.run([] {});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(p.stored());
  EXPECT_EQ(nlohmann::json::parse(plain(*answer))["original_count"], 20'000);
}

}  // namespace
}  // namespace tessaryn::import_export
