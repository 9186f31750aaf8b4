/*
 * Runs whole imports against a vault file on disk and checks what reaches the file, the unlocked
 * session and the import slot. ExecuteWorld creates and unlocks the vault, then stores a three-row
 * import session. The tests vary the plan, the vault or the slot, call the import, and compare its
 * answer or error with the file, the number of recovery points and whether the import session is
 * still held. Damage goes through the after-write callback, which runs between the write and the
 * read-back. A successful import empties the slot, so importing again needs a session stored anew.
 */
#include "import_export/execute.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "import_export/apply.hpp"
#include "common/encoding.hpp"
#include "import_export/plan_test_support.hpp"
#include "vault/store/anchors.hpp"
#include "vault/store/session_test_support.hpp"
#include "support/files.hpp"
#include "support/json.hpp"

namespace tessaryn::import_export {
namespace {

using tessaryn::testing::write_file_text;

namespace fs = std::filesystem;

// Binary mode keeps the bytes exact, which the comparisons before and after a rollback depend on.
// A file that cannot be opened reads as an empty string.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The order of the members matters: `slot` is installed into `world.state`, so `world` has to be
// constructed first.
struct ExecuteWorld {
  vault::testing::SessionWorld world;
  ImportSlot& slot = install_import_slot(world.state);
  ImportSession prototype = make_session({{"Alpha", "me@example.com", "https://alpha.example", "a1"},
                                          {"Beta", "me@example.com", "https://beta.example", "b2"},
                                          {"Gamma", "me@example.com", "https://gamma.example", "c3"}});

  // Uses EXPECT because the ASSERT macros return from the function, which a constructor does not
  // allow.
  ExecuteWorld() {
    EXPECT_TRUE(world.create());
    EXPECT_TRUE(world.unlock());
    store_session();
  }
  // Copies into a fresh session so that `prototype` stays intact and can be stored again after an
  // import consumed the session or a lock dropped it. Only these five members are carried over; a
  // test that changes `prototype` must call this again for the change to reach the slot.
  void store_session() {
    ImportSession copy;
    copy.session_id = prototype.session_id;
    copy.file_hash = prototype.file_hash;
    copy.source = prototype.source;
    copy.issues = prototype.issues;
    copy.rows = prototype.rows;
    **slot.session.lock() = std::move(copy);
  }
  bool session_stored() { return static_cast<bool>(**slot.session.lock()); }
  // `extra` holds further plan settings, such as the duplicate action. The session id is written
  // last, so it replaces one given in `extra`. The null cache is allowed by execute_import.
  Result<WipedString> execute(const Json& extra = Json::object(), const AfterImportWrite& after = {}) {
    Json plan = extra;
    plan["session_id"] = prototype.session_id;
    return execute_import(world.state, read_plan(plan), *world.ctx, nullptr, after);
  }
  std::string vault_file() const { return world.file(); }
  fs::path backups() const { return fs::path(vault_file()).parent_path() / "vault-backups"; }
  // A folder that does not exist counts as zero, so a test can show that a refused import left no
  // recovery point. Every entry of the folder is counted, whatever its name.
  std::size_t backup_count() const {
    std::error_code ec;
    if (!fs::is_directory(backups(), ec)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(backups()), fs::directory_iterator()));
  }
};

TEST(ExecuteImport, WritesVerifiesAndConsumesTheSession) {
  ExecuteWorld w;
  const std::string elsewhere = w.world.dir.path() + "/elsewhere";
  // Points the backup settings at another folder, so that the later checks can tell the recovery
  // point's place from the configured one.
  w.world.with_session([&](vault::VaultSession& s) { s.data.backup_settings.local.backup_dir = elsewhere; });
  // The dry run must leave the session in the slot, since the execution below uses the same
  // session id.
  auto dry = dry_run_import(w.world.state, read_plan(testing::plan_for(w.prototype)));
  ASSERT_TRUE(dry) << dry.error();
  EXPECT_EQ(Json::parse(std::string_view(*dry))["create_count"], 3);

  auto answer = w.execute();
  ASSERT_TRUE(answer) << answer.error();
  const Json a = Json::parse(std::string_view(*answer));
  EXPECT_EQ(a["source"], std::string(import_source_label(ImportSource::generic_csv)));
  EXPECT_EQ(a["original_count"], 3);
  EXPECT_EQ(a["success_count"], 3);
  EXPECT_EQ(a["skipped_count"], 0);
  EXPECT_EQ(a["executed_at"], "2025-01-01T09:30:00Z");
  // The recovery point lies beside the vault, not in the folder the settings name.
  EXPECT_EQ(fs::path(a["recovery_point"].get<std::string>()).parent_path(), w.backups());
  EXPECT_TRUE(fs::is_regular_file(a["recovery_point"].get<std::string>()));
  EXPECT_FALSE(fs::exists(elsewhere));
  const std::string text(*answer);
  const char* order[] = {"source", "original_count", "success_count", "skipped_count", "merged_count",
                         "overwritten_count", "kept_both_count", "invalid_count", "warning_count", "executed_at",
                         "recovery_point"};
  // Each search starts where the previous key was found, so a key that came too early in the text
  // would be missed and fail the test. This checks the order in the raw answer, which a parsed
  // object need not show.
  std::size_t at = 0;
  for (const char* key : order) {
    const std::size_t found = text.find("\"" + std::string(key) + "\"", at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }

  // The file, opened with the master password alone, holds the three records.
  const vault::VaultData stored = w.world.stored();
  EXPECT_EQ(stored.records.size(), 3u);
  // The session in memory must have moved on together with the file: the same records, and an
  // envelope equal to the one on disk.
  w.world.with_session([&](vault::VaultSession& s) {
    EXPECT_EQ(s.data.records.size(), 3u);
    EXPECT_TRUE(vault::vault_file_equals(s.file, w.world.envelope()));
  });
  EXPECT_FALSE(w.session_stored());
  auto again = w.execute();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kImportSessionExpired);
  // The written file passes the unlock's rollback check.
  ASSERT_TRUE(vault::lock_vault(w.world.state));
  ASSERT_TRUE(w.world.unlock());
}

// The expected error shows how far the read-back came. The first two files no longer load as an
// envelope; the third loads but does not open with the session's key. Each case must end with the
// original bytes in place, one recovery point kept, and both the import session and the document
// unchanged, so that the same import can be tried again.
TEST(ExecuteImport, DamageAfterTheWriteRollsBackToTheOriginalBytes) {
  const std::string other_password(vault::testing::kOtherStrongPassword);
  struct Case {
    const char* name;
    std::function<void(const std::string& path, ExecuteWorld& w)> damage;
    std::string_view error;
  };
  const Case cases[] = {
      {"corrupted", [](const std::string& path, ExecuteWorld&) {
         std::string bytes = read_bytes(path);
         bytes[bytes.size() / 2] = '\x01';
         bytes[0] = '#';
         write_file_text(path, bytes);
       }, kImportPostWriteInvalid},
      {"truncated", [](const std::string& path, ExecuteWorld&) {
         write_file_text(path, read_bytes(path).substr(0, 40));
       }, kImportPostWriteInvalid},
      {"sealed under another key", [&](const std::string& path, ExecuteWorld& w) {
         // The other file is a complete vault created under a different password, so it passes the
         // envelope check and fails only at decryption.
         write_file_text(path, read_bytes(w.world.file("other.enc")));
       }, kImportPostWriteDecryptFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecuteWorld w;
    // Has to exist before the import starts, because the damage callback reads it in the middle of
    // the run.
    ASSERT_TRUE(w.world.create(other_password, "other.enc"));
    const std::string original = read_bytes(w.vault_file());
    auto failed = w.execute({}, [&](const std::string& path) { c.damage(path, w); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), c.error);
    EXPECT_EQ(read_bytes(w.vault_file()), original);
    EXPECT_EQ(w.backup_count(), 1u);
    EXPECT_TRUE(w.session_stored());
    w.world.with_session([](vault::VaultSession& s) { EXPECT_TRUE(s.data.records.empty()); });

    // Equal bytes alone do not show that the vault is usable. Locking and unlocking also puts the
    // restored, older generation through the unlock's rollback check.
    ASSERT_TRUE(vault::lock_vault(w.world.state));
    auto unlocked = w.world.unlock();
    ASSERT_TRUE(unlocked) << unlocked.error();
    w.store_session();  // the lock dropped it
    auto retried = w.execute();
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_EQ(Json::parse(std::string_view(*retried))["success_count"], 3);
    EXPECT_EQ(w.world.stored().records.size(), 3u);
  }
}

// Makes the rollback itself fail. The unreadable file forces a rollback, and the blocked anchor
// path keeps it from completing, so the error is the rollback's and not the read-back's. Even then
// the import session stays stored and the document in memory gains no records.
TEST(ExecuteImport, AnchorFailureDuringRollbackIsReported) {
  ExecuteWorld w;
  const std::string anchor = vault::rollback_anchor_path(w.vault_file(), w.world.envelope().vault_id);
  ASSERT_TRUE(fs::is_regular_file(anchor));
  auto failed = w.execute({}, [&](const std::string& path) {
    write_file_text(path, "not a vault");
    // Where the original's anchor goes is now a folder that cannot be replaced.
    fs::remove(anchor);
    // The child folder makes the anchor path a directory that is not empty, which neither a rename
    // of a file onto it nor a plain removal can replace.
    fs::create_directories(fs::path(anchor) / "blocker");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kImportRollbackFailed);
  EXPECT_TRUE(w.session_stored());
  w.world.with_session([](vault::VaultSession& s) { EXPECT_TRUE(s.data.records.empty()); });
}

// Each block builds its own world, so no state passes from one refusal to the next. Where the
// backup count is checked, zero shows that the refusal came before the recovery point was taken.
TEST(ExecuteImport, RefusedBeforeAnyBackup) {
  {
    ExecuteWorld w;  // a merge into a sensitive conflict
    // This record agrees with the first imported row in title, user name and URL, but its password
    // is "x" where the row has "a1". A merge would have to choose between two secrets, so it is
    // refused.
    w.world.with_session([&](vault::VaultSession& s) {
      vault::Record r = vault::default_record(w.world.ctx->model);
      r.id = vault::new_id(w.world.ctx->model);
      r.title = "Alpha";
      r.template_id = s.data.templates.at(0).id;
      r.category_id = s.data.categories.at(0).id;
      r.fields = {{"title", "Alpha"}, {"username", "me@example.com"}, {"url", "https://alpha.example"}, {"password", "x"}};
      s.data.records.push_back(r);
    });
    auto refused = w.execute({{"default_duplicate_action", "merge"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kImportSensitiveConflict);
    EXPECT_EQ(w.backup_count(), 0u);
    EXPECT_TRUE(w.session_stored());
  }
  {
    ExecuteWorld w;  // a session from the server is read-only, though its dry run works
    w.world.with_session([](vault::VaultSession& s) { s.remote_ephemeral = true; });
    EXPECT_TRUE(dry_run_import(w.world.state, read_plan(testing::plan_for(w.prototype))));
    auto refused = w.execute();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kRemoteEphemeralReadOnly);
    EXPECT_EQ(w.backup_count(), 0u);
  }
  {
    ExecuteWorld w;
    **w.slot.session.lock() = std::nullopt;
    auto refused = w.execute();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kImportSessionExpired);
    EXPECT_EQ(dry_run_import(w.world.state, read_plan(testing::plan_for(w.prototype))).error(), kImportSessionExpired);
  }
}

TEST(ExecuteImport, NoValidRowsStillWritesANewGeneration) {
  ExecuteWorld w;
  // The only row is blank and carries a blocking issue, so it counts as invalid and nothing is
  // added. The import still runs its full course: the generation rises by one and a recovery point
  // is made.
  w.prototype = make_session({{"", "", "", ""}}, {{"missing_title", "m", 1, true}});
  w.store_session();
  const std::uint64_t before = w.world.envelope().generation;
  auto answer = w.execute();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(Json::parse(std::string_view(*answer))["success_count"], 0);
  EXPECT_EQ(Json::parse(std::string_view(*answer))["invalid_count"], 1);
  EXPECT_EQ(w.world.envelope().generation, before + 1);
  EXPECT_EQ(w.backup_count(), 1u);
}

// A KeePass XML export of `count` entries in the layout of the genuine fixture.
std::string keepass_export(std::size_t count) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<KeePassFile>\n\t<Meta>\n"
      "\t\t<Generator>generated</Generator>\n\t\t<DatabaseName>large</DatabaseName>\n\t</Meta>\n\t<Root>\n"
      "\t\t<Group>\n\t\t\t<UUID>AQEBAQEBAQEBAQEBAQEBAQ==</UUID>\n\t\t\t<Name>Root</Name>\n";
  // Appends one String element to `xml`. The value goes in without XML escaping, so callers must
  // pass text free of markup characters such as `<` and `&`.
  const auto string_of = [&](std::string_view key, const std::string& value, bool secret = false) {
    xml += "\t\t\t\t<String>\n\t\t\t\t\t<Key>";
    xml += key;
    xml += secret ? "</Key>\n\t\t\t\t\t<Value ProtectInMemory=\"True\">" : "</Key>\n\t\t\t\t\t<Value>";
    xml += value + "</Value>\n\t\t\t\t</String>\n";
  };
  for (std::size_t i = 0; i < count; ++i) {
    // Gives each entry a distinct id that is the same on every call. Byte 0 is fixed, bytes 1 to 7
    // are zero and bytes 8 to 15 hold the index, lowest byte first: for 9999 (0x270F), byte 8 is
    // 0x0F and byte 9 is 0x27.
    std::uint8_t uuid[16] = {0x42};
    for (int b = 0; b < 8; ++b) uuid[8 + b] = static_cast<std::uint8_t>(i >> (8 * b));
    const std::string n = std::to_string(i);
    xml += "\t\t\t<Entry>\n\t\t\t\t<UUID>" + base64_encode(uuid) + "</UUID>\n\t\t\t\t<IconID>0</IconID>\n";
    xml += "\t\t\t\t<Times>\n\t\t\t\t\t<LastModificationTime>2024-03-04T05:06:07Z</LastModificationTime>\n"
           "\t\t\t\t\t<CreationTime>2024-01-02T03:04:05Z</CreationTime>\n\t\t\t\t</Times>\n";
    string_of("Notes", "note " + n);
    string_of("Password", "pw-" + n + "-secret", true);
    string_of("Title", "Site " + n);
    string_of("URL", "https://s" + n + ".example/login");
    string_of("UserName", "user" + n + "@example.com");
    xml += "\t\t\t</Entry>\n";
  }
  xml += "\t\t</Group>\n\t</Root>\n</KeePassFile>\n";
  return xml;
}

TEST(ExecuteImport, TenThousandKeePassEntriesAndTheirReimport) {
  constexpr std::size_t kEntries = 10'000;
  ExecuteWorld w;
  **w.slot.session.lock() = std::nullopt;
  const std::string file = w.world.dir.path() + "/large.xml";
  write_file_text(file, keepass_export(kEntries));
  const std::size_t before = w.world.stored().records.size();

  // One full pass over the file: preview, dry run, execution. The preview has to be repeated in
  // each pass because a successful execution consumes its session, and the new session id comes
  // from its answer. Returns the dry run's answer for the caller to check.
  const auto run = [&](std::uint64_t want_success) {
    auto preview = prepare_import_preview(w.world.state, ImportSource::keepass_xml, file, *w.world.ctx);
    EXPECT_TRUE(preview) << preview.error();
    // The lambda returns a value, so ASSERT cannot be used here; leaving early avoids reading a
    // failed preview.
    if (!preview) return Json();
    const Json p = Json::parse(std::string_view(*preview));
    EXPECT_EQ(p["original_count"], kEntries);
    const Json plan = {{"session_id", p["session_id"]}};
    auto dry = dry_run_import(w.world.state, read_plan(plan));
    EXPECT_TRUE(dry) << dry.error();
    const Json d = Json::parse(std::string_view(*dry));
    auto done = execute_import(w.world.state, read_plan(plan), *w.world.ctx, nullptr);
    EXPECT_TRUE(done) << done.error();
    const Json e = Json::parse(std::string_view(*done));
    EXPECT_EQ(e["success_count"], want_success);
    EXPECT_EQ(e["original_count"], kEntries);
    return d;
  };
  const Json first = run(kEntries);
  EXPECT_EQ(first["create_count"], kEntries);
  // Opened with the master password alone, the file holds every entry as a record.
  const vault::VaultData stored = w.world.stored();
  ASSERT_EQ(stored.records.size(), before + kEntries);
  // The last record is the file's last entry, index 9999, so new records are appended in file
  // order.
  const vault::Record& last = stored.records.back();
  EXPECT_EQ(last.title, "Site 9999");
  EXPECT_EQ(last.fields.at("password"), "pw-9999-secret");

  // The second pass reads the same file against the vault that now holds its entries. The plan
  // names no duplicate action, and all 10,000 are skipped, so the record count stays as it was.
  const Json second = run(0);
  EXPECT_EQ(second["create_count"], 0);
  EXPECT_EQ(second["duplicate_count"], kEntries);
  EXPECT_EQ(second["skip_count"], kEntries);
  const Json& duplicates = second["duplicates"];
  EXPECT_TRUE(std::all_of(duplicates.begin(), duplicates.end(), [](const Json& d) { return d["kind"] == "same_file"; }));
  EXPECT_EQ(w.world.stored().records.size(), before + kEntries);
}

}  // namespace
}  // namespace tessaryn::import_export
