// Moving a deployment's rows from one store to another: what the target reads afterwards, through
// the same interface the handlers and the admin commands use, is what the source read.
#include <filesystem>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "server/store/copy_store_test_support.hpp"
#include "server/store/store.hpp"
#include "server/store/store_testing.hpp"
#include "support/postgres_database.hpp"

namespace tessaryn::server {
namespace {

// Where a test's store lives: a SQLite file in the test's folder, or a scratch PostgreSQL database.
std::string sqlite_url(const TempFolder& folder, const char* name) { return "sqlite://" + (folder.path / name).string(); }

// A table missing from the list records a failure and yields 0 instead of stopping, so the
// caller's remaining counts are still checked.
std::uint64_t rows_of(const std::vector<CopiedTable>& copied, std::string_view table) {
  for (const CopiedTable& t : copied)
    if (t.table == table) return t.rows;
  ADD_FAILURE() << table;
  return 0;
}

// Fills `from`, copies it and compares both stores as text. An ASSERT here returns from this
// helper only, so each test calls it as its last step.
void expect_copied_whole(Store& from, Store& to) {
  testing::fill_every_kind_of_row(from);
  const std::string before = testing::everything_read(from);
  // Guards the comparison below: two stores that both read as empty or as "unreadable" would also
  // be equal texts.
  ASSERT_NE(before.find("acct-1"), std::string::npos);

  auto copied = copy_store(from, to);
  ASSERT_TRUE(copied) << copied.error();
  // Fatal, because the loop below indexes `copied` by the positions of kCopiedTables, and a
  // shorter list would make at() throw. The loop then holds the result to the same order of
  // tables.
  ASSERT_EQ(copied->size(), kCopiedTables.size());
  for (std::size_t i = 0; i < kCopiedTables.size(); ++i) EXPECT_EQ(copied->at(i).table, kCopiedTables[i]);
  EXPECT_EQ(rows_of(*copied, "accounts"), 2u);
  // Current and previous files: two for "Vault 01/Home", two for "w" (its third put pushed the
  // first file out) and one for "x", which was put once.
  EXPECT_EQ(rows_of(*copied, "vault_files"), 5u);
  EXPECT_EQ(rows_of(*copied, "backups"), 3u);
  // More contents than one batch of them.
  EXPECT_EQ(rows_of(*copied, "contents"), testing::kFilledContents);
  EXPECT_EQ(rows_of(*copied, "audit"), 3u);
  EXPECT_EQ(rows_of(*copied, "server_key_check"), 1u);
  // The check's first byte is 0x4b, whose top six bits are 010010, or 18, which is S in base64. A
  // check that was not read would leave nothing after the words.
  EXPECT_NE(before.find("key check S"), std::string::npos) << "the check is among what is compared";
  EXPECT_EQ(testing::everything_read(to), before);

  // Last, since it commits new rows to `to`, after which the two texts would differ.
  testing::expect_numbering_goes_on(to);
}

// The folder is declared ahead of the stores here and in the tests below, so it is destroyed after
// them and outlives their open files.
TEST(CopyStore, ASqliteStoreCopiedIntoAnotherReadsTheSameAndGoesOnNumberingPastIt) {
  TempFolder folder;
  auto from = must_open(sqlite_url(folder, "old.db"));
  auto to = must_open(sqlite_url(folder, "new.db"));
  ASSERT_TRUE(from && to);
  expect_copied_whole(*from, *to);
}

// The move of a deployment: its SQLite file into PostgreSQL, and back again.
TEST(CopyStore, ASqliteStoreCopiedIntoPostgresqlReadsTheSameAndGoesOnNumberingPastIt) {
  TESSARYN_SCRATCH_DATABASE(db);
  TempFolder folder;
  auto from = must_open(sqlite_url(folder, "old.db"));
  auto to = must_open(db.url());
  ASSERT_TRUE(from && to);
  expect_copied_whole(*from, *to);
}

// The opposite direction: null cells, blobs with zero bytes and row numbers that PostgreSQL hands
// out must read the same from SQLite.
TEST(CopyStore, APostgresqlStoreCopiedIntoSqliteReadsTheSame) {
  TESSARYN_SCRATCH_DATABASE(db);
  TempFolder folder;
  auto from = must_open(db.url());
  auto to = must_open(sqlite_url(folder, "new.db"));
  ASSERT_TRUE(from && to);
  expect_copied_whole(*from, *to);
}

// Each kind of row is tried alone in a target, so a check that looked only at accounts would let
// the second and third cases through.
TEST(CopyStore, RefusesATargetWithRowsOfItsOwnAndLeavesItAsItWas) {
  TempFolder folder;
  auto from = must_open(sqlite_url(folder, "old.db"));
  ASSERT_TRUE(from);
  testing::fill_every_kind_of_row(*from);
  // An account, only rows that outlive accounts (the audit), or only a server key check.
  const std::function<Status(Transaction&)> own_rows[] = {
      [](Transaction& tx) { return tx.ensure_vault("theirs", "v", "now"); },
      [](Transaction& tx) { return tx.add_audit({0, 1, "release", "ok", "gone", "v", "d", "127.0.0.1", ""}); },
      // A server started on it already: its key's check is there.
      [](Transaction& tx) { return tx.put_server_key_check(std::vector<std::uint8_t>{1, 2, 3}); },
  };
  int n = 0;
  for (const auto& own : own_rows) {
    // A new file each round (target0.db, target1.db, target2.db), so a target holds just the one
    // row under test.
    auto to = must_open(sqlite_url(folder, ("target" + std::to_string(n++) + ".db").c_str()));
    ASSERT_TRUE(to->in_transaction(Store::Mode::write, own));
    // Taken before the attempt, to show that a refused copy wrote nothing the store would answer
    // with.
    const std::string held = testing::everything_read(*to);
    auto copied = copy_store(*from, *to);
    ASSERT_FALSE(copied);
    // The message says the target "is not empty"; matching it keeps some other failure from
    // passing as the refusal.
    EXPECT_NE(copied.error().find("不是空的"), std::string::npos) << copied.error();
    EXPECT_EQ(testing::everything_read(*to), held);
  }
}

TEST(CopyStore, APostgresqlDatabaseHoldingAnAccountIsRefused) {
  TESSARYN_SCRATCH_DATABASE(db);
  TempFolder folder;
  auto from = must_open(sqlite_url(folder, "old.db"));
  auto to = must_open(db.url());
  ASSERT_TRUE(from && to);
  testing::fill_every_kind_of_row(*from);
  // "theirs" matches no account of the source, so the refusal cannot come from a clash of keys.
  write(*to, [](Transaction& tx) { return tx.ensure_vault("theirs", "v", "now"); });
  auto copied = copy_store(*from, *to);
  ASSERT_FALSE(copied);
  // The text says "table accounts already has data": the operator is told which table stands in
  // the way.
  EXPECT_NE(copied.error().find("表 accounts 已有数据"), std::string::npos) << copied.error();
  EXPECT_EQ(to->list_accounts()->size(), 1u);
}

TEST(CopyStore, TheRowsOutAndInRefuseTablesAndColumnsThatAreNotTheStores) {
  auto store = must_open("sqlite::memory:");
  // A sink that must not run: the refusal has to come before a first batch is handed over.
  auto never = [](const TableRows&) -> Status {
    ADD_FAILURE() << "no rows";
    return ok();
  };
  EXPECT_FALSE(store->export_rows("schema_version", 10, never));
  EXPECT_FALSE(store->export_rows("accounts; DROP TABLE accounts", 10, never));
  EXPECT_FALSE(store->import_rows({"sqlite_master", {"name"}, {{Cell(std::string("x"))}}}));
  // No rows are given, so the column name itself must be refused, even when there is nothing to
  // insert.
  EXPECT_FALSE(store->import_rows({"accounts", {"account_id", "created_at) VALUES ('x', 'y'); --"}, {}}));
  EXPECT_FALSE(store->import_rows({"accounts", {"account_id", "created_at"}, {{Cell(std::string("a"))}}}))
      << "a row narrower than its columns";
  // The three kinds of cell together: text, null, and a blob whose first byte is zero.
  ASSERT_TRUE(store->import_rows({"accounts",
                                  {"account_id", "created_at", "totp_secret_sealed"},
                                  {{Cell(std::string("a")), Cell(std::string("t")), Cell(std::monostate())},
                                   {Cell(std::string("b")), Cell(std::string("t")),
                                    Cell(std::vector<std::uint8_t>{0, 255, 0})}}}));
  std::vector<std::vector<Cell>> rows;
  std::vector<std::string> columns;
  // A batch size of 1 over two rows calls the sink twice, so rows are gathered across calls while
  // `columns` is simply set again.
  ASSERT_TRUE(store->export_rows("accounts", 1, [&](const TableRows& batch) -> Status {
    EXPECT_EQ(batch.rows.size(), 1u) << "one row a batch";
    columns = batch.columns;
    for (const auto& row : batch.rows) rows.push_back(row);
    return ok();
  }));
  EXPECT_EQ(columns, (std::vector<std::string>{"account_id", "created_at", "totp_secret_sealed"}));
  // Just the two rows of the accepted import: the refused ones above left none behind.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(rows[0][2]));
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(rows[1][2]), (std::vector<std::uint8_t>{0, 255, 0}));
  EXPECT_EQ(std::get<std::string>(rows[1][0]), "b");
  // A sink's refusal ends the export with it.
  EXPECT_EQ(store->export_rows("accounts", 1, [](const TableRows&) -> Status { return fail("enough"); }).error(),
            "enough");
}

}  // namespace
}  // namespace tessaryn::server
