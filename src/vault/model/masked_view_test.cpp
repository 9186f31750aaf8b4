/*
 * Compares the masked JSON view of a vault with a slower route to the same text: copy the
 * document, blank the secrets in the copy and run the ordinary document writer on it. An awkward
 * hand-made document, generated vaults around the size where writing is split, and a view count
 * lookup go through that comparison byte for byte. Further tests pin which field keys count as
 * secret and check that is_sensitive_field, mask_record and the view agree. TestEnv supplies a
 * fixed clock and seeded randomness to the documents used in the byte comparisons.
 */
#include "vault/model/masked_view.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/encoding.hpp"
#include "common/utf8.hpp"
#include "vault/model/builtin_templates.hpp"
#include "vault/model/constructors.hpp"
#include "vault/model/document.hpp"
#include "vault/model/model_test_support.hpp"

namespace tessaryn::vault {
namespace {

// The masked field's own key follows this prefix and the value is "1", so a reader of the view can
// tell a filled secret from an empty one although both show as "".
constexpr std::string_view kMarker = "__tessaryn_secret_field_present__:";

// The masking rules applied to a whole copy of the document, written by the document writer: the
// view masked_vault_view writes member by member must be these very bytes.
void mask_copy(const VaultData& doc, std::string_view template_id, std::unordered_map<std::string, std::string>& fields) {
  // Stays null for an id no template has; then only the key rules and the content flag decide, as
  // for rec-b below.
  const Template* tmpl = nullptr;
  for (const Template& t : doc.templates)
    if (t.id == template_id) tmpl = &t;
  // Markers wait here until the loop ends, because inserting into an unordered_map while iterating
  // over it may rehash and invalidate the iterators.
  std::vector<std::string> markers;
  const auto flag = fields.find("sensitive_content");
  // Read before the loop, so the result does not depend on whether the map yields "content" or
  // "sensitive_content" first. The match is exact: "TRUE" does not count.
  const bool content_flagged = flag != fields.end() && flag->second == "true";
  for (auto& [key, value] : fields) {
    // The key rules come first and a template cannot undo them: "password" is masked even where a
    // template lists it as not sensitive.
    bool sensitive = is_sensitive_field_key(key) || is_secret_import_key(key) || (content_flagged && key == "content");
    if (!sensitive && tmpl != nullptr)
      for (const TemplateField& f : tmpl->fields)
        if (f.key == key) {
          sensitive = f.sensitive;
          break;
        }
    if (!sensitive) continue;
    // The value must be tested before it is cleared. A value of three spaces is blanked too but
    // leaves no marker.
    if (!trim_white_space(value).empty()) markers.push_back(std::string(kMarker) + key);
    value.clear();
  }
  // A plain insert would keep the value of a field that already bears the marker's name; assigning
  // makes it "1".
  for (std::string& marker : markers) fields.insert_or_assign(std::move(marker), "1");
}

std::string reference_view(const VaultData& document) {
  VaultData view = document;
  for (Record& r : view.records) {
    mask_copy(view, r.template_id, r.fields);
    // The flat secret is blanked without a marker, unlike a secret held in the fields.
    r.secret.clear();
  }
  for (RecycleBinEntry& e : view.recycle_bin) {
    mask_copy(view, e.record.template_id, e.record.fields);
    e.record.secret.clear();
    e.reminders.clear();
  }
  for (VaultDraft& d : view.drafts) mask_copy(view, d.template_id, d.fields);
  view.app_lock.password_hash.clear();
  view.server_sync.backup_upload_token.clear();
  view.server_sync.device_sync_token.clear();
  view.server_sync.sync_token.clear();
  AccountBreachSettings& breach = view.password_health.account_breach;
  // The flag is recomputed from the key, whatever was stored, so this has to precede the clearing;
  // afterwards it would come out false each time.
  breach.hibp_api_key_configured = !trim_white_space(breach.hibp_api_key).empty();
  breach.hibp_api_key.clear();
  const WipedString text = write_vault_data_json(view);
  return std::string(text.data(), text.size());
}

// Every kind of member the view masks, with the awkward cases: a secret by key and one only by
// its template, blank secrets (no marker), a field already named like a marker (the marker
// replaces it), one-field and empty maps, the record's own `secret`, the bin's reminders.
VaultData awkward_document() {
  testing::TestEnv t;
  VaultData doc = new_vault_data(t);
  const Template& website = doc.templates[0];
  // Ends as the last website field that only the template marks as sensitive. If there is none it
  // stays empty and SECRET-C is left out of the document.
  std::string template_only_secret;
  for (const TemplateField& f : website.fields)
    if (f.sensitive && !is_sensitive_field_key(f.key)) template_only_secret = f.key;

  Record a = default_record(t);
  a.id = "rec-a";
  a.template_id = website.id;
  a.title = "mail";
  // Secret values contain the word SECRET, so one text search finds a leak, and the closing letter
  // tells which member leaked.
  a.fields = {{"title", "mail"},        {"username", "me@example.com"}, {"password", "hunter2-SECRET-A"},
              {"notes", "plain notes"}, {"api_secret", "   "},           {std::string(kMarker) + "password", "overwritten-by-marker"},
              {"卡号", "6222-SECRET-B"}, {"zz", ""}};
  if (!template_only_secret.empty()) a.fields[template_only_secret] = "SECRET-C";
  a.secret = "SECRET-D";
  a.tags = {"work"};
  doc.records.push_back(a);

  Record b = default_record(t);
  b.id = "rec-b";
  b.template_id = "no-such-template";
  b.fields = {{"password", "SECRET-E"}};
  doc.records.push_back(b);

  Record c = default_record(t);
  c.id = "rec-c";
  doc.records.push_back(c);  // no fields at all

  RecycleBinEntry bin;
  bin.id = "bin-1";
  // The copy brings a's fields, flat secret and tags along, so the same awkward cases are also
  // tried inside the recycle bin.
  bin.record = a;
  bin.record.id = "rec-bin";
  Reminder reminder;
  reminder.id = "rem-1";
  reminder.title = "renew";
  bin.reminders.push_back(reminder);
  doc.recycle_bin.push_back(bin);

  VaultDraft draft;
  draft.id = "draft-1";
  draft.template_id = website.id;
  draft.fields = {{"password", "SECRET-F"}, {"url", "https://example.com"}};
  doc.drafts.push_back(draft);

  doc.app_lock.enabled = true;
  doc.app_lock.password_hash = "SECRET-G";
  doc.server_sync.backup_upload_token = "SECRET-H";
  doc.server_sync.device_sync_token = "SECRET-I";
  doc.server_sync.sync_token = "SECRET-J";
  doc.password_health.account_breach.hibp_api_key = "SECRET-K";
  return doc;
}

// Equality with the reference would miss a mistake both routes share, so the text is also searched
// for concrete values that must or must not be there.
TEST(MaskedVaultView, WritesTheBytesOfTheMaskedCopyAndNoSecret) {
  const VaultData doc = awkward_document();
  const WipedString view = masked_vault_view(doc);
  const std::string text(view.data(), view.size());
  EXPECT_EQ(text, reference_view(doc));
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_NE(text.find(std::string(kMarker) + "password\":\"1\""), std::string::npos);
  EXPECT_EQ(text.find("overwritten-by-marker"), std::string::npos);
  EXPECT_EQ(text.find(std::string(kMarker) + "api_secret"), std::string::npos);  // blank: no marker
}

TEST(MaskedVaultView, LeavesTheDocumentAsItWas) {
  const VaultData doc = awkward_document();
  const VaultData before = doc;
  (void)masked_vault_view(doc);
  EXPECT_EQ(doc, before);
}

// Large vaults have their records written in three parts: around where that begins (1024), with
// counts that do and do not divide in three, the bytes are the one writer's.
TEST(MaskedVaultView, MatchesTheMaskedCopyForAGeneratedVault) {
  // Remainders on division by three: 1023, 1026 and 3072 leave 0, 1024 leaves 1, and 1025 and 2051
  // leave 2.
  for (const int count : {0, 1, 200, 1023, 1024, 1025, 1026, 2051, 3072}) {
    testing::TestEnv t;
    VaultData doc = new_vault_data(t);
    // Seeded anew for each count, so a failing size can be rerun alone with the same records.
    testing::SeededRandom rng(3);
    for (int i = 0; i < count; ++i) {
      Record r = default_record(t);
      r.id = "r" + std::to_string(i);
      r.template_id = doc.templates[rng.below(doc.templates.size())].id;
      // The fields come from a second random draw, so a record often holds keys its own template
      // does not list. About a third of the fields are left out, and about a quarter of the rest
      // are blank.
      for (const TemplateField& f : doc.templates[rng.below(doc.templates.size())].fields)
        if (rng.below(3) != 0) r.fields[f.key] = rng.below(4) == 0 ? " " : "value " + std::to_string(rng.next());
      doc.records.push_back(std::move(r));
    }
    const WipedString view = masked_vault_view(doc);
    EXPECT_EQ(std::string(view.data(), view.size()), reference_view(doc)) << count << " records";
  }
}

// The view counts kept on this device replace the records' own in every part.
TEST(MaskedVaultView, TakesTheDeviceViewCountsInEveryPart) {
  testing::TestEnv t;
  VaultData doc = new_vault_data(t);
  // 1500 is above the 1024 threshold. Equal thirds would be 0-499, 500-999 and 1000-1499, so r3,
  // r750 and r1499 put one changed count in each.
  for (int i = 0; i < 1500; ++i) {
    Record r = default_record(t);
    r.id = "r" + std::to_string(i);
    r.view_count = 1;
    doc.records.push_back(std::move(r));
  }
  const ViewCountLookup counts = [](std::string_view id) -> std::optional<std::uint64_t> {
    if (id == "r3" || id == "r750" || id == "r1499") return 7;
    // No answer means the record keeps its own count of 1, as the expected document does.
    return std::nullopt;
  };
  VaultData expected = doc;
  expected.records[3].view_count = 7;
  expected.records[750].view_count = 7;
  expected.records[1499].view_count = 7;
  const WipedString view = masked_vault_view(doc, &counts);
  EXPECT_EQ(std::string(view.data(), view.size()), reference_view(expected));
}

// Each key is checked directly through is_sensitive_field and again in the written view. The
// template id "none" matches no template, so the key alone decides.
TEST(IsSensitiveField, ImportedSecretsAndTheTotpSeedAreMaskedAndRevealable) {
  VaultData doc = new_vault_data();
  const std::pair<std::string_view, bool> table[] = {
      {"import_totp", true},       {"import_otp", true},      {"import_wifi", true},
      {"import_passcode", true},   {"import_recovery_codes", true}, {"import_seed_phrase", false},
      {"import_client_secret", true}, {"import_cvc", true},  {"import_pin", true},
      {"import_e_mail", false},    {"import_folder", false},  {"import_source", false},
      {"import_source_id", false}, {"import_file_hash", false}, {"import_url", false},
      {"wifi", false},             {"xport_totp", false},
      // Names a source gives secrets, as whole words; 交易密码 as the import now keeps it.
      {"import_api_token", true},  {"import_security_answer", true}, {"import_交易密码", true},
      {"import_shipping", false},  {"import_tokenizer", false},
      // The record's own TOTP seed, under either key; a note about it is no secret.
      {"totp", true},              {"otp", true},             {"otp_note", false},
  };
  Record r;
  r.id = "r1";
  r.title = "t";
  r.template_id = "none";
  for (const auto& [key, sensitive] : table) {
    EXPECT_EQ(is_sensitive_field(doc, "none", key), sensitive) << key;
    r.fields[std::string(key)] = "v";
  }
  doc.records.push_back(r);
  // The temporary view lives until the end of this statement, and the parsed JSON owns its
  // strings, so nothing refers to the wiped buffer later.
  const nlohmann::json view = nlohmann::json::parse(std::string_view(masked_vault_view(doc)));
  const nlohmann::json& fields = view["records"][0]["fields"];
  for (const auto& [key, sensitive] : table) {
    // A masked field stays in the view with an empty value; it is not removed.
    EXPECT_EQ(fields[std::string(key)], sensitive ? "" : "v") << key;
    // Each value is the non-blank "v", so a marker must exist exactly for the sensitive keys.
    EXPECT_EQ(fields.contains(std::string(kMarker) + std::string(key)), sensitive) << key;
  }
}

TEST(IsSensitiveField, AFreeTextFlaggedSensitiveKeepsItsContentSecret) {
  VaultData doc = new_vault_data();
  std::string free_text;
  for (const Template& t : doc.templates)
    if (t.type == "free_text") free_text = t.id;
  // Stops the test here, since without a free_text template the rows below would check nothing
  // about one.
  ASSERT_FALSE(free_text.empty());
  struct Row {
    std::string_view flag;  // the value of sensitive_content; empty: no such field
    bool secret;
  };
  const Row rows[] = {{"true", true}, {"false", false}, {"", false}, {"TRUE", false}};
  for (const Row& row : rows) {
    Record r;
    r.id = "r1";
    r.title = "t";
    r.template_id = free_text;
    r.fields = {{"content", "SECRET-TEXT"}, {"notes", "plain"}};
    if (!row.flag.empty()) r.fields["sensitive_content"] = std::string(row.flag);
    EXPECT_EQ(is_sensitive_field(doc, free_text, "content", &r.fields), row.secret) << row.flag;
    EXPECT_FALSE(is_sensitive_field(doc, free_text, "notes", &r.fields)) << row.flag;
    // A fresh copy for each row keeps records[0] the record of that row.
    VaultData one = doc;
    one.records.push_back(r);
    const std::string text(std::string_view(masked_vault_view(one)));
    const nlohmann::json fields = nlohmann::json::parse(text)["records"][0]["fields"];
    EXPECT_EQ(fields["content"], row.secret ? "" : "SECRET-TEXT") << row.flag;
    EXPECT_EQ(fields.contains(std::string(kMarker) + "content"), row.secret) << row.flag;
    // Checked in both directions: a flagged text must appear nowhere in the view, and an unflagged
    // one must still be there, which catches masking that reaches too far.
    EXPECT_EQ(text.find("SECRET-TEXT") == std::string::npos, row.secret) << row.flag;
    Record masked = r;
    // mask_record works in place on a single record and has to reach the same decision as the full
    // view.
    mask_record(one, masked);
    EXPECT_EQ(masked.fields["content"], row.secret ? "" : "SECRET-TEXT") << row.flag;
  }
  // Without the record's fields only the template decides.
  EXPECT_FALSE(is_sensitive_field(doc, free_text, "content"));
}

}  // namespace
}  // namespace tessaryn::vault
