/*
 * Checks what leaves the vault for the front end: the masked copies, the search over them, and the
 * read commands with their refusals. Each test builds a ContentWorld, plants records through its
 * helpers or by editing the session's data, and reads the result back, mostly by parsing the text
 * a command returned. Masking is looked at from several sides: as a field map, as raw text,
 * through search hits and against sensitive_field_value. Whole field maps and id lists are
 * compared, so an extra entry or a changed order of hits fails too.
 */
#include "vault/content/view.hpp"

#include <gtest/gtest.h>

#include "vault/content/content_test_support.hpp"
#include "vault/model/document.hpp"

namespace tessaryn::vault {
namespace {

using testing::ContentWorld;
using testing::Fields;
using testing::parse;

// A std::string rather than a view, so that kViewMarker + "pin" can build the key under which a
// masked field reports that it holds a value.
const std::string kViewMarker(kSecretPresenceMarker);

// Three reasons to mask meet in one record: a fragment in the key (login_password, 卡号), the
// template's sensitive flag (pin, and PIN through its normalised form), and neither (note,
// username), which pass through unchanged.
TEST(MaskSecretFields, KeyRuleTemplateFlagAndBlankValues) {
  ContentWorld w;
  VaultData doc = w.doc();
  // Records keep old keys after the template's were normalised ("PIN" → "pin").
  Record r;
  r.template_id = w.tmpl;
  // The api_secret value is blanks only. It is emptied like the others but gets no marker, because
  // the marker says that there is something to reveal.
  r.fields = {{"login_password", "p1"}, {"pin", "1234"},   {"PIN", "9876"}, {"api_secret", "   "},
              {"note", "plain"},         {"username", "bob"}, {"卡号", "6222"}};
  const Fields expected = {{"login_password", ""},       {kViewMarker + "login_password", "1"},
                           {"pin", ""},                  {kViewMarker + "pin", "1"},
                           {"PIN", ""},                  {kViewMarker + "PIN", "1"},
                           {"api_secret", ""},           {"note", "plain"},
                           {"username", "bob"},          {"卡号", ""},
                           {kViewMarker + "卡号", "1"}};
  EXPECT_EQ(mask_secret_fields(doc, r).fields, expected);

  // Without its template only the key rule is left.
  r.template_id = "missing";
  // With an unknown template id the flag on "pin" cannot be found and "1234" shows, while
  // login_password stays masked by its key alone.
  const Record masked = mask_secret_fields(doc, r);
  EXPECT_EQ(masked.fields.at("pin"), "1234");
  EXPECT_EQ(masked.fields.at("login_password"), "");
}

// Plants a distinct text in every place set up below that can hold a secret, then looks for those
// texts in the raw answer. A search of the whole text also catches a leak through a member that
// the parsed view would not be asked about.
TEST(VaultView, HoldsNoSecretsAndLeavesTheDocumentAlone) {
  ContentWorld w;
  // Secrets are distinctive texts: bare digits can turn up by chance in ids and times.
  const std::string id = w.add("站点", {{"host", "h"}, {"pin", "pin-1234-x"}});
  w.with_session([&](VaultSession& s) {
    s.data.app_lock = {true, "$argon2id$hash"};
    s.data.server_sync.sync_token = "sync-token-x";
    s.data.server_sync.backup_upload_token = "upload-token-x";
    s.data.server_sync.device_sync_token = "device-token-x";
    s.data.password_health.account_breach.hibp_api_key = "hibp-key-x";
    // A flat secret kept from an older file, beside the fields.
    s.data.records.at(0).secret = "legacy-secret-x";
    // Deleted records and drafts carry their own field maps, so they need masking of their own;
    // masking only data.records would let these two pin values through.
    RecycleBinEntry e;
    e.id = "bin-1";
    e.record.id = "bin-1";
    e.record.template_id = w.tmpl;
    e.record.fields = {{"pin", "bin-pin-5555-x"}};
    e.record.secret = "legacy-bin-secret-x";
    // The reminder is there to be dropped: the view must show the bin entry without it, while the
    // stored document keeps it.
    Reminder rem;
    rem.id = "rem-1";
    rem.record_id = "bin-1";
    e.reminders.push_back(rem);
    s.data.recycle_bin.push_back(e);
    VaultDraft d;
    d.id = "draft-1";
    d.template_id = w.tmpl;
    d.fields = {{"pin", "draft-pin-7777-x"}};
    s.data.drafts.push_back(d);
  });
  // Taken after the planting and before the read, so the comparison at the end shows whether
  // building the view changed the stored document.
  const VaultData before = w.doc();
  auto text = get_vault_data(w.state, w.content);
  ASSERT_TRUE(text);
  // "password_hash" is not one of the planted values: that name itself must not turn up in the
  // answer, so an emptied member under it would fail too.
  for (const char* secret : {"pin-1234-x", "bin-pin-5555-x", "draft-pin-7777-x", "argon2id", "sync-token-x",
                             "upload-token-x", "device-token-x", "hibp-key-x", "password_hash", "legacy-secret-x",
                             "legacy-bin-secret-x"})
    EXPECT_EQ(text->find(secret), std::string::npos) << secret;

  // What the front end may still know: that the lock is on, that a breach key is configured, and,
  // through the markers, which masked fields hold a value.
  const auto view = parse<VaultData>(text);
  EXPECT_TRUE(view.app_lock.enabled);
  EXPECT_TRUE(view.password_health.account_breach.hibp_api_key_configured);
  ASSERT_EQ(view.recycle_bin.size(), 1u);
  EXPECT_TRUE(view.recycle_bin[0].reminders.empty());
  EXPECT_EQ(view.recycle_bin[0].record.fields.at(kViewMarker + "pin"), "1");
  EXPECT_EQ(view.drafts.at(0).fields.at(kViewMarker + "pin"), "1");
  EXPECT_EQ(view.records.at(0).id, id);
  EXPECT_EQ(w.doc(), before);
  EXPECT_EQ(before.recycle_bin[0].reminders.size(), 1u);
}

// The stored view_count of 7 stands for every record until this device's usage entry names the
// record. The entry counts only when the vault id inside it is this vault's.
TEST(RecordSummaries, TakeDeviceCountsAndIgnoreAForeignEntry) {
  ContentWorld w;
  const std::string a = w.add("a");
  const std::string b = w.add("b");
  w.with_session([&](VaultSession& s) {
    for (Record& r : s.data.records) r.view_count = 7;
    // A stored key that is literally a presence marker: both answers mask it the same way.
    s.data.records[1].fields = {{"password", "p"}, {kViewMarker + "password", "stale"}, {kViewMarker + "note", "x"}};
  });
  const DeviceStore device = w.content.device_store();
  const std::string vault_id = w.doc().vault_id;
  // Writes the usage entry as a device-secure blob under this vault's path, whatever vault id the
  // usage itself carries. That is how the foreign entry further down lands where the reader looks.
  auto write_usage = [&](const LocalRecordUsageState& usage) {
    auto path = device.device_secure_store_path(kRecordUsageEntry, vault_id);
    ASSERT_TRUE(path);
    WipedString text = json::to_json_text(usage);
    ASSERT_TRUE(device.write_device_secure_blob(*path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
  };
  // The summaries, the search results and the whole view (what an unlock answers) agree.
  auto counts = [&] {
    // The whole view is the reference the two list commands must equal, so one map of counts
    // speaks for all three. The blank keyword makes the search return every record. EXPECT is used
    // because ASSERT does not compile in a function that returns a value.
    const auto view = parse<VaultData>(get_vault_data(w.state, w.content)).records;
    EXPECT_EQ(parse<std::vector<Record>>(get_records(w.state, w.content)), view);
    EXPECT_EQ(parse<std::vector<Record>>(search_records(w.state, " ", w.content)), view);
    std::map<std::string, std::uint64_t> out;
    for (const Record& r : view) out[r.id] = r.view_count;
    return out;
  };
  // Only a is named, so a shows 42 and b falls back to its stored 7.
  write_usage({vault_id, {{a, 42}}});
  EXPECT_EQ(counts(), (std::map<std::string, std::uint64_t>{{a, 42}, {b, 7}}));
  // Same path and same record id, but another vault's id inside: the 42 is ignored and a is back
  // at 7.
  write_usage({"another-vault", {{a, 42}}});
  EXPECT_EQ(counts(), (std::map<std::string, std::uint64_t>{{a, 7}, {b, 7}}));
  // A marker key holds "secret", so it is masked itself; the real marker replaces a stale one.
  const Fields masked = {{"password", ""},
                         {kViewMarker + "password", "1"},
                         {kViewMarker + "note", ""},
                         {kViewMarker + kViewMarker + "password", "1"},
                         {kViewMarker + kViewMarker + "note", "1"}};
  EXPECT_EQ(parse<std::vector<Record>>(get_records(w.state, w.content))[1].fields, masked);
}

// Hits come back in the order the records were added, which the blank keyword shows by returning
// all six.
TEST(SearchRecords, KeywordTable) {
  ContentWorld w;
  const std::string plain = w.add("Mail Server", {{"host", "h"}, {"note", "Backup ÄPFEL"}});
  const std::string greek = w.add("ΟΔΟΣ", {{"host", "h"}});
  const std::string turkish = w.add("İstanbul", {{"host", "h"}});
  // The title "zzz" shares nothing with "work", so that case can only succeed through the tag,
  // compared without regard to case.
  const std::string tagged = [&] {
    auto in = w.input("zzz");
    in.tags = {"Work"};
    return parse<Record>(add_record(w.state, std::move(in), w.content)).id;
  }();
  const std::string hidden = w.add("x", {{"host", "h"}, {"password", "needle1"}, {"api_secret", "needle2"}});
  const std::string pin = w.add("y", {{"host", "h"}, {"pin", "needle3"}});
  const std::vector<std::string> all = {plain, greek, turkish, tagged, hidden, pin};

  // The "title" case finds nothing, since keywords are held against values and not against field
  // keys.
  const struct {
    const char* keyword;
    std::vector<std::string> found;
  } cases[] = {
      {"   ", all},
      {"MAIL", {plain}},
      {"l sERVER", {plain}},  // ASCII text searched in place: a match that ends the text
      {"serverx", {}},        //   one that would run past its end
      {"ma mail", {}},        //   a partial match
      {"äpfel", {plain}},
      {"ÄPF", {plain}},
      {"οδος", {greek}},   // final sigma in the lowered title
      {" ΟΔΟΣ ", {greek}},
      {"İST", {turkish}},
      {"work", {tagged}},
      {"needle1", {}},
      {"needle2", {}},
      {"needle3", {}},  // masked by its template's flag, so not searchable either
      {"title", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ids;
    auto found = parse<std::vector<Record>>(search_records(w.state, c.keyword, w.content));
    for (const Record& r : found) ids.push_back(r.id);
    EXPECT_EQ(ids, c.found) << c.keyword;
    // The pin record turns up only for the blank keyword; this checks that search results are
    // masked copies as well, not the stored records.
    for (const Record& r : found)
      if (r.id == pin) {
        EXPECT_EQ(r.fields.at("pin"), "");
      }
  }
}

// What the masked view hides is hidden from search too: a field of type "password" whose box is
// not ticked (a custom template's), and the content of a free text marked sensitive.
TEST(SearchRecords, FindsNothingTheViewMasks) {
  // Neither "door" nor "content" holds a secret key fragment, and neither field is flagged in its
  // template, so only the field type and the sensitive_content value can hide them.
  ContentWorld w;
  std::string custom, free_text;
  w.with_session([&](VaultSession& s) {
    Template t = new_template("门禁", "custom_door", false,
                              {new_template_field("door", "门禁", "password", false, false, {}),
                               new_template_field("site", "地点", "text", false, false, {})},
                              w.ctx->model);
    // The id is copied before the template is moved into the document; afterwards t no longer
    // holds it reliably.
    custom = t.id;
    s.data.templates.push_back(std::move(t));
    for (const Template& t : s.data.templates)
      if (t.type == "free_text") free_text = t.id;
  });
  ASSERT_FALSE(free_text.empty());
  auto add = [&](const std::string& tmpl, std::string title, Fields fields) {
    // emplace copies the title into the fields first, because the next line moves it into the
    // input.
    fields.emplace("title", title);
    RecordInput in = w.input(std::move(title), std::move(fields));
    in.template_id = tmpl;
    return parse<Record>(add_record(w.state, std::move(in), w.content)).id;
  };
  const std::string door = add(custom, "a", {{"door", "needle-door"}, {"site", "needle-site"}});
  const std::string secret_note = add(free_text, "b", {{"content", "needle-note"}, {"sensitive_content", "true"}});
  const std::string open_note = add(free_text, "c", {{"content", "needle-open"}, {"sensitive_content", "false"}});

  // Each hidden needle has an open twin in a comparable place, needle-site and needle-open, so an
  // empty result cannot come from a search that finds nothing at all.
  const struct {
    const char* keyword;
    std::vector<std::string> found;
  } cases[] = {{"needle-door", {}}, {"needle-site", {door}}, {"needle-note", {}}, {"needle-open", {open_note}}};
  for (const auto& c : cases) {
    std::vector<std::string> ids;
    for (const Record& r : parse<std::vector<Record>>(search_records(w.state, c.keyword, w.content))) ids.push_back(r.id);
    EXPECT_EQ(ids, c.found) << c.keyword;
  }
  // The view masks the password-type field and the sensitive content, and reveal opens them.
  const VaultData doc = w.doc();
  const Record masked = mask_secret_fields(doc, w.stored_record(door));
  EXPECT_EQ(masked.fields.at("door"), "");
  EXPECT_EQ(masked.fields.at(kViewMarker + "door"), "1");
  EXPECT_EQ(masked.fields.at("site"), "needle-site");
  EXPECT_EQ(mask_secret_fields(doc, w.stored_record(secret_note)).fields.at("content"), "");
  // Revealing follows the same rule as masking: the field counts as sensitive through its type,
  // and the full value comes back.
  auto revealed = sensitive_field_value(doc, door, "door");
  ASSERT_TRUE(revealed);
  EXPECT_EQ(std::string_view(revealed->data(), revealed->size()), "needle-door");
}

// The edit command is the one read here that answers with the plain pin, since a form needs the
// real value. A deleted record is refused as not existing, a locked interface and a vault that was
// never opened each with their own error.
TEST(ReadCommands, GuardsAndRecordForEdit) {
  ContentWorld w;
  const std::string id = w.add("t", {{"host", "h"}, {"pin", "1234"}});
  EXPECT_EQ(parse<Record>(get_record_for_edit(w.state, id)).fields.at("pin"), "1234");
  ASSERT_TRUE(delete_record(w.state, id, w.content));
  EXPECT_EQ(get_record_for_edit(w.state, id).error(), "记录不存在");

  w.lock_interface();
  EXPECT_EQ(get_vault_data(w.state, w.content).error(), "应用界面已锁定");
  EXPECT_EQ(search_records(w.state, "t", w.content).error(), "应用界面已锁定");
  w.with_session([](VaultSession&) {});
  // A fresh state has no session, which is a different refusal from the locked interface above.
  VaultState empty;
  EXPECT_EQ(get_records(empty, w.content).error(), "保险库未解锁");
}

}  // namespace
}  // namespace tessaryn::vault
