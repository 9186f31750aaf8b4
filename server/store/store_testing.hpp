#pragma once
// What the store tests share: a temporary folder, opening and writing that fail the test, and the
// checks both engines' migration tests make.
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "server/store/store.hpp"

namespace tessaryn::server {

// A folder of its own under the system's temporary folder, removed afterwards.
struct TempFolder {
  std::filesystem::path path;
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessaryn-store-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempFolder() { std::filesystem::remove_all(path); }
};

inline std::unique_ptr<Store> must_open(std::string_view url) {
  auto store = open_store(url);
  EXPECT_TRUE(store) << (store ? "" : store.error());
  return store ? std::move(*store) : nullptr;
}

inline void write(Store& store, const std::function<Status(Transaction&)>& work) {
  auto st = store.in_transaction(Store::Mode::write, work);
  ASSERT_TRUE(st) << st.error();
}

// The rows a schema-3 database of either engine is made with (an authenticator secret, a file,
// an audit entry, challenges "gone" expiring at 10 and "kept" at 1000) are all there after the
// migration to schema 4, which starts with no server key check and drops expired challenges
// through its new index.
inline void expect_schema_3_rows_kept(Store& store) {
  write(store, [](Transaction& tx) -> Status {
    EXPECT_EQ(*tx.sealed_totp_secret("a"), (std::vector<std::uint8_t>{0, 255}));
    EXPECT_EQ((*tx.vault("a", "v"))->current->bytes, std::string("\0\1\2", 3));
    EXPECT_EQ((*tx.vault("a", "v"))->current->generation, 3u);
    EXPECT_EQ(tx.audit_entries("a", 10)->size(), 1u);
    EXPECT_TRUE(tx.server_key_check()->empty());
    if (auto st = tx.drop_expired_challenges(500); !st) return st;
    EXPECT_FALSE(*tx.take_challenge("gone"));
    auto kept = tx.take_challenge("kept");
    EXPECT_TRUE(kept && *kept);
    return tx.put_server_key_check(std::vector<std::uint8_t>{1, 2});
  });
}

}  // namespace tessaryn::server
