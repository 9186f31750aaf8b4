#pragma once
// What the store tests share: a temporary folder, and opening and writing that fail the test.
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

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

}  // namespace tessaryn::server
