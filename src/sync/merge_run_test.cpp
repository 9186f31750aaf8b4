// The merge of whole documents, on the record entities where the merge decides by stamps rather
// than by content: deletions against edits (ties included), additions against tombstones, places
// without evidence, a change made and undone, and records held twice. Each row names one record
// "x" and what the three documents and their stamps hold of it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sync/merge_run.hpp"

namespace tessaryn::sync {
namespace {

using vault::HlcStamp;
using vault::Record;
using vault::RecycleBinEntry;
using vault::VaultData;

Record record(const std::string& id, const std::string& title, const std::string& password = "p0") {
  Record r;
  r.id = id;
  r.title = title;
  r.fields["password"] = password;
  r.created_at = "2024-01-01T00:00:00Z";
  r.updated_at = r.created_at;
  return r;
}

VaultData with_records(std::vector<Record> records) {
  VaultData d;
  d.vault_id = "v";
  d.records = std::move(records);
  return d;
}

HlcStamp at(std::int64_t ms, const char* device) { return HlcStamp{ms, 1, device}; }

constexpr const char* kX = "/record_entities/x";

// What the merged document holds of record x: nothing, or its title and password (and whether it
// is in the bin).
std::string held(const VaultData& doc) {
  std::string out;
  for (const Record& r : doc.records)
    if (r.id == "x") out += "active " + r.title + " " + r.fields.at("password") + ";";
  for (const RecycleBinEntry& e : doc.recycle_bin)
    if (e.id == "x") out += "recycled " + e.record.title + ";";
  return out.empty() ? "absent" : out;
}

TEST(MergeDocuments, RecordEntitiesGoByTheirStampsWhereTheSidesDisagree) {
  const Record other = record("a", "kept");  // every document holds it alike
  struct Row {
    const char* name;
    std::optional<Record> base, local, remote;
    std::vector<std::pair<std::string, HlcStamp>> local_versions, local_tombstones, remote_versions,
        remote_tombstones;
    RemoteLineage lineage;
    const char* expected;
  };
  const Record x0 = record("x", "t0");
  const Row rows[] = {
      {"deleted here, edited there later: the edit survives", x0, std::nullopt, record("x", "t1"),
       {}, {{kX, at(10, "l")}}, {{std::string(kX) + "/record/title", at(20, "r")}}, {}, RemoteLineage::descends,
       "active t1 p0;"},
      {"deleted here, edited there earlier: gone", x0, std::nullopt, record("x", "t1"),
       {}, {{kX, at(30, "l")}}, {{std::string(kX) + "/record/title", at(20, "r")}}, {}, RemoteLineage::descends,
       "absent"},
      {"deleted here, edited there at the same stamp: this device's deletion", x0, std::nullopt, record("x", "t1"),
       {}, {{kX, at(20, "d")}}, {{std::string(kX) + "/record/title", at(20, "d")}}, {}, RemoteLineage::descends,
       "absent"},
      {"edited here, deleted there at the same stamp: this device's edit", x0, record("x", "t1"), std::nullopt,
       {{std::string(kX) + "/record/title", at(20, "d")}}, {}, {}, {{kX, at(20, "d")}}, RemoteLineage::descends,
       "active t1 p0;"},
      {"gone on one side without any evidence: this device's version", x0, record("x", "t0"), std::nullopt,
       {}, {}, {}, {}, RemoteLineage::descends, "active t0 p0;"},
      {"added there, added and deleted here later: gone", std::nullopt, std::nullopt, record("x", "t1"),
       {}, {{kX, at(30, "l")}}, {{kX, at(20, "r")}}, {}, RemoteLineage::descends, "absent"},
      {"added there, added and deleted here earlier: kept", std::nullopt, std::nullopt, record("x", "t1"),
       {}, {{kX, at(10, "l")}}, {{kX, at(20, "r")}}, {}, RemoteLineage::descends, "active t1 p0;"},
      {"a sibling holds one this device never had: kept without evidence", std::nullopt, std::nullopt,
       record("x", "t1"), {}, {}, {}, {}, RemoteLineage::sibling, "active t1 p0;"},
      {"changed and changed back here after a change there: both places merge", x0, record("x", "t0"),
       record("x", "t0", "p1"), {{std::string(kX) + "/record/title", at(40, "l")}}, {},
       {{std::string(kX) + "/record/fields/password", at(20, "r")}}, {}, RemoteLineage::descends, "active t0 p1;"},
      {"changed here only, newer stamps there: the unchanged side keeps it", x0, record("x", "t1"), x0,
       {{std::string(kX) + "/record/title", at(20, "l")}}, {}, {{std::string(kX) + "/record/title", at(30, "r")}},
       {}, RemoteLineage::descends, "active t0 p0;"},
      {"both changed one member: the newer stamp", x0, record("x", "t1"), record("x", "t2"),
       {{std::string(kX) + "/record/title", at(20, "l")}}, {}, {{std::string(kX) + "/record/title", at(30, "r")}},
       {}, RemoteLineage::descends, "active t2 p0;"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each side also changed a record of its own, so that neither list is taken whole.
    VaultData base = with_records({other, record("k", "k0"), record("q", "q0")});
    VaultData local = with_records({other, record("k", "k1"), record("q", "q0")});
    VaultData remote = with_records({other, record("k", "k0"), record("q", "q1")});
    if (row.base) base.records.push_back(*row.base);
    if (row.local) local.records.push_back(*row.local);
    if (row.remote) remote.records.push_back(*row.remote);
    for (const auto& [path, stamp] : row.local_versions) local.sync_metadata.field_versions[path] = stamp;
    for (const auto& [path, stamp] : row.local_tombstones) local.sync_metadata.tombstones[path] = stamp;
    for (const auto& [path, stamp] : row.remote_versions) remote.sync_metadata.field_versions[path] = stamp;
    for (const auto& [path, stamp] : row.remote_tombstones) remote.sync_metadata.tombstones[path] = stamp;
    auto merged = merge_documents(base, local, remote, row.lineage);
    ASSERT_TRUE(merged) << merged.error();
    EXPECT_EQ(held(*merged), row.expected);
    ASSERT_GE(merged->records.size(), 3u);
    EXPECT_EQ(merged->records[0], other);  // ordered by id, the untouched one whole
    EXPECT_EQ(merged->records[1].title, "k1");
    EXPECT_EQ(merged->records[2].title, "q1");
  }
}

// One id twice in the records and once in the bin: of each document only the later one takes
// part, and the whole lists go over unchanged where one side changed nothing.
TEST(MergeDocuments, RecordsHeldTwiceAndWholeLists) {
  VaultData base = with_records({record("x", "first"), record("b", "b0"), record("x", "second")});
  RecycleBinEntry entry;
  entry.id = "b";
  entry.record = record("b", "binned");
  base.recycle_bin.push_back(entry);

  {  // nothing changed here: the server's lists as they are, in their order, repeats and all
    VaultData local = base, remote = base;
    remote.records[1].title = "b1";
    remote.sync_metadata.field_versions["/record_entities/b"] = at(20, "r");
    const VaultData served = remote;
    auto merged = merge_documents(base, local, remote, RemoteLineage::descends);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->records, served.records);
    EXPECT_EQ(merged->recycle_bin, served.recycle_bin);
  }
  {  // both changed: merged by id, each id once, the bin's entry standing for "b"
    VaultData local = base, remote = base;
    local.records[2].title = "second, here";
    local.sync_metadata.field_versions["/record_entities/x/record/title"] = at(20, "l");
    remote.records.push_back(record("y", "new there"));
    remote.sync_metadata.field_versions["/record_entities/y"] = at(20, "r");
    auto merged = merge_documents(base, local, remote, RemoteLineage::descends);
    ASSERT_TRUE(merged);
    std::vector<std::string> titles;
    for (const Record& r : merged->records) titles.push_back(r.id + ":" + r.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"x:second, here", "y:new there"}));
    ASSERT_EQ(merged->recycle_bin.size(), 1u);
    EXPECT_EQ(merged->recycle_bin[0].record.title, "binned");
  }
}

}  // namespace
}  // namespace tessaryn::sync
