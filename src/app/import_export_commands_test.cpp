#include "app/import_export_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/app.hpp"
#include "app/command_test_support.hpp"
#include "app/vault_commands.hpp"
#include "vault/store/session_test_support.hpp"

namespace tessaryn::app {
namespace {

using Json = nlohmann::json;
using testing::Reply;

class ImportExportCommandsTest : public ::testing::Test {
 protected:
  ImportExportCommandsTest() {
    manage_app_states(rig.states);
    const std::shared_ptr<const vault::StoreContext> ctx(world.ctx.get(), [](auto*) {});
    register_vault_store_commands(rig.registry, ctx);
    register_import_export_commands(rig.registry, ctx, std::make_shared<import_export::BackupEntryCache>());
    EXPECT_TRUE(world.create());
    Reply unlocked = send("unlock_vault", {{"password", std::string(vault::testing::kStrongPassword)},
                                           {"vaultPath", "vault.enc"}});
    EXPECT_TRUE(unlocked.resolved) << unlocked.text;
  }

  bool has_session() { return static_cast<bool>(**rig.states.find<VaultState>()->session.lock()); }

  Reply send(const std::string& name, const Json& body = Json::object()) {
    return testing::send_command(rig.dispatcher, name, body.dump());
  }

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
  Reply listed = send("list_encrypted_backups", {{"backupDir", " "}});
  ASSERT_TRUE(listed.resolved) << listed.text;
  EXPECT_EQ(listed.text, "[" + made.text + "]");
  Reply missing = send("list_encrypted_backups");
  EXPECT_FALSE(missing.resolved);
  EXPECT_NE(missing.text.find("backupDir"), std::string::npos) << missing.text;
}

TEST_F(ImportExportCommandsTest, SaveSettingsAnswersTheStoredJson) {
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

  Reply wrong = send("save_backup_settings", {{"settings", {{"local", {{"keep_latest", -1}}}}}});
  EXPECT_FALSE(wrong.resolved);
  EXPECT_NE(wrong.text.find("settings"), std::string::npos) << wrong.text;
}

TEST_F(ImportExportCommandsTest, RestoreThroughTheCommandLocksTheVault) {
  const std::string backup = world.dir / "b.enc";
  std::filesystem::copy_file(world.file(), backup);
  Reply restored = send("restore_encrypted_backup", {{"backupPath", backup}, {"vaultPath", "vault.enc"}});
  ASSERT_TRUE(restored.resolved) << restored.text;
  EXPECT_EQ(Json::parse(restored.text).at("path"), world.file());
  EXPECT_FALSE(has_session());
  EXPECT_EQ(send("export_encrypted_backup", {{"backupPath", backup}}).text, "保险库未解锁");
}

}  // namespace
}  // namespace tessaryn::app
