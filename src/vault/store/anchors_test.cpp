#include "vault/store/anchors.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "vault/store/store_test_support.hpp"
#include "vault/store/vault_file_io.hpp"

namespace tessaryn::vault {
namespace {

using K = VaultFileErrorKind;

// A vault folder, a per-user key store for this test, and sealed generations of one vault.
class AnchorTest : public ::testing::Test {
 protected:
  AnchorTest() : keys_(dir_ / "config"), t_(&platform::system_file_ops(), &keys_) {
    auto built = create_local_envelope(R"({"n":1})", bytes_of("pw"), "vault-a", t_.env).value();
    key_ = std::move(built.vault_key);
    gens_.push_back(built.envelope);  // generation 1
    for (int n = 2; n <= 4; ++n)
      gens_.push_back(
          reseal_vault_envelope(gens_.back(), key_.span(), R"({"n":)" + std::to_string(n) + "}", t_.env).value());
  }

  // The file in place is `file`; the anchor is written for it.
  void write_anchored(const VaultFile& file) {
    ASSERT_TRUE(write_vault_file_atomic(vault_, file, t_.env));
    ASSERT_TRUE(write_rollback_anchor(vault_, file, t_.env));
  }
  // The file in place is `file`, put there behind the anchor's back.
  void put_back(const VaultFile& file) { write_file_text(vault_, write_vault_file_json(file)); }

  VaultStatus verify(const VaultFile& file, const VaultEnv* env = nullptr) {
    return verify_rollback_anchor(vault_, file, env ? *env : t_.env);
  }

  TempDir dir_;
  platform::UserKeyStore keys_;
  TestEnv t_;
  SecretBytes key_;
  std::vector<VaultFile> gens_;
  std::string vault_ = dir_ / "vaults/vault.enc";
};

TEST_F(AnchorTest, RollbackTable) {
  write_anchored(gens_[2]);  // anchor at generation 3
  const std::string folder = dir_ / "vaults/.tessaryn-security";
  EXPECT_EQ(folder_names(folder), std::set<std::string>{"vault-a.anchor"});

  // Another file of generation 3: the same generation sealed from generation 2 again.
  VaultFile other3 = reseal_vault_envelope(gens_[1], key_.span(), R"({"n":"other"})", t_.env).value();
  ASSERT_EQ(other3.generation, 3u);

  struct Case {
    const char* name;
    const VaultFile* file;
    std::optional<K> expected;
  };
  const Case cases[] = {
      {"same generation and hash", &gens_[2], std::nullopt},
      {"older generation", &gens_[1], K::RollbackDetected},
      {"same generation, other hash", &other3, K::RollbackDetected},
      {"newer generation, any hash", &gens_[3], std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_back(*c.file);
    auto st = verify(*c.file);
    if (c.expected) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().kind, *c.expected);
    } else {
      EXPECT_TRUE(st);
    }
  }

  // A newer write moves the anchor on and keeps the old one as its previous copy.
  write_anchored(gens_[3]);
  EXPECT_EQ(folder_names(folder), (std::set<std::string>{"vault-a.anchor", "vault-a.anchor.previous"}));
  put_back(gens_[2]);
  EXPECT_EQ(verify(gens_[2]).error().kind, K::RollbackDetected);
}

// Saves and unlocks hand over the hash of the bytes they just wrote or read instead of reading
// the file again: it must be the file's, and it is the one judged.
TEST_F(AnchorTest, HashOfTheBytesWrittenOrReadIsTheFilesAndIsTheOneJudged) {
  std::string written;
  ASSERT_TRUE(write_vault_file_atomic(vault_, gens_[2], t_.env, written));
  EXPECT_EQ(written, file_sha256_hex(vault_, t_.env).value());
  std::string read;
  ASSERT_TRUE(load_vault_envelope(vault_, t_.env, read));
  EXPECT_EQ(read, written);
  // Handed over still being worked out, it is the same hash, and the envelope is the same.
  std::future<std::string> hashing;
  auto loaded = load_vault_envelope(vault_, t_.env, hashing);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->generation, gens_[2].generation);
  ASSERT_TRUE(hashing.valid());
  EXPECT_EQ(hashing.get(), written);

  ASSERT_TRUE(write_rollback_anchor(vault_, gens_[2], written, t_.env));
  EXPECT_TRUE(verify_rollback_anchor(vault_, gens_[2], read, t_.env));
  // The same generation with other bytes: the file in place is not looked at again.
  EXPECT_EQ(verify_rollback_anchor(vault_, gens_[2], std::string(64, '0'), t_.env).error().kind,
            K::RollbackDetected);
}

TEST_F(AnchorTest, AnchorOfAnotherUserOrKeyIsRefused) {
  write_anchored(gens_[1]);
  platform::UserKeyStore other_uid(dir_ / "config", ::getuid() + 1, system_random());
  platform::UserKeyStore other_key(dir_ / "other-config");
  for (const platform::UserKeyStore* keys : {&other_uid, &other_key}) {
    TestEnv other(&platform::system_file_ops(), keys);
    auto st = verify(gens_[1], &other.env);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, K::DecryptionFailed);
  }
  // Damaged blobs are refused as well.
  write_file_text(rollback_anchor_path(vault_, "vault-a"), "TSP1 not a blob");
  EXPECT_EQ(verify(gens_[1]).error().kind, K::DecryptionFailed);
}

TEST_F(AnchorTest, AnchorIsFoundByVaultIdSoAnotherIdSharingTheNameIsRefused) {
  auto dotted = create_local_envelope("{}", bytes_of("pw"), "id.x", t_.env).value().envelope;
  auto underscored = create_local_envelope("{}", bytes_of("pw"), "id_x", t_.env).value().envelope;
  for (int i = 0; i < 5; ++i) underscored = reseal_vault_envelope(underscored, key_.span(), "{}", t_.env).value();
  write_anchored(dotted);
  ASSERT_EQ(rollback_anchor_path(vault_, "id.x"), rollback_anchor_path(vault_, "id_x"));
  put_back(underscored);
  EXPECT_EQ(verify(underscored).error().kind, K::RollbackDetected);
}

TEST_F(AnchorTest, CasesThatPassWithoutAnAnchor) {
  // No security folder yet.
  put_back(gens_[0]);
  EXPECT_TRUE(verify(gens_[0]));
  // The anchor path is a folder.
  std::filesystem::create_directories(rollback_anchor_path(vault_, "vault-a"));
  EXPECT_TRUE(verify(gens_[0]));
}

TEST_F(AnchorTest, FirstGenerationIsNeverAnchored) {
  VaultFile v1 = gens_[0];
  v1.version = 1;
  v1.format_version = 0;
  put_back(gens_[0]);
  EXPECT_TRUE(write_rollback_anchor(vault_, v1, t_.env));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "vaults/.tessaryn-security"));
  // Even a hostile file at its anchor path is not read.
  std::filesystem::create_directories(dir_ / "vaults/.tessaryn-security");
  write_file_text(rollback_anchor_path(vault_, v1.vault_id), "garbage");
  EXPECT_TRUE(verify(v1));
}

TEST_F(AnchorTest, MissingVaultFileWritesNothing) {
  EXPECT_TRUE(write_rollback_anchor(dir_ / "nowhere/vault.enc", gens_[0], t_.env));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "nowhere"));
}

TEST_F(AnchorTest, FailedAnchorWriteKeepsTheOldAnchor) {
  write_anchored(gens_[1]);
  ASSERT_TRUE(write_vault_file_atomic(vault_, gens_[2], t_.env));
  FailingFileOps ops(FailingFileOps::Step::rename, 1);
  TestEnv failing(&ops, &keys_);
  auto st = write_rollback_anchor(vault_, gens_[2], failing.env);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, K::Io);
  EXPECT_EQ(folder_names(dir_ / "vaults/.tessaryn-security"), std::set<std::string>{"vault-a.anchor"});
  // The old anchor (generation 2) still guards: generation 1 is refused, 3 passes.
  put_back(gens_[0]);
  EXPECT_EQ(verify(gens_[0]).error().kind, K::RollbackDetected);
  put_back(gens_[2]);
  EXPECT_TRUE(verify(gens_[2]));
}

TEST(AnchorPath, SanitisedNameBesideTheVault) {
  EXPECT_EQ(rollback_anchor_path("/v/vault.enc", "0f8fad5b-d9cb-469f-a165-70867728950e"),
            "/v/.tessaryn-security/0f8fad5b-d9cb-469f-a165-70867728950e.anchor");
  EXPECT_EQ(rollback_anchor_path("/v/vault.enc", "中文 id/../x"), "/v/.tessaryn-security/___id____x.anchor");
  EXPECT_EQ(rollback_anchor_path("vault.enc", "A-z"), "./.tessaryn-security/A-z.anchor");
  // One per character of four, three and two bytes; one per stray byte.
  EXPECT_EQ(rollback_anchor_path("/v/vault.enc", "\U0001F5A5\u00e9Z\xff-"), "/v/.tessaryn-security/__Z_-.anchor");
}

TEST(AnchorRead, RequiresEveryKey) {
  EXPECT_TRUE(read_rollback_anchor(R"({"vault_id":"a","generation":2,"file_hash":"ab","extra":1})"));
  EXPECT_EQ(read_rollback_anchor(R"({"vault_id":"a","generation":2})").error().kind, K::Json);
  EXPECT_EQ(read_rollback_anchor(R"({"vault_id":"a","vault_id":"b","generation":2,"file_hash":"ab"})").error().kind,
            K::Json);
}

}  // namespace
}  // namespace tessaryn::vault
