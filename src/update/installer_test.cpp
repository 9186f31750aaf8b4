/*
 * Checks the updater from the outside and from the inside. Most fixture tests start a signed probe
 * program as the installer in a child process, then compare the program files byte by byte and
 * read the log in which each probe start leaves a line. The others call run_update_helper in the
 * test process and replace the launch function or the file operations, so that a run can be cut
 * off or a file exchanged at a chosen moment. The tests after the fixture build small folders by
 * hand and check the data folder choice, the one-time status answer and the start-up housekeeping.
 */
#include "update/installer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "platform/launcher.hpp"
#include "update/download.hpp"
#include "release/signature.hpp"
#include "update/update_test_support.hpp"

namespace tessaryn::update {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Splits at line feeds without an empty last entry for a closing one: "a\nb\n" gives "a" and "b",
// as the second search leaves `at` at the size of the text. A last line without a line feed is
// kept too, since substr cuts the huge length that npos gives back to what is there.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// A pid that belonged to a process that has ended.
std::string ended_pid() {
  // EXPECT is used because a function that returns a value cannot hold an ASSERT, which returns
  // nothing.
  Result<platform::LaunchedProcess> child = platform::launch({{"/bin/true"}, {}});
  EXPECT_TRUE(child);
  (void)child->wait();
  return std::to_string(child->pid());
}

// A portable layout in a folder of its own: P holds the probe signed as `tessaryn` and
// `tessaryn-desktop` (version 0.1.85), P/TessarynData/updates the release of 0.2.0 as the
// installer; each start of a probe is logged.
class InstallerTest : public ::testing::Test {
 public:
  // Called by the framework, and again by the refusal test for each of its cases, so it must be
  // able to rebuild the layout after P has been removed.
  void SetUp() override {
    p_ = folder_.path() / "P";
    data_ = p_ / "TessarynData";
    fs::create_directories(data_ / "updates");
    // TMPDIR of the probe runs. It has to start empty, because the command line test takes any
    // entry in it as a file the installer wrote.
    fs::create_directories(tmp_);
    probe_ = read_bytes(TESSARYN_UPDATE_PROBE);
    old_t_ = signer_.sign(probe_, "0.1.85");
    Bytes desktop_probe = probe_;
    desktop_probe.push_back(0);  // the pair's members differ, as the real ones do
    old_d_ = signer_.sign(desktop_probe, "0.1.85");
    install(p_ / "tessaryn", old_t_);
    install(p_ / "tessaryn-desktop", old_d_);
    new_t_ = signer_.sign(probe_, "0.2.0");
    new_d_ = signer_.sign(desktop_probe, "0.2.0");
    // The release is sealed with the same signer as its two members and the installed pair, since
    // the installer checks all of them against one key.
    release_ = *pack_release(new_t_, new_d_, "0.2.0", signer_.seed);
    install(installer(), release_);
  }

  static void install(const fs::path& path, const Bytes& bytes) {
    write_bytes(path, bytes);
    // owner_all is 0700, not the 0755 that the installer sets, so the mode check after an update
    // proves that the installer set the mode itself.
    fs::permissions(path, fs::perms::owner_all);
  }
  fs::path installer() const { return data_ / "updates" / kInstallerFileName; }
  // Tests replace values by position: 4 is the pid, 6 the digest and 8 the data root. The
  // program's own name is not included; run() puts it in front, and tests that call
  // run_update_helper directly insert it themselves. The digest is taken from `release_` at the
  // time of the call, so a test that packs another release must do so first.
  std::vector<std::string> arguments(bool smoke = false) const {
    std::vector<std::string> args{"--tessaryn-apply-update", "--target", (p_ / "tessaryn").string(), "--pid",
                                  ended_pid(), "--sha256", digest_of(release_), "--data-root", data_.string()};
    if (smoke) args.emplace_back(kSmokeSwitch);
    return args;
  }
  std::map<std::string, std::string> environment() const {
    std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}, {"TMPDIR", tmp_.string()},
                                           {"TESSARYN_PROBE_LOG", log_.string()}, {"HOME", folder_.path().string()}};
    // Applied last, so a test's own setting wins over a default of the same name.
    for (const auto& [k, v] : extra_env_) env[k] = v;
    return env;
  }
  // Runs `program` with the arguments and waits for it, then for the log to have `lines` lines.
  void run(const fs::path& program, std::vector<std::string> args, std::size_t lines) {
    args.insert(args.begin(), program.string());
    Result<platform::LaunchedProcess> child = platform::launch({args, environment()});
    ASSERT_TRUE(child) << child.error();
    // The exit code is 0 for a refused update as well, so success or refusal has to be read from
    // the result files and the log.
    ASSERT_EQ(child->wait_for(60s), 0);
    // The installer does not wait for the program it starts last, so that program's line can
    // arrive after the installer has ended. The loop gives it up to 600 times 10 ms, about 6
    // seconds, and does not fail by itself when time runs out; the caller's check of the log does.
    for (int i = 0; i < 600 && log().size() < lines; ++i) std::this_thread::sleep_for(10ms);
  }
  std::vector<std::string> log() const { return lines_of(read_file_text(log_)); }
  std::string error_text(const fs::path& root) const { return read_file_text(root / "updates" / kErrorFileName); }
  // A data folder below the temporary folder, which must not come into being when the command line
  // is faulty.
  fs::path fallback_root() const { return tmp_ / "TessarynData"; }

  TestSigner signer_;
  TempFolder folder_;
  // `tmp_` and `log_` are initialised from `folder_`, so `folder_` must stay declared before them.
  fs::path p_, data_, tmp_ = folder_.path() / "tmp", log_ = folder_.path() / "log";
  Bytes probe_, old_t_, old_d_, new_t_, new_d_, release_;
  std::map<std::string, std::string> extra_env_;
};

TEST_F(InstallerTest, BothProgramsAreTriedSwappedAndTheNewOneStartedWithBackupsKept) {
  // A log line holds the file name of the program and its arguments, parted by tabs. Only the
  // beginning is compared for the installer, as the paths, pid and digest that follow change from
  // run to run.
  const std::string installer_line = "Tessaryn-update.exe\t--tessaryn-apply-update";
  // Four starts are expected: the installer, the smoke run of each new program, and the new
  // `tessaryn` for good.
  run(installer(), arguments(), 4);
  EXPECT_EQ(read_bytes(p_ / "tessaryn"), new_t_);
  EXPECT_EQ(read_bytes(p_ / "tessaryn-desktop"), new_d_);
  EXPECT_EQ(read_bytes(p_ / "tessaryn.tessaryn.old"), old_t_);
  EXPECT_EQ(read_bytes(p_ / "tessaryn-desktop.tessaryn.old"), old_d_);
  EXPECT_EQ(read_file_text(data_ / "updates" / kStatusFileName), "updated");
  EXPECT_FALSE(fs::exists(data_ / "updates" / kErrorFileName));
  const std::vector<std::string> lines = log();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].starts_with(installer_line)) << lines[0];
  // The smoke runs follow the order of the installer's slots, the target first and its pair
  // second. Tests that make the second one fail rely on this, as both programs have been replaced
  // by then.
  EXPECT_EQ(lines[1], "tessaryn\t--tessaryn-update-smoke-exit");
  EXPECT_EQ(lines[2], "tessaryn-desktop\t--tessaryn-update-smoke-exit");
  EXPECT_EQ(lines[3], "tessaryn");
  for (const char* name : {"tessaryn", "tessaryn-desktop"}) {
    struct stat st {};
    ASSERT_EQ(::stat((p_ / name).c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits in the comparison, so a mode with one of them set
    // would fail too.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << name;
  }

  // The next start reports it once; its housekeeping removes the backups and the installer.
  EXPECT_EQ(take_tessaryn_update_status(data_), kLastUpdateDone);
  // The first answer removed the status file, so a second start has nothing to report.
  EXPECT_EQ(take_tessaryn_update_status(data_), std::nullopt);
  // Only the folder of the running program matters to the housekeeping, so naming one program
  // settles both.
  cleanup_old_update_files(data_, p_ / "tessaryn-desktop");
  EXPECT_FALSE(fs::exists(p_ / "tessaryn.tessaryn.old"));
  EXPECT_FALSE(fs::exists(p_ / "tessaryn-desktop.tessaryn.old"));
  // Goes because of its "exe" extension, like any other such file in `updates`.
  EXPECT_FALSE(fs::exists(installer()));
  EXPECT_TRUE(fs::exists(p_ / "tessaryn"));
}

TEST_F(InstallerTest, WithTheSmokeSwitchTheNewProgramIsStartedToEndAtOnce) {
  // The switch changes only the last start, which gets the smoke-exit argument as well; the number
  // of starts stays at four.
  run(installer(), arguments(true), 4);
  ASSERT_EQ(log().size(), 4u);
  EXPECT_EQ(log()[3], "tessaryn\t--tessaryn-update-smoke-exit");
}

TEST_F(InstallerTest, AFailingSmokeRunPutsBothOldProgramsBackAndRestartsTheOld) {
  // The first smoke run passes and the second fails, so the restore has to undo a complete swap
  // and not just one half.
  extra_env_["TESSARYN_PROBE_SMOKE_FAIL"] = "tessaryn-desktop";
  // A successful update logs four lines too. What tells them apart is the content of the files and
  // the error text, not the count.
  run(installer(), arguments(), 4);
  EXPECT_EQ(read_bytes(p_ / "tessaryn"), old_t_);
  EXPECT_EQ(read_bytes(p_ / "tessaryn-desktop"), old_d_);
  // Restoring renames the backup over the program, so a backup still present would mean that the
  // program was not put back.
  EXPECT_FALSE(fs::exists(p_ / "tessaryn.tessaryn.old"));
  EXPECT_FALSE(fs::exists(p_ / "tessaryn-desktop.tessaryn.old"));
  EXPECT_EQ(error_text(data_), kStartFailed);
  EXPECT_FALSE(fs::exists(data_ / "updates" / kStatusFileName));
  ASSERT_EQ(log().size(), 4u);
  EXPECT_EQ(log()[3], "tessaryn");  // the old program, restarted
  EXPECT_EQ(take_tessaryn_update_status(data_), std::string(kLastUpdateFailed) + std::string(kStartFailed));
}

// Failures found on the way: each records its text in D, leaves both programs as they were and
// starts the old `tessaryn` again.
TEST_F(InstallerTest, RefusalsBeforeTheSwapLeaveTheProgramsAndRestartTheOld) {
  struct Case {
    const char* name;
    // Changes the layout, the arguments or the path the installer is started from, just before the
    // run.
    std::function<void(InstallerTest&, std::vector<std::string>&, fs::path&)> prepare;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"a folder that cannot take the new programs",
       [](InstallerTest& t, std::vector<std::string>&, fs::path&) {
         // A folder with something in it takes the name of the first temporary file, so it can
         // neither be removed nor replaced by a new file. Unlike a read-only folder, this also
         // stops a run by root.
         fs::create_directories(t.p_ / ".tessaryn.update-new" / "busy");
       },
       kFolderNotWritable},
      {"an installer outside updates",
       [](InstallerTest& t, std::vector<std::string>&, fs::path& program) {
         // One level too high: the installer must lie directly in `updates` of the data root, not
         // in the data root itself.
         program = t.data_ / kInstallerFileName;
         install(program, t.release_);
       },
       kHelperMisplaced},
      {"an unsigned installed program",
       [](InstallerTest& t, std::vector<std::string>&, fs::path&) { install(t.p_ / "tessaryn", t.probe_); },
       kSignatureMissing},
      {"a release no newer than the installed pair",
       [](InstallerTest& t, std::vector<std::string>&, fs::path&) {
         // The installed `tessaryn` becomes 0.3.0 while the release stays 0.2.0. Only the version
         // of the target program is compared, so the pair can keep its 0.1.85.
         install(t.p_ / "tessaryn", t.signer_.sign(t.probe_, "0.3.0"));
       },
       kVersionNotNewer},
      {"another digest",
       [](InstallerTest&, std::vector<std::string>& args, fs::path&) { args[6] = std::string(64, 'a'); },
       kUpdateDigestMismatch},
      {"a data root that is not P's", [](InstallerTest& t, std::vector<std::string>& args,
                                         fs::path&) { args[8] = (t.folder_.path() / "TessarynData").string(); },
       kHelperMisplaced},
      {"an installer in the updates of a data root that is not P's",
       [](InstallerTest& t, std::vector<std::string>& args, fs::path& program) {
         // The installer lies correctly in `updates` of the data root it is given, so the
         // placement check passes. The next check refuses it, because that data root is not the
         // TessarynData folder beside the target.
         const fs::path other = t.folder_.path() / "TessarynData";
         fs::create_directories(other / "updates");
         program = other / "updates" / kInstallerFileName;
         install(program, t.release_);
         args[8] = other.string();
       },
       kTargetOutsideLayout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // The log is started afresh, so the two lines counted below belong to this case alone.
    fs::remove(log_);
    std::vector<std::string> args = arguments();
    fs::path program = installer();
    c.prepare(*this, args, program);
    // Read after the preparation, since some cases install another `tessaryn` and that one is what
    // must survive.
    const Bytes t_before = read_bytes(p_ / "tessaryn");
    run(program, args, 2);
    EXPECT_EQ(read_bytes(p_ / "tessaryn"), t_before);
    EXPECT_EQ(read_bytes(p_ / "tessaryn-desktop"), old_d_);
    EXPECT_FALSE(fs::exists(p_ / "tessaryn.tessaryn.old"));
    // The error is written to the data root named on the command line, even when that data root is
    // the reason for the refusal.
    const fs::path root = args[8];
    EXPECT_EQ(error_text(root), c.error);
    ASSERT_EQ(log().size(), 2u);
    EXPECT_EQ(log()[1], "tessaryn");
    // Two cases name a data root outside P, which removing P would leave behind for the next case.
    fs::remove_all(folder_.path() / "TessarynData");
    fs::remove_all(p_);
  }
}

TEST_F(InstallerTest, CommandLineFaultsWriteNoFileAnywhereAndStartNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string_view error;
  };
  const std::string t = (p_ / "tessaryn").string(), d = data_.string(), sha = digest_of(release_);
  // Each entry leaves out or spoils one value, and the checks run in a fixed order, so each entry
  // reaches exactly the error beside it. 4294967296 has ten digits and passes the length check,
  // but it is one more than 32 bits hold. A "--pid" at the very end has no value after it and
  // counts as missing. The digest without its first character is no longer a full digest.
  const std::vector<Case> cases = {
      {{"--tessaryn-apply-update", "--pid", "1", "--sha256", sha, "--data-root", d}, kTargetMissing},
      {{"--tessaryn-apply-update", "--target", t, "--sha256", sha, "--data-root", d}, kPidInvalid},
      {{"--tessaryn-apply-update", "--target", t, "--pid", "-1", "--sha256", sha, "--data-root", d}, kPidInvalid},
      {{"--tessaryn-apply-update", "--target", t, "--pid", "12a", "--sha256", sha, "--data-root", d}, kPidInvalid},
      {{"--tessaryn-apply-update", "--target", t, "--pid", "4294967296", "--sha256", sha, "--data-root", d}, kPidInvalid},
      {{"--tessaryn-apply-update", "--target", t, "--sha256", sha, "--data-root", d, "--pid"}, kPidInvalid},
      {{"--tessaryn-apply-update", "--target", t, "--pid", "1", "--data-root", d}, kDigestMissing},
      {{"--tessaryn-apply-update", "--target", t, "--pid", "1", "--sha256", sha}, kDataRootMissing},
      {{"--tessaryn-apply-update", "--target", p_.string() + "/tessaryn-desktop", "--pid", "1", "--sha256", sha,
        "--data-root", d},
       kHelperPathInvalid},
      {{"--tessaryn-apply-update", "--target", t, "--pid", "1", "--sha256", sha.substr(1), "--data-root", d},
       kHelperDigestInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size());
    fs::remove(log_);
    // One line is the installer itself; it ends after the message on standard error and starts no
    // program.
    run(installer(), c.args, 1);
    // Where the data folder is not known, nothing is written: not under the temporary folder
    // (TMPDIR of the run), not in the data folder the command line may name.
    EXPECT_FALSE(fs::exists(fallback_root()));
    EXPECT_TRUE(!fs::exists(tmp_) || fs::is_empty(tmp_));
    EXPECT_FALSE(fs::exists(data_ / "updates" / kErrorFileName));
    EXPECT_EQ(log().size(), 1u);  // the installer alone
  }
  // A leading plus is a number: the run gets past the command line (and is then refused in D).
  fs::remove(log_);
  std::vector<std::string> args = arguments();
  args[4] = "+" + args[4];
  // A data root that does not exist yet gives a refusal which is recorded there, the folder being
  // made on the way. A pid that failed to parse would have ended the run with no file at all, so
  // the recorded error proves that the plus sign was accepted.
  args[8] = (p_ / "elsewhere").string();
  run(installer(), args, 2);
  EXPECT_EQ(error_text(p_ / "elsewhere"), kHelperMisplaced);
}

// The fault of a command line that names no data folder is told on standard error.
TEST_F(InstallerTest, ACommandLineFaultIsToldOnStandardError) {
  InstallerContext ctx;
  ctx.key = signer_.key;
  ctx.running_program = [this] { return installer(); };
  // Stands in for every start the installer could make, so any attempt fails the test at once.
  ctx.launch = [](const platform::LaunchRequest&) -> Result<platform::LaunchedProcess> {
    ADD_FAILURE() << "nothing is started";
    return fail(std::string("not started"));
  };
  ::testing::internal::CaptureStderr();
  // True means that the arguments asked for an installation, not that it worked.
  EXPECT_TRUE(run_update_helper({installer().string(), "--tessaryn-apply-update", "--pid", "1"}, ctx));
  const std::string told = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(told.find(kTargetMissing), std::string::npos) << told;
}

TEST_F(InstallerTest, AnOldProgramThatDoesNotEndInTimeIsRecordedAndLeftAlone) {
  // The default limit for the old process is 60 seconds, as long as run() gives the whole
  // installer, so the probe gets a much shorter one.
  extra_env_["TESSARYN_PROBE_PID_WAIT_MS"] = "200";
  // The old window program still runs: here a sleep that is the pair's file.
  fs::remove(p_ / "tessaryn-desktop");
  // The process must run from one of the two program files, as the installer hands both paths to
  // the wait along with the pid. That the file is unsigned does not matter: the installed programs
  // are verified only after the wait.
  fs::copy_file("/bin/sleep", p_ / "tessaryn-desktop");
  Result<platform::LaunchedProcess> old = platform::launch({{(p_ / "tessaryn-desktop").string(), "30"}, {}});
  ASSERT_TRUE(old) << old.error();
  std::vector<std::string> args = arguments();
  args[4] = std::to_string(old->pid());
  run(installer(), args, 2);
  EXPECT_EQ(error_text(data_), kOldProcessTimedOut);
  EXPECT_EQ(read_bytes(p_ / "tessaryn"), old_t_);
  EXPECT_FALSE(fs::exists(p_ / "tessaryn.tessaryn.old"));
  ASSERT_EQ(log().size(), 2u);
  EXPECT_EQ(log()[1], "tessaryn");
  // No exit code yet: the installer gave up waiting and left the old process running.
  EXPECT_EQ(old->exit_code(), std::nullopt);
  old->kill();
  (void)old->wait();
}

// The end of a run killed at one file operation: thrown instead of the call (or just after it),
// so nothing more of the installer happens.
struct Killed {};

// The system's file operations, counted; the `at`th call (from 1) kills the run.
class KillingFileOps final : public platform::FileOps {
  // Runs one file operation and counts it. With `at_` 3 and `after_` false, calls 1 and 2 take
  // effect and the third does not; with `after_` true the third takes effect as well, but its
  // caller never learns the result. Both are needed, because a process can die on either side of a
  // system call.
  template <typename Call>
  auto step(Call call) {
    const bool here = ++count_ == at_;
    if (here && !after_) kill();
    auto result = call();
    if (here) kill();
    return result;
  }
  // A killed process holds no file open any more.
  [[noreturn]] void kill() {
    fired_ = true;
    // The exception skips the installer's own closing of the file it was writing. Without this
    // loop the many killed runs in one test process would pile up open descriptors.
    for (const int fd : open_) ::close(fd);
    open_.clear();
    throw Killed{};
  }
  int count_ = 0, at_;
  bool after_;
  bool fired_ = false;
  std::set<int> open_;

 public:
  KillingFileOps(int at, bool after_the_call) : at_(at), after_(after_the_call) {}
  // False after a run means that it made fewer than `at_` calls and ended by itself, which is how
  // the test knows it has covered them all.
  bool fired() const { return fired_; }
  bool no_links = false;

  Status make_folders(const std::string& p) override { return step([&] { return FileOps::make_folders(p); }); }
  Result<int> create_new(const std::string& p) override {
    return step([&] {
      Result<int> fd = FileOps::create_new(p);
      // Noted inside the step, so that a kill right after the call already finds the new
      // descriptor and closes it.
      if (fd) open_.insert(*fd);
      return fd;
    });
  }
  Status write_all(int fd, std::span<const std::uint8_t> b) override {
    return step([&] { return FileOps::write_all(fd, b); });
  }
  Status sync(int fd) override { return step([&] { return FileOps::sync(fd); }); }
  Status close(int fd) override {
    return step([&] {
      // Forgotten before it is closed, so a kill right after the call does not close the same
      // number twice. On a kill before the call this line is not reached and kill() closes the
      // file.
      open_.erase(fd);
      return FileOps::close(fd);
    });
  }
  tl::expected<int, platform::OsFailure> create_unnamed(const std::string& f) override {
    return step([&] { return FileOps::create_unnamed(f); });
  }
  platform::OsStatus link_unnamed(int fd, const std::string& to) override {
    return step([&] { return FileOps::link_unnamed(fd, to); });
  }
  Result<WipedBytes> read_file(const std::string& p, std::size_t max) override {
    return step([&] { return FileOps::read_file(p, max); });
  }
  bool exists(const std::string& p) override { return step([&] { return FileOps::exists(p); }); }
  platform::OsStatus link(const std::string& a, const std::string& b) override {
    // The return type is spelled out because the two returns below have different types.
    return step([&]() -> platform::OsStatus {
      // As on a file system without hard links: the backups are copies.
      if (no_links) return tl::unexpected(platform::OsFailure{EPERM, "link: unsupported"});
      return FileOps::link(a, b);
    });
  }
  Status rename(const std::string& a, const std::string& b) override {
    return step([&] { return FileOps::rename(a, b); });
  }
  platform::OsStatus rename_no_replace(const std::string& a, const std::string& b) override {
    return step([&] { return FileOps::rename_no_replace(a, b); });
  }
  Status remove(const std::string& p) override { return step([&] { return FileOps::remove(p); }); }
  Status sync_folder(const std::string& p) override { return step([&] { return FileOps::sync_folder(p); }); }
};

// Killed at every file operation of the swap and of its restore, before and after the call: the
// next start's housekeeping leaves the old pair or the new one, both runnable, and no backup or
// temporary file. The programs are small signed scripts, so every step is one of a few.
TEST_F(InstallerTest, KilledAtAnyFileStepTheNextStartRunsTheOldOrTheNewPair) {
  // The name in the last line makes the two programs differ, and "exit 0" ends the shell before it
  // reads anything after it, so the signed file still runs.
  const auto script = [](std::string_view name) {
    const std::string text = "#!/bin/sh\nexit 0\n# " + std::string(name) + "\n";
    return Bytes(text.begin(), text.end());
  };
  old_t_ = signer_.sign(script("tessaryn"), "0.1.85");
  old_d_ = signer_.sign(script("tessaryn-desktop"), "0.1.85");
  new_t_ = signer_.sign(script("tessaryn"), "0.2.0");
  new_d_ = signer_.sign(script("tessaryn-desktop"), "0.2.0");
  // Packed again from the scripts, since arguments() and the installer's file both use `release_`.
  release_ = *pack_release(new_t_, new_d_, "0.2.0", signer_.seed);
  // Each way a run can end: swapped, or restored after the pair's smoke run failed; with backups
  // as hard links or as copies; killed before or after the file step.
  for (int variant = 0; variant < 8; ++variant) {
    // Three independent bits: variant 5, binary 101, has a failing smoke run, hard-linked backups
    // and a kill after the call.
    const bool smoke_fails = variant & 4, no_links = variant & 2, after_the_call = variant & 1;
    // No upper bound is written down: the loop ends at the first run that finishes without being
    // killed, so it follows along when the installer gains or loses file operations.
    for (int at = 1;; ++at) {
      SCOPED_TRACE(::testing::Message() << (smoke_fails ? "restore" : "swap") << (no_links ? ", copied backups" : "")
                                        << ", killed " << (after_the_call ? "after" : "before") << " file step " << at);
      // P is removed after each killed run, so the programs and the installer are laid out anew
      // every time.
      fs::create_directories(data_ / "updates");
      install(p_ / "tessaryn", old_t_);
      install(p_ / "tessaryn-desktop", old_d_);
      install(installer(), release_);
      KillingFileOps ops(at, after_the_call);
      ops.no_links = no_links;
      InstallerContext ctx;
      ctx.key = signer_.key;
      ctx.running_program = [this] { return installer(); };
      ctx.ops = &ops;
      ctx.launch = [&](const platform::LaunchRequest& request) -> Result<platform::LaunchedProcess> {
        // Two arguments mark a smoke run; the last start of the program has only its path.
        const bool desktop_smoke = request.argv.size() == 2 && request.argv[0] == (p_ / "tessaryn-desktop").string();
        if (smoke_fails && desktop_smoke) return platform::launch({{"/bin/sh", "-c", "exit 3"}, {}});
        return platform::launch({{"/bin/true"}, {}});
      };
      std::vector<std::string> args = arguments();
      args.insert(args.begin(), installer().string());
      try {
        (void)run_update_helper(args, ctx);
      } catch (const Killed&) {
      }
      if (!ops.fired()) break;  // past the last file step: the run ended by itself

      // Plays the next normal start, which has to work from the files alone, as nothing in memory
      // outlives a killed process.
      cleanup_old_update_files(data_, p_ / "tessaryn-desktop");
      const Bytes t = read_bytes(p_ / "tessaryn"), d = read_bytes(p_ / "tessaryn-desktop");
      // A mixed pair, one program old and the other new, fails here even though each file would be
      // intact.
      EXPECT_TRUE((t == old_t_ && d == old_d_) || (t == new_t_ && d == new_d_));
      for (const char* name : {"tessaryn", "tessaryn-desktop"}) {
        Result<platform::LaunchedProcess> started =
            platform::launch({{(p_ / name).string(), std::string(kSmokeExitSwitch)}, environment()});
        ASSERT_TRUE(started) << name << ": " << started.error();
        EXPECT_EQ(started->wait_for(30s), 0) << name;
      }
      for (const auto& entry : fs::directory_iterator(p_)) {
        const std::string name = entry.path().filename().string();
        // Endings are enough: ".update-new" matches the temporary files of both programs, and
        // ".partial" a backup that had not yet got its name.
        for (const char* leftover : {".tessaryn.old", ".update-new", ".partial"})
          EXPECT_FALSE(name.ends_with(leftover)) << name;
      }
      fs::remove_all(p_);
    }
  }
}

// The installer's file is read through one open file: another content under its name after the
// checks (here at the swap's first file step) is not what gets installed.
TEST_F(InstallerTest, TheNewProgramsComeFromTheFileThatWasVerified) {
  struct SwappingOps final : platform::FileOps {
    fs::path installer;
    Bytes other;
    bool swapped = false;
    // Asking whether a backup exists is the first file operation of the swap. It comes after the
    // digest and signature checks and before the new programs are copied out, which is the gap
    // this test aims at.
    bool exists(const std::string& path) override {
      if (!swapped) {
        swapped = true;
        write_bytes(installer.string() + ".other", other);
        // The rename puts another file at the name while the installer's open descriptor keeps the
        // verified one. Writing into the existing file would change what the descriptor reads and
        // test something else.
        EXPECT_EQ(::rename((installer.string() + ".other").c_str(), installer.c_str()), 0);
      }
      return FileOps::exists(path);
    }
  } ops;
  ops.installer = installer();
  ops.other = release_;
  ops.other[100] ^= 1;  // a byte of the new `tessaryn`, unsigned now
  InstallerContext ctx;
  ctx.key = signer_.key;
  ctx.running_program = [this] { return installer(); };
  ctx.ops = &ops;
  ctx.launch = [](const platform::LaunchRequest&) { return platform::launch({{"/bin/true"}, {}}); };
  std::vector<std::string> args = arguments();
  args.insert(args.begin(), installer().string());
  ASSERT_TRUE(run_update_helper(args, ctx));
  // Without this check the test would also pass if the exchange had never happened.
  EXPECT_TRUE(ops.swapped);
  EXPECT_EQ(read_file_text(data_ / "updates" / kStatusFileName), "updated");
  EXPECT_EQ(read_bytes(p_ / "tessaryn"), new_t_);
  EXPECT_EQ(read_bytes(p_ / "tessaryn-desktop"), new_d_);
}

// Put back by hand when a program cannot be restored: the error names the backups.
TEST_F(InstallerTest, AFailedRestoreNamesTheBackupsInTheErrorFile) {
  InstallerContext ctx;
  ctx.key = signer_.key;
  ctx.running_program = [this] { return installer(); };
  // Acts during the second smoke run, when both programs have been replaced and both backups
  // exist.
  ctx.launch = [this](const platform::LaunchRequest& request) -> Result<platform::LaunchedProcess> {
    if (request.argv.size() == 2 && request.argv[0] == (p_ / "tessaryn-desktop").string()) {
      // The smoke run of the pair fails, and the first backup is gone meanwhile.
      fs::remove(p_ / "tessaryn.tessaryn.old");
      // The program has to go as well: the restore counts a program that is present without a
      // backup as put back, so the new one left in place would hide the loss.
      fs::remove(p_ / "tessaryn");
      return platform::launch({{"/bin/sh", "-c", "exit 3"}, {}});
    }
    return platform::launch({{"/bin/true"}, {}});
  };
  std::vector<std::string> args = arguments();
  args.insert(args.begin(), installer().string());
  ASSERT_TRUE(run_update_helper(args, ctx));
  // Only the first backup is named, because the desktop program is restored normally. Nothing is
  // restarted either, as there is no file at the target any more.
  EXPECT_EQ(error_text(data_), std::string(kStartFailed) + std::string(kRestoreFailed) +
                                   (p_ / "tessaryn.tessaryn.old").string());
  EXPECT_EQ(read_bytes(p_ / "tessaryn-desktop"), old_d_);
  // Without the apply switch the call declines at once, whatever other options are given.
  EXPECT_FALSE(run_update_helper({"tessaryn", "--target", "x"}, ctx));
}

// The data folder a start uses: the setting, else the portable folder beside the program when
// it is a folder, else the XDG one.
TEST(PortableLayout, ADataFolderBesideTheProgramIsTheOneUsed) {
  TempFolder folder;
  const fs::path q = folder.path() / "Q", out = folder.path() / "out";
  fs::create_directories(q);
  fs::copy_file(TESSARYN_UPDATE_PROBE, q / "tessaryn");
  // Starts the probe with only the given settings plus fixed ones and returns the data folder it
  // reports through the output file. Both XDG_DATA_HOME and HOME point into the temporary folder,
  // so the real home is not touched.
  auto used = [&](std::map<std::string, std::string> env) {
    env["TESSARYN_PROBE_DATA_DIR_OUT"] = out.string();
    env["XDG_DATA_HOME"] = (folder.path() / "xdg").string();
    env["HOME"] = folder.path().string();
    Result<platform::LaunchedProcess> child = platform::launch({{(q / "tessaryn").string()}, env});
    EXPECT_TRUE(child);
    EXPECT_EQ(child->wait(), 0);
    return read_file_text(out);
  };
  EXPECT_EQ(used({}), (folder.path() / "xdg" / "TessarynData").string());
  write_bytes(q / "TessarynData", Bytes{'x'});  // a file is no data folder
  EXPECT_EQ(used({}), (folder.path() / "xdg" / "TessarynData").string());
  // The file must be gone first, as a folder cannot be made under a name that a file holds.
  fs::remove(q / "TessarynData");
  fs::create_directories(q / "TessarynData");
  EXPECT_EQ(used({}), (q / "TessarynData").string());
  // The portable folder still exists at this point, so the result shows that the setting goes
  // before it.
  EXPECT_EQ(used({{"TESSARYN_DATA_ROOT", "/elsewhere"}}), "/elsewhere");
}

TEST(UpdateStatus, TheErrorGoesFirstAndEachOutcomeIsAnsweredOnce) {
  TempFolder folder;
  const fs::path updates = folder.path() / "updates";
  fs::create_directories(updates);
  // The line end is trimmed from the report and the inner space stays: "x y\r\n" is told as "x y".
  write_bytes(updates / "update-error.txt", Bytes{'x', ' ', 'y', '\r', '\n'});
  // The content is not read; the mere presence of a regular file with this name reports success.
  write_bytes(updates / "update-status.txt", Bytes{'u'});
  EXPECT_EQ(take_tessaryn_update_status(folder.path()), std::string(kLastUpdateFailed) + "x y");
  // The status file survived the first call, which returned as soon as it had dealt with the
  // error.
  EXPECT_EQ(take_tessaryn_update_status(folder.path()), kLastUpdateDone);
  EXPECT_EQ(take_tessaryn_update_status(folder.path()), std::nullopt);
  EXPECT_EQ(take_tessaryn_update_status(folder.path() / "missing"), std::nullopt);
}

TEST(UpdateHousekeeping, OnlyTheUpdatesFilesAndTheBackupsGo) {
  TempFolder folder;
  const fs::path p = folder.path(), updates = p / "TessarynData" / "updates";
  // A folder whose name matches the pattern: it is picked for removal, but unlink does not remove
  // folders, so it stays.
  fs::create_directories(updates / "sub.old");
  // "x.OLD" goes because extensions are compared without regard to case. ".exe" stays, as a name
  // whose only dot is at the front has no extension, and "notes.exe.txt" stays because only the
  // part after the last dot counts.
  for (const char* name : {"Tessaryn-update.exe", "Tessaryn-update.download", "x.OLD", "update-status.txt",
                           "update-error.txt", ".exe", "notes.exe.txt"})
    write_bytes(updates / name, Bytes{'1'});
  for (const char* name : {"tessaryn.tessaryn.old", "tessaryn-desktop.tessaryn.old", "other.tessaryn.old"})
    write_bytes(p / name, Bytes{'1'});
  cleanup_old_update_files(p / "TessarynData", p / "tessaryn-desktop");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(updates)) left.push_back(entry.path().filename().string());
  // A directory is listed in no particular order, so the names are sorted before they are
  // compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".exe", "notes.exe.txt", "sub.old", "update-error.txt", "update-status.txt"}));
  // No program lies beside these backups, so each is renamed to its program's name instead of
  // being deleted.
  EXPECT_FALSE(fs::exists(p / "tessaryn.tessaryn.old"));
  EXPECT_FALSE(fs::exists(p / "tessaryn-desktop.tessaryn.old"));
  // Not one of the pair's two backup names, and the removal by extension looks only into
  // `updates`.
  EXPECT_TRUE(fs::exists(p / "other.tessaryn.old"));
}

// What an update cut off anywhere can leave beside the programs: the housekeeping puts the old
// pair back (or keeps the new one) before it removes a backup, never leaving a name empty.
TEST(UpdateHousekeeping, ACutOffSwapIsSettledToAWholePairBeforeAnyBackupGoes) {
  // How the backup relates to the program: the same file under a second name, a separate file with
  // the same bytes, or old bytes that the program does not hold. The housekeeping must take the
  // first two as "not replaced" and only the last as a difference.
  enum class Backup { none, old_linked, old_copied, old_alone };
  struct Side {
    const char* program;  // "old", "new", or "" for a missing program
    Backup backup;
  };
  // In "the second renamed aside", the missing desktop program is first put back from its backup.
  // Then only `tessaryn` differs from its backup, so it is put back too and the pair is old. In
  // "both replaced", both differ, which marks a finished swap, and the new pair stays.
  const struct {
    const char* name;
    Side t, d;
    const char* pair;  // what both programs hold afterwards
  } cases[] = {
      {"renamed aside, the new one not yet in", {"", Backup::old_alone}, {"old", Backup::none}, "old"},
      {"the second renamed aside", {"new", Backup::old_alone}, {"", Backup::old_alone}, "old"},
      {"the first replaced alone", {"new", Backup::old_alone}, {"old", Backup::old_linked}, "old"},
      {"a restore half done", {"old", Backup::none}, {"new", Backup::old_alone}, "old"},
      {"both replaced", {"new", Backup::old_alone}, {"new", Backup::old_alone}, "new"},
      {"backups copied, nothing replaced", {"old", Backup::old_copied}, {"old", Backup::old_copied}, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const fs::path p = folder.path();
    fs::create_directories(p / "TessarynData" / "updates");
    // "old-tessaryn" and "new-tessaryn" have the same length, so the housekeeping cannot tell them
    // apart by size and has to compare the bytes. The name in the text would also show up a
    // program restored from the other one's backup.
    const auto content = [](const char* which, const char* name) { return std::string(which) + "-" + name; };
    for (const auto& [side, name] : {std::pair{c.t, "tessaryn"}, std::pair{c.d, "tessaryn-desktop"}}) {
      const fs::path program = p / name, backup = p / (std::string(name) + ".tessaryn.old");
      if (*side.program) tessaryn::testing::write_file_text(program, content(side.program, name));
      // Needs the program written before it, as the link is made to that file.
      if (side.backup == Backup::old_linked) fs::create_hard_link(program, backup);
      if (side.backup == Backup::old_copied || side.backup == Backup::old_alone)
        tessaryn::testing::write_file_text(backup, content("old", name));
    }
    cleanup_old_update_files(p / "TessarynData", p / "tessaryn-desktop");
    for (const char* name : {"tessaryn", "tessaryn-desktop"}) {
      EXPECT_EQ(read_file_text(p / name), content(c.pair, name)) << name;
      EXPECT_FALSE(fs::exists(p / (std::string(name) + ".tessaryn.old"))) << name;
    }
  }
}

// One switch is the beginning of the other, so a comparison by prefix would mix up the two roles;
// the whole argument has to match, without a value attached.
TEST(UpdateRoles, SmokeExitIsTheExactSwitch) {
  EXPECT_TRUE(update_smoke_exit({"tessaryn", "--tessaryn-update-smoke-exit"}));
  EXPECT_FALSE(update_smoke_exit({"tessaryn", "--tessaryn-update-smoke"}));
  EXPECT_FALSE(update_smoke_exit({"tessaryn", "--tessaryn-update-smoke-exit=1"}));
}

}  // namespace
}  // namespace tessaryn::update
