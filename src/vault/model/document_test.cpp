/*
 * Pins the exact JSON bytes of the vault model, then plays its writers off against one another.
 * Hand-written texts fix key order, omitted keys and escaping; after them, randomly filled
 * documents are compared with testing::to_ordered_json, with the value tree and with the forms
 * that write the records apart. The random filler walks the same schema tables as the writers, so
 * a member added to a table is filled here without further work, while the hand-written texts have
 * to be edited. Random cases use fixed seeds, so a failing one comes back on the next run.
 */
#include "vault/model/document.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "vault/model/constructors.hpp"
#include "vault/model/model_test_support.hpp"
#include "support/text.hpp"

namespace tessaryn::vault {
namespace {

using testing::SeededRandom;
using testing::TestEnv;

using tessaryn::testing::text;

// Sets only members whose keys are written in any case and leaves the optional older ones unset,
// so a test that sets one more member sees exactly one more key. Its result and kPlainRecord
// describe the same record and have to change together.
Record plain_record() {
  Record r;
  r.id = "r1";
  r.category_id = "c";
  r.template_id = "t";
  r.title = "T";
  r.created_at = "2024-05-01T08:00:00Z";
  r.updated_at = "2024-05-01T08:00:00Z";
  return r;
}

// The closing brace must stay the last byte: a test below adds a key by inserting just before it.
constexpr std::string_view kPlainRecord =
    R"({"id":"r1","category_id":"c","template_id":"t","project_id":"","title":"T","fields":{},"favorite":false,)"
    R"("view_count":0,"tags":[],"reminder_enabled":false,"reminder_ids":[],"created_at":"2024-05-01T08:00:00Z",)"
    R"("updated_at":"2024-05-01T08:00:00Z","field_security_metadata":{}})";

TEST(RecordJson, OlderKeysOnlyWhileSet) {
  Record r = plain_record();
  EXPECT_EQ(text(write_record_json(r)), kPlainRecord);
  r.secret = "x";
  std::string expected(kPlainRecord);
  // size() - 1 is the position of the final brace, so the new key lands inside the object and
  // after field_security_metadata, where the schema puts the older keys.
  expected.insert(expected.size() - 1, R"(,"secret":"x")");
  EXPECT_EQ(text(write_record_json(r)), expected);
}

TEST(RecordJson, FullRecord) {
  Record r = plain_record();
  r.project_id = "p";
  r.fields = {{"password", "p\"w"}};
  r.favorite = true;
  // The largest 64-bit value has to come out as its 20 digits; a writer that went through a signed
  // integer or a double would change it.
  r.view_count = std::numeric_limits<std::uint64_t>::max();
  r.tags = {"a", "标签"};
  r.reminder_enabled = true;
  r.reminder_ids = {"m1"};
  // The four texts fill the metadata in declaration order: created_at, secret_updated_at,
  // imported_at, source. The empty third one is still written, as "imported_at":"", so being empty
  // does not by itself drop a key.
  r.field_security_metadata = {{"password", {"2024-01-01T00:00:00Z", "s", "", "csv"}}};
  r.category = RecordCategory::server_password;
  r.username = "root";
  r.url_or_host = "10.0.0.1";
  r.notes = "n";
  ReminderInput in;
  in.title = "续费";
  in.remind_at = "2024-06-01";
  in.advance_days = {7, 1, -1};
  r.reminder = in;
  EXPECT_EQ(text(write_record_json(r)),
            R"({"id":"r1","category_id":"c","template_id":"t","project_id":"p","title":"T",)"
            R"("fields":{"password":"p\"w"},"favorite":true,"view_count":18446744073709551615,"tags":["a","标签"],)"
            R"("reminder_enabled":true,"reminder_ids":["m1"],"created_at":"2024-05-01T08:00:00Z",)"
            R"("updated_at":"2024-05-01T08:00:00Z","field_security_metadata":{"password":{"created_at":)"
            R"("2024-01-01T00:00:00Z","secret_updated_at":"s","imported_at":"","source":"csv"}},)"
            R"("category":"server_password","username":"root","url_or_host":"10.0.0.1","notes":"n",)"
            R"("reminder":{"enabled":true,"title":"续费","remind_at":"2024-06-01","advance_days":[7,1,-1],)"
            R"("notify_in_app":true,"notify_telegram":false,"message_template":"记录即将到期，请检查续费。"}})");
}

TEST(RecordJson, TextsAreEscapedAsStored) {
  Record r = plain_record();
  // The literal is broken after \x01 because a hex escape swallows every hex digit that follows,
  // and the next character is an e. The NUL is appended as a string of its own, since building
  // from a character pointer stops at the first NUL.
  r.title = std::string(
                "a\tb\"c\\d\x01"
                "e/f\x7f中文\n\b\f\r") +
            std::string(1, '\0');
  const std::string out = text(write_record_json(r));
  EXPECT_NE(out.find(R"("title":"a\tb\"c\\d\u0001e/f)"
                     "\x7f"
                     R"(中文\n\b\f\r\u0000")"),
            std::string::npos)
      << out;
}

TEST(RecordJson, EscapesFoundAtEveryPositionAndLength) {
  // Short texts, word-sized runs and tails: each special byte at each place.
  const std::string specials[] = {"\"", "\\", "\x01", "\x1f", "\n", std::string(1, '\0'), "\x7f", "é", "中"};
  // Lengths 1 to 20 go past two 8-byte words and one 16-byte block, with tails of different sizes
  // after them. A scanner that skips a byte at a word edge or in the tail fails at some length and
  // position, which the message prints.
  for (std::size_t len = 1; len <= 20; ++len) {
    for (std::size_t pos = 0; pos < len; ++pos) {
      for (const std::string& special : specials) {
        Record r = plain_record();
        r.title = std::string(len, 'a');
        // Exactly one byte is replaced, so a multi-byte special lengthens the text: "é" in a text
        // of 8 gives 9 bytes. That also moves what follows off its usual alignment.
        r.title.replace(pos, 1, special);
        ASSERT_EQ(text(write_record_json(r)), testing::to_ordered_json(r).dump()) << len << " " << pos;
      }
    }
  }
}

TEST(MemberJson, GoldenForms) {
  // These aggregates are filled by position, so reordering the members of a type changes what the
  // values mean here as well as the key order expected below.
  Project p{"p", "名", "d\"", 0, "c", "u"};
  EXPECT_EQ(write_project_json(p),
            R"({"id":"p","name":"名","description":"d\"","sort_order":0,"created_at":"c","updated_at":"u"})");

  Category c{"c", "网站", "globe", "", -3, "a", "b"};
  EXPECT_EQ(
      write_category_json(c),
      R"({"id":"c","name":"网站","icon":"globe","default_template_id":"","sort_order":-3,"created_at":"a","updated_at":"b"})");

  Template t{"t", "n", "custom", "#4F6DF5", false, {new_template_field("k", "L", "select", true, false, {"x", "y"})},
             "a", "b"};
  EXPECT_EQ(
      write_template_json(t),
      R"({"id":"t","name":"n","type":"custom","color":"#4F6DF5","is_system":false,"fields":[{"key":"k",)"
      R"("label":"L","field_type":"select","sensitive":true,"required":false,"placeholder":"","options":["x","y"],)"
      R"("sort_order":0}],"created_at":"a","updated_at":"b"})");

  // An unset last_sent_at is written as null, unlike a record's unset older keys, which are left
  // out. The schema decides this member by member, so both behaviours need a text of their own.
  Reminder m;
  m.id = "m";
  m.advance_days = {7, 1, -1};
  m.created_at = m.updated_at = "z";
  EXPECT_EQ(
      write_reminder_json(m),
      R"({"id":"m","record_id":"","enabled":true,"title":"","remind_at":"","repeat":"none","advance_days":[7,1,-1],)"
      R"("notify_in_app":true,"notify_telegram":false,"message_template":"记录即将到期，请检查续费。",)"
      R"("last_sent_at":null,"created_at":"z","updated_at":"z"})");
  m.last_sent_at = "s";
  EXPECT_NE(write_reminder_json(m).find(R"("last_sent_at":"s")"), std::string::npos);

  VaultDraft d;
  d.id = "d";
  EXPECT_EQ(
      text(write_vault_draft_json(d)),
      R"({"id":"d","source_record_id":"","category_id":"","template_id":"","project_id":"","title":"",)"
      R"("fields":{},"favorite":false,"tags":[],"reminder_enabled":false,"reminder":null,"created_at":"","updated_at":""})");

  // With an empty password_hash the key disappears altogether, whether or not the lock is enabled
  // being told by the other key alone.
  EXPECT_EQ(text(write_app_lock_json({false, ""})), R"({"enabled":false})");
  EXPECT_EQ(text(write_app_lock_json({true, "h"})), R"({"enabled":true,"password_hash":"h"})");
  EXPECT_EQ(
      text(write_notification_settings_json({})),
      R"({"telegram_enabled":false,"telegram_bot_token":"","telegram_chat_id":"","telegram_message_safe_mode":true})");
  EXPECT_EQ(
      write_backup_settings_json({}),
      R"({"local":{"enabled":false,"automatic":false,"trigger":"on_change","interval_minutes":60,"keep_latest":30,)"
      R"("backup_dir":"","last_backup_at":"","pending":false},"remote":{"enabled":false,"automatic":false,)"
      R"("trigger":"on_change","interval_minutes":60,"keep_latest":30,"backup_dir":"","last_backup_at":"","pending":false}})");
}

TEST(VaultDataJson, VaultVersionOnlyWhenSet) {
  TestEnv t;
  VaultData doc = new_vault_data(t);
  std::string out = text(write_vault_data_json(doc));
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test that does not scan the document.
  EXPECT_EQ(out.rfind(R"({"vault_data_version":3,"vault_id":")", 0), 0u);
  EXPECT_EQ(out.find("vault_version"), std::string::npos);
  EXPECT_NE(out.find(R"(,"sync_metadata":{"schema_version":1,"security_epoch":1,"security_operation_id":"",)"
                     R"("logical_counter":0,"field_versions":{},"tombstones":{}}})"),
            std::string::npos);
  EXPECT_EQ(out.back(), '}');
  EXPECT_NE(out.find(R"("projects":[],)"), std::string::npos);

  doc.vault_version = 2;
  out = text(write_vault_data_json(doc));
  // The two braces before the comma close tombstones and sync_metadata, so the match proves
  // vault_version is the last key of the document itself and not of a nested object.
  EXPECT_TRUE(out.ends_with(R"(}},"vault_version":2})")) << out.substr(out.size() - 40);
}

TEST(VaultDataValue, KeysSortedWithTheSameOmissions) {
  TestEnv t;
  VaultData doc = new_vault_data(t);
  std::string dumped = vault_data_to_value(doc).dump();
  EXPECT_EQ(dumped.rfind(R"({"app_lock":{"enabled":false},"backup_settings":)", 0), 0u);
  // Sorted order puts vault_id last only while vault_version is absent; once that is set below, it
  // sorts after vault_id and takes the end. The id is pasted in as it is, which holds as long as
  // it contains nothing that needs escaping.
  EXPECT_TRUE(dumped.ends_with(R"("vault_id":")" + doc.vault_id + R"("})"));
  doc.vault_version = 2;
  EXPECT_TRUE(vault_data_to_value(doc).dump().ends_with(R"("vault_version":2})"));

  Record r = plain_record();
  // The keys are given as z, a and expected as a, z: sorting reaches the nested maps as well as
  // the record's own keys.
  r.fields = {{"z", "1"}, {"a", "2"}};
  r.secret = "s";
  EXPECT_EQ(
      record_to_value(r).dump(),
      R"({"category_id":"c","created_at":"2024-05-01T08:00:00Z","favorite":false,"field_security_metadata":{},)"
      R"("fields":{"a":"2","z":"1"},"id":"r1","project_id":"","reminder_enabled":false,"reminder_ids":[],)"
      R"("secret":"s","tags":[],"template_id":"t","title":"T","updated_at":"2024-05-01T08:00:00Z","view_count":0})");
}

// ---- cross-check against an independent writer ----

// Text that exercises every escape: controls, quotes, backslashes, DEL, 2/3/4-byte UTF-8.
std::string random_text(SeededRandom& rng) {
  static const std::string_view pieces[] = {"a",    "Z", "0",  " ",  "\"", "\\", "/",  "\x7f", "é", "中", "文",
                                            "密码", "😀", "\t", "\n", "\r", "\b", "\f", "{",    "}", ",",  ":"};
  std::string out;
  // Between 0 and 11 pieces are joined, so empty texts occur too. The structural characters among
  // the pieces show that braces, commas and colons inside a text pass through unchanged.
  const auto n = rng.below(12);
  for (std::uint64_t i = 0; i < n; ++i) {
    if (rng.below(6) == 0)
      out.push_back(static_cast<char>(rng.below(0x20)));  // any control character, NUL included
    else
      out += pieces[rng.below(std::size(pieces))];
  }
  return out;
}

// Fills every member of a schema type with random values, walking the same tables.
template <typename M>
void randomize(M& value, SeededRandom& rng, int depth);

// The order of the branches matters: bool is an integral type, so it has to be caught before the
// integer case, and whatever matches no earlier branch is taken to be a type with a schema table.
// Every member is overwritten, including optionals, which are reset when the draw leaves them out.
template <typename M>
void randomize(M& value, SeededRandom& rng, int depth) {
  if constexpr (std::is_same_v<M, std::string>) {
    value = random_text(rng);
  } else if constexpr (std::is_same_v<M, bool>) {
    value = rng.below(2) == 1;
  } else if constexpr (std::is_integral_v<M>) {
    // Mostly 0 (to hit the unset rule), otherwise anything the width holds.
    value = rng.below(3) == 0 ? M{0} : static_cast<M>(rng.next());
  } else if constexpr (json::is_optional<M>::value) {
    if (rng.below(2)) {
      value.emplace();
      randomize(*value, rng, depth);
    } else {
      value.reset();
    }
  } else if constexpr (json::is_vector<M>::value) {
    // Past depth 6 lists stay empty, which keeps nested types from growing without end. In a whole
    // document the records list is filled at depth 1, a record at 2 and its own lists at 3, so
    // ordinary members are well inside the limit.
    value.resize(depth > 6 ? 0 : rng.below(4));
    for (auto& element : value) randomize(element, rng, depth + 1);
  } else if constexpr (json::is_text_map<M>::value) {
    value.clear();
    const auto n = depth > 6 ? 0 : rng.below(4);
    // A key drawn twice, such as the empty text, fills the same entry again, so the map can end up
    // with fewer than n entries.
    for (std::uint64_t i = 0; i < n; ++i) randomize(value[random_text(rng)], rng, depth + 1);
  } else if constexpr (json::has_enum_names<M>::value) {
    const auto& names = json::EnumNames<M>::names;
    // Drawing from the names table yields only enumerators that have a text to be written as.
    value = names[rng.below(names.size())].first;
  } else {
    json::for_each_field<M>([&](const auto& f) { randomize(value.*(f.member), rng, depth + 1); });
  }
}

TEST(VaultDataJson, MatchesAnIndependentWriterOnGeneratedDocuments) {
  for (std::uint64_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(seed);
    SeededRandom rng(seed);
    VaultData doc;
    randomize(doc, rng, 0);
    // Every third seed forces 0 over whatever was drawn, so that value is met for certain and not
    // left to chance.
    if (seed % 3 == 0) doc.vault_version = 0;
    const std::string ours = text(write_vault_data_json(doc));
    ASSERT_EQ(ours, testing::to_ordered_json(doc).dump());
    // The value form carries the same content.
    ASSERT_EQ(nlohmann::json::parse(ours), vault_data_to_value(doc));
    // Written with the records and recycle bin apart, the same bytes; lists emptied too.
    ASSERT_EQ(text(write_vault_data_json(doc, write_record_entities_json(doc))), ours);
    // The intervals overlap at seeds 20, 40 and 60, where both lists are empty at once; the other
    // multiples empty just one of them.
    if (seed % 4 == 0) doc.records.clear();
    if (seed % 5 == 0) doc.recycle_bin.clear();
    ASSERT_EQ(text(write_vault_data_json(doc, write_record_entities_json(doc))), text(write_vault_data_json(doc)));
  }
}

// The records written apart (in two parts at once from 64 records on): every element's text is
// that record's own text, and the document spliced from the parts is the whole writer's, at the
// sizes around the split.
TEST(VaultDataJson, RecordsWrittenApartGiveEachRecordsOwnText) {
  SeededRandom rng(42);
  // The record list is split at 64: 63 records go in one part, 64 in two of 32, 65 in 32 and 33,
  // and 129 in 64 and 65. Zero checks the bare "[]".
  for (const std::size_t count : {0u, 1u, 2u, 63u, 64u, 65u, 129u, 200u}) {
    SCOPED_TRACE(count);
    VaultData doc;
    doc.records.resize(count);
    for (Record& r : doc.records) randomize(r, rng, 0);
    // The remainder gives bins of 0, 1 or 2 entries, covering the empty list, a single element and
    // one comma.
    doc.recycle_bin.resize(count % 3);
    for (RecycleBinEntry& e : doc.recycle_bin) randomize(e, rng, 0);
    const WrittenEntities written = write_record_entities_json(doc);
    // Places are filled only by the form that writes in parts; the form using RecordTexts leaves
    // them empty and lists elements instead.
    ASSERT_EQ(written.records.places.size(), count);
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(written.records.element(i), text(write_record_json(doc.records[i]))) << i;
    for (std::size_t i = 0; i < doc.recycle_bin.size(); ++i)
      ASSERT_EQ(written.recycle_bin.element(i), text(write_recycle_bin_entry_json(doc.recycle_bin[i]))) << i;
    ASSERT_EQ(text(write_vault_data_json(doc, written)), text(write_vault_data_json(doc)));
  }
}

// Records written against the texts of an earlier write: a record equal to its earlier copy keeps
// that entry (its text and digest), found where it was or by its id elsewhere; every other one is
// written anew, without a digest. Whatever the earlier write held, every text is the record's own
// and the document is the whole writer's, byte for byte.
TEST(VaultDataJson, RecordTextsAreKeptOnlyForUnchangedRecords) {
  using Edit = void (*)(std::vector<Record>&);
  struct Case {
    const char* name;
    Edit edit;
  };
  // The edits steer records down different paths. Reversing or removing one shifts records, so
  // they miss at their old index and are found by id; the added record has the id "r1", unlike any
  // "record-N", and is found nowhere. With two ids swapped the lookup by id succeeds but the full
  // comparison refuses the entry, so both are written anew.
  const Case cases[] = {
      {"nothing", [](std::vector<Record>&) {}},
      {"one field", [](std::vector<Record>& r) { r[r.size() / 2].fields["notes"] = "改过的"; }},
      {"one field's marks", [](std::vector<Record>& r) { r.back().field_security_metadata["password"] = {}; }},
      {"one title, same length", [](std::vector<Record>& r) { r.front().title = r.front().title == "a" ? "b" : "a"; }},
      {"reversed", [](std::vector<Record>& r) { std::reverse(r.begin(), r.end()); }},
      {"one removed", [](std::vector<Record>& r) { r.erase(r.begin() + static_cast<std::ptrdiff_t>(r.size() / 3)); }},
      {"one added first", [](std::vector<Record>& r) { r.insert(r.begin(), plain_record()); }},
      {"an id twice", [](std::vector<Record>& r) { r.push_back(r.front()); }},
      {"ids swapped, contents kept",
       [](std::vector<Record>& r) { std::swap(r.front().id, r.back().id); }},
      {"all cleared", [](std::vector<Record>& r) { r.clear(); }},
  };
  // The size 3 stays below the 64-record threshold and runs on one thread, while 200 compares and
  // writes in two halves at once.
  for (const std::size_t count : {3u, 200u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(count));
      SeededRandom rng(7);
      VaultData doc;
      doc.records.resize(count);
      for (std::size_t i = 0; i < count; ++i) {
        randomize(doc.records[i], rng, 0);
        // Random ids could repeat or be empty, which would blur the lookup by id; numbered ones
        // are distinct, so only the edit can introduce a duplicate.
        doc.records[i].id = "record-" + std::to_string(i);
      }
      WrittenEntities first = write_record_entities_json(doc, nullptr);
      ASSERT_TRUE(first.record_texts);
      ASSERT_EQ(first.record_texts->entries.size(), count);
      // Each earlier entry by its address, with a digest to tell it by.
      std::map<const RecordTexts::Entry*, Record> earlier;
      for (auto& entry : first.record_texts->entries) {
        // The writer itself never fills in a digest, so one found later can only have travelled
        // with its entry. The value is a mere marker.
        entry->digest = std::array<std::uint8_t, 16>{1};
        earlier.emplace(entry.get(), entry->record);
      }
      // Copied before the edit, because the check further down asks whether a record existed in
      // the earlier document.
      const std::vector<Record> before = doc.records;
      c.edit(doc.records);

      // The pointer is moved in so that the call is the sole owner: it takes entries out of the
      // earlier texts and drops the rest.
      const WrittenEntities next = write_record_entities_json(doc, std::move(first.record_texts));
      ASSERT_EQ(text(write_vault_data_json(doc, next)), text(write_vault_data_json(doc)));
      ASSERT_EQ(next.record_texts->entries.size(), doc.records.size());
      std::set<const RecordTexts::Entry*> taken;
      for (std::size_t i = 0; i < doc.records.size(); ++i) {
        SCOPED_TRACE(i);
        const RecordTexts::Entry& entry = *next.record_texts->entries[i];
        EXPECT_EQ(next.records.element(i), text(write_record_json(doc.records[i])));
        EXPECT_EQ(text(entry.text), text(write_record_json(doc.records[i])));
        EXPECT_EQ(entry.record, doc.records[i]);
        // Equality is looked for at any position, so a record that merely moved counts as
        // unchanged and is expected to keep its entry.
        const bool unchanged = std::count(before.begin(), before.end(), doc.records[i]) > 0;
        const bool kept = earlier.count(&entry) > 0;
        if (kept) {
          EXPECT_TRUE(taken.insert(&entry).second);  // one entry is never kept twice
          EXPECT_EQ(earlier.at(&entry), doc.records[i]);
          EXPECT_TRUE(entry.digest.has_value());
        } else {
          EXPECT_FALSE(entry.digest.has_value());
        }
        // An id seen twice keeps one entry; a record of its own otherwise keeps its own.
        if (std::string(c.name) != "an id twice" || i + 1 < doc.records.size()) EXPECT_EQ(kept, unchanged);
      }
    }
  }
}

}  // namespace
}  // namespace tessaryn::vault
