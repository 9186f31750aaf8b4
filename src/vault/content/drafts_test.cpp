/*
 * Tests the draft commands against a test vault, comparing three places: the session's document,
 * the device's drafts entry and the stored vault file. Drafts are built in the test world and sent
 * through save_draft; its JSON answer is parsed back to get the generated id and times. The cases
 * cover the refusals, replacement, removal when a draft matches its record, and a lock followed by
 * an unlock.
 */
#include "vault/content/drafts.hpp"

#include <gtest/gtest.h>

#include "vault/content/content_test_support.hpp"

namespace tessaryn::vault {
namespace {

using testing::ContentWorld;
using testing::parse;

// Starts from a valid category and template, so a test has to spoil just the part it wants
// refused.
struct DraftWorld : ContentWorld {
  VaultDraft draft(std::string title, testing::Fields fields = {}) const {
    VaultDraft d;
    d.category_id = category;
    d.template_id = tmpl;
    d.title = std::move(title);
    d.fields = std::move(fields);
    return d;
  }
  // Reads back what the device holds. It loads into a copy of the document, which leaves the
  // session's own list untouched.
  std::vector<VaultDraft> device_drafts() {
    VaultData loaded = doc();
    EXPECT_TRUE(content.device_store().load_local_drafts(loaded, false, vault_key().span()));
    return loaded.drafts;
  }
};

TEST(SaveDraft, RefusalTable) {
  DraftWorld w;
  // A record that is deleted at once gives an id that was real but is no longer among the records.
  const std::string id = w.add("t");
  ASSERT_TRUE(delete_record(w.state, id, w.content));
  // Two rows also fix the order of the checks: the blank draft has a bad category too, and the bad
  // template comes with a bad project. Only the first failing check may answer.
  const struct {
    const char* what;
    std::function<void(VaultDraft&)> edit;
    const char* error;
  } cases[] = {
      {"blank", [](VaultDraft& d) { d.title = " "; d.fields = {{"a", "  "}}; d.category_id = "x"; },
       "空白内容不会保存到未完成记录"},
      {"category", [](VaultDraft& d) { d.category_id = "x"; }, "类目不存在"},
      {"template before project", [](VaultDraft& d) { d.template_id = "x"; d.project_id = "x"; }, "模板不存在"},
      {"project", [](VaultDraft& d) { d.project_id = "x"; }, "项目不存在"},
      {"source in the bin", [&](VaultDraft& d) { d.source_record_id = id; }, "原记录不存在"},
  };
  for (const auto& c : cases) {
    VaultDraft d = w.draft("标题");
    c.edit(d);
    auto answer = save_draft(w.state, d, w.content);
    ASSERT_FALSE(answer) << c.what;
    EXPECT_EQ(answer.error(), c.error) << c.what;
  }
  // No refusal may leave its draft behind in the list.
  EXPECT_TRUE(w.doc().drafts.empty());
  EXPECT_TRUE(save_draft(w.state, w.draft(" ", {{"a", "x"}}), w.content));  // one value is enough
}

TEST(SaveDraft, NewThenReplacedInPlaceAndStoredOnTheDevice) {
  DraftWorld w;
  const VaultDraft first = parse<VaultDraft>(save_draft(w.state, w.draft("a", {{"pin", "1234"}}), w.content));
  EXPECT_EQ(first.id.size(), 36u);
  EXPECT_EQ(first.created_at, first.updated_at);
  EXPECT_EQ(first.fields.at("pin"), "1234");  // drafts come back unmasked
  ASSERT_TRUE(save_draft(w.state, w.draft("b"), w.content));

  // The world's clock moves only when told to, so without this step the two updated_at values
  // could not differ.
  w.clock.advance(std::chrono::minutes(5));
  VaultDraft again = first;
  again.title = "a2";
  const VaultDraft replaced = parse<VaultDraft>(save_draft(w.state, again, w.content));
  EXPECT_EQ(replaced.created_at, first.created_at);
  EXPECT_NE(replaced.updated_at, first.updated_at);
  // Two drafts, not three: the resent id replaced its entry, and index 0 shows that it kept its
  // place.
  ASSERT_EQ(w.doc().drafts.size(), 2u);
  EXPECT_EQ(w.doc().drafts[0].title, "a2");
  EXPECT_EQ(w.device_drafts(), w.doc().drafts);
  EXPECT_TRUE(w.stored().drafts.empty());  // never in the vault file
  EXPECT_EQ(parse<VaultDraft>(get_draft_for_edit(w.state, first.id)).fields.at("pin"), "1234");
}

TEST(SaveDraft, IdenticalToItsRecordRemovesItsDrafts) {
  DraftWorld w;
  RecordInput in = w.input("t", {{"host", "h"}});
  in.tags = {"a", "b"};
  const std::string id = parse<Record>(add_record(w.state, in, w.content)).id;
  // The title differs from the record's only by spaces, so it is the host value h2 that makes this
  // draft worth keeping.
  VaultDraft edit = w.draft(" t ", {{"host", "h2"}});
  edit.source_record_id = id;
  edit.tags = {"a", "b"};
  ASSERT_TRUE(save_draft(w.state, edit, w.content));
  ASSERT_TRUE(save_draft(w.state, w.draft("other"), w.content));

  edit.fields = {{"host", "h"}, {"note", " "}};  // an extra blank value still differs
  // save_draft works on its own copy, so edit still has no id and this adds a second draft for the
  // same record: 1 + 1 + the unrelated one = 3.
  ASSERT_TRUE(save_draft(w.state, edit, w.content));
  EXPECT_EQ(w.doc().drafts.size(), 3u);

  edit.id.clear();
  edit.fields = {{"host", "h"}};
  // Trimmed and without the empty text these are the record's tags again, so the whole draft now
  // matches. Both drafts of the record go and the unrelated one stays, 3 down to 1.
  edit.tags = {" a ", "", "b"};
  EXPECT_EQ(save_draft(w.state, edit, w.content).error(), "内容与原记录一致，不保存未完成记录");
  ASSERT_EQ(w.doc().drafts.size(), 1u);
  EXPECT_EQ(w.doc().drafts[0].title, "other");
  EXPECT_EQ(w.device_drafts(), w.doc().drafts);
}

TEST(Drafts, DeleteClearAndSurviveALock) {
  DraftWorld w;
  const std::string a = parse<VaultDraft>(save_draft(w.state, w.draft("a"), w.content)).id;
  ASSERT_TRUE(save_draft(w.state, w.draft("b"), w.content));
  EXPECT_EQ(delete_draft(w.state, "x", w.content).error(), "未完成记录不存在");
  EXPECT_EQ(get_draft_for_edit(w.state, "x").error(), "未完成记录不存在");
  ASSERT_TRUE(delete_draft(w.state, a, w.content));
  EXPECT_EQ(w.device_drafts().size(), 1u);

  // After the unlock the remaining draft must come back from the device entry, since the vault
  // file holds none.
  ASSERT_TRUE(lock_vault(w.state));
  ASSERT_TRUE(w.unlock());
  EXPECT_EQ(w.doc().drafts.size(), 1u);
  EXPECT_EQ(w.doc().drafts[0].title, "b");

  ASSERT_TRUE(clear_drafts(w.state, w.content));
  EXPECT_TRUE(w.doc().drafts.empty());
  EXPECT_TRUE(w.device_drafts().empty());
  // Without a vault id the device store refuses, and clear_drafts must pass that error text on.
  w.with_session([](VaultSession& s) { s.data.vault_id.clear(); });
  EXPECT_EQ(clear_drafts(w.state, w.content).error(), "local_drafts_vault_id_required");
}

}  // namespace
}  // namespace tessaryn::vault
