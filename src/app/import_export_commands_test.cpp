/*
 * Runs the import, export and backup commands through the dispatcher against a real vault file in
 * a temporary folder. The fixture installs the import slot, registers the commands, then creates
 * and unlocks the vault, so a test begins with an open session. Tests compare the answer text with
 * the state behind it: the session, the stored import or the files on disk. A derived fixture adds
 * records for the plaintext export, where the file operations are swapped for failing or racing
 * ones to show that no partial file stays and no foreign file is replaced.
 */
#include "app/import_export_commands.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/app.hpp"
#include "app/command_test_support.hpp"
#include "app/vault_commands.hpp"
#include "import_export/preview.hpp"
#include "vault/store/session_test_support.hpp"
#include "support/json.hpp"

namespace tessaryn::app {
namespace {

class ImportExportCommandsTest : public ::testing::Test {
 protected:
  ImportExportCommandsTest() {
    manage_app_states(rig.states);
    // Needs the states from the line above, since vault() dereferences what it finds there. The
    // import commands in turn need this slot, so it is installed before any of them can run.
    import_export::install_import_slot(vault());
    // The world owns the context; the empty deleter keeps the shared pointer from freeing it too.
    const std::shared_ptr<const vault::StoreContext> ctx(world.ctx.get(), [](auto*) {});
    register_vault_store_commands(rig.registry, ctx);
    register_import_export_commands(rig.registry, ctx, std::make_shared<import_export::BackupEntryCache>());
    EXPECT_TRUE(world.create());
    Reply unlocked = send("unlock_vault", {{"password", std::string(vault::testing::kStrongPassword)},
                                           {"vaultPath", "vault.enc"}});
    EXPECT_TRUE(unlocked.resolved) << unlocked.text;
  }

  VaultState& vault() { return *rig.states.find<VaultState>(); }
  // The guard is a temporary that lives to the end of the statement, so the lock is already
  // released when the caller sees the answer.
  bool has_session() { return static_cast<bool>(**vault().session.lock()); }
  // The stored import session's id and its rows' source ids; nothing when none is stored.
  std::optional<std::pair<std::string, std::vector<std::string>>> stored_import() {
    // Ids are copied out under the lock, so callers can compare them, or send further commands,
    // without holding it.
    auto guard = import_export::find_import_slot(vault())->session.lock();
    if (!**guard) return std::nullopt;
    std::vector<std::string> ids;
    for (const auto& row : (**guard)->rows) ids.emplace_back(row.source_id);
    return std::make_pair((**guard)->session_id, ids);
  }
  std::string write_file(const std::string& name, std::string_view text) {
    const std::string path = world.dir.path() + "/" + name;
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before its path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  Reply send(const std::string& name, const Json& body = Json::object()) {
    return testing::send_command(rig.dispatcher, name, body.dump());
  }

  // The rig must stay after the world: members are destroyed in reverse, and the registered
  // commands use the world's context.
  vault::testing::SessionWorld world;
  testing::CommandRig rig;
};

TEST(BackupEntryAnswer, KeysInOrderAndErrorsUnchanged) {
  auto answer = respond_backup_entry(import_export::EncryptedBackupEntry{"/b/v.enc", "ab", 12, "t"});
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::string(answer->text.data(), answer->text.size()),
            R"({"path":"/b/v.enc","blake3_hash":"ab","size_bytes":12,"created_at":"t"})");
  EXPECT_EQ(respond_backup_entry(fail(std::string("无法读取备份目录"))).error(), "无法读取备份目录");
}

TEST_F(ImportExportCommandsTest, CreateThenListAnswersTheSameEntry) {
  Reply made = send("create_versioned_backup", {{"backupDir", ""}});
  ASSERT_TRUE(made.resolved) << made.text;
  // An empty folder and a blank one lead to the same place: the list finds the backup that was
  // made with "". Leaving the key out is different and gives an argument error that names it.
  Reply listed = send("list_encrypted_backups", {{"backupDir", " "}});
  ASSERT_TRUE(listed.resolved) << listed.text;
  EXPECT_EQ(listed.text, "[" + made.text + "]");
  Reply missing = send("list_encrypted_backups");
  EXPECT_FALSE(missing.resolved);
  EXPECT_NE(missing.text.find("backupDir"), std::string::npos) << missing.text;
}

TEST_F(ImportExportCommandsTest, SaveSettingsAnswersTheStoredJson) {
  // Each value here is one the command corrects: 250 is cut to 100, an interval of 0 becomes 60,
  // the unknown trigger becomes on_change, the folder is trimmed, and the time sent by the caller
  // is dropped.
  const Json settings = {{"local", {{"keep_latest", 250}, {"interval_minutes", 0}, {"trigger", "hourly"},
                                    {"backup_dir", "  /x  "}, {"last_backup_at", "1999-01-01T00:00:00Z"}}}};
  Reply saved = send("save_backup_settings", {{"settings", settings}});
  ASSERT_TRUE(saved.resolved) << saved.text;
  const Json answer = Json::parse(saved.text);
  EXPECT_EQ(answer["local"]["keep_latest"], 100);
  EXPECT_EQ(answer["local"]["interval_minutes"], 60);
  EXPECT_EQ(answer["local"]["trigger"], "on_change");
  EXPECT_EQ(answer["local"]["backup_dir"], "/x");
  EXPECT_EQ(answer["local"]["last_backup_at"], "");
  EXPECT_EQ(answer["remote"]["keep_latest"], 30);  // a missing target is the default one

  // A negative count is not corrected like 250 is. It fails while the argument is read, so the
  // error names the argument.
  Reply wrong = send("save_backup_settings", {{"settings", {{"local", {{"keep_latest", -1}}}}}});
  EXPECT_FALSE(wrong.resolved);
  EXPECT_NE(wrong.text.find("settings"), std::string::npos) << wrong.text;
}

TEST_F(ImportExportCommandsTest, RestoreThroughTheCommandLocksTheVault) {
  const std::string backup = world.dir / "b.enc";
  // The backup is a plain copy of the vault file, so the restore starts from a file that no backup
  // command made.
  std::filesystem::copy_file(world.file(), backup);
  Reply restored = send("restore_encrypted_backup", {{"backupPath", backup}, {"vaultPath", "vault.enc"}});
  ASSERT_TRUE(restored.resolved) << restored.text;
  // The relative name "vault.enc" is answered as the full path of the world's vault file.
  EXPECT_EQ(Json::parse(restored.text).at("path"), world.file());
  EXPECT_FALSE(has_session());
  EXPECT_EQ(send("export_encrypted_backup", {{"backupPath", backup}}).text, "保险库未解锁");
}

TEST_F(ImportExportCommandsTest, PreviewSessionsReplaceKeepAndDrop) {
  std::string csv = "name,url,username,password,id\n";
  // Row 7 gets a blank id, the others "x" and their number. A blank id is replaced by the row's
  // number, counted from 1 without the header, so index 5 holds "x6" and index 6 holds "row:7".
  for (int i = 1; i <= 8; ++i) csv += "T" + std::to_string(i) + ",https://e.example,u,p," + (i == 7 ? " " : "x" + std::to_string(i)) + "\n";
  const std::string file = write_file("chrome.csv", csv);
  Reply first = send("prepare_import_preview", {{"source", "generic_csv"}, {"filePath", file}});
  ASSERT_TRUE(first.resolved) << first.text;
  const Json preview = Json::parse(first.text);
  auto stored = stored_import();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->first, preview["session_id"]);
  EXPECT_EQ(stored->second[5], "x6");
  EXPECT_EQ(stored->second[6], "row:7");

  // A failing preview leaves the stored one; a wrong source is the argument reader's.
  const std::string large = world.dir.path() + "/large.csv";
  // An empty file is stretched to one byte over the limit, which tests the size check without
  // writing that much data.
  std::filesystem::resize_file(write_file("large.csv", ""), import_export::kMaxImportFileBytes + 1);
  EXPECT_EQ(send("prepare_import_preview", {{"source", "chrome_csv"}, {"filePath", large}}).text,
            "import_file_too_large");
  Reply wrong = send("prepare_import_preview", {{"source", "csv"}, {"filePath", file}});
  EXPECT_FALSE(wrong.resolved);
  EXPECT_NE(wrong.text.find("source"), std::string::npos) << wrong.text;
  EXPECT_EQ(stored_import()->first, preview["session_id"]);

  Reply second = send("prepare_import_preview", {{"source", "chrome_csv"}, {"filePath", file}});
  ASSERT_TRUE(second.resolved) << second.text;
  EXPECT_EQ(stored_import()->first, Json::parse(second.text)["session_id"]);
  // The same file gets a new session id, so a plan made for the first preview cannot be taken for
  // one of the second.
  EXPECT_NE(stored_import()->first, preview["session_id"]);

  // Every lock empties the slot; clearing answers null, also while locked.
  ASSERT_TRUE(send("lock_vault").resolved);
  EXPECT_FALSE(stored_import());
  Reply cleared = send("clear_import_preview");
  EXPECT_TRUE(cleared.resolved);
  EXPECT_EQ(cleared.text, "null");
  EXPECT_EQ(send("prepare_import_preview", {{"source", "chrome_csv"}, {"filePath", file}}).text, "保险库未解锁");
}

class PlaintextExportCommandTest : public ImportExportCommandsTest {
 protected:
  PlaintextExportCommandTest() {
    // The guard lives until the constructor returns, so the lock is free again before a test sends
    // its first command.
    auto guard = vault().session.lock();
    vault::Record r;
    r.id = "r1";
    r.title = "=Mail";
    r.fields = {{"username", "alice"}, {"password", "s3cret"}};
    (**guard)->data.records = {r, r};
  }
  // The defaults are the right password and a given confirmation, so a test changes only the guard
  // it wants to fail.
  Reply export_to(const std::string& path, std::string_view password = vault::testing::kStrongPassword,
                  bool confirm = true) {
    return send("export_plaintext_csv", {{"exportPath", path},
                                         {"currentPassword", std::string(password)},
                                         {"remoteTotpCode", ""},
                                         {"confirmExportAll", confirm}});
  }
  // Lists every name in the folder, temporary ones included. The order is not defined, so compare
  // the result only where at most one file is expected.
  std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    return names;
  }
};

TEST_F(PlaintextExportCommandTest, GuardsComeInOrderAndLeaveNoFile) {
  const std::string folder = world.dir.path() + "/out";
  const std::string target = folder + "/export.csv";
  // Fails on confirmation and password at once, and the confirmation is the one reported. The next
  // call confirms and so reaches the password check.
  EXPECT_EQ(export_to(target, "wrong", false).text, "plaintext_export_confirmation_required");
  EXPECT_EQ(export_to(target, "wrong").text, "当前主密码不正确");
  EXPECT_EQ(export_to("   ").text, "plaintext_export_path_required");
  // The refused calls did not even create the target's folder; the successful export below does.
  EXPECT_FALSE(std::filesystem::exists(folder));

  Reply done = export_to(target);
  ASSERT_TRUE(done.resolved) << done.text;
  // Compared only up to created_at, which is written last and depends on the clock. The count is 2
  // because the fixture stores the same record twice.
  EXPECT_EQ(done.text.substr(0, done.text.find("\"created_at\"")),
            R"({"path":")" + target + R"(","record_count":2,"size_bytes":)" +
                std::to_string(std::filesystem::file_size(target)) + ",");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The export holds readable passwords, so only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"export.csv"});

  const auto before = std::filesystem::last_write_time(target);
  EXPECT_EQ(export_to(target).text, "plaintext_export_target_exists");
  // The unchanged time shows that the refused second export did not rewrite the file with the same
  // content.
  EXPECT_EQ(std::filesystem::last_write_time(target), before);
}

// The authenticator code is required text: left out or null, nothing is checked or written.
TEST_F(PlaintextExportCommandTest, TheCodeKeyIsRequired) {
  // A path in a folder that does not exist yet; a rejected call must leave nothing at it.
  const std::string target = world.dir.path() + "/out/export.csv";
  const Json base = {{"exportPath", target},
                     {"currentPassword", std::string(vault::testing::kStrongPassword)},
                     {"confirmExportAll", true}};
  Reply missing = send("export_plaintext_csv", base);
  EXPECT_FALSE(missing.resolved);
  EXPECT_EQ(missing.text,
            "invalid args `remoteTotpCode` for command `export_plaintext_csv`: command export_plaintext_csv missing "
            "required key remoteTotpCode");
  Json with_null = base;
  // Null counts as a value of the wrong type, not as a missing key, so the message differs from
  // the one above.
  with_null["remoteTotpCode"] = nullptr;
  Reply null_code = send("export_plaintext_csv", with_null);
  EXPECT_FALSE(null_code.resolved);
  EXPECT_EQ(null_code.text,
            "invalid args `remoteTotpCode` for command `export_plaintext_csv`: invalid type: null, expected a string");
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(PlaintextExportCommandTest, FaultsAtEveryStepLeaveNoTemporaryFile) {
  using Step = vault::testing::FailingFileOps::Step;
  struct Fault {
    Step step;
    bool named;  // where the file system has no unnamed files
  };
  // Covers both ways of writing: an unnamed file that is linked to its target at the end, and a
  // named temporary file that is renamed without replacing. Writing, syncing and reading back are
  // faulted in both.
  const Fault faults[] = {
      {Step::create_unnamed, false}, {Step::write_all, false}, {Step::sync, false}, {Step::read_file, false},
      {Step::link_unnamed, false},   {Step::create_new, true}, {Step::write_all, true}, {Step::sync, true},
      {Step::read_file, true},       {Step::rename_no_replace, true},
  };
  const std::string folder = world.dir.path() + "/faults";
  std::filesystem::create_directory(folder);
  for (const Fault& f : faults) {
    // Step times ten plus the flag gives each row its own number in a failure message: step 3 in
    // the named way shows as 31.
    SCOPED_TRACE(static_cast<int>(f.step) * 10 + f.named);
    vault::testing::FailingFileOps ops(f.step, 1);
    ops.no_unnamed_files = f.named;
    world.ctx->env.files = &ops;
    Reply failed = export_to(folder + "/export.csv");
    // Put back at once, because ops dies at the end of this round and the context must not keep a
    // pointer to it.
    world.ctx->env.files = &platform::system_file_ops();
    // Proves that the export reached the faulted step; otherwise the checks below could pass for
    // another reason.
    EXPECT_TRUE(ops.fired());
    EXPECT_EQ(failed.text, "plaintext_export_storage_failed");
    // The index is evaluated only when the check fails, so it does not touch an empty list.
    EXPECT_TRUE(names_in(folder).empty()) << names_in(folder)[0];
  }
}

// A target that appears while the export is written is not replaced.
class TargetAppears final : public platform::FileOps {
 public:
  explicit TargetAppears(bool unnamed) : unnamed_(unnamed) {}
  tl::expected<int, platform::OsFailure> create_unnamed(const std::string& folder) override {
    // Reports unnamed files as unsupported, which sends the export down the way with a named
    // temporary file.
    if (!unnamed_) return tl::unexpected(platform::OsFailure{EOPNOTSUPP, "unsupported"});
    return FileOps::create_unnamed(folder);
  }
  Result<WipedBytes> read_file(const std::string& p, std::size_t max) override {
    auto read = FileOps::read_file(p, max);
    // The export reads its own file back before it puts it in place. Creating the target here
    // lands after the early check for an existing file and before the final link or rename, so
    // that last step has to refuse.
    if (!target.empty()) std::ofstream(target) << "theirs";
    return read;
  }
  std::string target;

 private:
  bool unnamed_;
};

TEST_F(PlaintextExportCommandTest, ATargetAppearingDuringTheExportIsKept) {
  // Both ways of writing end in a different system operation, so each has to prove that it does
  // not replace the target.
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed);
    const std::string folder = world.dir.path() + (unnamed ? "/u" : "/n");
    std::filesystem::create_directory(folder);
    TargetAppears ops(unnamed);
    ops.target = folder + "/export.csv";
    world.ctx->env.files = &ops;
    Reply raced = export_to(ops.target);
    world.ctx->env.files = &platform::system_file_ops();
    EXPECT_EQ(raced.text, "plaintext_export_target_exists");
    std::ifstream in(ops.target);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "theirs");
    // Only the foreign file is left, so the export also removed its own temporary one.
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"export.csv"});
  }
}

}  // namespace
}  // namespace tessaryn::app
