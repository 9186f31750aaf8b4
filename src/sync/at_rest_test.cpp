// What a copy of the user's folders gives away once the vault is locked: after a sync (the merge
// base), a draft and a lock, no file under the test's HOME, XDG and data folders opens to a
// record's title or password, whatever key is found among them; with a Secret Service running no
// key file is written at all.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "platform/protect.hpp"
#include "support/secret_service.hpp"
#include "sync/sync_test_support.hpp"
#include "sync/upload.hpp"
#include "vault/content/drafts.hpp"

namespace tessaryn::sync {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTitle = "绝密标题-ZQX7";
constexpr std::string_view kPassword = "pw-ZQX7-9f3a1c";
constexpr std::string_view kDraftPassword = "draft-ZQX7-77e2";

bool holds(std::span<const std::uint8_t> bytes, std::string_view needle) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return text.find(needle) != std::string_view::npos;
}

bool holds_any(std::span<const std::uint8_t> bytes) {
  return holds(bytes, kTitle) || holds(bytes, kPassword) || holds(bytes, kDraftPassword);
}

std::vector<std::uint8_t> uid_aad(std::string_view magic, std::span<const std::uint8_t> header = {}) {
  std::vector<std::uint8_t> aad(header.begin(), header.end());
  if (aad.empty()) aad.assign(magic.begin(), magic.end());
  const auto uid = static_cast<std::uint32_t>(::getuid());
  for (int shift = 24; shift >= 0; shift -= 8) aad.push_back(static_cast<std::uint8_t>(uid >> shift));
  return aad;
}

struct Scan {
  std::vector<fs::path> files;
  std::vector<fs::path> key_files;       // named user.key
  std::vector<std::vector<std::uint8_t>> keys;  // every 32-byte file, the key files among them
};

Scan scan(const fs::path& root) {
  Scan out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    out.files.push_back(entry.path());
    if (entry.path().filename() == "user.key") out.key_files.push_back(entry.path());
    if (entry.file_size() == 32) {
      const std::string bytes = tessaryn::testing::read_file_text(entry.path().string());
      out.keys.emplace_back(bytes.begin(), bytes.end());
    }
  }
  return out;
}

// Every way a found key could open a file of ours: the raw bytes, a user-key blob, and a bound
// blob with any found key standing in for the vault's.
void expect_nothing_opens(const Scan& found) {
  for (const fs::path& path : found.files) {
    SCOPED_TRACE(path.string());
    const std::string text = tessaryn::testing::read_file_text(path.string());
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    EXPECT_FALSE(holds_any(bytes)) << "in the clear";
    const std::span<const std::uint8_t> blob(bytes);
    for (const auto& key : found.keys) {
      if (text.starts_with(platform::kProtectMagic) && blob.size() > 44) {
        auto opened = xchacha20poly1305_decrypt(key, blob.subspan(4, 24), blob.subspan(28), uid_aad("TSP1"));
        if (opened) EXPECT_FALSE(holds_any(opened->span())) << "opened with a key found in the folders";
      }
      if (text.starts_with(platform::kBoundProtectMagic) && blob.size() > 52) {
        for (const auto& other : found.keys) {
          SecretBytes ikm(key);
          ikm.append(other);
          auto bound = hkdf_sha256({}, ikm.span(), text_bytes("tessaryn/v1/device-store-bound-key"), 32);
          ASSERT_TRUE(bound);
          // Whatever the context, a tag that authenticated would need this key: none does.
          EXPECT_FALSE(xchacha20poly1305_decrypt(bound->span(), blob.subspan(12, 24), blob.subspan(36),
                                                 uid_aad("TSP2", blob.first(36))));
        }
      }
    }
  }
}

// One device synced with its service, a draft saved, then locked.
struct LockedAfterSync {
  SyncedDevice device;
  fs::path root = device.world.dir.path();

  LockedAfterSync() {
    device.world.add(std::string(kTitle), {{"host", "h"}, {"login_password", std::string(kPassword)}});
    // The first upload records the merge base: the whole document.
    auto first = server_sync_upload(device.world.state, false, device.server.code(), *device.world.ctx, device.env);
    EXPECT_TRUE(first) << (first ? "" : first.error());
    vault::VaultDraft d;
    d.category_id = device.world.category;
    d.template_id = device.world.tmpl;
    d.title = std::string(kTitle);
    d.fields["login_password"] = std::string(kDraftPassword);
    EXPECT_TRUE(vault::save_draft(device.world.state, d, device.world.content));
    device.world.add("第二条");
    auto second = device.run();  // the round after a change stores the base again
    EXPECT_TRUE(second) << (second ? "" : second.error());
    EXPECT_TRUE(vault::lock_vault(device.world.state));
  }

  // The base and the drafts were written, so the scan looks at real entries.
  void expect_entries_written() {
    bool base = false, drafts = false;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      const std::string name = entry.path().filename().string();
      base = base || name.starts_with("sync-base-");
      drafts = drafts || name.starts_with("drafts-");
    }
    EXPECT_TRUE(base);
    EXPECT_TRUE(drafts);
  }
};

TEST(AtRest, WithTheKeyFileNothingOpensToARecordAfterALock) {
  TESSARYN_WITHOUT_SESSION_BUS();
  LockedAfterSync locked;
  locked.expect_entries_written();
  const Scan found = scan(locked.root);
  ASSERT_EQ(found.key_files.size(), 1u) << "the key file serves where no Secret Service answers";
  expect_nothing_opens(found);
}

TEST(AtRest, WithASecretServiceNoKeyFileIsWrittenAndNothingOpens) {
  TESSARYN_REQUIRE_SECRET_SERVICE();
  LockedAfterSync locked;
  locked.expect_entries_written();
  const Scan found = scan(locked.root);
  EXPECT_TRUE(found.key_files.empty());
  expect_nothing_opens(found);
}

}  // namespace
}  // namespace tessaryn::sync
