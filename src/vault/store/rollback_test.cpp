// Someone who can write the vault's folder, but not this device's store, puts an older copy of the
// vault file back, deletes or replays the anchor beside it, damages the file beside an older
// ".previous", or puts a first-generation copy back: no unlock opens older content, nothing moves,
// and the answer says what was found.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "support/files.hpp"
#include "vault/store/anchors.hpp"
#include "vault/store/commit.hpp"
#include "vault/store/session.hpp"
#include "vault/store/session_test_support.hpp"

namespace tessaryn::vault {
namespace {

namespace fs = std::filesystem;

// A first-generation local file of `document`, sealed under the strong password as the format
// describes it (Argon2id key, the compact header as associated data).
std::string first_generation_text(std::string_view document) {
  VaultFile f;
  f.format = std::string(kVaultFormatName);
  f.version = 1;
  f.kdf = std::string(kKdfArgon2id);
  f.kdf_params = testing::kCheapKdf;
  f.cipher = std::string(kCipherXChaCha);
  const auto salt = testing::counting(0x10, 32);
  const auto nonce = testing::counting(0x90, 24);
  f.salt = base64_encode(salt);
  f.nonce = base64_encode(nonce);
  f.created_at = f.updated_at = "2024-05-01T10:00:00+00:00";
  auto key = derive_argon2_key(testing::bytes_of(kStrongPassword), salt, f.kdf_params);
  f.ciphertext = base64_encode(
      *xchacha_encrypt(testing::bytes_of(document), key->span(), nonce, testing::bytes_of(v1_header_aad(f))));
  const WipedString text = write_vault_file_text(f);
  return std::string(text.data(), text.size());
}

std::string with_member(const std::string& text, const std::string& key, const nlohmann::json& value) {
  nlohmann::json file = nlohmann::json::parse(text);
  file[key] = value;
  return file.dump();
}

// A vault saved at generations 2, 3 and 4 (the last in place, 3 beside it as ".previous"), each
// after the first with one more record, and locked; the files and the folder's anchor of each
// kept aside.
struct SavedVault {
  testing::SessionWorld w;
  std::map<int, std::string> files, folder_anchors;
  std::string vault_id;

  SavedVault() {
    EXPECT_TRUE(w.create());
    EXPECT_TRUE(w.unlock());  // generation 2, anchored
    for (int generation = 2; generation <= 4; ++generation) {
      if (generation > 2) {
        w.with_session([&](VaultSession& s) { s.data.records.emplace_back().title = "第" + std::to_string(generation); });
        EXPECT_TRUE(save_vault(w.state, *w.ctx));
      }
      EXPECT_EQ(w.envelope().generation, static_cast<std::uint64_t>(generation));
      files[generation] = read_file_text(w.file());
      folder_anchors[generation] = read_file_text(folder_anchor());
    }
    EXPECT_TRUE(lock_vault(w.state));
  }

  std::string folder_anchor() { return rollback_anchor_path(w.file(), w.envelope().vault_id); }
  std::string device_anchor() {
    return w.ctx->device_store(w.ctx->locations()).device_secure_store_path(kAnchorEntry, w.envelope().vault_id)->string();
  }
  std::size_t records_opened() {
    std::size_t n = 0;
    w.with_session([&](VaultSession& s) { n = s.data.records.size(); });
    return n;
  }
  std::uint32_t unlock_failures() { return (*w.state.unlock_throttle.lock())->failures; }
};

TEST(Rollback, AnOlderFileIsRefusedWhateverIsDoneToTheAnchorBesideIt) {
  struct Case {
    const char* name;
    std::function<void(SavedVault&)> tamper;
    std::string_view expected;  // empty: opens generation 4 with its three records
  };
  const Case cases[] = {
      {"anchor folder deleted, file in place", [](SavedVault& t) { fs::remove_all(fs::path(t.folder_anchor()).parent_path()); }, ""},
      {"anchor folder deleted, older file",
       [](SavedVault& t) {
         fs::remove_all(fs::path(t.folder_anchor()).parent_path());
         write_file_text(t.w.file(), t.files[3]);
       },
       kRefusedAnchorRemoved},
      {"the older file's own anchor put back beside it",
       [](SavedVault& t) {
         write_file_text(t.folder_anchor(), t.folder_anchors[3]);
         write_file_text(t.w.file(), t.files[3]);
       },
       kRefusedOlderFile},
      {"older file, anchor untouched", [](SavedVault& t) { write_file_text(t.w.file(), t.files[2]); }, kRefusedOlderFile},
      {"the device's copy damaged", [](SavedVault& t) { write_file_text(t.device_anchor(), "TSP1 damaged"); },
       kRefusedAnchorUnreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SavedVault t;
    auto& w = t.w;
    c.tamper(t);
    const std::string in_place = read_file_text(w.file());
    auto unlocked = w.unlock();
    if (c.expected.empty()) {
      ASSERT_TRUE(unlocked) << unlocked.error();
      EXPECT_EQ(t.records_opened(), 2u);
      ASSERT_TRUE(lock_vault(w.state));
    } else {
      ASSERT_FALSE(unlocked);
      EXPECT_EQ(unlocked.error(), c.expected);
      EXPECT_FALSE(w.has_session());
      EXPECT_EQ(read_file_text(w.file()), in_place) << "nothing moves";
    }
    EXPECT_EQ(t.unlock_failures(), 0u) << "the password is not what is wrong";
  }
}

// The file in place is damaged (its generation relabelled above the anchor, so it passes the anchor
// but never opens) beside an older ".previous" that opens with the password. No locked
// fast-forward installed it, so the older file stays where it is and so does the anchor: the
// middle copy is still refused afterwards.
TEST(Rollback, ADamagedFileBesideAnOlderPreviousMovesNothing) {
  SavedVault t;
  auto& w = t.w;
  auto& files = t.files;
  const std::string damaged = with_member(files[4], "generation", 9);
  write_file_text(w.file(), damaged);
  write_file_text(w.file() + ".previous", files[3]);
  const std::string folder_anchor = t.folder_anchor();
  const std::string device_anchor = t.device_anchor();
  const std::string folder_before = read_file_text(folder_anchor);
  const std::string device_before = read_file_text(device_anchor);

  auto unlocked = w.unlock();
  ASSERT_FALSE(unlocked);
  EXPECT_EQ(unlocked.error(), kRefusedDamagedFile);
  EXPECT_FALSE(w.has_session());
  EXPECT_EQ(read_file_text(w.file()), damaged);
  EXPECT_EQ(read_file_text(w.file() + ".previous"), files[3]);
  EXPECT_EQ(read_file_text(folder_anchor), folder_before);
  EXPECT_EQ(read_file_text(device_anchor), device_before);
  EXPECT_EQ(t.unlock_failures(), 0u);

  // The wrong password is still only a wrong password.
  EXPECT_EQ(w.unlock(kOtherStrongPassword).error(), kUnlockFailed);
  EXPECT_EQ(t.unlock_failures(), 1u);

  write_file_text(w.file(), files[3]);
  EXPECT_EQ(w.unlock().error(), kRefusedOlderFile);
  write_file_text(w.file(), files[4]);
  ASSERT_TRUE(w.unlock());
  EXPECT_EQ(t.records_opened(), 2u);
}

// A first-generation copy where this device has written the vault in the current format: found
// by the path before it is decrypted, or by the vault id its document names once it is. Nothing is
// migrated (no copy of it made, nothing written). A first-generation vault this device never
// wrote still opens and is upgraded.
TEST(Rollback, AFirstGenerationFilePutBackIsRefused) {
  SavedVault t;
  auto& w = t.w;
  const std::string vault_id = w.envelope().vault_id;
  struct Case {
    const char* name;
    const char* file_name;
    std::string document;
    std::string_view expected;
  };
  const Case cases[] = {
      {"at the vault's path", "vault.enc", R"({"records":[]})", kRefusedFirstGenerationFile},
      {"elsewhere, naming the vault", "old.enc", R"({"vault_id":")" + vault_id + R"(","records":[]})",
       kRefusedFirstGenerationFile},
      {"elsewhere, another vault", "legacy.enc", R"({"vault_id":"legacy-1","records":[]})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file_text(w.file(c.file_name), first_generation_text(c.document));
    const auto names_before = testing::folder_names(fs::path(w.file()).parent_path().string());
    auto unlocked = w.unlock(kStrongPassword, c.file_name);
    if (c.expected.empty()) {
      ASSERT_TRUE(unlocked) << unlocked.error();
      EXPECT_EQ(w.envelope(c.file_name).version, 2u);
      ASSERT_TRUE(lock_vault(w.state));
      continue;
    }
    ASSERT_FALSE(unlocked);
    EXPECT_EQ(unlocked.error(), c.expected);
    EXPECT_FALSE(w.has_session());
    EXPECT_EQ(w.envelope(c.file_name).version, 1u);
    EXPECT_EQ(testing::folder_names(fs::path(w.file()).parent_path().string()), names_before) << "nothing written";
  }
}

}  // namespace
}  // namespace tessaryn::vault
