/*
 * Runs the import's apply step against small in-memory vaults and checks the document and counts
 * it returns. A test fills a ModelWorld with records, builds a session of parsed rows with
 * make_session, and passes both with JSON plan options to apply_ok or apply_error, which plan the
 * session and apply it in one go. The vault is handed over as const, so results are read from the
 * returned copy. The later tests call the helpers behind that step directly, with tables of input
 * and expected output: document validation, custom field keys and timestamps.
 */
#include "import_export/apply.hpp"

#include <gtest/gtest.h>

#include "import_export/plan_test_support.hpp"
#include "support/json.hpp"

namespace tessaryn::import_export {
namespace {

// The options in extra go through plan_for and read_plan, so the plan is read from JSON before it
// is applied. A failure is thrown with its error text, so the test stops there and shows the error
// instead of reading an empty result.
AppliedImport apply_ok(const ImportSession& session, const ModelWorld& w, const Json& extra = Json::object()) {
  auto applied = apply_import_plan(session, w.doc, read_plan(plan_for(session, extra)), w.env);
  if (!applied) throw std::runtime_error(applied.error());
  return std::move(*applied);
}

// An unexpected success comes back as "(applied)", which differs from the error constants the
// tests compare with, so the failed comparison shows what happened.
std::string apply_error(const ImportSession& session, const ModelWorld& w, const Json& extra = Json::object()) {
  auto applied = apply_import_plan(session, w.doc, read_plan(plan_for(session, extra)), w.env);
  return applied ? std::string("(applied)") : applied.error();
}

// The pointers point into doc.records, so doc must outlive them and its records must not be added
// to or removed meanwhile. A record without a username field is passed over.
std::vector<const vault::Record*> records_with(const vault::VaultData& doc, std::string_view username) {
  std::vector<const vault::Record*> out;
  for (const auto& r : doc.records)
    if (auto it = r.fields.find("username"); it != r.fields.end() && it->second == username) out.push_back(&r);
  return out;
}

// If rows were matched against the document as it grows, Beta and Gamma would be duplicates of the
// freshly created Alpha, giving one create instead of three.
TEST(ApplyImportPlan, RowsSharingAnEmailAreMatchedAgainstTheVaultAsItWas) {
  const ImportSession session = make_session({{"Alpha", "me@example.com", "https://alpha.example", "a1"},
                                              {"Beta", "me@example.com", "https://beta.example", "b2"},
                                              {"Gamma", "me@example.com", "https://gamma.example", "c3"}});
  {
    ModelWorld w;  // the address is new to the vault: three creates, three records
    const AppliedImport applied = apply_ok(session, w);
    EXPECT_EQ(applied.counts.create_count, 3u);
    EXPECT_EQ(applied.counts.duplicate_count, 0u);
    EXPECT_EQ(records_with(applied.document, "me@example.com").size(), 3u);
    EXPECT_EQ(applied.document.records.size(), 3u);
  }
  {
    ModelWorld w;  // the vault holds it: three skipped duplicates of the one record
    // The stored record shares the address but not the host of the three rows, which is what the
    // kind username_other_site expresses.
    const std::string id = w.add_record("Old", {{"username", "me@example.com"}, {"url", "https://old.example"}}).id;
    const AppliedImport applied = apply_ok(session, w);
    ASSERT_EQ(applied.counts.duplicates.size(), 3u);
    for (const ImportDuplicate& d : applied.counts.duplicates) {
      EXPECT_EQ(d.kind, "username_other_site");
      EXPECT_EQ(d.existing_record_id, id);
    }
    // No duplicate action is given in the plan options here, and the duplicates are expected to be
    // skipped.
    EXPECT_EQ(applied.counts.skip_count, 3u);
    EXPECT_EQ(applied.document.records.size(), 1u);
  }
}

// The target sits between two other records, so the test also shows that an overwrite neither
// moves it to the end nor disturbs its neighbours. Its id and created_at survive, while the rest
// comes from the row or starts afresh.
TEST(ApplyImportPlan, OverwriteReplacesInPlaceKeepingIdentity) {
  ModelWorld w;
  w.add_record("First", {{"username", "x"}});
  // Everything set through this reference is set before the next add_record, which may move the
  // records and leave the reference dangling. The id is copied out for the same reason.
  vault::Record& target = w.add_record("Mail", {{"username", "ann"}, {"url", "https://mail.example"},
                                                {"password", "old"}, {"notes", "keep?"}});
  target.view_count = 7;
  target.created_at = "2020-01-01T00:00:00Z";
  target.reminder_enabled = true;
  target.reminder_ids = {"r1"};
  target.tags = {"old-tag"};
  const std::string id = target.id;
  w.add_record("Last", {{"username", "y"}});
  const ImportSession session = make_session({{"Mail", "ann", "https://mail.example", "new"}});
  const AppliedImport applied = apply_ok(session, w, {{"default_duplicate_action", "overwrite"}});
  ASSERT_EQ(applied.document.records.size(), 3u);
  const vault::Record& r = applied.document.records[1];
  EXPECT_EQ(r.id, id);
  EXPECT_EQ(r.created_at, "2020-01-01T00:00:00Z");
  // Use counts, reminders and tags belonged to the old content, so they start from zero, off and
  // empty.
  EXPECT_EQ(r.view_count, 0u);
  EXPECT_FALSE(r.reminder_enabled);
  EXPECT_TRUE(r.reminder_ids.empty());
  EXPECT_TRUE(r.tags.empty());
  EXPECT_EQ(r.fields.at("password"), "new");
  // The row has no notes, so the old ones go: the field map is replaced as a whole, unlike in a
  // merge.
  EXPECT_FALSE(r.fields.contains("notes"));
  EXPECT_EQ(r.fields.at("import_source_id"), "row:1");
  EXPECT_EQ(applied.document.records[0].title, "First");
  EXPECT_EQ(applied.document.records[2].title, "Last");
}

TEST(ApplyImportPlan, MergeFillsOnlyEmptyFields) {
  ModelWorld w;
  // Notes is present but empty, which counts as free to fill just like a missing key. The password
  // equals the row's, so it raises no conflict.
  vault::Record& target = w.add_record("Mail", {{"username", "ann"}, {"url", "https://mail.example/"},
                                                {"notes", ""}, {"password", "same"}});
  target.tags = {"a"};
  target.updated_at = "2020-01-01T00:00:00Z";
  const std::string id = target.id;
  // The row's URL differs only by the slash, so it matches; its notes and tags are new.
  const ImportSession session =
      make_session({{"Mail", "ann", "https://mail.example", "same", {{"Note2", "v"}}, "", "filled"}});
  const AppliedImport applied = apply_ok(session, w, {{"default_duplicate_action", "merge"}});
  ASSERT_EQ(applied.document.records.size(), 1u);
  const vault::Record& r = applied.document.records[0];
  EXPECT_EQ(r.id, id);
  EXPECT_EQ(r.fields.at("url"), "https://mail.example/");  // a differing url stays silently
  EXPECT_EQ(r.fields.at("notes"), "filled");
  EXPECT_EQ(r.fields.at("import_note2"), "v");
  // A record that never came from an import gets the provenance keys.
  EXPECT_EQ(r.fields.at("import_source"), "Generic CSV");
  EXPECT_EQ(r.fields.at("import_source_id"), "row:1");
  EXPECT_EQ(r.fields.at("import_file_hash"), session.file_hash);
  // The merge changed the record, so updated_at moves from 2020 to the time of the import.
  EXPECT_EQ(r.updated_at, "2025-03-01T08:00:00Z");
  EXPECT_EQ(r.tags, std::vector<std::string>{"a"});
}

TEST(ApplyImportPlan, MergeKeepsEarlierProvenanceAndRefusesSensitiveConflicts) {
  ModelWorld w;
  w.add_record("Mail", {{"username", "ann"}, {"url", "https://mail.example"}, {"import_cvv", "111"},
                        {"import_source", "Other"}, {"import_source_id", "x-9"}, {"import_file_hash", "old"}});
  // The column CVV becomes the key import_cvv, where the record holds 111 and the row 222. Neither
  // value may win silently, so the merge is refused as a whole.
  const ImportSession differing = make_session({{"Mail", "ann", "https://mail.example", "", {{"CVV", "222"}}}});
  // The dry run sees the custom-field conflict and is not ready.
  EXPECT_EQ(apply_error(differing, w, {{"default_duplicate_action", "merge"}}), kImportSensitiveConflict);

  // With the same value on both sides there is nothing to decide, and the merge goes through.
  const ImportSession equal = make_session({{"Mail", "ann", "https://mail.example", "", {{"CVV", "111"}}}});
  const AppliedImport applied = apply_ok(equal, w, {{"default_duplicate_action", "merge"}});
  const vault::Record& r = applied.document.records.at(0);
  // The provenance keys follow the rule of filling only what is empty, so the record still names
  // the import it first came from.
  EXPECT_EQ(r.fields.at("import_source"), "Other");
  EXPECT_EQ(r.fields.at("import_source_id"), "x-9");
  EXPECT_EQ(r.fields.at("import_file_hash"), "old");

  // A conflict the dry run cannot see: a sensitive key filled by a mapping.
  ModelWorld m;
  // A second world is used because this record needs a filled api_secret for the mapped column to
  // collide with.
  m.add_record("Mail", {{"username", "ann"}, {"url", "https://mail.example"}, {"api_secret", "kept"}});
  ImportSession mapped = make_session({{"Mail", "ann", "https://mail.example", ""}});
  // The raw column name is in lower case while the mapping below writes SecretCol, so the conflict
  // also depends on names matching whatever their case. The values "other" and "kept" differ, and
  // the key is sensitive.
  mapped.rows[0].raw_fields.set("secretcol", "other");
  EXPECT_EQ(apply_error(mapped, m,
                        {{"default_duplicate_action", "merge"},
                         {"mappings", {{{"source_field", "SecretCol"}, {"target_field", "api_secret"}}}}}),
            kImportSensitiveConflict);
}

// A further column of the file (a custom field of the row) mapped to "ignore" stays out of the
// record, whatever the case of its name in the mapping; the others still come in.
TEST(ApplyImportPlan, IgnoredColumnLeavesNoCustomField) {
  ModelWorld w;
  ImportSession session = make_session({{"Site", "u", "https://site.example", "pw", {{"Extra", "x"}, {"Room", "12"}}, "", ""}});
  // Only Extra is named in the mappings. Room needs no entry to arrive as import_room.
  const AppliedImport applied = apply_ok(session, w, {{"mappings", {{{"source_field", "EXTRA"}, {"target_field", "ignore"}}}}});
  ASSERT_EQ(applied.document.records.size(), 1u);
  const auto& fields = applied.document.records[0].fields;
  EXPECT_FALSE(fields.contains("import_extra"));
  EXPECT_EQ(fields.at("import_room"), "12");
}

TEST(ApplyImportPlan, NewRecordFromRow) {
  ModelWorld w;
  // The title has spaces to be trimmed, and PIN and pin both reduce to the key pin, so the second
  // one gets a suffix: import_pin holds 1 and import_pin_2 holds 2.
  ImportSession session = make_session({{"  Site  ", "u", "https://site.example", "pw", {{"PIN", "1"}, {"pin", "2"}},
                                         "JBSWY3DP", "n"}});
  ImportRow& row = session.rows[0];
  row.folder = WipedString("Work");
  row.tags.emplace_back("t1");
  row.favorite = true;
  // The fraction is dropped and the offset kept, so the time is not converted to UTC:
  // 10:00:00.750+08:00 becomes 10:00:00+08:00.
  row.created = WipedString("2024-05-01 10:00:00.750+08:00");
  // A time that cannot be read does not fail the row. The record's updated_at falls back to the
  // time of the import.
  row.updated = WipedString("not a time");
  // These raw columns reach the record only through the mappings below: e-mail becomes the custom
  // field import_e_mail, and junk is dropped.
  row.raw_fields.set("e-mail", "me@example.com");
  row.raw_fields.set("junk", "j");
  // The third mapping names a column the row does not have. It must produce neither a field nor an
  // error.
  const AppliedImport applied =
      apply_ok(session, w,
               {{"mappings",
                 {{{"source_field", "E-Mail"}, {"target_field", "custom_field"}},
                  {{"source_field", "junk"}, {"target_field", "ignore"}},
                  {{"source_field", "missing"}, {"target_field", "custom_field"}}}}});
  ASSERT_EQ(applied.document.records.size(), 1u);
  const vault::Record& r = applied.document.records[0];
  // A UUID in its text form has 36 characters, hyphens included.
  EXPECT_EQ(r.id.size(), 36u);
  EXPECT_EQ(r.title, "Site");
  EXPECT_EQ(r.template_id, w.template_of_type("website").id);
  EXPECT_TRUE(r.favorite);
  EXPECT_EQ(r.tags, std::vector<std::string>{"t1"});
  EXPECT_EQ(r.created_at, "2024-05-01T10:00:00+08:00");
  EXPECT_EQ(r.updated_at, "2025-03-01T08:00:00Z");
  // The whole map is compared, so a field too many fails as well as one missing. The title is
  // expected among the fields besides being the record's own title.
  const std::map<std::string, std::string> want = {
      {"title", "Site"},           {"username", "u"},
      {"password", "pw"},          {"url", "https://site.example"},
      {"notes", "n"},              {"totp", "JBSWY3DP"},
      {"import_folder", "Work"},   {"import_pin", "1"},
      {"import_pin_2", "2"},       {"import_e_mail", "me@example.com"},
      {"import_source", "Generic CSV"}, {"import_source_id", "row:1"},
      {"import_file_hash", session.file_hash},
  };
  const std::map<std::string, std::string> got(r.fields.begin(), r.fields.end());
  EXPECT_EQ(got, want);
  ASSERT_TRUE(r.field_security_metadata.contains("password"));
  const vault::FieldSecurityMetadata& m = r.field_security_metadata.at("password");
  EXPECT_EQ(m.source, "Generic CSV");
  // The password's metadata is dated by the import, not by the row's creation time in 2024.
  EXPECT_EQ(m.created_at, r.updated_at);
}

// The same row is imported under four templates. Its password and URL must land under the keys the
// template uses, so for api_key the password becomes api_secret, and for server the URL becomes
// host.
TEST(ApplyImportPlan, PasswordAndUrlKeysFollowTheTemplate) {
  const std::pair<std::string_view, std::pair<std::string, std::string>> table[] = {
      {"website", {"password", "url"}},
      {"server", {"password", "host"}},
      {"api_key", {"api_secret", "url"}},
      {"software_license", {"license_key", "url"}},
  };
  for (const auto& [type, keys] : table) {
    ModelWorld w;
    const ImportSession session = make_session({{"T", "", "https://u.example", "secret-value"}});
    const AppliedImport applied = apply_ok(session, w, {{"target_template_id", w.template_of_type(type).id}});
    const vault::Record& r = applied.document.records.at(0);
    EXPECT_EQ(r.fields.at(keys.first), "secret-value") << type;
    EXPECT_EQ(r.fields.at(keys.second), "https://u.example") << type;
  }
}

TEST(ApplyImportPlan, FailuresLeaveNothingBehind) {
  {
    ModelWorld w;  // every row skipped still needs a template
    w.add_record("Mail", {{"username", "ann"}, {"url", "https://mail.example"}});
    // With both types gone there is no default target template to find, even though the only row
    // is a duplicate that would create nothing.
    std::erase_if(w.doc.templates, [](const vault::Template& t) { return t.type == "website" || t.type == "free_text"; });
    const ImportSession session = make_session({{"Mail", "ann", "https://mail.example", ""}});
    EXPECT_EQ(apply_error(session, w), kImportTemplateMissing);
  }
  {
    ModelWorld w;
    const std::string website = w.template_of_type("website").id;
    // This removes both the categories tied to the website template and the one with the fallback
    // name, so the new record has no category to go into.
    std::erase_if(w.doc.categories, [&](const vault::Category& c) { return c.default_template_id == website || c.name == "其他"; });
    EXPECT_EQ(apply_error(make_session({{"A", "", "", ""}}), w), kImportCategoryMissing);
  }
  {
    ModelWorld w;
    // The blank title belongs to a record already in the vault, not to the import. The result is
    // checked as a whole document, so it is refused even for a session without rows.
    w.add_record("  ", {{"username", "blank"}});
    EXPECT_EQ(apply_error(make_session({{"A", "", "", ""}}), w), kImportCandidateInvalid);
    EXPECT_EQ(apply_error(make_session({}), w), kImportCandidateInvalid);
  }
  {
    ModelWorld w;  // no valid rows: the normalised copy and the counts
    // An invalid row is counted, not treated as a failure of the import: the call succeeds with
    // invalid_count 1 and no new record.
    const ImportSession session = make_session({{"", "", "", ""}}, {{"missing_title", "m", 1, true}});
    const AppliedImport applied = apply_ok(session, w);
    EXPECT_TRUE(applied.document.records.empty());
    EXPECT_EQ(applied.counts.invalid_count, 1u);
    EXPECT_EQ(applied.counts.create_count, 0u);
  }
}

TEST(ValidateImportedVault, Table) {
  // Two records are needed for the repeated id case. Neither has fields, and the unchanged
  // document must still pass.
  ModelWorld base;
  base.add_record("A", {});
  base.add_record("B", {});
  struct Case {
    const char* name;
    std::function<void(vault::VaultData&)> change;
    std::string_view error;
  };
  // An empty id reports the same error as a repeated one, while the other broken cases share
  // kImportCandidateInvalid. The empty expected text stands for success.
  const Case cases[] = {
      {"valid", [](vault::VaultData&) {}, ""},
      {"empty id", [](vault::VaultData& d) { d.records[1].id.clear(); }, kImportRecordIdDuplicate},
      {"repeated id", [](vault::VaultData& d) { d.records[1].id = d.records[0].id; }, kImportRecordIdDuplicate},
      {"blank title", [](vault::VaultData& d) { d.records[1].title = " \t"; }, kImportCandidateInvalid},
      {"unknown category", [](vault::VaultData& d) { d.records[0].category_id = "x"; }, kImportCandidateInvalid},
      {"unknown template", [](vault::VaultData& d) { d.records[0].template_id = "x"; }, kImportCandidateInvalid},
      {"unknown project", [](vault::VaultData& d) { d.records[0].project_id = "x"; }, kImportCandidateInvalid},
  };
  for (const Case& c : cases) {
    // The change is made to a copy, so one case cannot spoil the next.
    vault::VaultData doc = base.doc;
    c.change(doc);
    const Status st = validate_imported_vault(doc);
    EXPECT_EQ(st ? std::string() : st.error(), c.error) << c.name;
  }
}

TEST(ImportFieldKeys, SanitisedNamesAndCollisions) {
  // ASCII letters become lower case, Chinese characters stay, and other characters become an
  // underscore, including the ideographic space, the byte order mark, a control character and a
  // byte that is not UTF-8. The limit is 80 characters, not bytes: 90 characters of three bytes
  // each are cut to 80, which is 240 bytes. The literal "\xff" "a" is in two parts because the hex
  // escape would otherwise swallow the a.
  const std::pair<std::string, std::string> sanitised[] = {
      {"E-Mail", "e_mail"},
      {"PIN", "pin"},
      {"Wi-Fi 2", "wi_fi_2"},
      {"银行卡号", "银行卡号"},
      {"安全 问题\u3000答案", "安全_问题_答案"},
      {"\xEF\xBB\xBF卡号", "_卡号"},
      {std::string(100, 'A'), std::string(80, 'a')},
      {[] { std::string s; for (int i = 0; i < 90; ++i) s += "密"; return s; }(),
       [] { std::string s; for (int i = 0; i < 80; ++i) s += "密"; return s; }()},
      {"\xff" "a", "_a"},
      {"\xC2\x85x", "_x"},
  };
  for (const auto& [name, key] : sanitised) EXPECT_EQ(sanitize_import_field_key(name), key) << name;

  ImportFields fields;
  // PIN takes import_pin, so pin moves on to import_pin_2. That key is then taken when pin_2 comes
  // up, which ends as import_pin_2_2. Processing order therefore decides who keeps the plain key.
  for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"银行卡号", "1"}, {"安全代码", "2"}, {"开户银行", "3"}, {"PIN", "4"}, {"pin", "5"}, {"pin_2", "6"},
           {"import_卡号", "7"}})
    fields.set(k, v);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& [key, value] : import_custom_field_keys(fields)) got.emplace_back(key, std::string(value));
  // Names in byte order: PIN, import_卡号, pin, pin_2, then the three Chinese ones. Chinese names
  // of one length no longer meet; a name already in the import form (our own export) keeps it.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"import_pin", "4"},      {"import_卡号", "7"},      {"import_pin_2", "5"},  {"import_pin_2_2", "6"},
      {"import_安全代码", "2"}, {"import_开户银行", "3"},  {"import_银行卡号", "1"},
  };
  EXPECT_EQ(got, want);
}

TEST(NormalizeImportTimestamp, Table) {
  // Fractions are dropped, the separators are written in upper case and a zero offset becomes Z,
  // while other offsets stay as they are. A day the calendar does not have, a date without a time
  // and free text give no value.
  const std::pair<std::string_view, std::optional<std::string>> table[] = {
      {"2024-05-01 10:00:00.750+08:00", "2024-05-01T10:00:00+08:00"},
      {"2024-05-01T02:00:00.5Z", "2024-05-01T02:00:00Z"},
      {"2024-05-01t02:00:00z", "2024-05-01T02:00:00Z"},
      {"2024-05-01T02:00:00+00:00", "2024-05-01T02:00:00Z"},
      {"2024-05-01T02:00:00-05:30", "2024-05-01T02:00:00-05:30"},
      {"2024-02-30T02:00:00Z", std::nullopt},
      {"2024-05-01", std::nullopt},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& [text, want] : table) EXPECT_EQ(normalize_import_timestamp(text), want) << text;
}

}  // namespace
}  // namespace tessaryn::import_export
