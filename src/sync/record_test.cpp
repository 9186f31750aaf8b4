/*
 * Runs commits against small test vaults and compares the sync metadata before and after, to pin
 * down which paths a commit stamps, which it tombstones and how the counter moves. Most tests go
 * one way: a world is set up, its metadata is copied, one change is committed, and the difference
 * of the two copies is held against an exact set of paths. Others put the session into a state a
 * plain edit does not give, such as a foreign envelope, kept texts of a replaced document or a
 * damaged replica entry, and then commit. The order matters: a copy taken before the setup would
 * count the setup's own stamps.
 */
#include "sync/record.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>

#include <fmt/format.h>

#include "sync/sync_test_support.hpp"
#include "sync_merge/recording.hpp"
#include "vault/content/categories.hpp"
#include "vault/content/records.hpp"
#include "vault/codec/readers.hpp"
#include "vault/model/document.hpp"
#include "vault/store/container.hpp"
#include "vault/store/master_password.hpp"
#include "vault/store/rekey.hpp"
#include "vault/store/replica_id.hpp"

namespace tessaryn::sync {
namespace {

using vault::VaultSession;

using Ids = std::map<std::string, std::string>;
using Paths = std::set<std::string>;

// One case of the table test. `setup` may be null and its commits are not counted; `change` is the
// part measured. The two path functions are called after `change`, because the ids they look up
// may be put into the map by either step.
struct StampRow {
  const char* name;
  std::function<void(SyncWorld&, Ids&)> setup;
  std::function<void(SyncWorld&, Ids&)> change;
  std::function<Paths(const Ids&)> stamped;
  std::function<Paths(const Ids&)> tombstoned;
};

// A change made on the working document and committed through the commit road.
void commit_edit(SyncWorld& w, const std::function<void(vault::VaultData&)>& edit) {
  // The edit goes straight into the session's data, past the content functions, so the commit has
  // to find it by comparison alone. A failed assertion leaves this helper only; the calling test
  // goes on with the failure noted.
  w.with_session([&](VaultSession& s) { edit(s.data); });
  ASSERT_TRUE(vault::save_vault(w.state, *w.ctx));
}

// Stands for an empty expected set, which is still compared: a single path stamped there fails the
// row.
Paths none(const Ids&) { return {}; }

// Checks for each row the exact paths, the counters, the device id, the wall time and the copy on
// disk.
TEST(RecordSyncChanges, EachCommitStampsWhatItChanged) {
  const StampRow rows[] = {
      {"rename a category", [](SyncWorld& w, Ids& ids) { ids["c"] = w.doc().categories.front().id; },
       [](SyncWorld& w, Ids& ids) {
         // The icon and default template are passed back as they were, so the name is the one
         // member that differs and the one path expected.
         const vault::Category c = w.doc().categories.front();
         ASSERT_TRUE(vault::rename_category(w.state, {ids["c"], "改过的名字", c.icon, c.default_template_id}, *w.ctx));
       },
       [](const Ids& ids) { return Paths{"/categories/" + ids.at("c") + "/name"}; }, none},
      {"add a record", nullptr, [](SyncWorld& w, Ids& ids) { ids["r"] = w.add("新记录"); },
       [](const Ids& ids) { return Paths{"/record_entities/" + ids.at("r")}; }, none},
      {"move a record into the bin", [](SyncWorld& w, Ids& ids) { ids["r"] = w.add("新记录"); },
       [](SyncWorld& w, Ids& ids) { ASSERT_TRUE(vault::delete_record(w.state, ids["r"], w.content)); },
       [](const Ids& ids) {
         // An entity keeps its id and its path when it goes from the records to the bin. So the
         // move shows as three changed members of one entity, not as a tombstone and a new entity.
         const std::string r = "/record_entities/" + ids.at("r");
         return Paths{r + "/location", r + "/deleted_at", r + "/purge_at"};
       },
       none},
      {"purge it from the bin",
       [](SyncWorld& w, Ids& ids) {
         // Adding and deleting both happen in the setup, which leaves the purge as the one step
         // measured: the whole entity gets a tombstone and no member is stamped.
         ids["r"] = w.add("新记录");
         ASSERT_TRUE(vault::delete_record(w.state, ids["r"], w.content));
       },
       [](SyncWorld& w, Ids& ids) {
         ASSERT_TRUE(vault::permanently_delete_recycle_bin_record(w.state, ids["r"], w.content));
       },
       none, [](const Ids& ids) { return Paths{"/record_entities/" + ids.at("r")}; }},
      {"remove a member of an object",
       [](SyncWorld& w, Ids& ids) { ids["r"] = w.add("新记录", {{"host", "h"}, {"username", "u"}}); },
       [](SyncWorld& w, Ids& ids) {
         // A member erased inside a living entity is stamped at its own path, like a changed one.
         // Tombstones are expected where a whole entity goes, as in the purge row.
         vault::Record r = w.stored_record(ids["r"]);
         r.fields.erase("username");
         ASSERT_TRUE(vault::update_record(w.state, r, w.content));
       },
       [](const Ids& ids) { return Paths{"/record_entities/" + ids.at("r") + "/record/fields/username"}; }, none},
      {"reorder an id-keyed array", nullptr,
       [](SyncWorld& w, Ids&) {
         // Elements of such an array are matched by id, so their order alone is no change: nothing
         // is stamped and the counter must stay where it was.
         commit_edit(w, [](vault::VaultData& d) { std::reverse(d.categories.begin(), d.categories.end()); });
       },
       none, none},
      {"one text of deleted_system_template_types", nullptr,
       [](SyncWorld& w, Ids&) {
         // The list holds plain texts without ids, so it is stamped as a whole: the expected path
         // ends at the list and does not name the added text.
         commit_edit(w, [](vault::VaultData& d) { d.deleted_system_template_types.push_back("custom_gone"); });
       },
       [](const Ids&) { return Paths{"/deleted_system_template_types"}; }, none},
      {"an id with a slash and a tilde", nullptr,
       [](SyncWorld& w, Ids&) {
         // The id becomes one segment of the path and is escaped as in a JSON Pointer, "~" to "~0"
         // and "/" to "~1". So "a/b~c" gives "a~1b~0c"; unescaped, the slash would split it into
         // two segments.
         commit_edit(w, [](vault::VaultData& d) {
           vault::Category c = d.categories.front();
           c.id = "a/b~c";
           d.categories.push_back(c);
         });
       },
       [](const Ids&) { return Paths{"/categories/a~1b~0c"}; }, none},
      {"only untracked and device-local parts", nullptr,
       [](SyncWorld& w, Ids&) {
         // These edits are written to the file but lie outside the comparison. Should one of them
         // come to be tracked, its path would turn up here as an unexpected stamp.
         commit_edit(w, [](vault::VaultData& d) {
           vault::VaultDraft draft;
           draft.id = "draft-1";
           d.drafts.push_back(draft);
           vault::LoginHistoryEntry login;
           login.id = "login-1";
           d.login_history.push_back(login);
           d.password_health.last_local_scan_at = "2025-01-01T09:00:00Z";
           d.backup_settings.remote.last_backup_at = "2025-01-01T09:00:00Z";
           d.backup_settings.remote.pending = true;
           d.server_sync.status = "synced";
           d.server_sync.remote_hash = "abc";
         });
       },
       none, none},
  };
  // A new world for each row, so no row sees the counter, stamps or records left by another.
  for (const StampRow& row : rows) {
    SCOPED_TRACE(row.name);
    SyncWorld w;
    Ids ids;
    if (row.setup) row.setup(w, ids);
    // Copied after the setup and before the change; this is the line between what is ignored and
    // what is measured.
    const vault::SyncMetadata before = w.metadata();
    row.change(w, ids);
    const vault::SyncMetadata after = w.metadata();

    const vault::HlcStampMap stamped = changed_entries(before.field_versions, after.field_versions);
    const vault::HlcStampMap tombstoned = changed_entries(before.tombstones, after.tombstones);
    // The sets must be equal, so a path too many fails as surely as a missing one.
    EXPECT_EQ(paths_of(stamped), row.stamped(ids));
    EXPECT_EQ(paths_of(tombstoned), row.tombstoned(ids));

    // One counter per entry, following on from the last one; the device is this vault's replica.
    const std::size_t taken = stamped.size() + tombstoned.size();
    // Moving a record into the bin stamps three paths, so from a counter of 5 it must end at 8,
    // with the lowest new stamp at 6 and the highest at 8.
    EXPECT_EQ(after.logical_counter, before.logical_counter + taken);
    const std::string replica = *vault::load_sync_replica_id(*w.ctx, w.vault_id());
    std::set<std::uint64_t> counters;
    for (const auto* map : {&stamped, &tombstoned})
      for (const auto& [path, stamp] : *map) {
        counters.insert(stamp.counter);
        EXPECT_EQ(stamp.device_id, replica);
        // Holds because the world's clock gives the same time now as during the commit; a clock
        // that moved on in between would break this comparison.
        EXPECT_EQ(stamp.wall_time_ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                                          w.clock.now().time_since_epoch()).count());
      }
    // With nothing stamped the set of counters is empty, and reading its first or last element
    // would be undefined.
    if (taken != 0) {
      EXPECT_EQ(*counters.begin(), before.logical_counter + 1);
      EXPECT_EQ(*counters.rbegin(), after.logical_counter);
    }
    // Stamped in memory is stamped on disk.
    EXPECT_EQ(w.stored().sync_metadata, after);
  }
}

// The stamps without their device ids (each world has a replica id of its own).
std::map<std::string, std::pair<std::int64_t, std::uint64_t>> stamp_places(const vault::HlcStampMap& map) {
  // Wall time and counter stay in the result, so comparing two such maps also compares the order
  // in which places were stamped.
  std::map<std::string, std::pair<std::int64_t, std::uint64_t>> out;
  for (const auto& [path, stamp] : map) out[path] = {stamp.wall_time_ms, stamp.counter};
  return out;
}

// What a commit keeps of the document it sealed stands in for opening the file at the next
// commit: a run of edits stamps the same places, in the same order, as when every commit reads
// the file, and the kept state names the envelope the commit wrote.
TEST(RecordSyncChanges, WhatTheLastCommitKeptStampsAsReadingTheFile) {
  // Both worlds run these steps in the same order, each with its own id map. A step that creates a
  // record files its id under a label, and both maps must end with the same labels, since the
  // renaming below looks each one up in the other map.
  const std::function<void(SyncWorld&, Ids&)> steps[] = {
      [](SyncWorld& w, Ids& ids) { ids["a"] = w.add("甲", {{"host", "h"}, {"username", "u"}}); },
      [](SyncWorld& w, Ids& ids) { ids["b"] = w.add("乙"); },
      [](SyncWorld& w, Ids& ids) {
        // Changes one field, adds another and sets the tags in one commit, so several stamps of
        // one entity have an order to compare.
        vault::Record r = w.stored_record(ids["a"]);
        r.fields["username"] = "v";
        r.fields["password"] = "p";
        r.tags = {"t"};
        ASSERT_TRUE(vault::update_record(w.state, r, w.content));
      },
      [](SyncWorld& w, Ids&) {
        commit_edit(w, [](vault::VaultData& d) {
          d.categories.front().name = "新名字";
          d.deleted_system_template_types.push_back("gone");
        });
      },
      [](SyncWorld& w, Ids& ids) { ASSERT_TRUE(vault::delete_record(w.state, ids["b"], w.content)); },
      [](SyncWorld& w, Ids& ids) {
        ASSERT_TRUE(vault::permanently_delete_recycle_bin_record(w.state, ids["b"], w.content));
      },
      [](SyncWorld& w, Ids& ids) {
        // The same id twice: the later one is the entity.
        commit_edit(w, [&](vault::VaultData& d) {
          // The copy goes to the end and so counts as the entity for this id. The next step edits
          // the last record, which is this copy, and not the first one.
          vault::Record twin = d.records.front();
          twin.title = "twin";
          d.records.push_back(twin);
        });
      },
      [](SyncWorld& w, Ids&) { commit_edit(w, [](vault::VaultData& d) { d.records.back().title = "twin 2"; }); },
      [](SyncWorld& w, Ids&) { commit_edit(w, [](vault::VaultData&) {}); },
      // Enough records that a commit writes them in two halves at once (with ids alike in both
      // worlds, so their stamps come in one order); then edits on both sides of the halves'
      // boundary and at the end, the same records in another order, and one of the second half
      // moved into the bin.
      [](SyncWorld& w, Ids& ids) {
        commit_edit(w, [&](vault::VaultData& d) {
          const vault::Record model = d.records.front();
          for (int k = 0; k < 150; ++k) {
            vault::Record r = model;
            // The number is padded to twelve digits, so 75 ends in "000000000075" and the ids sort
            // by number. Being the same in both worlds, they also survive the renaming below
            // unchanged.
            r.id = fmt::format("00000000-0000-4000-8000-{:012}", k);
            r.title = "批量 " + std::to_string(k);
            ids["bulk " + std::to_string(k)] = r.id;
            d.records.push_back(std::move(r));
          }
        });
      },
      [](SyncWorld& w, Ids&) {
        commit_edit(w, [](vault::VaultData& d) {
          const std::size_t n = d.records.size();
          // Two records with one id come before the 150 added, so n is 152 and the places are 2,
          // 75, 76 and 151: the first of the bulk, the two at the middle and the last.
          for (const std::size_t at : {n - 150, n / 2 - 1, n / 2, n - 1}) d.records[at].fields["notes"] = "改";
        });
      },
      [](SyncWorld& w, Ids&) {
        // For the bulk this changes the order alone. The two records that share an id also swap
        // places, so the earlier one is now the later and becomes the entity, and its different
        // title is a change to stamp.
        commit_edit(w, [](vault::VaultData& d) { std::reverse(d.records.begin(), d.records.end()); });
      },
      [](SyncWorld& w, Ids& ids) { ASSERT_TRUE(vault::delete_record(w.state, ids["bulk 140"], w.content)); },
      [](SyncWorld& w, Ids& ids) {
        vault::Record r = w.stored_record(ids["bulk 75"]);
        r.title = "中间的";
        ASSERT_TRUE(vault::update_record(w.state, r, w.content));
      },
  };
  SyncWorld kept, read;
  Ids kept_ids, read_ids;
  // The worlds' own ids, by place, so paths can be compared across them.
  for (auto [w, ids] : {std::pair{&kept, &kept_ids}, std::pair{&read, &read_ids}}) {
    // Labels go by position, which works because both worlds start with the same categories,
    // projects and templates in the same order, whatever their ids are.
    const vault::VaultData d = w->doc();
    for (std::size_t k = 0; k < d.categories.size(); ++k) (*ids)["category " + std::to_string(k)] = d.categories[k].id;
    for (std::size_t k = 0; k < d.projects.size(); ++k) (*ids)["project " + std::to_string(k)] = d.projects[k].id;
    for (std::size_t k = 0; k < d.templates.size(); ++k) (*ids)["template " + std::to_string(k)] = d.templates[k].id;
  }
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    steps[i](kept, kept_ids);
    kept.with_session([](VaultSession& s) {
      // Without these two conditions the comparison would prove nothing: a world that had lost its
      // kept state would read the file too, and both would agree for the wrong reason.
      ASSERT_TRUE(s.recording_baseline);
      EXPECT_EQ(s.recording_baseline_envelope, vault::envelope_identity(s.file));
    });
    // The other world forgets what it kept before each commit, so each reads the last file.
    read.with_session([](VaultSession& s) { s.recording_baseline.reset(); });
    steps[i](read, read_ids);
    read.with_session([](VaultSession& s) { s.recording_baseline.reset(); });
  }
  // Rewrites the paths of one world into the ids of the other. For each label the first occurrence
  // of the old id is replaced, so "/record_entities/<id of a>/record/title" comes out with the
  // other world's id of "a". A label missing from the second map throws.
  const auto rename = [](std::map<std::string, std::pair<std::int64_t, std::uint64_t>> m, const Ids& from,
                         const Ids& to) {
    std::map<std::string, std::pair<std::int64_t, std::uint64_t>> out;
    for (const auto& [place, v] : m) {
      std::string path = place;
      for (const auto& [name, id] : from) {
        const std::size_t at = path.find(id);
        if (at != std::string::npos) path.replace(at, id.size(), to.at(name));
      }
      out[path] = v;
    }
    return out;
  };
  const vault::SyncMetadata a = kept.metadata(), b = read.metadata();
  // Counters are compared along with paths, so stamping the same places in another order fails
  // too.
  EXPECT_EQ(rename(stamp_places(a.field_versions), kept_ids, read_ids), stamp_places(b.field_versions));
  EXPECT_EQ(rename(stamp_places(a.tombstones), kept_ids, read_ids), stamp_places(b.tombstones));
  EXPECT_EQ(a.logical_counter, b.logical_counter);
  EXPECT_EQ(kept.stored().sync_metadata, a);
}

// An envelope the session did not seal itself (a downloaded or merged version put in its place)
// is opened: what the last commit kept describes another document.
TEST(RecordSyncChanges, AnotherEnvelopeInTheSessionIsOpened) {
  SyncWorld w;
  const std::string id = w.add("原来的标题");
  const std::string other = w.sealed_copy_text([&](vault::VaultData& d) {
    for (vault::Record& r : d.records)
      if (r.id == id) r.title = "另一台设备的标题";
  });
  auto envelope = vault::read_vault_file(other);
  ASSERT_TRUE(envelope);
  // Only the envelope is replaced; the working document keeps the old title. The empty commit that
  // follows must therefore find the title different from the envelope's. Had it compared with the
  // kept state, it would have found no change.
  w.with_session([&](VaultSession& s) { s.file = *envelope; });
  const vault::SyncMetadata before = w.metadata();
  commit_edit(w, [](vault::VaultData&) {});
  EXPECT_EQ(paths_of(changed_entries(before.field_versions, w.metadata().field_versions)),
            (Paths{"/record_entities/" + id + "/record/title"}));
}

// The records' texts a commit keeps: the next commit takes those of the records it did not
// change, with their digests, and writes the changed one anew.
TEST(RecordSyncChanges, UnchangedRecordsKeepTheirTextsAndDigests) {
  SyncWorld w;
  const std::string a = w.add("甲"), b = w.add("乙"), c = w.add("丙");
  commit_edit(w, [](vault::VaultData&) {});
  // Bare addresses that are compared and not read through. The same address after the next commit
  // shows that the entry was taken over, not merely rebuilt with equal content.
  std::vector<const vault::RecordTexts::Entry*> earlier;
  w.with_session([&](VaultSession& s) {
    ASSERT_TRUE(s.record_texts);
    ASSERT_EQ(s.record_texts->entries.size(), 3u);
    for (const auto& entry : s.record_texts->entries) {
      EXPECT_TRUE(entry->digest.has_value());
      earlier.push_back(entry.get());
    }
  });
  const vault::SyncMetadata before = w.metadata();
  commit_edit(w, [&](vault::VaultData& d) {
    for (vault::Record& r : d.records)
      if (r.id == b) r.title = "乙改";
  });
  EXPECT_EQ(paths_of(changed_entries(before.field_versions, w.metadata().field_versions)),
            (Paths{"/record_entities/" + b + "/record/title"}));
  w.with_session([&](VaultSession& s) {
    ASSERT_TRUE(s.record_texts);
    ASSERT_EQ(s.record_texts->entries.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      const auto& entry = s.record_texts->entries[i];
      EXPECT_EQ(entry->record, s.data.records[i]);
      EXPECT_TRUE(entry->digest.has_value());
      // Compares two truths: for the first and third record the entry must be the earlier object,
      // for the changed one it must be another. It relies on the records keeping their places
      // between the commits.
      EXPECT_EQ(entry.get() == earlier[i], s.data.records[i].id != b) << i;
    }
    // A copy for work away from the lock commits on its own: it starts without them.
    EXPECT_FALSE(vault::clone_session(s).record_texts);
    EXPECT_TRUE(s.record_texts);
  });
  (void)a;
  (void)c;
}

// A document put in the session's place (as a merge or an install does), with a record whose id
// the kept texts know but whose content is another: its text is written anew, so the digest the
// recording keeps is of the new content, and setting the record back to what the kept text
// said is a change.
TEST(RecordSyncChanges, KeptTextsOfAReplacedDocumentHideNoChange) {
  SyncWorld w;
  const std::string id = w.add("原来的标题");
  w.add("另一条");
  commit_edit(w, [](vault::VaultData&) {});
  const std::string other = w.sealed_copy_text([&](vault::VaultData& d) {
    for (vault::Record& r : d.records)
      if (r.id == id) r.title = "另一台设备的标题";
  });
  auto envelope = vault::read_vault_file(other);
  ASSERT_TRUE(envelope);
  w.with_session([&](VaultSession& s) {
    ASSERT_TRUE(s.record_texts);
    // The copy opens with the session's own key, so the document can be swapped without unlocking
    // again.
    auto opened = vault::open_vault_with_key(*envelope, s.vault_key.span());
    ASSERT_TRUE(opened);
    auto replaced = vault::read_vault_data_a(opened->view());
    ASSERT_TRUE(replaced);
    // Document and envelope are replaced together, while the kept record texts stay behind, still
    // describing the old title. That mismatch is what this test is about.
    s.data = std::move(*replaced);
    s.file = *envelope;
  });
  const vault::SyncMetadata before = w.metadata();
  commit_edit(w, [](vault::VaultData&) {});
  // Document and envelope agree, so nothing is stamped. The commit still has to write the record's
  // text anew, because the next step depends on its digest.
  EXPECT_EQ(paths_of(changed_entries(before.field_versions, w.metadata().field_versions)), Paths{});
  commit_edit(w, [&](vault::VaultData& d) {
    // Puts back exactly the title the old kept text had. If that text or its digest had outlived
    // the previous commit, the record would pass for unchanged and the stamp would be missing.
    for (vault::Record& r : d.records)
      if (r.id == id) r.title = "原来的标题";
  });
  EXPECT_EQ(paths_of(changed_entries(before.field_versions, w.metadata().field_versions)),
            (Paths{"/record_entities/" + id + "/record/title"}));
  EXPECT_EQ(w.stored_record(id).title, "原来的标题");
  w.with_session([&](VaultSession& s) {
    // Entries and records are paired by position, and each kept text must equal the record written
    // afresh.
    for (std::size_t i = 0; i < s.data.records.size(); ++i)
      EXPECT_EQ(vault::write_record_json(s.data.records[i]), s.record_texts->entries[i]->text);
  });
}

TEST(RecordSyncChanges, ARecordAddedBackDropsItsTombstone) {
  SyncWorld w;
  const std::string id = w.add("新记录");
  ASSERT_TRUE(vault::delete_record(w.state, id, w.content));
  // Copied while it is still in the bin, since the purge removes it. Adding back this copy brings
  // back the same id, and so the same path as the tombstone.
  const vault::Record record = w.doc().recycle_bin.front().record;
  ASSERT_TRUE(vault::permanently_delete_recycle_bin_record(w.state, id, w.content));
  const std::string path = "/record_entities/" + id;
  ASSERT_EQ(w.metadata().tombstones.count(path), 1u);

  commit_edit(w, [&](vault::VaultData& d) { d.records.push_back(record); });
  EXPECT_EQ(w.metadata().tombstones.count(path), 0u);
  // The entity is stamped as a whole at its own path, and as that is the commit's last stamp, it
  // holds the current counter.
  EXPECT_EQ(w.metadata().field_versions.at(path).counter, w.metadata().logical_counter);
}

// The walk over typed records stamps what the walk over the whole entity arrays stamps.
TEST(RecordSyncChanges, TheTypedEntityWalkMatchesTheArrayWalk) {
  const auto record = [](std::string id, std::string title) {
    vault::Record r;
    r.id = std::move(id);
    r.title = std::move(title);
    return r;
  };
  vault::VaultData before, after;
  // The ids name their cases: "keep" is unchanged, "edit" gets a new title, "gone" disappears,
  // "bin" and "restore" change places between records and bin. "twice" loses its first copy, but
  // the later one was the entity already, so nothing changes.
  before.records = {record("keep", "k"), record("edit", "old"), record("gone", "g"), record("bin", "b"),
                    record("twice", "first"), record("twice", "second")};
  before.recycle_bin = {{"restore", record("restore", "r"), {}, "2025-01-01T00:00:00Z", "2025-02-01T00:00:00Z"}};
  after.records = {record("new", "n"), record("keep", "k"), record("edit", "new"), record("restore", "r"),
                   record("twice", "second")};
  after.recycle_bin = {{"bin", record("bin", "b"), {}, "2025-01-01T00:00:00Z", "2025-02-01T00:00:00Z"}};
  const FixedClock clock{vault::testing::at_utc(2025, 1, 1, 0, 0, 0)};

  vault::SyncMetadata typed, whole;
  // Gives the id about to be added an old tombstone, which both walks must drop; that is why
  // "gone" is the one tombstone left at the end.
  typed.tombstones["/record_entities/new"] = {1, 1, "x"};
  // Copied after the tombstone is put in, so both walks start from equal metadata. With the same
  // device id and clock as well, a difference at the end can come from the walks alone.
  whole = typed;
  stamp_record_entity_changes(before, after, typed, "dev", clock);
  stamp_local_changes(*record_entity_values(before), *record_entity_values(after), "/record_entities", whole, "dev",
                      clock);
  EXPECT_EQ(typed, whole);
  EXPECT_EQ(paths_of(typed.tombstones), (Paths{"/record_entities/gone"}));
  EXPECT_TRUE(typed.field_versions.count("/record_entities/edit/record/title"));
}

// Refusals happen before anything is stamped or written.
class RecordRefusalTest : public ::testing::Test {
 protected:
  // Called last in a test, because the file text and metadata it copies must already include the
  // state the test prepared. It then tries to add a record and expects the given error, the same
  // file text and the same metadata.
  void expect_refused(std::string_view error) {
    const auto on_disk = vault::testing::read_text(w.file());
    const vault::SyncMetadata before = w.metadata();
    auto added = vault::add_record(w.state, w.input("新记录"), w.content);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), error);
    EXPECT_EQ(vault::testing::read_text(w.file()), on_disk);
    EXPECT_EQ(w.metadata(), before);
  }
  // GoogleTest builds a new fixture for each test, so each one starts with a world of its own.
  SyncWorld w;
};

TEST_F(RecordRefusalTest, ALastEnvelopeThatDoesNotOpen) {
  w.with_session([](VaultSession& s) {
    // Takes whichever of the two ciphertexts is in use and changes one character in the middle: an
    // "A" becomes "B", anything else becomes "A". So the text surely differs and keeps its length.
    // The change is made in the session's envelope, not in the file.
    std::string& text = s.file.data_ciphertext.empty() ? s.file.ciphertext : s.file.data_ciphertext;
    text[text.size() / 2] = text[text.size() / 2] == 'A' ? 'B' : 'A';
  });
  expect_refused(kPreviousStateUnavailable);
}

TEST_F(RecordRefusalTest, AReplicaEntryThatIsNotUtf8) {
  const vault::DeviceStore store = w.device_store();
  const auto entry = *store.device_secure_store_path(vault::kSyncReplicaEntry, w.vault_id());
  // 0xc3 opens a two-byte UTF-8 sequence and needs a following byte from 0x80 to 0xbf; 0x28 is not
  // one. The bytes go through the store's own write, so the entry can be read back and it is its
  // text that is refused.
  const std::uint8_t not_utf8[] = {'a', 0xc3, 0x28};
  ASSERT_TRUE(store.write_device_secure_blob(entry, not_utf8));
  expect_refused(vault::kSyncReplicaSecureStoreFailed);
}

TEST_F(RecordRefusalTest, AReplicaEntryThatDoesNotDecrypt) {
  const auto entry = *w.device_store().device_secure_store_path(vault::kSyncReplicaEntry, w.vault_id());
  // Written past the store as plain text, so reading fails a step earlier than in the test above,
  // and with the device store's error instead of the replica's.
  vault::testing::write_file_text(entry.string(), "not a protected blob");
  expect_refused(vault::kDeviceSecureStoreFailed);
}

TEST_F(RecordRefusalTest, AReadOnlySchemaRevertsContentAndKeepsDeviceParts) {
  vault::VaultDraft draft;
  draft.id = "draft-kept";
  // Set in memory without a commit, so the file knows none of the three. If they are there after
  // the refusal, they were carried over from the working document.
  w.with_session([&](VaultSession& s) {
    s.data.server_sync.status = std::string(kSyncSchemaReadOnly);
    s.data.server_sync.remote_hash = "kept-hash";
    s.data.drafts.push_back(draft);
  });
  const std::size_t records_before = w.doc().records.size();
  expect_refused(kSyncSchemaReadOnly);
  const vault::VaultData after = w.doc();
  // The record that add_record had put into the working document is gone again, as the content was
  // set back to the written version.
  EXPECT_EQ(after.records.size(), records_before);
  EXPECT_EQ(after.server_sync.status, kSyncSchemaReadOnly);
  EXPECT_EQ(after.server_sync.remote_hash, "kept-hash");
  ASSERT_EQ(after.drafts.size(), 1u);
  EXPECT_EQ(after.drafts.front().id, "draft-kept");

  // A commit that changes nothing compared still goes through in that state.
  commit_edit(w, [](vault::VaultData& d) { d.server_sync.last_sync_at = "2025-01-01T09:00:00Z"; });
}

TEST(ReplicaId, TheRekeyAndTheStampsShareOneId) {
  SyncWorld w;
  w.add("新记录");
  // Taken from a stamp made before the password change, so the id computed below from it matches
  // only if the rekey used the same replica id.
  const std::string stamp_device = w.metadata().field_versions.begin()->second.device_id;
  ASSERT_TRUE(vault::change_master_password(w.state, SecretString(vault::testing::kStrongPassword),
                                            SecretString(vault::testing::kOtherStrongPassword), std::nullopt, *w.ctx));
  // Read after the change: the security epoch used in the expected value must be the one the rekey
  // left in the document.
  const vault::VaultData d = w.doc();
  EXPECT_EQ(d.sync_metadata.security_operation_id,
            vault::rekey_operation_id(d.server_sync.account_id, d.vault_id, d.sync_metadata.security_epoch,
                                      stamp_device));
}

}  // namespace
}  // namespace tessaryn::sync
