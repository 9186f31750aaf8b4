// What the readers give: defaults of missing keys (fresh ids, the time of the read, type-specific
// values), short array forms, and values taken as they stand. Each row is read from text and from
// a value tree; ids and times that the read itself makes are checked and then replaced by
// "UUID", "NOW" and "NOW+30d" so the rest can be compared as written text.
#include "vault/codec/readers.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "common/time.hpp"
#include "common/uuid.hpp"
#include "json/parse_tree.hpp"
#include "vault/model/read_instances.hpp"
#include "vault/model/constructors.hpp"
#include "vault/model/model_test_support.hpp"

namespace tessaryn::vault {
namespace {

using std::chrono::floor;
using std::chrono::seconds;
using std::chrono::system_clock;

// 30 days of 86,400 seconds each, the distance from the time of a read to the purge_at it makes
// up.
constexpr std::chrono::seconds kThirtyDays{2'592'000};

// The span of real time in which the reads of one row happen.
struct ReadWindow {
  // Cut to whole seconds, because the texts compared with it carry none of the fraction. A read at
  // 05.9 s gives "…05Z", which must not count as earlier than a window opened at 05.7 s.
  system_clock::time_point begin = floor<seconds>(system_clock::now());

  // Texts of this form have a fixed width and run from year to second, so comparing them as
  // strings orders them by time; the size check keeps other forms out. The end is taken at the
  // call, so check soon after the read. The shift moves both bounds: with 30 days, a window opened
  // on 2024-06-01 accepts times from 2024-07-01 on.
  bool covers(const std::string& t, seconds shift = seconds(0)) const {
    const auto end = system_clock::now();
    return t.size() == 20 && format_rfc3339_z(begin + shift) <= t && t <= format_rfc3339_z(end + shift);
  }
  // A time outside the window stays as it is. Times given in the input are thus compared
  // literally, and a wrongly made one shows up in the written text.
  void now(std::string& t) const {
    if (covers(t)) t = "NOW";
  }
  // Two timestamps of one default value come from one reading of the clock.
  void now_pair(std::string& a, std::string& b) const {
    // The two are compared only when both were made by the read. With a given created_at of "x",
    // only updated_at becomes "NOW" and there is no pair to check.
    if (covers(a) && covers(b)) {
      EXPECT_EQ(a, b);
    }
    now(a);
    now(b);
  }
  static void uuid(std::string& id) {
    // A UUID is written in groups of 8, 4, 4, 4 and 12 digits, so index 14 is the first digit of
    // the third group, which holds the version; 4 means a random one. is_uuid_text runs first and
    // keeps the index in range. Ids given in a row, such as "i", stay.
    if (is_uuid_text(id) && id[14] == '4') id = "UUID";
  }
};

// Fallback for types that draw no id or time, such as HlcStamp. The plain overloads below win over
// this template. A type that makes up values and has no overload would fail its row, because the
// raw id or time stays in the text.
template <typename T>
void normalise(const ReadWindow&, T&) {}

// Records, drafts and reminders have no id step: a missing id reads as empty in these types, and a
// drawn one would have to show up as a difference.
void normalise(const ReadWindow& w, Record& r) { w.now_pair(r.created_at, r.updated_at); }
void normalise(const ReadWindow& w, VaultDraft& d) { w.now_pair(d.created_at, d.updated_at); }
void normalise(const ReadWindow& w, Reminder& r) { w.now_pair(r.created_at, r.updated_at); }
// Unlike a record, a category gets a fresh id when the key is missing, and so do projects,
// templates and login history entries.
void normalise(const ReadWindow& w, Category& c) {
  ReadWindow::uuid(c.id);
  w.now_pair(c.created_at, c.updated_at);
}
void normalise(const ReadWindow& w, Project& p) {
  ReadWindow::uuid(p.id);
  w.now_pair(p.created_at, p.updated_at);
}
void normalise(const ReadWindow& w, Template& t) {
  ReadWindow::uuid(t.id);
  w.now_pair(t.created_at, t.updated_at);
}
void normalise(const ReadWindow& w, LoginHistoryEntry& e) {
  ReadWindow::uuid(e.id);
  w.now(e.occurred_at);
}
// The nested record goes through its own overload first, since its times are made in the same
// read. The entry's id is left alone because a missing one stays empty. The reminders are not
// touched, so a row that gives some must give their times too.
void normalise(const ReadWindow& w, RecycleBinEntry& e) {
  normalise(w, e.record);
  w.now(e.deleted_at);
  if (w.covers(e.purge_at, kThirtyDays)) e.purge_at = "NOW+30d";
}
// More specialised than the fallback, so lists come here and each element gets the overload for
// its type.
template <typename T>
void normalise(const ReadWindow& w, std::vector<T>& list) {
  for (T& element : list) normalise(w, element);
}

// The writer's result is copied by pointer and length into a std::string, so that it compares with
// the expected text and can be fed back to a reader.
std::string written(const auto& value) {
  const auto text = json::to_json_text(value);
  return std::string(text.data(), text.size());
}

// Reads every input as T from text and from a tree and compares the normalised, written value.
template <typename T>
void expect_reads(std::initializer_list<std::string_view> inputs, std::string_view expected) {
  // A failed ASSERT returns from this function only: the remaining inputs of the row are skipped,
  // and the test goes on with its next row.
  for (std::string_view input : inputs) {
    SCOPED_TRACE(std::string(input));
    // Opened anew for each input and before either read, so that the times made by both fall
    // inside it.
    ReadWindow w;
    auto from_text = json::read_json_text<T>(input, true);
    ASSERT_TRUE(from_text) << from_text.error();
    normalise(w, *from_text);
    EXPECT_EQ(written(*from_text), expected);

    // The tree comes from the same input, so both paths are held to one expected text. A
    // difference between the text reader and the tree reader shows as one of the two comparisons
    // failing.
    auto tree = json::parse_json_tree(input);
    ASSERT_TRUE(tree) << tree.error();
    auto from_tree = json::read_json_value_consuming<T>(std::move(*tree));
    ASSERT_TRUE(from_tree) << from_tree.error();
    normalise(w, *from_tree);
    EXPECT_EQ(written(*from_tree), expected);
  }
}

// The written form after normalising, hence "NOW" for both times. The older optional members, from
// category to reminder, are missing because a record leaves them out when unset.
constexpr std::string_view kRecordDefault =
    R"({"id":"","category_id":"","template_id":"","project_id":"","title":"","fields":{},"favorite":false,)"
    R"("view_count":0,"tags":[],"reminder_enabled":false,"reminder_ids":[],"created_at":"NOW","updated_at":"NOW",)"
    R"("field_security_metadata":{}})";

// In the array form the position picks the member, in the order in which the members are written,
// and members past the end of the array take their defaults. In the object form the order of keys
// does not matter. The output order is fixed, so one expected text serves all inputs of a row.
TEST(ReadValues, DefaultsAndShortForms) {
  // The two forms can be mixed at any level: the first input is an object with an array for
  // kdf_params, the second the reverse. [1,2,3] gives memory 1, time 2 and parallelism 3.
  expect_reads<VaultFile>(
      {R"({"format":"f","version":1,"kdf":"k","kdf_params":[1,2,3],"cipher":"c","salt":"s","nonce":"n",)"
       R"("ciphertext":"x","created_at":"a","updated_at":"b"})",
       R"(["f",1,"k",{"parallelism":3,"time_cost":2,"memory_cost_kib":1},"c","s","n","x","a","b"])"},
      // Only the ten first-generation keys are written: every later member holds its unset value.
      R"({"format":"f","version":1,"kdf":"k","kdf_params":{"memory_cost_kib":1,"time_cost":2,"parallelism":3},)"
      R"("cipher":"c","salt":"s","nonce":"n","ciphertext":"x","created_at":"a","updated_at":"b"})");

  // Keys match by case, so "Title" is an unknown key and is skipped, leaving title empty. A null
  // category or reminder counts as absent.
  expect_reads<Record>({"{}", "[]", R"({"Title":"x","category":null,"reminder":null})"}, kRecordDefault);
  expect_reads<Record>({R"(["i","c","t"])"},
                       R"({"id":"i","category_id":"c","template_id":"t","project_id":"","title":"","fields":{},)"
                       R"("favorite":false,"view_count":0,"tags":[],"reminder_enabled":false,"reminder_ids":[],)"
                       R"("created_at":"NOW","updated_at":"NOW","field_security_metadata":{}})");
  // The first input fills all twenty positions, the second names the same members in reverse
  // order. Nested values use short forms as well: ["1"] sets only created_at of the metadata and
  // [false] only enabled of the reminder. A category is read from "api_key" or from
  // {"api_key":null}, and is written as the string.
  expect_reads<Record>(
      {R"(["i","c","t","p","T",{"k":"v"},true,5,["x","x"],true,["m"],"a","b",{"k":["1"]},"api_key","u","h","s","n",[false]])",
       R"({"reminder":{"enabled":false},"notes":"n","secret":"s","url_or_host":"h","username":"u",)"
       R"("category":{"api_key":null},"field_security_metadata":{"k":{"created_at":"1"}},"updated_at":"b",)"
       R"("created_at":"a","reminder_ids":["m"],"reminder_enabled":true,"tags":["x","x"],"view_count":5,)"
       R"("favorite":true,"fields":{"k":"v"},"title":"T","project_id":"p","template_id":"t","category_id":"c","id":"i"})"},
      R"({"id":"i","category_id":"c","template_id":"t","project_id":"p","title":"T","fields":{"k":"v"},"favorite":true,)"
      R"("view_count":5,"tags":["x","x"],"reminder_enabled":true,"reminder_ids":["m"],"created_at":"a","updated_at":"b",)"
      R"("field_security_metadata":{"k":{"created_at":"1","secret_updated_at":"","imported_at":"","source":""}},)"
      R"("category":"api_key","username":"u","url_or_host":"h","secret":"s","notes":"n","reminder":{"enabled":false,)"
      R"("title":"","remind_at":"","advance_days":[],"notify_in_app":true,"notify_telegram":false,)"
      R"("message_template":"记录即将到期，请检查续费。"}})");
  // A given created_at does not become the missing updated_at; older flat keys stay beside fields.
  expect_reads<Record>({R"({"created_at":"x","fields":{"username":"f"},"username":"u"})"},
                       R"({"id":"","category_id":"","template_id":"","project_id":"","title":"",)"
                       R"("fields":{"username":"f"},"favorite":false,"view_count":0,"tags":[],"reminder_enabled":false,)"
                       R"("reminder_ids":[],"created_at":"x","updated_at":"NOW","field_security_metadata":{},"username":"u"})");

  // The third input holds keys that a record has and a draft lacks; they are skipped like other
  // unknown keys. A draft writes an absent reminder as null, where a record leaves the key out.
  expect_reads<VaultDraft>({"{}", "[]", R"({"view_count":1,"reminder_ids":[],"field_security_metadata":{}})"},
                           R"({"id":"","source_record_id":"","category_id":"","template_id":"","project_id":"",)"
                           R"("title":"","fields":{},"favorite":false,"tags":[],"reminder_enabled":false,)"
                           R"("reminder":null,"created_at":"NOW","updated_at":"NOW"})");
  // The second position of a draft is source_record_id, so category_id comes third here and not
  // second as in a record.
  expect_reads<VaultDraft>({R"(["i","s","c"])"},
                           R"({"id":"i","source_record_id":"s","category_id":"c","template_id":"","project_id":"",)"
                           R"("title":"","fields":{},"favorite":false,"tags":[],"reminder_enabled":false,)"
                           R"("reminder":null,"created_at":"NOW","updated_at":"NOW"})");

  expect_reads<ReminderInput>({"{}", "[]"}, R"({"enabled":true,"title":"","remind_at":"","advance_days":[],)"
                                            R"("notify_in_app":true,"notify_telegram":false,)"
                                            R"("message_template":"记录即将到期，请检查续费。"})");
  expect_reads<ReminderInput>({R"([false,"t"])"},
                              R"({"enabled":false,"title":"t","remind_at":"","advance_days":[],"notify_in_app":true,)"
                              R"("notify_telegram":false,"message_template":"记录即将到期，请检查续费。"})");
  // An empty message stays empty; the days keep their order, repeats and signs.
  expect_reads<ReminderInput>({R"({"message_template":"","advance_days":[7,1,1,-3]})"},
                              R"({"enabled":true,"title":"","remind_at":"","advance_days":[7,1,1,-3],"notify_in_app":true,)"
                              R"("notify_telegram":false,"message_template":""})");

  // last_sent_at is written as null when absent, which keeps it apart from an empty text.
  expect_reads<Reminder>({"{}", "[]"}, R"({"id":"","record_id":"","enabled":true,"title":"","remind_at":"",)"
                                       R"("repeat":"none","advance_days":[],"notify_in_app":true,"notify_telegram":false,)"
                                       R"("message_template":"记录即将到期，请检查续费。","last_sent_at":null,)"
                                       R"("created_at":"NOW","updated_at":"NOW"})");
  expect_reads<Reminder>({R"(["i","r",false])", R"({"last_sent_at":null,"enabled":false,"record_id":"r","id":"i"})"},
                         R"({"id":"i","record_id":"r","enabled":false,"title":"","remind_at":"","repeat":"none",)"
                         R"("advance_days":[],"notify_in_app":true,"notify_telegram":false,)"
                         R"("message_template":"记录即将到期，请检查续费。","last_sent_at":null,)"
                         R"("created_at":"NOW","updated_at":"NOW"})");

  // purge_at follows the time of the read, never a given deleted_at.
  expect_reads<RecycleBinEntry>({"{}", "[]"}, std::string(R"({"id":"","record":)") + std::string(kRecordDefault) +
                                                  R"(,"reminders":[],"deleted_at":"NOW","purge_at":"NOW+30d"})");
  // Both rules meet here: deleted_at keeps the given 2024 date while purge_at is 30 days from now.
  // The record given as [] still gets all its defaults.
  expect_reads<RecycleBinEntry>({R"({"deleted_at":"2024-01-01T00:00:00Z","record":[]})"},
                                std::string(R"({"id":"","record":)") + std::string(kRecordDefault) +
                                    R"(,"reminders":[],"deleted_at":"2024-01-01T00:00:00Z","purge_at":"NOW+30d"})");

  // "Id" is not the key "id", so the third input draws a fresh id like the other two.
  expect_reads<Category>({"{}", "[]", R"({"Id":"x"})"},
                         R"({"id":"UUID","name":"","icon":"tag","default_template_id":"","sort_order":0,)"
                         R"("created_at":"NOW","updated_at":"NOW"})");
  expect_reads<Category>({R"({"name":"网站"})"},
                         R"({"id":"UUID","name":"网站","icon":"tag","default_template_id":"","sort_order":0,)"
                         R"("created_at":"NOW","updated_at":"NOW"})");
  expect_reads<Category>({R"(["i","n"])"}, R"({"id":"i","name":"n","icon":"tag","default_template_id":"",)"
                                           R"("sort_order":0,"created_at":"NOW","updated_at":"NOW"})");
  expect_reads<Project>({"{}", "[]", R"({"Name":"x"})"},
                        R"({"id":"UUID","name":"","description":"","sort_order":0,"created_at":"NOW","updated_at":"NOW"})");
  // The smallest 32-bit value is accepted as a sort order and written back unchanged.
  expect_reads<Project>({R"(["i","n","d",-2147483648])"},
                        R"({"id":"i","name":"n","description":"d","sort_order":-2147483648,"created_at":"NOW",)"
                        R"("updated_at":"NOW"})");
  // Missing ip_address and region read as fixed texts and not as empty ones, and success reads as
  // true.
  expect_reads<LoginHistoryEntry>({"{}", "[]"},
                                  R"({"id":"UUID","vault_name":"","device_id":"","device_name":"","success":true,)"
                                  R"("auth_mode":"","ip_address":"本机","region":"不可用","failure_code":"",)"
                                  R"("occurred_at":"NOW"})");

  expect_reads<Template>({"{}", "[]"}, R"({"id":"UUID","name":"","type":"custom","color":"#4F6DF5","is_system":false,)"
                                       R"("fields":[],"created_at":"NOW","updated_at":"NOW"})");
  // Naming a type does not bring in that type's fields, color or name: the defaults are those of a
  // template without a type.
  expect_reads<Template>({R"({"type":"server"})"},
                         R"({"id":"UUID","name":"","type":"server","color":"#4F6DF5","is_system":false,)"
                         R"("fields":[],"created_at":"NOW","updated_at":"NOW"})");
  expect_reads<TemplateField>({"{}", "[]"}, R"({"key":"","label":"","field_type":"text","sensitive":false,)"
                                            R"("required":false,"placeholder":"","options":[],"sort_order":0})");
  // "text" stands in only for a missing field_type. A given empty one stays empty, in either form.
  expect_reads<TemplateField>({R"(["k","l",""])", R"({"field_type":"","label":"l","key":"k"})"},
                              R"({"key":"k","label":"l","field_type":"","sensitive":false,"required":false,)"
                              R"("placeholder":"","options":[],"sort_order":0})");

  // telegram_message_safe_mode reads as true when missing, so a short array such as [true] turns
  // telegram on with safe mode still on.
  expect_reads<NotificationSettings>({"{}", "[]"}, R"({"telegram_enabled":false,"telegram_bot_token":"",)"
                                                   R"("telegram_chat_id":"","telegram_message_safe_mode":true})");
  expect_reads<NotificationSettings>({"[true]"}, R"({"telegram_enabled":true,"telegram_bot_token":"",)"
                                                 R"("telegram_chat_id":"","telegram_message_safe_mode":true})");
  // Only enabled is written: the lock's other member is left out of the text while it is unset.
  expect_reads<AppLockSettings>({"{}", "[]"}, R"({"enabled":false})");
  expect_reads<BackupAutomationTarget>({"{}", "[]"},
                                       R"({"enabled":false,"automatic":false,"trigger":"on_change",)"
                                       R"("interval_minutes":60,"keep_latest":30,"backup_dir":"","last_backup_at":"",)"
                                       R"("pending":false})");
  expect_reads<BackupAutomationTarget>({R"([true,false,"interval"])"},
                                       R"({"enabled":true,"automatic":false,"trigger":"interval",)"
                                       R"("interval_minutes":60,"keep_latest":30,"backup_dir":"","last_backup_at":"",)"
                                       R"("pending":false})");
  // Defaults are filled in at each level on its own. A target that gives only enabled gets the
  // rest, and a remote that is missing reads the same as one given as {}.
  expect_reads<BackupAutomationSettings>(
      {R"({"local":{"enabled":true}})", R"([[true]])", R"([{"enabled":true},{}])"},
      R"({"local":{"enabled":true,"automatic":false,"trigger":"on_change","interval_minutes":60,"keep_latest":30,)"
      R"("backup_dir":"","last_backup_at":"","pending":false},"remote":{"enabled":false,"automatic":false,)"
      R"("trigger":"on_change","interval_minutes":60,"keep_latest":30,"backup_dir":"","last_backup_at":"",)"
      R"("pending":false}})");

  // The older sync_token has no key in the written text, although the type still has the member.
  expect_reads<ServerSyncSettings>(
      {"{}", "[]"},
      R"({"enabled":false,"automatic":false,"server_url":"","backup_upload_token":"","device_sync_token":"",)"
      R"("account_id":"","vault_id":"","totp_bound":false,"remote_version":"","remote_hash":"","last_sync_at":"",)"
      R"("last_sync_hash":"","status":"not_configured"})");
  expect_reads<RemoteUnlockSettings>(
      {"{}", "[]"},
      R"({"enabled":false,"server_url":"","account_id":"","vault_id":"","device_binding_required":false,)"
      R"("device_id":"","device_name":"","device_public_key":"","server_share_version":0,"status":"not_configured",)"
      R"("bound_at":"","last_verified_at":""})");
  // schema_version and security_epoch start at 1 and not at 0, so a written 0 means something
  // other than a missing key.
  expect_reads<SyncMetadata>({"{}", "[]"},
                             R"({"schema_version":1,"security_epoch":1,"security_operation_id":"","logical_counter":0,)"
                             R"("field_versions":{},"tombstones":{}})");
  expect_reads<HlcStamp>({"{}", "[]"}, R"({"wall_time_ms":0,"counter":0,"device_id":""})");
  // The nested settings carry defaults that are not zero either, such as remind_every_days 30 and
  // check_changed_only true, and they must appear even when the whole account_breach object is
  // missing.
  expect_reads<PasswordHealthState>(
      {"{}", "[]"},
      R"({"last_local_scan_at":"","last_breach_scan_at":"","stale_password_days":365,"breach_results":[],)"
      R"("ignored_issues":[],"scoring_version":"tessaryn-health-v1","last_account_breach_scan_at":"",)"
      R"("account_breach":{"enabled":false,"provider":"tessaryn_proxy","hibp_api_key":"",)"
      R"("hibp_api_key_configured":false,"remind_after_unlock":true,"remind_every_days":30,)"
      R"("check_changed_only":true},"account_breach_results":[],"breach_event_metadata":[],)"
      R"("stealer_log":{"enabled":false,"provider":"","verified_domain":"","explicit_consent":false,)"
      R"("subscription_confirmed":false,"full_email_authorized":false},"stealer_log_results":[]})");
  // Null and missing read alike for the two optionals, and absence is written as null, so the keys
  // are there either way.
  expect_reads<BreachCheckCache>({"{}", "[]", R"({"breached":null,"breach_count":null})"},
                                 R"({"record_id":"","field_key":"","checked_at":"","breached":null,"breach_count":null,)"
                                 R"("provider_version":"","error":"","status":"","provider":"","password_updated_at":""})");
  expect_reads<FieldSecurityMetadata>({"{}", "[]", R"({"Source":"x"})"},
                                      R"({"created_at":"","secret_updated_at":"","imported_at":"","source":""})");
}

// Setting the two timestamps, the id and the ids and times of the default catalogue aside, a
// missing key of the document takes the field of a new document.
void set_aside_drawn_values(const ReadWindow& w, VaultData& doc) {
  // Only the members that a new document fills with drawn values need this. A document list that a
  // read may fill by default with new ids or times has to be added here.
  ReadWindow::uuid(doc.vault_id);
  w.now_pair(doc.created_at, doc.updated_at);
  normalise(w, doc.categories);
  normalise(w, doc.templates);
}

// The expected side comes from new_vault_data, so a change to the default catalogue is followed by
// this test, apart from the two counts below.
TEST(ReadValues, DocumentDefaultsAreANewDocument) {
  testing::TestEnv env;
  VaultData expected = new_vault_data(env);
  ReadWindow w;
  // The expected values are overwritten outright, without a check. The values read must earn the
  // same placeholders by passing the checks of ReadWindow.
  for (auto& t : expected.templates) {
    t.id = "UUID";
    t.created_at = t.updated_at = "NOW";
  }
  for (auto& c : expected.categories) {
    c.id = "UUID";
    c.created_at = c.updated_at = "NOW";
  }
  expected.vault_id = "UUID";
  expected.created_at = expected.updated_at = "NOW";

  // "Records" differs in case from "records" and "extra" is unknown; both are skipped, whatever
  // they hold, and the document is still a new one.
  for (std::string_view input : {"{}", "[]", R"({"Records":[],"extra":{"a":[1,2]}})"}) {
    SCOPED_TRACE(std::string(input));
    auto from_text = read_vault_data_a(input);
    ASSERT_TRUE(from_text) << from_text.error();
    // Nine categories and fourteen templates are the size of the default catalogue. Adding to or
    // removing from it means changing these numbers, here and in the test below.
    ASSERT_EQ(from_text->categories.size(), 9u);
    ASSERT_EQ(from_text->templates.size(), 14u);
    set_aside_drawn_values(w, *from_text);
    EXPECT_EQ(written(*from_text), written(expected));

    auto from_tree = vault_data_from_value(*json::parse_json_tree(input));
    ASSERT_TRUE(from_tree) << from_tree.error();
    set_aside_drawn_values(w, *from_tree);
    EXPECT_EQ(written(*from_tree), written(expected));
  }

  // Each read draws its own id, and every element its own.
  auto a = read_vault_data_a("{}");
  auto b = read_vault_data_a("{}");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->vault_id, b->vault_id);
  EXPECT_NE(a->categories[0].id, b->categories[0].id);
  // Present elements with no members, in both forms, must each draw an id. One default value
  // copied into each element would give equal ids and fail here.
  auto two = read_vault_data_a(R"({"categories":[{},{}],"projects":[[],[]],"login_history":[{},{}]})");
  ASSERT_TRUE(two);
  EXPECT_NE(two->categories[0].id, two->categories[1].id);
  EXPECT_NE(two->projects[0].id, two->projects[1].id);
  EXPECT_NE(two->login_history[0].id, two->login_history[1].id);
}

TEST(ReadValues, DocumentKeysAreTakenAsTheyStand) {
  // The first two positions are vault_data_version and vault_id. The rest, templates included,
  // come from the defaults of a new document.
  auto short_array = read_vault_data_a(R"([7,"v-1"])");
  ASSERT_TRUE(short_array) << short_array.error();
  EXPECT_EQ(short_array->vault_data_version, 7u);
  EXPECT_EQ(short_array->vault_id, "v-1");
  EXPECT_EQ(short_array->templates.size(), 14u);

  auto old = read_vault_data_b(R"({"vault_data_version":1,"templates":[]})");
  ASSERT_TRUE(old) << old.error();
  EXPECT_EQ(old->vault_data_version, 1u);  // not upgraded
  EXPECT_TRUE(old->templates.empty());     // nothing added to a list that is present

  // Reading does not apply the deleted types: the templates key is missing, so the full default
  // list of 14 comes in, and "wifi" is merely kept as listed.
  auto deleted = read_vault_data_a(R"({"deleted_system_template_types":["wifi"]})");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->templates.size(), 14u);
  EXPECT_EQ(deleted->deleted_system_template_types, std::vector<std::string>{"wifi"});

  // The elements of one list may use different forms. The second draft is an array, whose first
  // position is its id.
  auto with_drafts = vault_data_from_value(json::parse_json_tree(R"({"drafts":[{"id":"d1"},["d2"]],"x":null})").value());
  ASSERT_TRUE(with_drafts) << with_drafts.error();
  ASSERT_EQ(with_drafts->drafts.size(), 2u);
  EXPECT_EQ(with_drafts->drafts[1].id, "d2");
}

TEST(ReadValues, EscapedKeysMatchAndMapsKeepTheLaterValue) {
  auto r = json::read_json_text<Record>(R"({"t\u0069tle":"a","fields":{"k":"1","k":"2"}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->title, "a");
  EXPECT_EQ(r->fields, (std::unordered_map<std::string, std::string>{{"k", "2"}}));
}

TEST(ReadValues, OlderSyncTokenIsReadButNeverWrittenBack) {
  auto doc = read_vault_data_a(R"({"server_sync":{"sync_token":"old","status":"synced"}})");
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->server_sync.sync_token, "old");
  // In the array form the older token keeps its place after server_url. Removing the member would
  // shift each later position of such arrays.
  auto from_array = json::read_json_text<ServerSyncSettings>(R"([true,false,"u","old"])");
  ASSERT_TRUE(from_array);
  EXPECT_EQ(from_array->sync_token, "old");
  // Reading the written text again shows the token gone while status stays, so only that one
  // member is lost.
  auto again = read_vault_data_a(written(*doc));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->server_sync.sync_token, "");
  EXPECT_EQ(again->server_sync.status, "synced");
}

TEST(ReadValues, CommandArgumentsAreOnlyLookedAt) {
  // The record is const and is used again below, so the reader must copy its texts. A reader that
  // moved them out would leave the password empty.
  const nlohmann::json record = {{"id", "r"}, {"fields", {{"password", "p"}}}, {"category", {{"mnemonic", nullptr}}}};
  auto r = record_from_value_b(record);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->category, RecordCategory::mnemonic);
  EXPECT_EQ(record.at("fields").at("password"), "p");  // the argument keeps its texts

  const nlohmann::json draft = nlohmann::json::array({"d", "s", "c"});
  auto d = vault_draft_from_value(draft);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->category_id, "c");

  // Through the command layer's overloads: a record is looked at, settings are taken over.
  nlohmann::json record_arg = record;
  // The std::type_identity argument carries no data; it only picks the overload, and with it
  // whether the argument is left as it was.
  auto r_arg = read_argument(record_arg, std::type_identity<Record>{});
  ASSERT_TRUE(r_arg) << r_arg.error();
  EXPECT_EQ(*r_arg, *r);
  // The whole argument is compared, so a single text moved out of it would fail here. The settings
  // below get no such check, because their overload may use up the argument.
  EXPECT_EQ(record_arg, record);
  nlohmann::json settings = {{"telegram_bot_token", "t"}};
  auto s_arg = read_argument(settings, std::type_identity<NotificationSettings>{});
  ASSERT_TRUE(s_arg) << s_arg.error();
  EXPECT_EQ(s_arg->telegram_bot_token, "t");
  nlohmann::json backup = nlohmann::json::array();
  auto b_arg = read_argument(backup, std::type_identity<BackupAutomationSettings>{});
  ASSERT_TRUE(b_arg) << b_arg.error();
  EXPECT_EQ(b_arg->local.keep_latest, 30u);

  // The members of those arguments, read by the engine as inside the document.
  EXPECT_EQ(json::read_json_value<std::optional<ReminderInput>>(nullptr).value(), std::nullopt);
  // An empty object is a present reminder made of defaults, unlike null, which gives no reminder
  // at all.
  EXPECT_EQ(json::read_json_value_consuming<std::optional<ReminderInput>>(nlohmann::json::object())->value().message_template,
            kDefaultReminderMessage);
  using OptionalCategory = std::optional<RecordCategory>;
  EXPECT_EQ(json::read_json_value<OptionalCategory>(nullptr).value(), std::nullopt);
  EXPECT_EQ(json::read_json_value<OptionalCategory>("api_key").value(), RecordCategory::api_key);
  // The braces build the object {"api_key": null}, the map form of a category.
  EXPECT_EQ(json::read_json_value<OptionalCategory>({{"api_key", nullptr}}).value(), RecordCategory::api_key);
  // Numbers are neither of the two accepted forms, and the message names both of them along with
  // the value found.
  EXPECT_EQ(json::read_json_value<OptionalCategory>(5).error(), "invalid type: integer `5`, expected string or map");

  // Both entries are wrong: null for "b", and an integer where "a" needs a text. The reader stops
  // at the first in the order of the tree, which sorts its keys, so the order in which they are
  // listed here has no effect.
  auto fsm = json::read_json_value<std::unordered_map<std::string, FieldSecurityMetadata>>({{"b", nullptr}, {"a", {1}}});
  ASSERT_FALSE(fsm);
  EXPECT_EQ(fsm.error(), "invalid type: integer `1`, expected a string");  // "a" sorts before "b"

  auto fields = json::read_json_value<std::vector<TemplateField>>(nlohmann::json::array({nlohmann::json::object()}));
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->at(0).field_type, "text");
  auto target = json::read_json_value<BackupAutomationTarget>(nlohmann::json::array());
  ASSERT_TRUE(target);
  EXPECT_EQ(target->keep_latest, 30u);
}

// The merge run reads each side's sync metadata alone: as the whole document reads it.
TEST(ReadValues, SyncMetadataAloneAsInsideTheDocument) {
  // schema_version and field_versions are left out on purpose of the comparison below: both ways
  // of reading must also fill in the same defaults.
  const std::string meta =
      R"({"logical_counter":7,"security_epoch":2,"tombstones":{"r1":{"wall_time_ms":5,"counter":1,"device_id":"d"}}})";
  auto alone = sync_metadata_from_json(json::parse_json_tree(meta).value());
  auto doc = vault_data_from_value(json::parse_json_tree(R"({"sync_metadata":)" + meta + "}").value());
  ASSERT_TRUE(alone) << alone.error();
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(*alone, doc->sync_metadata);
  EXPECT_EQ(alone->logical_counter, 7u);
  EXPECT_EQ(alone->tombstones.at("r1").counter, 1u);
  // A value that is neither an object nor an array is an error and does not fall back to default
  // metadata.
  EXPECT_FALSE(sync_metadata_from_json(5));
}

TEST(ReadValues, ConsumingAndLookingGiveTheSameRecord) {
  // The times are given: a missing one reads as now, and the two reads may fall in different seconds.
  const char* text = R"({"id":"r","tags":["a"],"view_count":3,"reminder":[true,"t","2024-06-01",[3,-1]],)"
                     R"("created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-02T00:00:00Z"})";
  const nlohmann::json tree = json::parse_json_tree(text).value();
  auto looked = record_from_value_b(tree);
  // The consuming read gets a copy of its own, which it may empty. The tree itself is const and
  // serves as the source for both reads.
  auto consumed = json::read_json_value_consuming<Record>(nlohmann::json(tree));
  ASSERT_TRUE(looked && consumed);
  EXPECT_EQ(*looked, *consumed);
  // In the array form of the reminder, advance_days is the fourth position, after enabled, title
  // and remind_at.
  EXPECT_EQ(looked->reminder->advance_days, (std::vector<std::int32_t>{3, -1}));
  // Trees built in code hold integers as signed: they read like parsed ones.
  auto built = json::read_json_value_consuming<std::vector<Record>>(nlohmann::json::array({{{"view_count", 3}}}));
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->at(0).view_count, 3u);
}

}  // namespace
}  // namespace tessaryn::vault
