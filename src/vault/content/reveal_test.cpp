/*
 * Checks which fields the reveal and copy commands hand out and how view counts are kept on the
 * device. Both reveal commands run through the same cases, because they must answer alike. The
 * counting tests look at the device entry, the stored record and the envelope generation side by
 * side, to show that a view changes only the first. They also cover a saturated count, a device
 * entry naming another vault, and several threads counting at once.
 */
#include "vault/content/reveal.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "vault/content/content_test_support.hpp"
#include "vault/content/view.hpp"

namespace tessaryn::vault {
namespace {

using testing::ContentWorld;
using testing::parse;

TEST(RevealSensitiveField, Table) {
  ContentWorld w;
  // pin and PIN hold different values, so the table can tell an exact key lookup from one that
  // ignores case.
  const std::string id = w.add("t", {{"host", "h"}, {"login_password", "pw"}, {"pin", "1234"}, {"PIN", "old"}});
  const struct {
    const char* key;
    Result<std::string> expected;
  } cases[] = {
      {"login_password", "pw"},  // key rule although the template says not sensitive
      {"pin", "1234"},           // template flag
      {"PIN", "old"},            // old key of a normalised template field
      {"api_secret", ""},        // sensitive key the record does not hold
      {"host", fail("字段不是敏感字段")},
      {"username", fail("字段不是敏感字段")},
  };
  for (const auto& c : cases)
    for (auto* command : {&reveal_sensitive_field, &copy_sensitive_field}) {
      auto value = (*command)(w.state, id, c.key);
      // Unwraps the secret into a plain string, so successes and failures can be compared with the
      // expected Result in one check.
      EXPECT_EQ(value.map([](const SecretString& s) { return std::string(s.view()); }), c.expected) << c.key;
    }
  EXPECT_EQ(reveal_sensitive_field(w.state, "x", "pin").error(), "记录不存在");
  // A free text's content is revealed only while the record flags it sensitive.
  const std::string flagged = w.add("note", {{"host", "h"}, {"content", "secret text"}, {"sensitive_content", "true"}});
  const std::string plain = w.add("note", {{"host", "h"}, {"content", "plain text"}, {"sensitive_content", "false"}});
  for (auto* command : {&reveal_sensitive_field, &copy_sensitive_field}) {
    EXPECT_EQ(std::string((*command)(w.state, flagged, "content").value().view()), "secret text");
    EXPECT_EQ((*command)(w.state, plain, "content").error(), "字段不是敏感字段");
  }
  // Comes last, because no reveal can succeed once the interface is locked.
  w.lock_interface();
  EXPECT_EQ(copy_sensitive_field(w.state, id, "pin").error(), "应用界面已锁定");
}

TEST(ViewCount, CountsOnTheDeviceOnly) {
  ContentWorld w;
  const std::string id = w.add("t", {{"host", "h"}, {"pin", "1"}});
  // Gives the record a starting count that the device does not know yet, so the first answer below
  // must be 7 + 1 = 8.
  w.with_session([&](VaultSession& s) { s.data.records[0].view_count = 7; });
  // Remembered before the first count; the same generation afterwards shows that counting did not
  // commit the vault.
  const auto generation = w.envelope().generation;

  const Record answer = parse<Record>(increment_record_view_count(w.state, id, w.content));
  EXPECT_EQ(answer.view_count, 8u);
  EXPECT_EQ(answer.fields.at("pin"), "");
  EXPECT_EQ(w.stored_record(id).view_count, 7u);
  EXPECT_EQ(w.envelope().generation, generation);
  // The record still says 7, so 9 can only come from the device's own 8.
  EXPECT_EQ(parse<Record>(increment_record_view_count(w.state, id, w.content)).view_count, 9u);
  // The record list shows the device's number as well, not the one stored in the vault.
  EXPECT_EQ(parse<std::vector<Record>>(get_records(w.state, w.content)).at(0).view_count, 9u);

  w.with_session([&](VaultSession& s) { s.data.records[0].view_count = UINT64_MAX; });
  auto path = w.content.device_store().device_secure_store_path(kRecordUsageEntry, w.doc().vault_id);
  // Without this removal the device's 9 would win over the new record value and the next answer
  // would be 10.
  ASSERT_TRUE(w.content.device_store().remove_device_secure_blob(*path));
  EXPECT_EQ(parse<Record>(increment_record_view_count(w.state, id, w.content)).view_count, UINT64_MAX);
  // The first call took the maximum from the record; this one reads it back from the device entry.
  // Neither may wrap to 0.
  EXPECT_EQ(parse<Record>(increment_record_view_count(w.state, id, w.content)).view_count, UINT64_MAX);

  EXPECT_EQ(increment_record_view_count(w.state, "x", w.content).error(), "记录不存在");
  // The record is still found, so the error comes from the blank vault id. This stays at the end
  // because it changes the id that the device entry is looked up by.
  w.with_session([](VaultSession& s) { s.data.vault_id = " "; });
  EXPECT_EQ(increment_record_view_count(w.state, id, w.content).error(), "record_usage_secure_store_failed");
}

TEST(ViewCount, ForeignEntryFailsTheCount) {
  ContentWorld w;
  const std::string id = w.add("t");
  const DeviceStore device = w.content.device_store();
  auto path = device.device_secure_store_path(kRecordUsageEntry, w.doc().vault_id);
  // The entry sits at this vault's path but names another vault inside. The count must fail
  // instead of adding to it.
  WipedString text = json::to_json_text(LocalRecordUsageState{"copied-folder", {{id, 3}}});
  ASSERT_TRUE(device.write_device_secure_blob(*path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
  EXPECT_EQ(increment_record_view_count(w.state, id, w.content).error(), "record_usage_secure_store_failed");
  // Listing is more lenient than counting: it still answers, with the record's own count of 0.
  EXPECT_EQ(parse<std::vector<Record>>(get_records(w.state, w.content)).at(0).view_count, 0u);
}

TEST(ViewCount, ConcurrentIncrementsLoseNoView) {
  ContentWorld w;
  const std::string id = w.add("t");
  // Four threads with five views each must add up to 20. If two calls read the same previous
  // count, the total would fall short.
  constexpr int kThreads = 4, kEach = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(increment_record_view_count(w.state, id, w.content));
    });
  for (auto& t : threads) t.join();
  auto usage = w.content.device_store().load_record_usage(w.doc().vault_id);
  // Two checks in one: the load succeeded, and it found an entry.
  ASSERT_TRUE(usage && *usage);
  EXPECT_EQ((*usage)->view_counts.at(id), std::uint64_t{kThreads * kEach});
}

}  // namespace
}  // namespace tessaryn::vault
