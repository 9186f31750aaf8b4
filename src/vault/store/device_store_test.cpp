/*
 * Runs the device store against real files in a temporary folder and checks both what the calls
 * return and which bytes and files are left on disk. The fixture supplies the folder and builds
 * stores whose data folder and uid vary while the key directory stays the same, so a test can tell
 * a missing entry from one that another user or vault key cannot open. Many tests write through
 * one method and read back through another, or plant raw text at the entry's path to reach a
 * failure. The first four bytes of a file tell the two forms apart: TSP1 under the user key alone,
 * TSP2 under the vault key too. The last test covers the credentials JSON alone, without a disk.
 */
#include "vault/store/device_store.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "support/files.hpp"

namespace tessaryn::vault {
namespace {


namespace fs = std::filesystem;

// The open session's vault key in these tests, and another one.
const std::vector<std::uint8_t> kVaultKey(32, 0x5a);
// As long as kVaultKey, so a different outcome comes from the key's value and not from its size.
const std::vector<std::uint8_t> kOtherVaultKey(32, 0x5b);

// Copies the secret into an ordinary string so that gtest can compare and print it.
std::string text_of(const SecretBytes& bytes) { return std::string(bytes.data(), bytes.data() + bytes.size()); }

// Everything but the id and title is fixed, so two calls with the same id compare equal and
// expected lists can be built afresh. The password value is also what a later test looks for in
// the sealed file's bytes.
VaultDraft draft(const std::string& id) {
  VaultDraft d;
  d.id = id;
  d.title = "draft " + id;
  d.fields["password"] = "hunter2";
  d.created_at = d.updated_at = "2024-05-01T08:00:00Z";
  return d;
}

// Only the device id varies, so a replaced credential is recognised by its id, and the key of a
// stored one can be compared with that of a credential built under another id.
LocalDeviceCredential credential(const std::string& id) {
  LocalDeviceCredential c;
  c.device_id = id;
  c.device_name = "host";
  c.device_public_key = "cHVibGljLWtleS1ieXRlcy0xMjM0NTY3ODkwMTIzNDU2";
  c.device_private_key = SecretString("cHTwpwZ6KC1yUOGvKBW2uAUkRCXlGsS9Fvl0JWFeKjG1");
  return c;
}

class DeviceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the trailing X characters in this buffer, so the string
    // must be mutable and root_ can be taken only after the call.
    std::string pattern = (fs::temp_directory_path() / "device-store-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  // The key directory lies under root_ and not under `data`, so stores over different data folders
  // share their user keys. Another `uid` plays another account on the same files.
  DeviceStore store_for(const fs::path& data, std::uint32_t uid = 1000) const {
    return DeviceStore(data, platform::UserKeyStore(root_ / "config-home", uid, system_random()));
  }

  fs::path root_;
};

TEST_F(DeviceStoreTest, EntryFilesAreNamedByEntryAndVaultDigest) {
  const DeviceStore store = store_for(root_ / "data");
  auto path = store.device_secure_store_path(kDraftsEntry, "abc");
  ASSERT_TRUE(path);
  // The hex part is the SHA-256 of the three bytes "abc", written out so that a change of the
  // naming scheme, which would orphan existing entries, fails here.
  EXPECT_EQ(*path, root_ / "data" / "config" / "device-security" /
                       "drafts-ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.dpapi");
  EXPECT_TRUE(fs::is_directory(path->parent_path()));
  EXPECT_NE(*store.device_secure_store_path(kDraftsEntry, " abc"), *path) << "the vault id is not trimmed";
  EXPECT_NE(*store.device_secure_store_path(kSyncCredentialEntry, "abc"), *path);

  // The same vault in another data folder has its own entry.
  ASSERT_TRUE(store.save_local_drafts("abc", {draft("d1")}, kVaultKey));
  // The user keys and the vault key are the same as in `store`, so the empty result means that no
  // entry was found there, not that one failed to open.
  const DeviceStore elsewhere = store_for(root_ / "portable");
  VaultData doc;
  doc.vault_id = "abc";
  ASSERT_TRUE(elsewhere.load_local_drafts(doc, false, kVaultKey));
  EXPECT_TRUE(doc.drafts.empty());

  // A regular file where the config folder belongs makes creating the folder fail.
  write_file_text(root_ / "blocked" / "config", "a file");
  auto blocked = store_for(root_ / "blocked").device_secure_store_path(kDraftsEntry, "abc");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), kDeviceSecureStoreFailed);
}

TEST_F(DeviceStoreTest, WriteReadReplaceAndRemove) {
  const DeviceStore store = store_for(root_ / "data");
  const fs::path path = *store.device_secure_store_path(kPendingEntry, "v1");
  const std::string first = R"({"secret":"first"})";
  ASSERT_TRUE(store.write_device_secure_blob(path, text_bytes(first)));
  // Kept for later: after the second write the ".previous" file must hold exactly these bytes,
  // which shows that the old file is kept as it was and not protected anew.
  const std::string blob = read_file_text(path);
  EXPECT_EQ(blob.substr(0, 4), "TSP1");
  EXPECT_EQ(blob.find("first"), std::string::npos) << "stored protected, not in the clear";

  auto read = store.read_device_secure_blob(path);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(text_of(**read), first);

  ASSERT_TRUE(store.write_device_secure_blob(path, text_bytes(R"({"secret":"second"})")));
  EXPECT_EQ(text_of(**store.read_device_secure_blob(path)), R"({"secret":"second"})");
  const fs::path previous = path.string() + ".previous";
  EXPECT_EQ(read_file_text(previous), blob) << "the replaced version stays beside it";
  // The two files are the entry and its ".previous"; a leftover temporary sibling would make it
  // three.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 2)
      << "no temporary file left";

  ASSERT_TRUE(store.remove_device_secure_blob(path));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::exists(previous));
  ASSERT_TRUE(store.remove_device_secure_blob(path)) << "removing nothing is no failure";
  // The absent entry is a success holding an empty optional, so the Result and the optional are
  // checked separately.
  auto gone = store.read_device_secure_blob(path);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

TEST_F(DeviceStoreTest, UnreadableEntriesFailInsteadOfReadingAsNone) {
  const DeviceStore mine = store_for(root_ / "data", 1000);
  const fs::path path = *mine.device_secure_store_path(kSyncStateEntry, "v1");
  ASSERT_TRUE(mine.write_device_secure_blob(path, text_bytes("{}")));

  // Another account: same data folder, same key file, other uid.
  auto other_user = store_for(root_ / "data", 1001).read_device_secure_blob(path);
  // The failure has to be reported: if it read as none, a caller could take the entry for absent
  // and start afresh over data that is still there.
  ASSERT_FALSE(other_user);
  EXPECT_EQ(other_user.error(), kDeviceSecureStoreFailed);

  write_file_text(path, "not a blob");
  auto damaged = mine.read_device_secure_blob(path);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error(), kDeviceSecureStoreFailed);

  // A folder where the entry should be reads as none and cannot be written.
  const fs::path folder = *mine.device_secure_store_path(kSyncBaseEntry, "v1");
  // Puts a folder at the entry's own path. Reading gives none, writing fails, and removing reports
  // success while leaving the folder in place.
  fs::create_directories(folder);
  auto none = mine.read_device_secure_blob(folder);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(mine.write_device_secure_blob(folder, text_bytes("{}")).error(), kDeviceSecureStoreFailed);
  ASSERT_TRUE(mine.remove_device_secure_blob(folder));
  EXPECT_TRUE(fs::is_directory(folder));
}

TEST_F(DeviceStoreTest, DraftsAreStoredAndAdoptedOnlyWithoutAnEntry) {
  const DeviceStore store = store_for(root_ / "data");
  // An id of spaces only counts as blank. This must come before any other call, because asking for
  // an entry's path already creates the config folder and the next check would fail.
  EXPECT_EQ(store.save_local_drafts("   ", {}, kVaultKey).error(), kLocalDraftsVaultIdRequired);
  EXPECT_FALSE(fs::exists(root_ / "data" / "config")) << "refused before touching the disk";

  ASSERT_TRUE(store.save_local_drafts("empty", {}, kVaultKey));
  // Reads below load_local_drafts to see the stored text itself: saving no drafts writes an entry
  // holding an empty list, which is not the same as having no entry.
  EXPECT_EQ(text_of(*store.read_vault_sealed_blob(*store.device_secure_store_path(kDraftsEntry, "empty"), kDraftsEntry,
                                                   "empty", kVaultKey)
                         ->plaintext),
            "[]");

  struct Case {
    const char* name;
    // nullopt means no entry is written, while an empty vector means an entry that says "no
    // drafts". Only the first lets the carried drafts be adopted.
    std::optional<std::vector<VaultDraft>> stored;
    bool adopt;
    std::vector<VaultDraft> expected;
  };
  const Case cases[] = {
      {"no entry, adopt", std::nullopt, true, {draft("carried")}},
      {"no entry, no adopt", std::nullopt, false, {}},
      {"entry wins", std::vector<VaultDraft>{draft("stored")}, true, {draft("stored")}},
      {"empty entry wins", std::vector<VaultDraft>{}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own vault id and so its own entry file; a shared id would let one case's
    // drafts decide the next.
    const std::string vault_id = std::string("vault ") + c.name;
    if (c.stored) {
      ASSERT_TRUE(store.save_local_drafts(vault_id, *c.stored, kVaultKey));
    }
    VaultData doc;
    doc.vault_id = vault_id;
    // The document carries a draft in each case, so an empty or different result proves that the
    // load replaced it.
    doc.drafts = {draft("carried")};
    ASSERT_TRUE(store.load_local_drafts(doc, c.adopt, kVaultKey));
    EXPECT_EQ(doc.drafts, c.expected);
    // What the document now holds is what is stored.
    VaultData again;
    again.vault_id = vault_id;
    // Loading into a fresh document without adopting can only return what is stored. For "no
    // entry, adopt" this proves that the carried draft was written as well as kept.
    ASSERT_TRUE(store.load_local_drafts(again, false, kVaultKey));
    EXPECT_EQ(again.drafts, c.expected);
  }

  VaultData doc;
  doc.vault_id = "broken";
  doc.drafts = {draft("carried")};
  // The text is sealed correctly, so opening succeeds and it is the parsing that fails on what
  // follows the list. The error is therefore the drafts' own and not kDeviceSecureStoreFailed.
  ASSERT_TRUE(store.write_vault_sealed_blob(*store.device_secure_store_path(kDraftsEntry, "broken"), kDraftsEntry,
                                            "broken", kVaultKey, text_bytes("[] trailing")));
  EXPECT_EQ(store.load_local_drafts(doc, true, kVaultKey).error(), kLocalDraftsSecureStoreFailed);
  EXPECT_TRUE(doc.drafts.empty());
}

// What only an open vault needs is sealed under its key too: the user key alone opens nothing.
TEST_F(DeviceStoreTest, OpenVaultEntriesNeedTheVaultKey) {
  const DeviceStore store = store_for(root_ / "data");
  ASSERT_TRUE(store.save_local_drafts("v1", {draft("d1")}, kVaultKey));
  const fs::path path = *store.device_secure_store_path(kDraftsEntry, "v1");
  const std::string blob = read_file_text(path);
  EXPECT_EQ(blob.substr(0, 4), "TSP2");
  EXPECT_EQ(blob.find("hunter2"), std::string::npos);
  // Everything the user key opens: not this entry.
  auto with_user_key = store.read_device_secure_blob(path);
  ASSERT_FALSE(with_user_key);
  EXPECT_EQ(with_user_key.error(), kDeviceSecureStoreFailed);
  // No locked road can ask: an empty key is refused before the disk.
  EXPECT_EQ(store.read_vault_sealed_blob(path, kDraftsEntry, "v1", {}).error(), kDeviceSecureStoreFailed);
  EXPECT_EQ(store.save_local_drafts("v1", {}, {}).error(), kDeviceSecureStoreFailed);
  // The refused save must not have replaced the entry: the bytes are still those of the first
  // save.
  EXPECT_EQ(read_file_text(path), blob);
  // Bound to its entry and vault: the same bytes under another name do not open.
  EXPECT_EQ(store.read_vault_sealed_blob(path, kDraftsEntry, "v2", kVaultKey).error(), kDeviceSecureStoreFailed);
  // The path, vault id and key are right here and only the entry name differs, so the name alone
  // is enough to refuse the blob.
  EXPECT_EQ(store.read_vault_sealed_blob(path, kSyncBaseEntry, "v1", kVaultKey).error(), kDeviceSecureStoreFailed);
  // Another vault key is told apart from damage, and decrypts nothing.
  auto other = store.read_vault_sealed_blob(path, kDraftsEntry, "v1", kOtherVaultKey);
  ASSERT_TRUE(other);
  // A wrong vault key gives a success with this flag set, where a wrong entry name or vault id
  // gives an error. load_local_drafts relies on the difference to treat the entry as none.
  EXPECT_TRUE(other->other_vault_key);
  EXPECT_FALSE(other->plaintext);
  VaultData doc;
  doc.vault_id = "v1";
  ASSERT_TRUE(store.load_local_drafts(doc, false, kOtherVaultKey));
  EXPECT_TRUE(doc.drafts.empty());
  // No previous copy is kept beside it, and one an older version left goes.
  const fs::path previous = path.string() + ".previous";
  // Planted by hand, since sealed writes leave no such file themselves.
  write_file_text(previous, "an older copy");
  ASSERT_TRUE(store.save_local_drafts("v1", {draft("d2")}, kVaultKey));
  EXPECT_FALSE(fs::exists(previous));
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

// Drafts an older version kept under the user key alone are taken once and sealed anew: they are
// the user's unsaved work.
TEST_F(DeviceStoreTest, OlderDraftsAreSealedUnderTheVaultKeyAtTheirFirstRead) {
  const DeviceStore store = store_for(root_ / "data");
  const fs::path path = *store.device_secure_store_path(kDraftsEntry, "v1");
  const WipedString old = json::to_json_text(std::vector<VaultDraft>{draft("old")});
  // Writes the entry in the older form, under the user key alone; save_local_drafts could not
  // produce it, as it seals under the vault key.
  ASSERT_TRUE(store.write_device_secure_blob(path, text_bytes({old.data(), old.size()})));
  VaultData doc;
  doc.vault_id = "v1";
  ASSERT_TRUE(store.load_local_drafts(doc, true, kVaultKey));
  EXPECT_EQ(doc.drafts, std::vector<VaultDraft>{draft("old")});
  EXPECT_EQ(read_file_text(path).substr(0, 4), "TSP2");
  // The migration replaces a file that the user key alone opens. Keeping it as ".previous" would
  // leave the same drafts readable without the vault key.
  EXPECT_FALSE(fs::exists(path.string() + ".previous")) << "no copy under the user key alone stays";
  auto read = store.read_vault_sealed_blob(path, kDraftsEntry, "v1", kVaultKey);
  ASSERT_TRUE(read && read->plaintext);
  // With the flag now false, the next load takes the entry as an ordinary sealed one and has
  // nothing to migrate.
  EXPECT_FALSE(read->user_key_only);
}

TEST_F(DeviceStoreTest, RecordUsageBelongsToItsVault) {
  const DeviceStore store = store_for(root_ / "data");
  auto blank = store.load_record_usage("  ");
  ASSERT_TRUE(blank);
  EXPECT_FALSE(*blank);
  EXPECT_FALSE(fs::exists(root_ / "data" / "config")) << "a blank id touches no disk";

  auto missing = store.load_record_usage("v1");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  // DeviceStore reads this entry but has no method that saves it, so the tests write its JSON
  // directly, under the user key alone. A failed ASSERT in here leaves only the lambda, not the
  // test.
  const auto put = [&](const std::string& vault_id, const std::string& json) {
    ASSERT_TRUE(store.write_device_secure_blob(*store.device_secure_store_path(kRecordUsageEntry, vault_id),
                                               text_bytes(json)));
  };
  // The second count is 2^64 - 1, the largest std::uint64_t. A reader going through a double would
  // round it to 2^64 and lose the exact value.
  put("v1", R"({"vault_id":"v1","view_counts":{"r1":3,"r2":18446744073709551615}})");
  auto loaded = store.load_record_usage("v1");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->view_counts.at("r2"), 18446744073709551615ull);

  // The same state as an array, its values in the order of the schema's fields: vault_id first,
  // then view_counts.
  put("v2", R"(["v2",{"r":1}])");
  ASSERT_TRUE(store.load_record_usage("v2"));
  EXPECT_EQ((**store.load_record_usage("v2")).view_counts.at("r"), 1u);

  // In turn: the counts name another vault than the one asked for, vault_id is missing, and a
  // count is negative although the type is unsigned.
  const std::pair<std::string, std::string> refused[] = {
      {"v3", R"({"vault_id":"other","view_counts":{}})"},
      {"v4", R"({"view_counts":{}})"},
      {"v5", R"({"vault_id":"v5","view_counts":{"r":-1}})"},
  };
  for (const auto& [vault_id, json] : refused) {
    SCOPED_TRACE(json);
    put(vault_id, json);
    EXPECT_EQ(store.load_record_usage(vault_id).error(), kRecordUsageSecureStoreFailed);
  }

  // One count only: view_counts is an unordered_map, so with two the order in the expected text
  // would not be fixed.
  LocalRecordUsageState state{"v6", {{"r", 2}}};
  EXPECT_EQ(std::string(json::to_json_text(state).c_str()), R"({"vault_id":"v6","view_counts":{"r":2}})");
}

TEST_F(DeviceStoreTest, DeviceCredentialsRoundTripProtected) {
  const DeviceStore store = store_for(root_ / "data");
  auto empty = store.load_local_device_store();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->devices.empty());

  ASSERT_TRUE(store.upsert_local_device_credential("vault-a", credential("dev-a")));
  ASSERT_TRUE(store.upsert_local_device_credential("vault-b", credential("dev-b")));
  // The second upsert for vault-a replaces its credential and leaves vault-b alone, so dev-a2 is
  // expected below.
  ASSERT_TRUE(store.upsert_local_device_credential("vault-a", credential("dev-a2")));
  const fs::path file = root_ / "data" / "config" / "remote-unlock-devices.json";
  const std::string blob = read_file_text(file);
  EXPECT_EQ(blob.substr(0, 4), "TSP1");
  // The text searched for is the start of the private key that credential() sets.
  EXPECT_EQ(blob.find("cHJpdmF0"), std::string::npos) << "the private key is not stored in the clear";

  auto found = store.find_local_device_credential("vault-a");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->device_id, "dev-a2");
  EXPECT_EQ((*found)->device_private_key.view(), credential("x").device_private_key.view());
  EXPECT_FALSE(*store.find_local_device_credential("vault-c"));

  ASSERT_TRUE(store.remove_local_device_credential("vault-a"));
  EXPECT_FALSE(*store.find_local_device_credential("vault-a"));
  EXPECT_TRUE(*store.find_local_device_credential("vault-b"));
  // The replaced version beside the file held the removed key: it is gone with it.
  EXPECT_FALSE(fs::exists(file.string() + ".previous"));

  // Removing what is not there still rewrites the file.
  fs::remove(file.string() + ".previous");
  // No ".previous" exists at this point, so the one found afterwards can only come from this call
  // replacing the file, which proves the rewrite.
  ASSERT_TRUE(store.remove_local_device_credential("vault-none"));
  EXPECT_TRUE(fs::exists(file.string() + ".previous"));
}

// Older versions wrote the credentials as plain JSON. Anyone who can write the data folder could
// plant such a file, so it is refused like any file that is not a blob of this user, and left as
// it is: never read, never rewritten.
TEST_F(DeviceStoreTest, PlainOrDamagedCredentialsFilesAreRefusedAndLeftAlone) {
  const DeviceStore store = store_for(root_ / "data");
  const fs::path file = root_ / "data" / "config" / "remote-unlock-devices.json";
  const std::string plain = R"({"devices":{"vault-a":{"device_id":"dev-a","device_name":"host",)"
                            R"("device_public_key":"pub","device_private_key":"plain-seed-text"}}})";
  // A complete plain store, a cut-off one, text that is no JSON, and a credential lacking fields.
  // They share one error because none is a protected blob, whatever the JSON says.
  const std::string damaged[] = {plain, "{\"devices\":", "not json", R"({"devices":{"v":{"device_id":"d"}}})"};
  for (const std::string& text : damaged) {
    SCOPED_TRACE(text);
    write_file_text(file, text);
    EXPECT_EQ(store.load_local_device_store().error(), kDeviceCredentialsUnusable);
    // try_ turns the same failure into "no credential", so callers that need the reason must use
    // find or load.
    EXPECT_FALSE(store.try_local_device_credential("vault-a"));
    // An upsert has to load the store before it can save it, so the load's failure stops it before
    // anything is written. The file comparison below depends on this.
    EXPECT_EQ(store.upsert_local_device_credential("vault-b", credential("dev-b")).error(),
              kDeviceCredentialsUnusable);
    EXPECT_EQ(read_file_text(file), text);
  }
  // This time the blob opens for this user and only its content is bad; the error stays the same.
  ASSERT_TRUE(store.write_device_secure_blob(file, text_bytes("not json")));
  EXPECT_EQ(store.load_local_device_store().error(), kDeviceCredentialsUnusable);
  // Another user's blob is no plain file either.
  ASSERT_TRUE(store_for(root_ / "data", 1001).save_local_device_store({}));
  // The file now holds a valid store, but one protected for uid 1001, and this store runs as uid
  // 1000.
  EXPECT_EQ(store.load_local_device_store().error(), kDeviceCredentialsUnusable);

  // The config folder cannot be created, and that is reported under its own error before any
  // credentials file is looked for.
  write_file_text(root_ / "blocked" / "config", "a file");
  EXPECT_EQ(store_for(root_ / "blocked").load_local_device_store().error(), kAppDataDirCreateFailed);
}

TEST(DeviceStoreJson, CredentialsFileForm) {
  LocalDeviceStore store;
  store.devices.emplace("v", credential("d"));
  // The expected text pins the member names, their order and the compact form, since files already
  // on disk have to stay readable.
  const WipedString text = write_local_device_store_json(store);
  EXPECT_EQ(std::string(text.c_str()),
            R"({"devices":{"v":{"device_id":"d","device_name":"host",)"
            R"("device_public_key":"cHVibGljLWtleS1ieXRlcy0xMjM0NTY3ODkwMTIzNDU2",)"
            R"("device_private_key":"cHJpdmF0ZS1zZWVkLWJ5dGVzLTEyMzQ1Njc4OTAxMjM0"}}})");
  EXPECT_TRUE(read_local_device_store_json({text.data(), text.size()}));

  // Unknown members beside `devices` are tolerated, but a missing `devices`, a repeated one, or a
  // credential without its private key is refused.
  const std::pair<const char*, bool> cases[] = {
      {R"({"devices":{}})", true},
      {R"({"devices":{},"extra":1})", true},
      {R"({})", false},
      {R"({"devices":{"v":{"device_id":"d","device_name":"n","device_public_key":"p"}}})", false},
      {R"({"devices":{},"devices":{}})", false},
  };
  for (const auto& [json, accepted] : cases) {
    SCOPED_TRACE(json);
    EXPECT_EQ(read_local_device_store_json(json).has_value(), accepted);
  }
}

}  // namespace
}  // namespace tessaryn::vault
