#include "server/store/postgres/postgres_store.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <functional>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/store/store_testing.hpp"
#include "support/postgres_database.hpp"

namespace tessaryn::server {
namespace {

using ::tessaryn::testing::postgres_query;
using ::tessaryn::testing::ScratchDatabase;

// The schema versions a database records: "max,count".
std::string versions_of(const ScratchDatabase& db) {
  const auto cells = db.query("SELECT max(version), count(*) FROM schema_version");
  return cells.size() == 2 ? cells[0] + "," + cells[1] : "none";
}

const std::string kLatest = std::to_string(kPostgresSchemaVersion) + "," + std::to_string(kPostgresSchemaVersion);

TEST(PostgresStore, MigratesAnEmptyDatabaseOnceAndReopensItAsItIs) {
  TESSARYN_SCRATCH_DATABASE(db);
  {
    auto store = must_open(db.url());
    ASSERT_TRUE(store);
    EXPECT_EQ(*store->schema_version(), kPostgresSchemaVersion);
    write(*store, [](Transaction& tx) { return tx.ensure_vault("kept", "v", "now"); });
  }
  EXPECT_EQ(versions_of(db), kLatest);
  auto store = must_open(db.url());
  ASSERT_TRUE(store);
  EXPECT_EQ(versions_of(db), kLatest);
  auto accounts = store->list_accounts();
  ASSERT_TRUE(accounts);
  ASSERT_EQ(accounts->size(), 1u);
  EXPECT_EQ(accounts->at(0).account_id, "kept");
}

TEST(PostgresStore, ADatabaseOfANewerSchemaIsRefused) {
  TESSARYN_SCRATCH_DATABASE(db);
  ASSERT_TRUE(must_open(db.url()));
  std::string error;
  db.query("INSERT INTO schema_version (version) VALUES (" + std::to_string(kPostgresSchemaVersion + 1) + ")", &error);
  ASSERT_EQ(error, "");
  auto store = open_store(db.url());
  ASSERT_FALSE(store);
  EXPECT_NE(store.error().find("newer"), std::string::npos) << store.error();
  EXPECT_EQ(versions_of(db), std::to_string(kPostgresSchemaVersion + 1) + "," + std::to_string(kPostgresSchemaVersion + 1))
      << "nothing was migrated";
}

TEST(PostgresStore, StoresOpenedTogetherOnAnEmptyDatabaseAllSucceedAndMigrateItOnce) {
  TESSARYN_SCRATCH_DATABASE(db);
  constexpr int kServers = 4;
  std::latch start(kServers);
  std::vector<std::string> errors(kServers);
  std::vector<std::thread> servers;
  for (int i = 0; i < kServers; ++i)
    servers.emplace_back([&, i] {
      start.arrive_and_wait();
      auto store = open_store(db.url());
      if (!store) errors[static_cast<std::size_t>(i)] = store.error();
    });
  for (auto& t : servers) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(versions_of(db), kLatest);
}

// Whether a session of `db` waits for a lock another holds.
bool a_lock_waits(const ScratchDatabase& db) {
  const auto cells = postgres_query(db.admin_url(),
                                    "SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid WHERE "
                                    "NOT l.granted AND a.datname = '" + db.name() + "'");
  return !cells.empty() && cells[0] != "0";
}

// Returns once `done` holds (a state another thread or session reaches, never a time).
void wait_until(const std::function<bool()>& done) {
  while (!done()) std::this_thread::yield();
}

// `holding` on `first`, whose first run, once its work is done, waits until `other` on `second`
// (begun only then) has finished or waits for one of its locks; then both commit. Their errors,
// "" for none.
std::array<std::string, 2> hold_first_run_against(const ScratchDatabase& db, Store& first, Store& second,
                                                  const std::function<Status(Transaction&)>& holding,
                                                  const std::function<Status(Transaction&)>& other) {
  std::latch held(1);
  std::atomic<bool> other_done{false};
  std::array<std::string, 2> errors;
  std::thread a([&] {
    bool once = false;
    auto st = first.in_transaction(Store::Mode::write, [&](Transaction& tx) -> Status {
      if (auto st = holding(tx); !st) return st;
      if (!once) {
        once = true;
        held.count_down();
        wait_until([&] { return other_done.load() || a_lock_waits(db); });
      }
      return ok();
    });
    if (!st) errors[0] = st.error();
  });
  std::thread b([&] {
    held.wait();
    auto st = second.in_transaction(Store::Mode::write, other);
    if (!st) errors[1] = st.error();
    other_done = true;
  });
  a.join();
  b.join();
  return errors;
}

// Two servers' uploads over the same generation, begun together: each reads the generation and
// writes generation 2 only when it read 1. The first reader holds its write back until the other
// is either waiting for it or has read as well (as it would without the account's lock). Exactly
// one wins; the other reads after the winner's commit, finds generation 2 and writes nothing.
TEST(PostgresStore, TwoWritersOverOneGenerationLeaveOneWinner) {
  TESSARYN_SCRATCH_DATABASE(db);
  auto first = must_open(db.url());
  auto second = must_open(db.url());
  ASSERT_TRUE(first && second);
  write(*first, [](Transaction& tx) -> Status {
    if (auto st = tx.ensure_vault("a", "v", "now"); !st) return st;
    return tx.put_file("a", "v", {"g1", "h1", "t", "u", 1});
  });
  std::latch both_began(2);
  std::atomic<int> reads{0};
  struct Writer {
    std::vector<std::uint64_t> seen;  // the generation each run read
    bool arrived = false;
    bool won = false;
    std::string error;
  };
  Writer writers[2];
  const auto upload = [&](Store& store, Writer& w, const std::string& bytes) {
    auto st = store.in_transaction(Store::Mode::write, [&](Transaction& tx) -> Status {
      w.won = false;
      if (!w.arrived) {
        w.arrived = true;
        both_began.arrive_and_wait();
      }
      auto vault = tx.vault("a", "v", Transaction::FileBytes::none);
      if (!vault) return fail(vault.error());
      const std::uint64_t generation = (*vault)->current->generation;
      w.seen.push_back(generation);
      ++reads;
      if (generation != 1) return ok();
      wait_until([&] { return reads.load() >= 2 || a_lock_waits(db); });
      if (auto st = tx.put_file("a", "v", {bytes, "h-" + bytes, "t", "u", 2}); !st) return st;
      w.won = true;
      return ok();
    });
    if (!st) w.error = st.error();
  };
  std::thread one([&] { upload(*first, writers[0], "from-one"); });
  std::thread two([&] { upload(*second, writers[1], "from-two"); });
  one.join();
  two.join();
  EXPECT_EQ(writers[0].error, "");
  EXPECT_EQ(writers[1].error, "");
  ASSERT_NE(writers[0].won, writers[1].won) << "exactly one upload wins";
  const Writer& winner = writers[0].won ? writers[0] : writers[1];
  const Writer& loser = writers[0].won ? writers[1] : writers[0];
  EXPECT_EQ(winner.seen, std::vector<std::uint64_t>{1});
  EXPECT_EQ(loser.seen, std::vector<std::uint64_t>{2}) << "the loser waited for the winner's commit and ran once";
  const std::string winning = writers[0].won ? "from-one" : "from-two";
  ASSERT_TRUE(first->in_transaction(Store::Mode::read, [&](Transaction& tx) -> Status {
    auto vault = tx.vault("a", "v");
    EXPECT_EQ((*vault)->current->generation, 2u);
    EXPECT_EQ((*vault)->current->bytes, winning);
    EXPECT_EQ((*vault)->previous->bytes, "g1");
    return ok();
  }));
}

// A writer that another server beats on every run (it inserts the very token this one is about
// to): its work runs a bounded number of times and then answers a retryable error, keeping
// nothing.
TEST(PostgresStore, AWriterBeatenOnEveryRunGivesUpWithARetryableError) {
  TESSARYN_SCRATCH_DATABASE(db);
  auto first = must_open(db.url());
  auto second = must_open(db.url());
  ASSERT_TRUE(first && second);
  write(*first, [](Transaction& tx) -> Status {
    if (auto st = tx.ensure_vault("a", "v", "now"); !st) return st;
    return tx.ensure_vault("c", "v", "now");
  });
  int runs = 0;
  auto st = first->in_transaction(Store::Mode::write, [&](Transaction& tx) -> Status {
    ++runs;
    if (auto st = tx.ensure_vault("kept-by-none", "v", "now"); !st) return st;
    const std::vector<std::uint8_t> digest(32, static_cast<std::uint8_t>(runs));
    auto other = second->in_transaction(Store::Mode::write, [&](Transaction& o) {
      return o.add_token(digest, {"c", "v", "d", false});
    });
    EXPECT_TRUE(other) << other.error();
    return tx.add_token(digest, {"a", "v", "d", false});
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(is_retryable_storage_error(st.error())) << st.error();
  EXPECT_GT(runs, 1);
  EXPECT_LE(runs, 16) << "the tries are bounded";
  ASSERT_TRUE(first->in_transaction(Store::Mode::read, [&](Transaction& tx) -> Status {
    EXPECT_FALSE(*tx.account_exists("kept-by-none"));
    for (int run = 1; run <= runs; ++run) {
      auto token = tx.token(std::vector<std::uint8_t>(32, static_cast<std::uint8_t>(run)));
      EXPECT_TRUE(*token && (*token)->account_id == "c") << run;
    }
    return ok();
  }));
}

// One server's writers over vaults of their own never meet: each work runs once, however many
// come at once.
TEST(PostgresStore, OneServersWritersToVaultsOfTheirOwnEachRunOnce) {
  TESSARYN_SCRATCH_DATABASE(db);
  auto store = must_open(db.url());
  ASSERT_TRUE(store);
  constexpr int kWriters = 8, kUploads = 10;
  std::latch start(kWriters);
  std::atomic<int> runs{0};
  std::vector<std::string> errors(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      const std::string account = "account-" + std::to_string(w);
      start.arrive_and_wait();
      for (std::uint64_t g = 1; g <= kUploads; ++g) {
        auto st = store->in_transaction(Store::Mode::write, [&](Transaction& tx) -> Status {
          ++runs;
          if (auto st = tx.ensure_vault(account, "v", "now"); !st) return st;
          auto vault = tx.vault(account, "v", Transaction::FileBytes::none);
          if (!vault) return fail(vault.error());
          const std::string bytes = account + "/" + std::to_string(g);
          return tx.put_file(account, "v", {bytes, "h" + bytes, "t", "u", g});
        });
        if (!st) errors[static_cast<std::size_t>(w)] = st.error();
      }
    });
  for (auto& t : writers) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(runs.load(), kWriters * kUploads);
  auto vaults = store->list_vaults("");
  ASSERT_TRUE(vaults);
  ASSERT_EQ(vaults->size(), static_cast<std::size_t>(kWriters));
  for (const auto& v : *vaults) EXPECT_EQ(v.generation, static_cast<std::uint64_t>(kUploads)) << v.account_id;
}

// Two servers' uploads to two accounts, both inside their transactions at once (each has read
// its vault before either writes): neither waits for the other and both commit on their first
// run.
TEST(PostgresStore, TwoServersWritersOfDifferentAccountsAtOnceBothCommitFirstTime) {
  TESSARYN_SCRATCH_DATABASE(db);
  auto first = must_open(db.url());
  auto second = must_open(db.url());
  ASSERT_TRUE(first && second);
  write(*first, [](Transaction& tx) -> Status {
    for (const char* account : {"a", "b"}) {
      if (auto st = tx.ensure_vault(account, "v", "now"); !st) return st;
      if (auto st = tx.put_file(account, "v", {std::string(account) + "1", "h1", "t", "u", 1}); !st) return st;
    }
    return ok();
  });
  std::latch both_read(2);
  std::atomic<int> runs{0};
  std::string errors[2];
  const auto upload = [&](Store& store, const std::string& account, std::string& error) {
    bool arrived = false;
    auto st = store.in_transaction(Store::Mode::write, [&](Transaction& tx) -> Status {
      ++runs;
      auto vault = tx.vault(account, "v", Transaction::FileBytes::none);
      if (!vault) return fail(vault.error());
      if ((*vault)->current->generation != 1) return fail("generation " + std::to_string((*vault)->current->generation));
      if (!arrived) {
        arrived = true;
        both_read.arrive_and_wait();
      }
      if (auto st = tx.add_operation_id(account, "v", "op"); !st) return st;
      return tx.put_file(account, "v", {account + "2", "h2", "t", "u", 2});
    });
    if (!st) error = st.error();
  };
  std::thread one([&] { upload(*first, "a", errors[0]); });
  std::thread two([&] { upload(*second, "b", errors[1]); });
  one.join();
  two.join();
  EXPECT_EQ(errors[0], "");
  EXPECT_EQ(errors[1], "");
  EXPECT_EQ(runs.load(), 2) << "no work ran again";
  auto vaults = first->list_vaults("");
  ASSERT_TRUE(vaults);
  for (const auto& v : *vaults) EXPECT_EQ(v.generation, 2u) << v.account_id;
}

// A failure window that writers of two servers count at once ends at exactly their number.
TEST(PostgresStore, ARateWindowCountedByWritersOfTwoServersAtOnceLosesNoCount) {
  TESSARYN_SCRATCH_DATABASE(db);
  auto first = must_open(db.url());
  auto second = must_open(db.url());
  ASSERT_TRUE(first && second);
  constexpr int kPerStore = 4, kCounts = 5;
  std::latch start(2 * kPerStore);
  std::vector<std::string> errors(2 * kPerStore);
  std::vector<std::thread> writers;
  for (int w = 0; w < 2 * kPerStore; ++w)
    writers.emplace_back([&, w] {
      Store& store = w % 2 ? *second : *first;
      start.arrive_and_wait();
      for (int n = 0; n < kCounts; ++n) {
        auto st = store.in_transaction(Store::Mode::write, [&](Transaction& tx) -> Status {
          auto window = tx.rate_window("address:127.0.0.1");
          if (!window) return fail(window.error());
          Transaction::RateWindow counted = *window ? **window : Transaction::RateWindow{1000, 0};
          ++counted.failures;
          return tx.set_rate_window("address:127.0.0.1", counted);
        });
        if (!st) errors[static_cast<std::size_t>(w)] = st.error();
      }
    });
  for (auto& t : writers) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  ASSERT_TRUE(first->in_transaction(Store::Mode::read, [&](Transaction& tx) -> Status {
    auto window = tx.rate_window("address:127.0.0.1");
    EXPECT_TRUE(*window);
    if (*window) EXPECT_EQ((*window)->failures, static_cast<std::uint32_t>(2 * kPerStore * kCounts));
    return ok();
  }));
}

// Two works taking two accounts in opposite orders, each holding its first when it asks for its
// second: PostgreSQL ends one of them, which runs again once the other committed; both commit.
TEST(PostgresStore, TwoWritersTakingTwoAccountsInOppositeOrdersBothCommit) {
  TESSARYN_SCRATCH_DATABASE(db);
  auto first = must_open(db.url());
  auto second = must_open(db.url());
  ASSERT_TRUE(first && second);
  write(*first, [](Transaction& tx) -> Status {
    if (auto st = tx.ensure_vault("x", "v", "now"); !st) return st;
    return tx.ensure_vault("y", "v", "now");
  });
  std::latch both_hold_one(2);
  std::atomic<int> runs{0};
  std::string errors[2];
  const auto work = [&](Store& store, const std::string& one, const std::string& other, std::string& error) {
    bool arrived = false;
    auto st = store.in_transaction(Store::Mode::write, [&](Transaction& tx) -> Status {
      ++runs;
      if (auto st = tx.add_operation_id(one, "v", "first-" + one); !st) return st;
      if (!arrived) {
        arrived = true;
        both_hold_one.arrive_and_wait();
      }
      return tx.add_operation_id(other, "v", "then-" + other);
    });
    if (!st) error = st.error();
  };
  std::thread a([&] { work(*first, "x", "y", errors[0]); });
  std::thread b([&] { work(*second, "y", "x", errors[1]); });
  a.join();
  b.join();
  EXPECT_EQ(errors[0], "");
  EXPECT_EQ(errors[1], "");
  EXPECT_EQ(runs.load(), 3) << "one of the two ran again";
  ASSERT_TRUE(first->in_transaction(Store::Mode::read, [&](Transaction& tx) -> Status {
    for (const char* account : {"x", "y"}) EXPECT_EQ(tx.operation_ids(account, "v")->size(), 2u) << account;
    return ok();
  }));
}

// A content row two accounts could share: one account points its new file at it while the other
// releases its last file of it. The release waits for the pointing writer, fails on the content's
// foreign key once it committed and runs again, which then keeps the content.
TEST(PostgresStore, AContentReleasedWhileAnotherAccountPointsAtItIsKept) {
  TESSARYN_SCRATCH_DATABASE(db);
  auto first = must_open(db.url());
  auto second = must_open(db.url());
  ASSERT_TRUE(first && second);
  write(*first, [](Transaction& tx) -> Status {
    if (auto st = tx.ensure_vault("a", "v", "now"); !st) return st;
    if (auto st = tx.ensure_vault("b", "v", "now"); !st) return st;
    return tx.put_file("b", "v", {"shared", "hs", "t", "u", 1});
  });
  std::atomic<int> release_runs{0};
  const auto errors = hold_first_run_against(
      db, *first, *second,
      [](Transaction& tx) { return tx.put_file("a", "v", {"shared", "hs", "t", "u", 1}); },
      [&](Transaction& tx) -> Status {
        ++release_runs;
        if (auto st = tx.put_file("b", "v", {"b2", "h2", "t", "u", 2}); !st) return st;
        return tx.put_file("b", "v", {"b3", "h3", "t", "u", 3});
      });
  EXPECT_EQ(errors[0], "");
  EXPECT_EQ(errors[1], "");
  EXPECT_EQ(release_runs.load(), 2) << "the release ran again after the pointing writer's commit";
  ASSERT_TRUE(first->in_transaction(Store::Mode::read, [&](Transaction& tx) -> Status {
    auto a = tx.vault("a", "v");
    EXPECT_TRUE(*a && (*a)->current);
    if (*a && (*a)->current) EXPECT_EQ((*a)->current->bytes, "shared");
    auto b = tx.vault("b", "v");
    EXPECT_TRUE(*b && (*b)->current && (*b)->previous);
    if (*b && (*b)->current && (*b)->previous) {
      EXPECT_EQ((*b)->current->bytes, "b3");
      EXPECT_EQ((*b)->previous->bytes, "b2");
    }
    return ok();
  }));
  EXPECT_EQ(db.query("SELECT count(*) FROM contents").at(0), "3");
}

// Two accounts let go of their last files of one content at once (each drops its previous
// file): whichever goes second sees that its file was the last and the content goes with it.
TEST(PostgresStore, TwoAccountsDroppingTheLastFilesOfOneContentAtOnceLeaveNoContentBehind) {
  TESSARYN_SCRATCH_DATABASE(db);
  auto first = must_open(db.url());
  auto second = must_open(db.url());
  ASSERT_TRUE(first && second);
  write(*first, [](Transaction& tx) -> Status {
    for (const std::string account : {"a", "b"}) {
      if (auto st = tx.ensure_vault(account, "v", "now"); !st) return st;
      if (auto st = tx.put_file(account, "v", {"shared", "hs", "t", "u", 1}); !st) return st;
      if (auto st = tx.put_file(account, "v", {account + "2", "h2", "t", "u", 2}); !st) return st;
    }
    return ok();
  });
  const auto errors = hold_first_run_against(
      db, *first, *second, [](Transaction& tx) { return tx.put_file("a", "v", {"a3", "h3", "t", "u", 3}); },
      [](Transaction& tx) { return tx.put_file("b", "v", {"b3", "h3", "t", "u", 3}); });
  EXPECT_EQ(errors[0], "");
  EXPECT_EQ(errors[1], "");
  EXPECT_EQ(db.query("SELECT count(*) FROM contents c WHERE NOT EXISTS (SELECT 1 FROM vault_files f WHERE "
                     "f.content_id = c.content_id) AND NOT EXISTS (SELECT 1 FROM backups k WHERE k.content_id = "
                     "c.content_id)")
                .at(0),
            "0")
      << "no content is left that nothing names";
  EXPECT_EQ(db.query("SELECT count(*) FROM contents").at(0), "4");
}

// Readers do not queue behind the writer: they answer while it is in its work, and see the
// state before it.
TEST(PostgresStore, ReadersAnswerWhileAWriterIsInItsWork) {
  TESSARYN_SCRATCH_DATABASE(db);
  auto store = must_open(db.url());
  ASSERT_TRUE(store);
  write(*store, [](Transaction& tx) { return tx.ensure_vault("acct", "v", "then"); });
  std::latch writing(1), readers_done(1);
  std::thread writer([&] {
    bool first = true;
    write(*store, [&](Transaction& tx) -> Status {
      if (auto st = tx.ensure_vault("acct", "w", "now"); !st) return st;
      if (first) {
        first = false;
        writing.count_down();
        readers_done.wait();
      }
      return ok();
    });
  });
  writing.wait();
  std::atomic<int> answered{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      auto st = store->in_transaction(Store::Mode::read, [&](Transaction& tx) -> Status {
        auto ids = tx.vault_ids("acct");
        if (!ids) return fail(ids.error());
        EXPECT_EQ(*ids, std::vector<std::string>{"v"}) << "the writer's work is not seen before its commit";
        return ok();
      });
      if (st) ++answered;
    });
  for (auto& t : readers) t.join();
  readers_done.count_down();
  writer.join();
  EXPECT_EQ(answered.load(), 4);
  ASSERT_TRUE(store->in_transaction(Store::Mode::read, [](Transaction& tx) -> Status {
    EXPECT_EQ(tx.vault_ids("acct")->size(), 2u);
    return ok();
  }));
}

// Whatever way a work fails, nothing of it is kept.
TEST(PostgresStore, AWorkThatFailsLeavesNothing) {
  TESSARYN_SCRATCH_DATABASE(db);
  auto store = must_open(db.url());
  ASSERT_TRUE(store);
  const std::vector<std::uint8_t> digest(32, 1);
  write(*store, [&](Transaction& tx) -> Status {
    if (auto st = tx.ensure_vault("kept", "v", "now"); !st) return st;
    return tx.add_token(digest, {"kept", "v", "d", false});
  });
  struct Case {
    const char* name;
    Store::Mode mode;
    std::function<Status(Transaction&)> work;
    bool retryable = false;  // a key another writer may have just inserted: run again, then retryable
  };
  const std::vector<Case> cases{
      {"a refusal after a write", Store::Mode::write,
       [](Transaction& tx) -> Status {
         if (auto st = tx.ensure_vault("gone", "v", "now"); !st) return st;
         return fail("refused");
       }},
      // PostgreSQL aborts the transaction at a failed statement; a work that goes on as if it
      // had not failed is not committed.
      {"a failed statement the work passed over", Store::Mode::write,
       [&](Transaction& tx) -> Status {
         if (auto st = tx.ensure_vault("gone", "v", "now"); !st) return st;
         (void)tx.ensure_vault("gone", "not UTF-8 \xff\xfe", "now");
         (void)tx.ensure_vault("gone", "w", "now");
         return ok();
       }},
      {"a duplicate key the work passed over", Store::Mode::write,
       [&](Transaction& tx) -> Status {
         if (auto st = tx.ensure_vault("gone", "v", "now"); !st) return st;
         (void)tx.add_token(digest, {"gone", "v", "d", false});
         (void)tx.ensure_vault("gone", "w", "now");
         return ok();
       },
       true},
      {"a write in a read transaction", Store::Mode::read,
       [](Transaction& tx) { return tx.ensure_vault("gone", "v", "now"); }},
      {"a work that throws", Store::Mode::write,
       [](Transaction& tx) -> Status {
         if (auto st = tx.ensure_vault("gone", "v", "now"); !st) return st;
         throw std::runtime_error("thrown");
       }},
  };
  for (const Case& c : cases) {
    auto st = store->in_transaction(c.mode, c.work);
    EXPECT_FALSE(st) << c.name;
    if (!st) {
      EXPECT_EQ(is_retryable_storage_error(st.error()), c.retryable) << c.name << ": " << st.error();
    }
    write(*store, [&](Transaction& tx) -> Status {
      EXPECT_FALSE(*tx.account_exists("gone")) << c.name;
      EXPECT_TRUE(*tx.token(digest)) << c.name;
      return ok();
    });
  }
}

// Ends the store's sessions from the superuser's connection, waiting until they are gone; answers
// how many were ended.
int terminate_store_sessions(const ScratchDatabase& db) {
  const auto cells = postgres_query(db.admin_url(),
                                    "SELECT count(*) FILTER (WHERE pg_terminate_backend(pid, 30000)) FROM "
                                    "pg_stat_activity WHERE datname = '" + db.name() +
                                        "' AND application_name = 'tessaryn-server'");
  return cells.empty() ? -1 : std::stoi(cells[0]);
}

TEST(PostgresStore, AConnectionKilledUnderThePoolIsReplaced) {
  TESSARYN_SCRATCH_DATABASE(db);
  auto store = must_open(db.url());
  ASSERT_TRUE(store);
  write(*store, [](Transaction& tx) { return tx.ensure_vault("a", "v", "now"); });

  // Killed while idle in the pool: the next transaction answers (on a new connection, or with a
  // retryable error), and the one after it succeeds.
  ASSERT_EQ(terminate_store_sessions(db), 1);
  auto next = store->in_transaction(Store::Mode::write, [](Transaction& tx) { return tx.ensure_vault("a", "w", "now"); });
  EXPECT_TRUE(next || is_retryable_storage_error(next.error())) << next.error();
  write(*store, [](Transaction& tx) { return tx.ensure_vault("a", "x", "now"); });

  // Killed in the middle of a transaction: a retryable error, and nothing of the work is kept.
  int runs = 0;
  auto killed = store->in_transaction(Store::Mode::write, [&](Transaction& tx) -> Status {
    ++runs;
    if (auto st = tx.ensure_vault("half", "v", "now"); !st) return st;
    EXPECT_EQ(terminate_store_sessions(db), 1);
    return tx.put_file("half", "v", {"bytes", "h", "t", "u", 1});
  });
  ASSERT_FALSE(killed);
  EXPECT_TRUE(is_retryable_storage_error(killed.error())) << killed.error();
  EXPECT_EQ(runs, 1) << "a work whose connection died is answered, not run again";
  const bool next_kept = static_cast<bool>(next);
  write(*store, [&](Transaction& tx) -> Status {
    EXPECT_FALSE(*tx.account_exists("half"));
    EXPECT_EQ(tx.vault_ids("a")->size(), next_kept ? 3u : 2u);
    return ok();
  });
}

// A server that no longer takes writes (a primary turned standby): the writer answers a
// retryable error and its connection is not kept, so the next one, made once the database takes
// writes again, succeeds.
TEST(PostgresStore, AWriteRefusedAsReadOnlyIsRetryableAndItsConnectionReplaced) {
  TESSARYN_SCRATCH_DATABASE(db);
  auto store = must_open(db.url());
  ASSERT_TRUE(store);
  std::string error;
  postgres_query(db.admin_url(), "ALTER DATABASE " + db.name() + " SET default_transaction_read_only = on", &error);
  ASSERT_EQ(error, "");
  ASSERT_EQ(terminate_store_sessions(db), 1);  // the next connection is made read-only
  auto refused = store->in_transaction(Store::Mode::write, [](Transaction& tx) { return tx.ensure_vault("a", "v", "now"); });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is_retryable_storage_error(refused.error())) << refused.error();
  postgres_query(db.admin_url(), "ALTER DATABASE " + db.name() + " RESET default_transaction_read_only", &error);
  ASSERT_EQ(error, "");
  write(*store, [](Transaction& tx) { return tx.ensure_vault("a", "v", "now"); });
  ASSERT_TRUE(store->in_transaction(Store::Mode::read, [](Transaction& tx) -> Status {
    EXPECT_TRUE(*tx.account_exists("a"));
    return ok();
  }));
}

// A loopback port where nothing listens (held, so nobody else takes it during the test).
struct ClosedPort {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  ClosedPort() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
  }
  ~ClosedPort() { ::close(fd); }
};

TEST(PostgresStore, AnAddressWhereNoServerAnswersFailsToOpenWithoutItsPassword) {
  ClosedPort closed;
  const std::string at = "127.0.0.1:" + std::to_string(closed.port);
  struct Case {
    std::string uri;
    std::vector<std::string> secrets;  // none of them may appear in the error
  };
  const std::vector<Case> cases{
      {"postgresql://tessaryn:Pa55-word-One@" + at + "/db", {"Pa55-word-One"}},
      {"postgres://tessaryn:p%40ss%2FTwo@" + at + "/db", {"p%40ss%2FTwo", "p@ss/Two"}},
      {"postgresql://tessaryn@" + at + "/db?password=Query-Three&connect_timeout=5", {"Query-Three"}},
      {"postgresql://tessaryn:Many-Hosts-Four@" + at + "," + at + "/db?target_session_attrs=read-write",
       {"Many-Hosts-Four"}},
      {"postgresql://tessaryn:Bad-Port-Five@127.0.0.1:notaport/db", {"Bad-Port-Five"}},
      {"postgresql://tessaryn:Bad-Option-Six@" + at + "/db?nosuchoption=Bad-Option-Six", {"Bad-Option-Six"}},
  };
  for (const Case& c : cases) {
    auto store = open_store(c.uri);
    ASSERT_FALSE(store) << c.uri;
    const std::string& error = store.error();
    EXPECT_EQ(error.rfind("storage: ", 0), 0u) << error;
    EXPECT_GT(error.size(), std::string("storage: ").size() + 10) << "it says what failed: " << error;
    for (const std::string& secret : c.secrets) EXPECT_EQ(error.find(secret), std::string::npos) << error;
  }
}

// A database that a server of the second schema filled: its files and backups, each row holding its
// own copy of its bytes; b0 was pruned, so the numbering stood past the rows that are left.
TEST(PostgresStore, ADatabaseOfTheSecondSchemaKeepsEveryFileAndBackupAndEachEnvelopeOnce) {
  TESSARYN_SCRATCH_DATABASE(db);
  std::string error;
  db.query("CREATE TABLE schema_version (version bigint NOT NULL)", &error);
  for (int v = 1; v <= 2; ++v) {
    db.query(postgres_migration(v), &error);
    db.query("INSERT INTO schema_version (version) VALUES (" + std::to_string(v) + ")", &error);
  }
  // big: every byte value, past a page; small: a zero byte and 0xff.
  db.query("INSERT INTO accounts (account_id, created_at) VALUES ('a', 't'), ('b', 't');"
           "INSERT INTO vaults (account_id, vault_id, created_at) VALUES ('a', 'v', 't'), ('b', 'v', 't');"
           "CREATE TEMP TABLE blobs AS SELECT (SELECT string_agg(set_byte('\\x00'::bytea, 0, i % 256), ''::bytea "
           "ORDER BY i) FROM generate_series(0, 99999) i) AS big, '\\x00ff0174'::bytea AS small;"
           "INSERT INTO vault_files SELECT 'a', 'v', 'current', big, 'hb', 't2', 'u', 2 FROM blobs;"
           "INSERT INTO vault_files SELECT 'a', 'v', 'previous', small, 'hs', 't1', 'u', 1 FROM blobs;"
           "INSERT INTO vault_files SELECT 'b', 'v', 'current', big, 'hb', 'tb', 'u', 5 FROM blobs;"
           "INSERT INTO backups (account_id, vault_id, backup_id, bytes, sha256_hash, version_tag, updated_at, "
           "generation, created_at, schema_rollout_waiting) SELECT 'a', 'v', id, CASE WHEN id IN ('b0', 'b1') THEN "
           "small ELSE big END, hash, 'bt', 'bu', g, 'bc', g % 2 FROM blobs, (VALUES ('b0', 'hs', 0), ('b1', 'hs', 1), "
           "('b2', 'hb', 2), ('b3', 'hx', 3)) AS rows(id, hash, g) ORDER BY g;"
           "DELETE FROM backups WHERE backup_id = 'b0'",
           &error);
  ASSERT_EQ(error, "");
  auto store = must_open(db.url());
  ASSERT_TRUE(store);
  EXPECT_EQ(versions_of(db), kLatest);
  // big under "hb", small under "hs", and big under the digest "hx" a caller claimed.
  EXPECT_EQ(db.query("SELECT count(*) FROM contents").at(0), "3");
  std::string big;
  for (int i = 0; i < 100000; ++i) big.push_back(static_cast<char>(i % 256));
  const std::string small("\x00\xff\x01t", 4);
  write(*store, [&](Transaction& tx) -> Status {
    auto v = tx.vault("a", "v");
    EXPECT_EQ((*v)->current->bytes, big);
    EXPECT_EQ((*v)->current->sha256_hash, "hb");
    EXPECT_EQ((*v)->current->generation, 2u);
    EXPECT_EQ((*v)->previous->bytes, small);
    EXPECT_EQ((*v)->previous->version_tag, "t1");
    EXPECT_EQ((*tx.vault("b", "v"))->current->bytes, big);
    auto backups = tx.backups("a", "v");
    EXPECT_EQ(backups->size(), 3u);
    const std::vector<std::pair<const std::string*, std::string>> want{{&small, "hs"}, {&big, "hb"}, {&big, "hx"}};
    for (std::size_t i = 0; i < want.size() && i < backups->size(); ++i) {
      EXPECT_EQ(backups->at(i).id, "b" + std::to_string(i + 1));
      EXPECT_EQ(backups->at(i).file.bytes, *want[i].first);
      EXPECT_EQ(backups->at(i).file.sha256_hash, want[i].second);
      EXPECT_EQ(backups->at(i).schema_rollout_waiting, i % 2 == 0);
    }
    return tx.add_current_as_backup("a", "v", "b4", "c", false);
  });
  EXPECT_EQ(db.query("SELECT seq FROM backups WHERE backup_id = 'b4'").at(0), "5") << "numbered past the pruned one";
  EXPECT_EQ(db.query("SELECT count(*) FROM contents").at(0), "3") << "a backup of the current file adds no bytes";
  ASSERT_TRUE(store->delete_account("a"));
  EXPECT_EQ(db.query("SELECT count(*) FROM contents").at(0), "1") << "b's file alone";
}

// A database a server of the third schema filled: its rows are all there afterwards, the key
// check starts empty, and the challenges it issued are still taken and dropped by their expiry.
TEST(PostgresStore, ADatabaseOfTheThirdSchemaGainsTheKeyCheckAndTheExpiryIndexWithItsRowsKept) {
  TESSARYN_SCRATCH_DATABASE(db);
  std::string error;
  db.query("CREATE TABLE schema_version (version bigint NOT NULL)", &error);
  for (int v = 1; v <= 3; ++v) {
    db.query(postgres_migration(v), &error);
    db.query("INSERT INTO schema_version (version) VALUES (" + std::to_string(v) + ")", &error);
  }
  db.query("INSERT INTO accounts (account_id, created_at, totp_secret_sealed) VALUES ('a', 't', '\\x00ff');"
           "INSERT INTO vaults (account_id, vault_id, created_at) VALUES ('a', 'v', 't');"
           "INSERT INTO contents (sha256_hash, bytes) VALUES ('h', '\\x000102');"
           "INSERT INTO vault_files (account_id, vault_id, slot, content_id, version_tag, updated_at, generation) "
           "SELECT 'a', 'v', 'current', content_id, 'tag', 'u', 3 FROM contents;"
           "INSERT INTO challenges (challenge_id, account_id, vault_id, device_id, bytes, expires_ms) VALUES "
           "('gone', 'a', 'v', 'd', '\\x01', 10), ('kept', 'a', 'v', 'd', '\\x02', 1000);"
           "INSERT INTO audit (at_ms, event, outcome, account_id, vault_id, device_id, client_address, detail) "
           "VALUES (1, 'approve', 'ok', 'a', 'v', 'd', '127.0.0.1', '')",
           &error);
  ASSERT_EQ(error, "");
  auto store = must_open(db.url());
  ASSERT_TRUE(store);
  EXPECT_EQ(versions_of(db), "4,4");
  EXPECT_EQ(db.query("SELECT count(*) FROM pg_indexes WHERE indexname = 'challenges_expires'").at(0), "1");
  expect_schema_3_rows_kept(*store);
}

// What PostgreSQL plans for the statement drop_expired_challenges runs, in a session set up as the
// store's are (no sequential scans): an index scan of the expiry index. A scan of the whole table
// would, SERIALIZABLE, lock all of it, so every challenge another server issued meanwhile would
// make one of the two run again.
TEST(PostgresStore, DroppingExpiredChallengesScansTheExpiryIndexOnly) {
  TESSARYN_SCRATCH_DATABASE(db);
  ASSERT_TRUE(must_open(db.url()));
  std::string error;
  const auto plan = db.query("SET enable_seqscan = off; EXPLAIN (FORMAT JSON) DELETE FROM challenges WHERE expires_ms < 5",
                             &error);
  ASSERT_EQ(error, "");
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_NE(plan[0].find(R"("Index Name": "challenges_expires")"), std::string::npos) << plan[0];
  EXPECT_EQ(plan[0].find("Seq Scan"), std::string::npos) << plan[0];
}

std::vector<TableRows> everything_in(Store& store) {
  std::vector<TableRows> out;
  for (std::string_view table : kCopiedTables) {
    TableRows all;
    all.table = std::string(table);
    auto st = store.export_rows(table, 1000, [&](const TableRows& rows) -> Status {
      all.columns = rows.columns;
      all.rows.insert(all.rows.end(), rows.rows.begin(), rows.rows.end());
      return ok();
    });
    EXPECT_TRUE(st) << table << ": " << (st ? "" : st.error());
    out.push_back(std::move(all));
  }
  return out;
}

TEST(PostgresStore, RowsExportedFromOneDatabaseAndImportedIntoAnotherAreAllKept) {
  TESSARYN_SCRATCH_DATABASE(from_db);
  TESSARYN_SCRATCH_DATABASE(to_db);
  auto from = must_open(from_db.url());
  auto to = must_open(to_db.url());
  ASSERT_TRUE(from && to);
  std::string big;
  for (int i = 0; i < 300000; ++i) big.push_back(static_cast<char>((i * 7) % 256));
  // A row in every table, some ids past gaps (a pruned backup, a removed audit row is not
  // possible, so the sequences simply stand where the source's do).
  write(*from, [&](Transaction& tx) -> Status {
    if (auto st = tx.put_device("a", "v", {"d1", "Laptop", "key", "Linux", "m", "1.0", "c", "seen", false, "127.0.0.1"}); !st)
      return st;
    if (auto st = tx.put_device("a", "v", {"d2", "Phone", "key2", "Android", "", "", "c", std::nullopt, true, ""}); !st)
      return st;
    if (auto st = tx.set_sealed_totp_secret("a", std::vector<std::uint8_t>{0, 1, 2, 255}); !st) return st;
    for (std::uint64_t g = 1; g <= 3; ++g) {
      if (auto st = tx.put_file("a", "v", {big + std::to_string(g), "h" + std::to_string(g), "t", "u", g}); !st) return st;
      if (auto st = tx.add_current_as_backup("a", "v", "b" + std::to_string(g), "c", g == 2); !st) return st;
    }
    if (auto st = tx.drop_old_backups("a", "v", 2); !st) return fail(st.error());
    if (auto st = tx.set_rollout("a", "v", false, 2); !st) return st;
    if (auto st = tx.add_operation_id("a", "v", "op1"); !st) return st;
    if (auto st = tx.add_token(std::vector<std::uint8_t>(32, 9), {"a", "v", "d1", true}); !st) return st;
    StoredAuthorization auth;
    auth.request_id = "r1";
    auth.account_id = "a";
    auth.vault_id = "v";
    auth.status = "pending";
    auth.secret_digest = {1, 2, 3};
    auth.handled_ms = 7;
    if (auto st = tx.put_authorization(auth); !st) return st;
    if (auto st = tx.put_challenge("c1", {"a", "v", "d1", {5, 0, 5}, 99}); !st) return st;
    if (auto st = tx.accept_code_step("a", "vault_get", 42, 0); !st) return fail(st.error());
    if (auto st = tx.set_rate_window("address:127.0.0.1", {1000, 3}); !st) return st;
    if (auto st = tx.put_remote_vault({"a", "v", {8, 0, 8}, 2, "t"}); !st) return st;
    if (auto st = tx.set_sealed_recovery_chat("a", "v", std::vector<std::uint8_t>{3, 0}); !st) return st;
    for (int i = 0; i < 5; ++i)
      if (auto st = tx.add_audit({0, i, "release", "ok", "a", "v", "d1", "127.0.0.1", "x"}); !st) return st;
    return tx.put_server_key_check(std::vector<std::uint8_t>{0, 4, 0});
  });
  const std::vector<TableRows> source = everything_in(*from);
  for (std::string_view table : kCopiedTables) {
    // Two rows at a time: the cursor's batches and the imports of each.
    auto st = from->export_rows(table, 2, [&](const TableRows& rows) -> Status {
      EXPECT_LE(rows.rows.size(), 2u);
      return to->import_rows(rows);
    });
    ASSERT_TRUE(st) << table << ": " << st.error();
  }
  const std::vector<TableRows> copied = everything_in(*to);
  ASSERT_EQ(copied.size(), source.size());
  for (std::size_t t = 0; t < source.size(); ++t) {
    EXPECT_FALSE(source[t].rows.empty()) << source[t].table << " has a row to copy";
    EXPECT_EQ(copied[t].columns, source[t].columns) << source[t].table;
    EXPECT_TRUE(copied[t].rows == source[t].rows) << source[t].table;
  }
  // The copy goes on after the ids it was given.
  write(*to, [&](Transaction& tx) -> Status {
    EXPECT_EQ((*tx.vault("a", "v"))->current->bytes, big + "3");
    EXPECT_EQ(tx.backups("a", "v")->size(), 2u);
    if (auto st = tx.add_audit({0, 9, "revoke", "ok", "a", "v", "d1", "127.0.0.1", ""}); !st) return st;
    EXPECT_EQ(tx.audit_entries("a", 1)->at(0).seq, 6);
    if (auto st = tx.put_file("a", "v", {"new", "hn", "t", "u", 4}); !st) return st;
    if (auto st = tx.add_current_as_backup("a", "v", "b4", "c", false); !st) return st;
    return tx.add_operation_id("a", "v", "op2");
  });
  EXPECT_EQ(to_db.query("SELECT seq FROM backups WHERE backup_id = 'b4'").at(0), "4");
  EXPECT_EQ(to_db.query("SELECT max(seq) FROM operation_ids").at(0), "2");
  EXPECT_FALSE(from->import_rows({"no_such_table", {"x"}, {}}));
  EXPECT_FALSE(from->import_rows({"audit", {"seq; DROP TABLE audit"}, {}}));
}

TEST(PostgresStore, BackupAndRestoreSendTheOperatorToTheDatabaseTools) {
  TESSARYN_SCRATCH_DATABASE(db);
  auto store = must_open(db.url());
  ASSERT_TRUE(store);
  TempFolder folder;
  auto backup = store->backup_to((folder.path / "copy").string());
  ASSERT_FALSE(backup);
  EXPECT_NE(backup.error().find("pg_dump"), std::string::npos) << backup.error();
  auto restore = restore_store(db.url(), (folder.path / "copy").string());
  ASSERT_FALSE(restore);
  EXPECT_NE(restore.error().find("pg_restore"), std::string::npos) << restore.error();
}

}  // namespace
}  // namespace tessaryn::server
