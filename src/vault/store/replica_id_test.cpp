/*
 * Runs load_sync_replica_id against a device store under a temporary folder, covering a first
 * call, repeated calls, entries written by hand and a file the store cannot read.
 */
#include "vault/store/replica_id.hpp"

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "vault/store/store_context.hpp"
#include "vault/store/store_test_support.hpp"

namespace tessaryn::vault {
namespace {

// Members initialise in declaration order, so dir must stay above ctx, which is built from its
// path.
class ReplicaIdTest : public ::testing::Test {
 protected:
  DeviceStore store() const { return ctx->device_store(ctx->locations()); }
  testing::TempDir dir;
  std::unique_ptr<StoreContext> ctx = StoreContext::for_root(dir.path());
  testing::CountingRandom random;
};

TEST_F(ReplicaIdTest, MadeOnceLowerCaseAndKeptPerVault) {
  auto first = load_sync_replica_id(store(), "vault-a", random);
  ASSERT_TRUE(first);
  // 32 hex digits and 4 hyphens make 36.
  EXPECT_EQ(first->size(), 36u);
  EXPECT_TRUE(is_uuid_text(*first));
  EXPECT_EQ(ascii_lower(*first), *first);
  EXPECT_EQ(*load_sync_replica_id(store(), "vault-a", random), *first);
  // Through the context too (its own random source): the stored id, not a new one.
  EXPECT_EQ(*load_sync_replica_id(*ctx, "vault-a"), *first);
  EXPECT_NE(*load_sync_replica_id(store(), "vault-b", random), *first);
}

TEST_F(ReplicaIdTest, AnEntryIsReturnedAsStoredButMustBeUtf8) {
  const auto path = *store().device_secure_store_path(kSyncReplicaEntry, "vault-a");
  // The spaces and capitals would expose any trimming, lower-casing or UUID check on the read
  // path.
  ASSERT_TRUE(store().write_device_secure_blob(path, text_bytes(" Not-A-Uuid ")));
  EXPECT_EQ(*load_sync_replica_id(store(), "vault-a", random), " Not-A-Uuid ");
  // These bytes would decode to U+D800, which UTF-8 forbids.
  const std::uint8_t not_utf8[] = {0xed, 0xa0, 0x80};  // a surrogate
  ASSERT_TRUE(store().write_device_secure_blob(path, not_utf8));
  EXPECT_EQ(load_sync_replica_id(store(), "vault-a", random).error(), kSyncReplicaSecureStoreFailed);
}

TEST_F(ReplicaIdTest, StoreFailuresComeBackUnchangedAndNothingIsMadeUp) {
  const auto path = *store().device_secure_store_path(kSyncReplicaEntry, "vault-a");
  // Written around the store, so the read itself fails, before the UTF-8 check is reached.
  testing::write_file_text(path.string(), "not a protected blob");
  EXPECT_EQ(load_sync_replica_id(store(), "vault-a", random).error(), kDeviceSecureStoreFailed);
  // Unchanged text shows that the failure did not lead to a fresh id being written over the entry.
  EXPECT_EQ(testing::read_text(path.string()), "not a protected blob");
}

}  // namespace
}  // namespace tessaryn::vault
