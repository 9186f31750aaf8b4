/*
 * Drives the update commands through the application's dispatcher and compares the JSON text a
 * page would get. The fixture builds an application whose update context points at fake servers, a
 * temporary folder and a harmless launcher, so a download can run to its quit without ending the
 * test process. The channel test builds its own application for each case, since the context is
 * fixed at registration.
 */
#include "app/update_commands.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/command_test_support.hpp"
#include "fakes/fake_services.hpp"
#include "support/recording_emitter.hpp"
#include "update/update_test_support.hpp"

namespace tessaryn::app {
namespace {

using namespace std::chrono_literals;
using fakes::FakeAnswer;
using fakes::FakeServices;
namespace fs = std::filesystem;

using tessaryn::testing::RecordingEmitter;

// The update commands of a whole application, pointed at the HTTPS fakes and a portable layout
// in a folder of the test's own.
class UpdateCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_ / "updates");
    UpdateCommandsContext ctx;
    const EnvLookup env = update::testing::env_of(fakes_.environment());
    ctx.version.env = env;
    ctx.download.env = env;
    ctx.download.key = signer_.key;
    // The program path sits directly beside data_, which is the layout the tests expect to be
    // reported as "portable".
    ctx.download.running_program = [this] { return folder_.path() / "tessaryn-desktop"; };
    ctx.download.data_dir = [this] { return data_; };
    // Records the command line and starts /bin/true in place of the downloaded file, so the update
    // code still gets the result of a real launch.
    ctx.download.launch = [this](const platform::LaunchRequest& request) {
      launched_ = request.argv;
      return platform::launch({{"/bin/true"}, {}});
    };
    ctx.download.quit_delay = 10ms;
    app_->events.fill(emitter_);
    // Counts quits instead of ending the process. The count changes under mutex_ because the test
    // waits for it on cv_.
    app_->quit.fill([this] {
      std::lock_guard lock(mutex_);
      quits_++;
      cv_.notify_all();
    });
    register_update_commands(*app_, std::move(ctx));
  }
  testing::Reply call(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    return testing::send_command(app_->dispatcher, name, args.dump());
  }

  update::testing::TestSigner signer_;
  update::testing::TempFolder folder_;
  // Uses folder_, so it must stay declared after it: members are initialized in declaration order.
  fs::path data_ = folder_.path() / "TessarynData";
  FakeServices fakes_{FakeServices::Scheme::https};
  std::unique_ptr<App> app_ = build_app();
  std::shared_ptr<RecordingEmitter> emitter_ = std::make_shared<RecordingEmitter>();
  std::vector<std::string> launched_;
  std::mutex mutex_;
  std::condition_variable cv_;
  int quits_ = 0;
};

TEST_F(UpdateCommandsTest, VersionChannelAndTheLastOutcomeOnce) {
  // The version is written out, so a change of the program's version has to be made here too. The
  // inner quotes belong to the expected text, as the answer is JSON.
  EXPECT_EQ(call("tessaryn_current_version").text, R"("0.1.85")");
  EXPECT_EQ(call("tessaryn_distribution_channel").text, R"("portable")");
  // A status file holding the single byte 'u' gives the message below. The second call expects
  // null, which shows that the first one used the outcome up.
  update::testing::write_bytes(data_ / "updates" / "update-status.txt", update::testing::Bytes{'u'});
  EXPECT_EQ(call("take_tessaryn_update_status").text, R"("Tessaryn 已自动更新并重新启动")");
  EXPECT_EQ(call("take_tessaryn_update_status").text, "null");

  // Both version addresses fail with different codes, so the expected text shows which one is
  // reported: the 404 of /sync/version, not the 503 of /keys/version.
  fakes_.script("GET", "/keys/version", FakeAnswer{503, "{}"});
  fakes_.script("GET", "/sync/version", FakeAnswer{404, "{}"});
  const testing::Reply failed = call("check_tessaryn_version");
  EXPECT_FALSE(failed.resolved);
  EXPECT_EQ(failed.text, "version_server_unavailable: 404 Not Found");
}

// The channel as the page receives it, for each kind of copy.
TEST(UpdateChannelCommand, AnswersTheStoreChannelWhenPackagedAndUnmanagedOutsideAPortableInstall) {
  update::testing::TempFolder folder;
  struct Case {
    bool packaged;
    fs::path data_dir;
    std::string channel;
  };
  // The first two cases differ only in the data folder: beside the program it is portable, one
  // level down under "home" it is unmanaged. The third keeps that second folder and sets packaged,
  // so the flag alone accounts for the store channel.
  const std::vector<Case> cases = {
      {false, folder.path() / "TessarynData", R"("portable")"},
      {false, folder.path() / "home" / "TessarynData", R"("unmanaged")"},
      {true, folder.path() / "home" / "TessarynData", R"("microsoft-store")"},
  };
  for (const Case& c : cases) {
    // The cases share one test body, so the trace names the expected channel when one of them
    // fails.
    SCOPED_TRACE(c.channel);
    std::unique_ptr<App> app = build_app();
    UpdateCommandsContext ctx;
    ctx.download.packaged = c.packaged;
    ctx.download.running_program = [&folder] { return folder.path() / "tessaryn-desktop"; };
    ctx.download.data_dir = [dir = c.data_dir] { return dir; };
    register_update_commands(*app, std::move(ctx));
    EXPECT_EQ(testing::send_command(app->dispatcher, "tessaryn_distribution_channel", "{}").text, c.channel);
  }
}

TEST_F(UpdateCommandsTest, TheDownloadReportsProgressToThePageAndQuitsThroughTheShell) {
  const update::testing::Bytes release =
      signer_.release("0.2.0", update::testing::Bytes(5000, 'T'), update::testing::Bytes(4000, 'D'));
  fakes_.script("GET", "/updates/r/Tessaryn-0.2.0.run",
                FakeAnswer{200, std::string(release.begin(), release.end()), "application/octet-stream"});
  std::string digest = hex_encode(sha256(release));
  const testing::Reply done =
      call("download_tessaryn_update",
           {{"downloadUrl", fakes_.origin() + "/updates/r/Tessaryn-0.2.0.run"}, {"expectedSha256", digest}});
  ASSERT_TRUE(done.resolved) << done.text;
  // The digest is sent as hex_encode wrote it but expected back in capitals. The cast to unsigned
  // char is needed because std::toupper is undefined for negative values.
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The file is stored under this fixed name, while file_name in the answer keeps the last part of
  // the address, Tessaryn-0.2.0.run.
  const std::string installer = (data_ / "updates" / "Tessaryn-update.exe").string();
  EXPECT_EQ(done.text, R"({"path":")" + installer + R"(","file_name":"Tessaryn-0.2.0.run","size_bytes":)" +
                           std::to_string(release.size()) + R"(,"sha256":")" + digest + R"("})");
  {
    std::unique_lock lock(mutex_);
    // The quit may come after the command has answered. The predicate also covers a quit counted
    // before the wait began, and the 10 s is only an upper limit.
    EXPECT_TRUE(cv_.wait_for(lock, 10s, [this] { return quits_ == 1; }));
  }
  const auto events = emitter_->events();
  ASSERT_GE(events.size(), 4u);
  for (const auto& [event, payload] : events) EXPECT_EQ(event, "tessaryn://download-progress");
  // The first event has null for the total and the percentage, as no size is known at the start.
  EXPECT_EQ(events.front().second,
            R"({"downloaded_bytes":0,"total_bytes":null,"percent":null,"file_name":"Tessaryn-0.2.0.run","status":"starting"})");
  EXPECT_NE(events.back().second.find(R"("status":"restarting")"), std::string::npos);
  ASSERT_FALSE(launched_.empty());
  EXPECT_EQ(launched_[0], installer);
}

}  // namespace
}  // namespace tessaryn::app
