/*
 * Tests the re-wraps, the conversion, the operation ids and the version 1 upgrade against real
 * encryption and real files in temporary folders. TestEnv supplies a fixed clock and counting
 * randomness, which makes times, UUIDs and backup names predictable. Each new TestEnv starts the
 * count again, so the order in which the code draws random bytes is part of what some tests
 * expect. The migration tests share a fixture that writes a version 1 file and opens it first, as
 * a caller would.
 */
#include "vault/store/rekey.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "json/parse_tree.hpp"
#include "vault/store/store_test_support.hpp"
#include "vault/store/vault_file_io.hpp"

namespace tessaryn::vault {
namespace {

using K = VaultFileErrorKind;


// Its "vault_id" differs from the ids passed to the envelope builders, so a test can tell which of
// the two was used.
constexpr std::string_view kDoc = R"({"vault_id":"doc-vault","records":[{"id":"r1","title":"t"}]})";

// A re-wrap must change the password and nothing about the content: same vault key, generation,
// nonce and ciphertext, under a new salt and wrapping.
TEST(Rekey, RewrapKeepsKeyGenerationAndDocument) {
  TestEnv t;
  auto built = create_local_envelope(kDoc, bytes_of("old"), "vault-a", t.env).value();
  VaultFile at5 = built.envelope;
  // A new envelope has generation 1 and each reseal adds one, so four rounds give 5. A re-wrap
  // that reset or raised the generation would show up against that number.
  for (int i = 0; i < 4; ++i) at5 = reseal_vault_envelope(at5, built.vault_key.span(), kDoc, t.env).value();
  // Moves the clock from 09:30:00.250 to 09:31:00.250, so the updated_at expected below can only
  // come from the re-wrap.
  t.clock.advance(std::chrono::minutes(1));

  EXPECT_EQ(rewrap_for_new_password(at5, bytes_of("wrong"), bytes_of("new"), t.env).error().kind,
            K::DecryptionFailed);
  auto rewrapped = rewrap_for_new_password(at5, bytes_of("old"), bytes_of("new"), t.env);
  ASSERT_TRUE(rewrapped);
  const VaultFile& f = rewrapped->envelope;
  EXPECT_TRUE(rewrapped->vault_key.equals(built.vault_key.span()));
  EXPECT_EQ(f.generation, 5u);
  EXPECT_EQ(f.data_nonce, at5.data_nonce);
  EXPECT_EQ(f.data_ciphertext, at5.data_ciphertext);
  // File and environment have the same costs here, so taking the higher of each leaves them equal.
  // This does not exercise the raising itself.
  EXPECT_EQ(f.kdf_params, at5.kdf_params);
  EXPECT_NE(f.salt, at5.salt);
  EXPECT_NE(f.wrapped_vault_key, at5.wrapped_vault_key);
  EXPECT_EQ(f.updated_at, "2025-01-01T09:31:00.250+00:00");
  // Both directions matter: the new password opens the unchanged document, and the old one no
  // longer opens this envelope.
  EXPECT_EQ(open_vault_with_password(f, bytes_of("new")).value().document.view(), kDoc);
  EXPECT_EQ(open_vault_with_password(f, bytes_of("old")).error().kind, K::DecryptionFailed);
}

// Functions that open with the password alone must refuse a remote-assisted envelope even when the
// password is right; the remote re-wrap accepts it.
TEST(Rekey, RemoteRewrapAndWrongModes) {
  TestEnv t;
  const auto share = counting(0x30, 32);
  auto remote = create_remote_assisted_envelope(kDoc, bytes_of("old"), share, "vault-r", 4, t.env).value();
  EXPECT_EQ(rewrap_for_new_password(remote.envelope, bytes_of("old"), bytes_of("new"), t.env).error().kind,
            K::DecryptionFailed);
  // Converting twice fails in the same way, although the right share is passed: the conversion
  // opens its input as a local envelope.
  EXPECT_EQ(convert_to_remote_assisted(remote.envelope, bytes_of("old"), share, 5, kDoc, t.env).error().kind,
            K::DecryptionFailed);
  auto rewrapped = rewrap_remote_for_new_password(remote.envelope, bytes_of("old"), bytes_of("new"), share, t.env);
  ASSERT_TRUE(rewrapped);
  EXPECT_EQ(rewrapped->envelope.key_mode, KeyMode::remote_assisted);
  // The share version stays at 4, since a re-wrap changes the password and not the share.
  EXPECT_EQ(rewrapped->envelope.server_share_version, 4u);
  EXPECT_TRUE(rewrapped->vault_key.equals(remote.vault_key.span()));
  EXPECT_EQ(open_remote_assisted_vault(rewrapped->envelope, bytes_of("new"), share).value().document.view(), kDoc);
}

TEST(Rekey, ConversionToRemoteAssisted) {
  TestEnv t;
  auto local = create_local_envelope(kDoc, bytes_of("pw"), "vault-c", t.env).value();
  const auto share = counting(0x50, 32);
  // The document passed in differs from the sealed kDoc on purpose: reading {"now":1} back shows
  // that the argument was encrypted and not the old content.
  auto converted = convert_to_remote_assisted(local.envelope, bytes_of("pw"), share, 9, R"({"now":1})", t.env);
  ASSERT_TRUE(converted);
  const VaultFile& f = converted->envelope;
  // One step up from the 1 of a newly created envelope.
  EXPECT_EQ(f.generation, 2u);
  EXPECT_EQ(f.key_mode, KeyMode::remote_assisted);
  EXPECT_EQ(f.server_share_version, 9u);
  EXPECT_NE(f.data_nonce, local.envelope.data_nonce);
  // The old key, which the local file before it still gives out, opens nothing of the new one.
  EXPECT_FALSE(converted->vault_key.equals(local.vault_key.span()));
  EXPECT_FALSE(decrypt_vault_data(f, local.vault_key.span()));
  auto opened = open_remote_assisted_vault(f, bytes_of("pw"), share);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->document.view(), R"({"now":1})");
  // After conversion the password no longer suffices, though it is unchanged; the share is needed
  // too.
  EXPECT_EQ(open_vault_with_password(f, bytes_of("pw")).error().kind, K::DecryptionFailed);
}

TEST(Rekey, OperationIds) {
  // Epoch 0 counts as 1, so these two ids agree, while epoch 2 below gives another.
  const std::string id = rekey_operation_id("acct", "vault", 0, "replica");
  EXPECT_EQ(id, rekey_operation_id("acct", "vault", 1, "replica"));
  EXPECT_NE(id, rekey_operation_id("acct", "vault", 2, "replica"));
  // 6 characters of "rekey-" plus 48 hex digits.
  EXPECT_EQ(id.size(), 54u);
  // sha256("rekey:acct:vault:1:replica"), first 48 digits.
  EXPECT_EQ(id, "rekey-" + hex_digest32(bytes_of("rekey:acct:vault:1:replica")).substr(0, 48));

  // White space around both ids, a tab included, must not alter the result: the id has to equal
  // the one computed from the bare "acct" and "vault".
  ServerSyncSettings settings;
  settings.account_id = " acct ";
  settings.vault_id = "\tvault ";
  // Records what the loader was asked for, to show that it receives the trimmed vault id and not
  // the text from the settings.
  std::string asked;
  auto loader = [&](std::string_view vault_id) -> Result<std::string> {
    asked = vault_id;
    return std::string("replica");
  };
  EXPECT_EQ(sync_upload_operation_id(settings, 1, true, loader).value(), id);
  EXPECT_EQ(asked, "vault");
  auto failing = [](std::string_view) -> Result<std::string> { return fail("sync_replica_unavailable"); };
  EXPECT_EQ(sync_upload_operation_id(settings, 1, true, failing).error(), "sync_replica_unavailable");
  testing::CountingRandom random;
  // The failing loader is passed on purpose: success shows that an ordinary upload does not call
  // it. The UUID is the bytes 00 to 0f with the version and variant bits set, which turns 06 into
  // 46 and 08 into 88.
  EXPECT_EQ(sync_upload_operation_id(settings, 1, false, failing, random).value(),
            "00010203-0405-4607-8809-0a0b0c0d0e0f");
}

// ---- first-generation upgrade ----

// A first-generation file built from the format's description (Argon2id key, compact header as
// associated data), not by the code under test.
std::string make_v1_text(std::string_view document, std::string_view password) {
  // Salt, nonce and time are fixed, so the same document and password give the same file text on
  // each run.
  const std::string salt = base64_encode(counting(0x10, 32));
  const std::string nonce = base64_encode(counting(0x90, 24));
  const std::string at = "2024-05-01T10:00:00+00:00";
  // Has to match, byte for byte, the header the reader rebuilds from the file's fields. A changed
  // order, space or value here makes decryption fail even with the right password. The ciphertext
  // is not part of it.
  const std::string header = R"({"format":"corvelune-vault","version":1,"kdf":"argon2id",)"
                             R"("kdf_params":{"memory_cost_kib":64,"time_cost":1,"parallelism":1},)"
                             R"("cipher":"xchacha20poly1305","salt":")" +
                             salt + R"(","nonce":")" + nonce + R"(","created_at":")" + at + R"(","updated_at":")" +
                             at + R"("})";
  // The costs 64, 1 and 1 repeat those in the header and in the file text below; all three places
  // must change together.
  auto key = argon2id_hash_raw(bytes_of(password), counting(0x10, 32), 64, 1, 1).value();
  const std::string ciphertext = base64_encode(
      xchacha20poly1305_encrypt(key.span(), counting(0x90, 24), bytes_of(document), bytes_of(header)).value());
  // The stored form is indented and carries the ciphertext, unlike the compact header. Its other
  // values must equal the header's, since the reader takes them from here.
  return "{\n  \"format\": \"corvelune-vault\",\n  \"version\": 1,\n  \"kdf\": \"argon2id\",\n"
         "  \"kdf_params\": {\n    \"memory_cost_kib\": 64,\n    \"time_cost\": 1,\n    \"parallelism\": 1\n  },\n"
         "  \"cipher\": \"xchacha20poly1305\",\n  \"salt\": \"" +
         salt + "\",\n  \"nonce\": \"" + nonce + "\",\n  \"ciphertext\": \"" + ciphertext +
         "\",\n  \"created_at\": \"" + at + "\",\n  \"updated_at\": \"" + at + "\"\n}";
}

// Keeps one version 1 file at `path_`, its exact text for byte comparisons and its parsed envelope
// as input for the migrations. A test calls put_v1 before it migrates.
class MigrationTest : public ::testing::Test {
 protected:
  // Writes a first-generation file holding `document` and opens it as unlock would.
  void put_v1(std::string_view document) {
    v1_text_ = make_v1_text(document, "pw");
    write_file_text(path_, v1_text_);
    v1_ = load_vault_envelope(path_).value();
    auto opened = open_vault_with_password(v1_, bytes_of("pw"));
    // A failed ASSERT leaves put_v1 but not the calling test, which would go on and report further
    // failures.
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->document.view(), document);
  }
  // The pre-upgrade copy the counting randomness and the fixed clock will name.
  std::string expected_backup_name() const {
    // Holds when the backup's UUID is the first draw from a new TestEnv. The document therefore
    // needs a usable vault_id; otherwise the vault id takes that first draw and the backup gets a
    // later one.
    return "vault.enc.v1-backup-20250101T093000.250Z-00010203-0405-4607-8809-0a0b0c0d0e0f";
  }

  // Declared before `path_`, whose initialiser uses it; members are initialised in the order of
  // declaration.
  TempDir dir_;
  std::string path_ = dir_ / "vault.enc";
  std::string v1_text_;
  VaultFile v1_;
};

TEST_F(MigrationTest, UpgradeLeavesThreeFilesAndOpensWithThePassword) {
  put_v1(kDoc);
  TestEnv t;
  auto migrated = migrate_v1_vault(path_, v1_, kDoc, bytes_of("pw"), t.env);
  ASSERT_TRUE(migrated) << migrated.error();
  EXPECT_EQ(migrated->envelope.version, 2u);
  EXPECT_EQ(migrated->envelope.generation, 1u);
  EXPECT_EQ(migrated->envelope.vault_id, "doc-vault");
  // The old content ends up twice beside the new file: as the pre-upgrade copy and as the
  // ".previous" left by the install. Comparing the whole set of names also catches leftover
  // temporary files.
  EXPECT_EQ(folder_names(dir_.path()),
            (std::set<std::string>{"vault.enc", "vault.enc.previous", expected_backup_name()}));
  EXPECT_EQ(read_text(dir_ / expected_backup_name()), v1_text_);
  EXPECT_EQ(read_text(dir_ / "vault.enc.previous"), v1_text_);
  auto on_disk = load_vault_envelope(path_).value();
  EXPECT_TRUE(vault_file_equals(on_disk, migrated->envelope));
  auto opened = open_vault_with_password(on_disk, bytes_of("pw"));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->document.view(), kDoc);
  // The returned key must be the one the installed file holds, because the caller goes on working
  // with it without another unlock.
  EXPECT_TRUE(opened->key.equals(migrated->vault_key.span()));
}

TEST_F(MigrationTest, VaultIdFromTheDocument) {
  struct Case {
    const char* document;
    std::optional<std::string> vault_id;  // nothing: a fresh UUID
  };
  // A missing, a blank and a non-string id each lead to a fresh UUID. The last case shows that a
  // usable id keeps its outer spaces.
  const Case cases[] = {
      {R"({"records":[]})", std::nullopt},
      {R"({"vault_id":"  "})", std::nullopt},
      {R"({"vault_id":42})", std::nullopt},
      {R"({"vault_id":" spaced id "})", " spaced id "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    // Each case gets its own folder, so files from one upgrade cannot affect the next. `path_` is
    // pointed there because put_v1 writes to it.
    TempDir dir;
    path_ = dir / "vault.enc";
    put_v1(c.document);
    TestEnv t;
    auto migrated = migrate_v1_vault(path_, v1_, c.document, bytes_of("pw"), t.env);
    ASSERT_TRUE(migrated) << migrated.error();
    if (c.vault_id) {
      EXPECT_EQ(migrated->envelope.vault_id, *c.vault_id);
    } else {
      // The first draw of the counting randomness.
      EXPECT_EQ(migrated->envelope.vault_id, "00010203-0405-4607-8809-0a0b0c0d0e0f");
    }
  }
}

// Goes through the upgrade's steps in order, failing each at a later point, and checks at the end
// that the vault file still has its original text. Each block has its own TestEnv, so each would
// give the backup the same name.
TEST_F(MigrationTest, FailuresLeaveTheFileAlone) {
  put_v1(kDoc);
  {
    TestEnv t;
    auto v2 = create_local_envelope(kDoc, bytes_of("pw"), "x", t.env).value().envelope;
    // Both calls are refused before the backup step. A copy made here would occupy the name that
    // the next blocks rely on.
    EXPECT_EQ(migrate_v1_vault(path_, v2, kDoc, bytes_of("pw"), t.env).error(), "v1_migration_invalid_source");
    EXPECT_EQ(migrate_v1_vault(path_, v1_, "not json", bytes_of("pw"), t.env).error(), "v1_migration_invalid_data");
  }
  {
    // The pre-upgrade copy's name is taken already.
    TestEnv t;
    write_file_text(dir_ / expected_backup_name(), "someone else's");
    // The id "keep" in the document spares the draw for a vault id, so the backup gets the
    // expected name and meets the file already there.
    EXPECT_EQ(migrate_v1_vault(path_, v1_, R"({"vault_id":"keep"})", bytes_of("pw"), t.env).error(),
              "v1_migration_backup_create_failed");
    EXPECT_EQ(read_text(dir_ / expected_backup_name()), "someone else's");
    // Frees the name; otherwise the next block would fail at the backup and not at building the
    // envelope.
    std::filesystem::remove(dir_ / expected_backup_name());
  }
  {
    TestEnv t;
    t.env.new_kdf_params = KdfParams{1, 1, 1};  // invalid: the new envelope cannot be built
    EXPECT_EQ(migrate_v1_vault(path_, v1_, R"({"vault_id":"keep"})", bytes_of("pw"), t.env).error(),
              "v1_migration_encrypt_failed");
    // The copy stays even so.
    EXPECT_EQ(read_text(dir_ / expected_backup_name()), v1_text_);
    // Removed for the same reason: the last block needs to create its own copy under this name.
    std::filesystem::remove(dir_ / expected_backup_name());
  }
  {
    // Lets copy and build succeed and fails the first rename, so the error comes from the install
    // step.
    FailingFileOps ops(FailingFileOps::Step::rename, 1);  // the replacement of the vault file
    TestEnv t(&ops);
    EXPECT_EQ(migrate_v1_vault(path_, v1_, R"({"vault_id":"keep"})", bytes_of("pw"), t.env).error(),
              "v1_migration_install_failed");
    EXPECT_EQ(read_text(dir_ / expected_backup_name()), v1_text_);
  }
  EXPECT_EQ(read_text(path_), v1_text_);
  EXPECT_FALSE(testing::has_temp_file(dir_.path()));
  // The copy is the one from the last block. There is no ".previous", so the failed install left
  // nothing but the untouched vault file beside it.
  EXPECT_EQ(folder_names(dir_.path()), (std::set<std::string>{"vault.enc", expected_backup_name()}));
}

TEST_F(MigrationTest, RemoteAssistedUpgrade) {
  const auto share = counting(0x60, 32);
  put_v1(kDoc);
  TestEnv t;
  auto migrated =
      migrate_v1_remote_assisted_vault(path_, v1_, kDoc, bytes_of("pw"), share, "remote-vault", 3, t.env);
  ASSERT_TRUE(migrated) << migrated.error();
  // kDoc says "doc-vault", but the id passed by the caller wins in the remote-assisted upgrade.
  EXPECT_EQ(migrated->envelope.vault_id, "remote-vault");
  EXPECT_EQ(migrated->envelope.key_mode, KeyMode::remote_assisted);
  EXPECT_EQ(migrated->envelope.server_share_version, 3u);
  auto on_disk = load_vault_envelope(path_).value();
  // Reads the file from disk again instead of using the returned envelope, so this covers what was
  // installed.
  EXPECT_EQ(open_remote_assisted_vault(on_disk, bytes_of("pw"), share).value().document.view(), kDoc);
}

}  // namespace
}  // namespace tessaryn::vault
