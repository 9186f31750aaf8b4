#pragma once
// Helpers for the store's tests: deterministic randomness, a fixed clock, unique temporary
// folders, file operations that fail a chosen step, and reading folders and files.
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/random.hpp"
#include "support/files.hpp"
#include "support/random.hpp"
#include "support/text.hpp"
#include "platform/atomic_file.hpp"
#include "vault/store/container.hpp"

namespace tessaryn::vault::testing {

using tessaryn::testing::bytes_of;
using tessaryn::testing::FailingRandom;
using tessaryn::testing::read_file_text;
using tessaryn::testing::write_file_text;

// Bytes 0, 1, 2, … continuing across calls, so every draw is distinct and predictable.
class CountingRandom final : public RandomSource {
 public:
  explicit CountingRandom(std::uint8_t start = 0) : next_(start) {}
  Status fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next_++;
    return ok();
  }

 private:
  std::uint8_t next_;
};

// The cheapest valid Argon2id cost, for everything but the known answers.
inline constexpr KdfParams kCheapKdf{64, 1, 1};

inline std::chrono::system_clock::time_point at_utc(int y, unsigned m, unsigned d, int hh, int mm, int ss, int ms = 0) {
  using namespace std::chrono;
  return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss) + milliseconds(ms);
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tessaryn-store-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The file's bytes, or nothing when it cannot be opened.
inline std::optional<std::string> read_text(const std::string& path) {
  if (!std::ifstream(path, std::ios::binary)) return std::nullopt;
  return tessaryn::testing::read_file_text(path);
}

inline std::set<std::string> folder_names(const std::string& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) names.insert(e.path().filename().string());
  return names;
}

inline bool has_temp_file(const std::string& folder) {
  for (const auto& n : folder_names(folder))
    if (n.find(".txn-") != std::string::npos) return true;
  return false;
}

// The system's file operations, except that the `nth` call (from 1) of `step` fails.
class FailingFileOps final : public platform::FileOps {
 public:
  enum class Step { make_folders, create_new, write_all, sync, close, read_file, link, rename, sync_folder, remove,
                    rename_no_replace, create_unnamed, link_unnamed };

  FailingFileOps(Step step, int nth) : step_(step), nth_(nth) {}

  bool fired() const { return fired_; }
  // As on a file system without unnamed files (vfat, some network mounts).
  bool no_unnamed_files = false;

  Status make_folders(const std::string& p) override {
    return hit(Step::make_folders) ? fail("injected") : FileOps::make_folders(p);
  }
  Result<int> create_new(const std::string& p) override {
    if (hit(Step::create_new)) return fail("injected");
    return FileOps::create_new(p);
  }
  tl::expected<int, platform::OsFailure> create_unnamed(const std::string& folder) override {
    if (no_unnamed_files) return tl::unexpected(platform::OsFailure{EOPNOTSUPP, "unsupported"});
    if (hit(Step::create_unnamed)) return tl::unexpected(platform::OsFailure{EIO, "injected"});
    return FileOps::create_unnamed(folder);
  }
  platform::OsStatus link_unnamed(int fd, const std::string& to) override {
    if (hit(Step::link_unnamed)) return tl::unexpected(platform::OsFailure{EIO, "injected"});
    return FileOps::link_unnamed(fd, to);
  }
  Status write_all(int fd, std::span<const std::uint8_t> b) override {
    return hit(Step::write_all) ? fail("injected") : FileOps::write_all(fd, b);
  }
  Status sync(int fd) override { return hit(Step::sync) ? fail("injected") : FileOps::sync(fd); }
  Status close(int fd) override {
    if (hit(Step::close)) {
      (void)FileOps::close(fd);
      return fail("injected");
    }
    return FileOps::close(fd);
  }
  Result<WipedBytes> read_file(const std::string& p, std::size_t max) override {
    if (hit(Step::read_file)) return fail("injected");
    return FileOps::read_file(p, max);
  }
  platform::OsStatus link(const std::string& a, const std::string& b) override {
    if (hit(Step::link)) return tl::unexpected(platform::OsFailure{EIO, "injected"});
    return FileOps::link(a, b);
  }
  Status rename(const std::string& a, const std::string& b) override {
    return hit(Step::rename) ? fail("injected") : FileOps::rename(a, b);
  }
  Status sync_folder(const std::string& p) override {
    return hit(Step::sync_folder) ? fail("injected") : FileOps::sync_folder(p);
  }
  Status remove(const std::string& p) override { return hit(Step::remove) ? fail("injected") : FileOps::remove(p); }
  platform::OsStatus rename_no_replace(const std::string& a, const std::string& b) override {
    if (hit(Step::rename_no_replace)) return tl::unexpected(platform::OsFailure{EIO, "injected"});
    return FileOps::rename_no_replace(a, b);
  }

 private:
  bool hit(Step s) {
    if (s != step_) return false;
    if (++count_ != nth_) return false;
    fired_ = true;
    return true;
  }
  Step step_;
  int nth_;
  int count_ = 0;
  bool fired_ = false;
};

// The system's file operations, counted; at call number `stop_at` the process stops itself
// (SIGSTOP), before or after doing it, so that a parent can kill it exactly there. A write
// stopped "before" writes `partial` of its bytes first.
class StoppingFileOps final : public platform::FileOps {
 public:
  enum class Kind { make_folders, create_new, write_all, sync, close, read_file, exists, link, rename,
                    rename_no_replace, remove, sync_folder };
  int stop_at = 0;
  bool after = false;
  std::size_t partial = 0;
  std::vector<Kind> kinds;  // every call so far
  std::vector<std::size_t> sizes;  // bytes of each call's write (0 for other calls)

 private:
  int next() const { return static_cast<int>(kinds.size()) + 1; }
  // finish before step: a deduced return type must be known where it is used.
  template <typename F>
  auto finish(Kind kind, F&& call, bool stop_first) {
    if (stop_first) ::raise(SIGSTOP);
    kinds.push_back(kind);
    auto result = call();
    if (static_cast<int>(kinds.size()) == stop_at && after) ::raise(SIGSTOP);
    return result;
  }
  template <typename F>
  auto step(Kind kind, F&& call) {
    if (kind != Kind::write_all) sizes.push_back(0);
    return finish(kind, std::forward<F>(call), next() == stop_at && !after);
  }

 public:

  Status make_folders(const std::string& p) override {
    return step(Kind::make_folders, [&] { return FileOps::make_folders(p); });
  }
  Result<int> create_new(const std::string& p) override {
    return step(Kind::create_new, [&] { return FileOps::create_new(p); });
  }
  Status write_all(int fd, std::span<const std::uint8_t> b) override {
    sizes.push_back(b.size());
    if (next() == stop_at && !after) {
      (void)FileOps::write_all(fd, b.first(std::min(partial, b.size())));
      ::raise(SIGSTOP);
    }
    return finish(Kind::write_all, [&] { return FileOps::write_all(fd, b); }, false);
  }
  Status sync(int fd) override { return step(Kind::sync, [&] { return FileOps::sync(fd); }); }
  Status close(int fd) override { return step(Kind::close, [&] { return FileOps::close(fd); }); }
  Result<WipedBytes> read_file(const std::string& p, std::size_t max) override {
    return step(Kind::read_file, [&] { return FileOps::read_file(p, max); });
  }
  bool exists(const std::string& p) override { return step(Kind::exists, [&] { return FileOps::exists(p); }); }
  platform::OsStatus link(const std::string& a, const std::string& b) override {
    return step(Kind::link, [&] { return FileOps::link(a, b); });
  }
  Status rename(const std::string& a, const std::string& b) override {
    return step(Kind::rename, [&] { return FileOps::rename(a, b); });
  }
  platform::OsStatus rename_no_replace(const std::string& a, const std::string& b) override {
    return step(Kind::rename_no_replace, [&] { return FileOps::rename_no_replace(a, b); });
  }
  Status remove(const std::string& p) override { return step(Kind::remove, [&] { return FileOps::remove(p); }); }
  Status sync_folder(const std::string& p) override {
    return step(Kind::sync_folder, [&] { return FileOps::sync_folder(p); });
  }

};

// An environment with cheap costs, counting randomness, a fixed clock and the given files.
struct TestEnv {
  CountingRandom random;
  FixedClock clock{at_utc(2025, 1, 1, 9, 30, 0, 250)};
  VaultEnv env;
  explicit TestEnv(platform::FileOps* files = &platform::system_file_ops(),
                   const platform::UserKeyStore* user_keys = nullptr) {
    env.random = &random;
    env.clock = &clock;
    env.new_kdf_params = kCheapKdf;
    env.files = files;
    env.user_keys = user_keys;
    // The device's copies of anchors beside the key store, as StoreContext::for_root lays them
    // out ({root}/config and {root}/data): never the data folder of the process.
    if (user_keys) env.device_data_dir = user_keys->key_path().parent_path().parent_path().parent_path() / "data";
  }
  TestEnv(const TestEnv&) = delete;
};

// first, first + 1, … (n bytes): keys and nonces whose every byte differs.
inline std::vector<std::uint8_t> counting(std::uint8_t first, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

}  // namespace tessaryn::vault::testing

// The helpers by their short names in every test of the folder.
namespace tessaryn::vault {

using testing::at_utc;
using testing::bytes_of;
using testing::counting;
using testing::CountingRandom;
using testing::FailingFileOps;
using testing::folder_names;
using testing::has_temp_file;
using testing::kCheapKdf;
using testing::read_file_text;
using testing::read_text;
using testing::StoppingFileOps;
using testing::TempDir;
using testing::TestEnv;
using testing::write_file_text;

}  // namespace tessaryn::vault
