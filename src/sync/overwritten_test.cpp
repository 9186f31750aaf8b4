/*
 * Checks both ends of a lost edit: the device that merges and the device that later takes the
 * result. No real merge runs; each case states the merged document itself, built by the same
 * helper as the three sides. The first test runs contested_records and then
 * keep_overwritten_values over a table of outcomes, and the second hands the document they leave
 * to overwritten_notices_after_install.
 */
#include "sync/overwritten.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/time.hpp"

namespace tessaryn::sync {
namespace {

// Two calls with equal arguments give equal documents, which the tests rely on: an id hashed from
// a record in one matches the same record in another. rec-2 is the same on all sides, so it must
// never be contested.
vault::VaultData document_with(const std::string& username, const std::string& password) {
  vault::VaultData doc;
  vault::Template t;
  t.id = "tpl-site";
  t.fields.push_back({"username", "用户名", "text"});
  t.fields.push_back({"password", "密码", "password", true});
  doc.templates.push_back(t);
  vault::Record r;
  r.id = "rec-1";
  r.template_id = "tpl-site";
  r.title = "邮箱";
  r.fields = {{"username", username}, {"password", password}};
  doc.records.push_back(r);
  vault::Record other;
  other.id = "rec-2";
  other.title = "别的记录";
  doc.records.push_back(other);
  return doc;
}

struct Merge {
  vault::VaultData base, local, remote, merged;
};

// The three sides and the merged document as the merge left it (`merged` given per case).
Merge sides(const std::string& local_user, const std::string& remote_user, const std::string& merged_user,
            const std::string& remote_password = "pw") {
  // The merged document takes the remote password: base and local both hold "pw", so a remote
  // change to it would stand uncontested.
  Merge m{document_with("alice", "pw"), document_with(local_user, "pw"), document_with(remote_user, remote_password),
          document_with(merged_user, remote_password)};
  return m;
}

struct Env {
  FixedClock clock{std::chrono::sys_days(std::chrono::year(2025) / 3 / 1) + std::chrono::hours(8)};
  vault::ModelEnv model;
  // The model points at this object's own clock, so an Env must stay where it was built.
  Env() { model.clock = &clock; }
};

TEST(OverwrittenValues, TheLosingValueIsKeptAndOnlyItsDeviceIsTold) {
  struct Row {
    const char* name;
    const char* local;
    const char* remote;
    const char* merged;
    std::size_t kept;             // copies in the recycle bin
    const char* kept_username;    // the value the copy holds
    std::size_t notices;          // told on this device
  };
  // The last three rows are not contested: one side still equals the base "alice", or both sides
  // typed the same.
  const Row rows[] = {
      {"both changed, the remote's stays", "alice-here", "alice-there", "alice-there", 1, "alice-here", 1},
      {"both changed, this device's stays", "alice-here", "alice-there", "alice-here", 1, "alice-there", 0},
      {"only this device changed", "alice-here", "alice", "alice-here", 0, "", 0},
      {"only the other device changed", "alice", "alice-there", "alice-there", 0, "", 0},
      {"both changed alike", "alice-both", "alice-both", "alice-both", 0, "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Env env;
    Merge m = sides(row.local, row.remote, row.merged);
    const auto contested = contested_records(m.base, m.local, m.remote);
    const auto notices = keep_overwritten_values(contested, m.merged, env.model);
    ASSERT_EQ(m.merged.recycle_bin.size(), row.kept);
    ASSERT_EQ(notices.size(), row.notices);
    if (row.notices > 0)
      EXPECT_EQ(notices[0], "同步时「邮箱」的「用户名」被另一台设备的修改覆盖，原值已保存到回收站。");
    if (row.kept == 0) continue;
    const vault::RecycleBinEntry& kept = m.merged.recycle_bin[0];
    EXPECT_EQ(kept.record.title, "邮箱（同步时保留的旧版本）");
    EXPECT_EQ(kept.record.fields.at("username"), row.kept_username);
    EXPECT_EQ(kept.id, kept.record.id);
    EXPECT_NE(kept.id, "rec-1");
    EXPECT_EQ(kept.deleted_at.substr(0, 10), "2025-03-01");
    EXPECT_EQ(m.merged.records.size(), 2u) << "the live records stay as merged";

    // The same merge once more adds nothing.
    EXPECT_EQ(keep_overwritten_values(contested, m.merged, env.model).size(), row.notices);
    EXPECT_EQ(m.merged.recycle_bin.size(), 1u);
  }
}

TEST(OverwrittenValues, ADeviceWhoseEditLostElsewhereIsToldWhenItTakesTheResult) {
  Env env;
  // The other device merged: this device's value ("alice-here", the remote side there) lost.
  Merge there = sides("alice-there", "alice-here", "alice-there");
  // This device's value stayed, so it has nothing to be told, yet the call leaves the copy of
  // "alice-here" in the bin of there.merged.
  ASSERT_TRUE(keep_overwritten_values(contested_records(there.base, there.local, there.remote), there.merged,
                                      env.model)
                  .empty());
  // Equal to the remote side above, field for field, so its kept id is the one already in the bin.
  const vault::VaultData mine = document_with("alice-here", "pw");
  const auto notices = overwritten_notices_after_install(mine, there.merged);
  ASSERT_EQ(notices, std::vector<std::string>{"同步时「邮箱」的「用户名」被另一台设备的修改覆盖，原值已保存到回收站。"});
  // Taken once: the next version with the same copy in the bin says nothing again.
  EXPECT_TRUE(overwritten_notices_after_install(there.merged, there.merged).empty());
  // A device whose value stayed is told nothing.
  EXPECT_TRUE(overwritten_notices_after_install(document_with("alice-there", "pw"), there.merged).empty());
}

}  // namespace
}  // namespace tessaryn::sync
