// A document with every member set, written and read back, from text and through a value tree.
#include <gtest/gtest.h>

#include <limits>

#include "vault/model/read_instances.hpp"
#include "vault/codec/readers.hpp"
#include "vault/model/constructors.hpp"
#include "vault/model/document.hpp"
#include "vault/model/model_test_support.hpp"
#include "support/text.hpp"

namespace tessaryn::vault {
namespace {

using tessaryn::testing::text;

// Each value here differs from what a missing key reads as: enabled and notify_in_app default to
// true, notify_telegram to false. A reader that drops a key therefore gives an input that no
// longer compares equal.
ReminderInput full_reminder_input() {
  ReminderInput in;
  in.enabled = false;
  in.title = "续费\t\"域名\"";
  in.remind_at = "2024-06-01T00:00:00Z";
  // Out of order, repeated, negative and smallest possible days all have to survive, so neither
  // side may sort, remove repeats or clamp.
  in.advance_days = {7, 1, 1, -3, std::numeric_limits<std::int32_t>::min()};
  in.notify_in_app = false;
  in.notify_telegram = true;
  // The default message is not empty, so an empty one has to be written and read as a given value.
  // A reader that took empty for missing would bring the default text back.
  in.message_template = "";
  return in;
}

// Only category_id and title depend on n: full_record(env, 2) gets "c2" and "标题 2". The id comes
// from env, and everything else is the same in each record.
Record full_record(const ModelEnv& env, int n) {
  Record r = default_record(env);
  r.id = new_id(env);
  r.category_id = "c" + std::to_string(n);
  r.template_id = "t";
  r.project_id = "p";
  r.title = "标题 " + std::to_string(n);
  // The password holds a backslash, a quote and a line feed, which JSON text must escape. The
  // empty string is an ordinary map key and must keep its entry.
  r.fields = {{"password", "p\\w\"\n"}, {"username", "root"}, {"", "empty key"}, {"url", "https://a.example/?q=1"}};
  r.favorite = true;
  // 18446744073709551615 fits neither a signed 64-bit integer nor a double exactly, so both the
  // text and the tree have to carry it as unsigned.
  r.view_count = std::numeric_limits<std::uint64_t>::max();
  r.tags = {"a", "a", ""};
  r.reminder_enabled = true;
  r.reminder_ids = {"m1", "m2"};
  r.created_at = "2023-01-01T00:00:00Z";
  r.updated_at = "2024-01-01T00:00:00Z";
  // The "url" entry holds four empty texts, the same as default metadata. It still has to come
  // back, because the presence of the key is part of the map.
  r.field_security_metadata = {{"password", {"2023-01-01T00:00:00Z", "2024-01-01T00:00:00Z", "2023-06-01", "csv"}},
                               {"url", {"", "", "", ""}}};
  // From here to reminder come the optional members. A default record writes none of them, so they
  // must be set for their keys to appear at all.
  r.category = RecordCategory::wallet_private_key;
  r.username = "old user";
  r.url_or_host = "10.0.0.1";
  r.secret = "old secret";
  r.notes = "多行\n备注";
  r.reminder = full_reminder_input();
  return r;
}

Reminder full_reminder(const ModelEnv& env) {
  Reminder m = default_reminder(env);
  m.id = new_id(env);
  m.record_id = "r";
  m.enabled = false;
  m.title = "t";
  m.remind_at = "2024-06-01";
  m.repeat = "yearly";
  m.advance_days = {30, 7};
  m.notify_in_app = false;
  m.notify_telegram = true;
  m.message_template = "m";
  m.last_sent_at = "";  // present and empty is not absent
  return m;
}

PasswordHealthState full_health() {
  PasswordHealthState h;
  h.last_local_scan_at = "2024-01-01T00:00:00Z";
  h.last_breach_scan_at = "2024-01-02T00:00:00Z";
  // Zero is a given value here; a missing key would read as 365.
  h.stale_password_days = 0;
  // The three results cover both optionals in each state: true with 12, absent, and false with 0.
  // Absent must not turn into false or 0 on the way, since the "unknown" and "not_found" results
  // differ in just that.
  h.breach_results = {{"r", "password", "2024-01-02T00:00:00Z", true, 12, "pwned-passwords-range-v1", "", "breached",
                       "pwned_passwords", "2023-01-01T00:00:00Z"},
                      {"r", "pin", "", std::nullopt, std::nullopt, "", "network_unavailable", "unknown", "", ""},
                      {"r", "old", "", false, 0, "", "", "not_found", "", ""}};
  h.ignored_issues = {{"r", "password", "weak_password", std::numeric_limits<std::uint32_t>::max(), "2024-01-01", "", "ok"}};
  // Empty differs from the default scoring version, so the key has to be written even when its
  // text is empty.
  h.scoring_version = "";
  h.last_account_breach_scan_at = "2024-01-03T00:00:00Z";
  h.account_breach = {true, "hibp_api_key", "key", true, false, 0, false};
  AccountBreachMatch match{"Adobe", "Adobe", "adobe.com", "2013-10-04", "2013-12-04", {"Emails", "Passwords"},
                           true, false, false, false, true};
  // The same match stands twice, so a reader or writer that drops repeats would change the list.
  h.account_breach_results = {{"r", "email", "2024-01-03T00:00:00Z", "breached", {match, match}, "v3", ""}};
  h.breach_event_metadata = {{"Adobe", "Adobe", "adobe.com", "2013-10-04", "2013-12-04", {"Emails"}, true, true, true,
                              true, true, "v3"}};
  h.stealer_log = {true, "p", "example.com", true, true, true};
  h.stealer_log_results = {{"r", "email", "r2", "example.com", "2024-01-04", "p", "high"}};
  return h;
}

// Every member of the document holds something other than its default.
VaultData full_document(const ModelEnv& env) {
  // Starting from a new document gives the default categories and templates. The steps below
  // append to those lists, and templates[0] has to exist before its id is used for the added
  // category.
  VaultData doc = new_vault_data(env);
  doc.vault_data_version = 2;
  doc.categories.push_back(new_category("自定义", -5, env));
  doc.categories.back().default_template_id = doc.templates[0].id;
  doc.projects = {new_project("项目", "说明", std::numeric_limits<std::int32_t>::max(), env)};
  doc.templates.push_back(new_template("mine", "custom", false,
                                       {new_template_field("k", "标签", "select", true, true, {"a", "b"})}, env));
  doc.templates.back().fields[0].placeholder = "choose";
  doc.templates.back().fields[0].sort_order = -1;
  doc.deleted_system_template_types = {"wifi", "bank_card"};
  doc.records = {full_record(env, 1), full_record(env, 2)};
  doc.recycle_bin = {default_recycle_bin_entry(env)};
  doc.recycle_bin[0].id = "bin-1";
  doc.recycle_bin[0].record = full_record(env, 3);
  doc.recycle_bin[0].reminders = {full_reminder(env)};
  VaultDraft draft = default_vault_draft(env);
  draft.id = "d";
  // Taken from the first record, so doc.records must be filled before the draft is built.
  draft.source_record_id = doc.records[0].id;
  draft.category_id = "c";
  draft.template_id = "t";
  draft.project_id = "p";
  draft.title = "草稿";
  draft.fields = {{"a", "1"}, {"b", ""}};
  draft.favorite = true;
  draft.tags = {"x"};
  draft.reminder_enabled = true;
  draft.reminder = full_reminder_input();
  doc.drafts = {draft};
  new_login_history_entry(doc, "password", false, "wrong_password", env);
  // The pair holds both states of last_sent_at in one list: an empty text in the first reminder
  // and no value in the default one.
  doc.reminders = {full_reminder(env), default_reminder(env)};
  doc.notification_settings = {true, "123:token", "-100", false};
  doc.app_lock = {true, "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA"};
  // The two targets differ in their values, so a reader that mixed up local and remote would fail.
  // Here interval_minutes is 0 and keep_latest is 4294967295, against defaults of 60 and 30.
  doc.backup_settings.local = {true, true, "interval", 0, std::numeric_limits<std::uint32_t>::max(), "/backups", "x",
                               true};
  doc.backup_settings.remote = {true, false, "daily", 1440, 3, "", "2024-01-01T00:00:00Z", true};
  // The fourth value is sync_token, which is read but not written. It has to stay empty here: any
  // other text would be lost in writing and the comparison with doc would fail.
  doc.server_sync = {true, true, "https://sync.example", "", "upload", "device", "acct", "vault", true,
                     "v9", "h9", "2024-01-01T00:00:00Z", "h8", "synced"};
  doc.remote_unlock = {true, "https://keys.example", "acct", "vault", true, "dev", "设备", "pk", 4294967295u,
                       "verified", "2024-01-01T00:00:00Z", "2024-01-02T00:00:00Z"};
  doc.password_health = full_health();
  doc.sync_metadata.schema_version = 0;
  doc.sync_metadata.security_epoch = std::numeric_limits<std::uint64_t>::max();
  doc.sync_metadata.security_operation_id = "rekey-" + std::string(48, 'a');
  doc.sync_metadata.logical_counter = 77;
  // Map keys are plain texts to the codec: the "~1" in "c~1x" must come back as those two
  // characters and not as a slash. The first stamp carries the smallest signed 64-bit wall time.
  doc.sync_metadata.field_versions = {{"/records/r/title", {std::numeric_limits<std::int64_t>::min(), 1, "dev-a"}},
                                      {"/categories/c~1x/name", {1714550400000, 2, "设备"}}};
  doc.sync_metadata.tombstones = {{"/records/gone", {-1, 0, ""}}};
  doc.vault_version = 9;
  return doc;
}

TEST(RoundTrip, FullDocumentThroughTextAndThroughATree) {
  testing::TestEnv env;
  const VaultData doc = full_document(env);

  const std::string first = text(write_vault_data_json(doc));
  auto from_text = read_vault_data_a(first);
  ASSERT_TRUE(from_text) << from_text.error();
  EXPECT_TRUE(*from_text == doc);
  auto from_bytes = read_vault_data_b(first);
  ASSERT_TRUE(from_bytes) << from_bytes.error();
  EXPECT_TRUE(*from_bytes == doc);
  // This path never goes through text, so it also shows that the tree holds the large integers and
  // absent optionals without loss.
  auto from_tree = vault_data_from_value(vault_data_to_value(doc));
  ASSERT_TRUE(from_tree) << from_tree.error();
  EXPECT_TRUE(*from_tree == doc);

  // Written again, byte for byte: map members are written in key order, whatever a map's history.
  EXPECT_EQ(text(write_vault_data_json(*from_text)), first);
  EXPECT_EQ(text(write_vault_data_json(*from_tree)), first);
  EXPECT_EQ(text(write_vault_data_json(*from_bytes)), first);
}

TEST(RoundTrip, DraftsEntryOfTheDeviceStore) {
  testing::TestEnv env;
  const std::vector<VaultDraft> drafts = full_document(env).drafts;
  const std::string stored = text(json::to_json_text(drafts));
  auto read = read_vault_draft_json(stored);
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(*read == drafts);
  // White space after the value is allowed, so a stored entry that ends in a line feed reads the
  // same.
  auto read_a = json::read_json_text<std::vector<VaultDraft>>(stored + "\n");
  ASSERT_TRUE(read_a) << read_a.error();
  EXPECT_TRUE(*read_a == drafts);
}

// Two envelopes go through the same checks: one with the wrapped-key members set, one with only
// the first-generation members. In the first, nonce and ciphertext are empty and must still be
// written and read.
TEST(RoundTrip, VaultFileEnvelopes) {
  VaultFile wrapped;
  wrapped.format = "tessaryn-vault";
  wrapped.version = 2;
  wrapped.kdf = "argon2id";
  wrapped.kdf_params = {19456, 2, 1};
  wrapped.cipher = "xchacha20poly1305";
  wrapped.salt = "c2FsdA==";
  wrapped.nonce = "";
  wrapped.ciphertext = "";
  wrapped.created_at = "2024-05-01T08:00:00+00:00";
  wrapped.updated_at = "2024-05-01T08:00:00.123+00:00";
  wrapped.format_version = 2;
  wrapped.key_mode = KeyMode::remote_assisted;
  wrapped.vault_id = "v";
  wrapped.generation = std::numeric_limits<std::uint64_t>::max();
  wrapped.data_schema_version = 3;
  wrapped.kdf_algorithm_version = 1;
  wrapped.kdf_output_length = 32;
  wrapped.wrapping_algorithm = "xchacha20poly1305";
  wrapped.wrapping_nonce = "bm9uY2U=";
  wrapped.wrapped_vault_key = "a2V5";
  wrapped.wrapping_context_version = 1;
  wrapped.server_share_version = 0;  // present although 0
  wrapped.data_cipher_algorithm = "xchacha20poly1305";
  wrapped.data_nonce = "ZG4=";
  wrapped.data_ciphertext = "ZGM=";
  wrapped.data_key_derivation_version = 1;

  // The copy keeps the ten first-generation members, and each later member is then put back to its
  // unset value: zero, empty or no value. A member added to VaultFile and set above needs its
  // reset here too, or this stops being a first-generation file.
  VaultFile first_generation = wrapped;
  first_generation.format_version = 0;
  first_generation.key_mode.reset();
  first_generation.vault_id.clear();
  first_generation.generation = 0;
  first_generation.data_schema_version = first_generation.kdf_algorithm_version = 0;
  first_generation.kdf_output_length = first_generation.wrapping_context_version = 0;
  first_generation.wrapping_algorithm.clear();
  first_generation.wrapping_nonce.clear();
  first_generation.wrapped_vault_key.clear();
  // Reset and not set to 0: the wrapped file shows that 0 counts as a present version.
  first_generation.server_share_version.reset();
  first_generation.data_cipher_algorithm.clear();
  first_generation.data_nonce.clear();
  first_generation.data_ciphertext.clear();
  first_generation.data_key_derivation_version = 0;
  first_generation.ciphertext = "Y3Q=";

  for (const VaultFile& file : {wrapped, first_generation}) {
    const std::string bytes = write_vault_file_json(file);
    auto read = read_vault_file(bytes);
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(*read == file);
    // Equal structs could still be written differently, so the second writing is compared with the
    // first as well.
    EXPECT_EQ(write_vault_file_json(*read), bytes);
  }
}

}  // namespace
}  // namespace tessaryn::vault
