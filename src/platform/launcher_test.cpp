/*
 * Runs launch() against real child processes and checks what they received and how their end is
 * reported. A probe program writes its arguments, environment, descriptors and signal state to a
 * report file, which ProbeReport splits into sections. The report may be read only after wait()
 * has returned, because the probe writes it just before it exits. Fixture tests work in a fresh
 * temporary folder that is removed afterwards. The remaining tests use system programs such as
 * sleep to check exit codes, signals, time limits and the wait on a bare pid.
 */
#include "platform/launcher.hpp"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <thread>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tessaryn::platform {
namespace {

namespace fs = std::filesystem;

// The macro must expand to a string with the path of a runnable probe, which is both executed
// directly and copied.
constexpr const char* kProbe = TESSARYN_LAUNCHER_PROBE;

// What the probe program reported: its fields by section.
struct ProbeReport {
  std::map<std::string, std::vector<std::string>> sections;

  static ProbeReport read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    std::vector<std::string> fields;
    std::string text = bytes.str();
    // Each field is closed by a NUL, the last one too, so empty fields survive: "a\0\0b\0" gives
    // "a", "" and "b". The search for the end relies on that final NUL.
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\0', start);
      fields.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    ProbeReport report;
    for (std::size_t i = 0; i < fields.size();) {
      const std::string& name = fields[i];
      // These three sections carry a count before their values; the others hold one value. With
      // "argv", "2", "p", "r" at index 0, first is 2 and the next section starts at 4. Thanks to
      // the count, an argument that equals a section name is not taken for one.
      const bool counted = name == "argv" || name == "environment" || name == "descriptors";
      const std::size_t count = counted ? std::stoul(fields.at(i + 1)) : 1;
      const std::size_t first = counted ? i + 2 : i + 1;
      report.sections[name].assign(fields.begin() + first, fields.begin() + first + count);
      i = first + count;
    }
    return report;
  }
  std::string single(const std::string& name) const { return sections.at(name).at(0); }
};

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a writable string, and root_ is taken from it
    // only afterwards.
    std::string pattern = (fs::temp_directory_path() / "tessaryn-launch-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  // The child's own home and XDG folders, under the test's folder.
  std::map<std::string, std::string> environment() const {
    // There is no PATH here, so a bare name would be searched in the launcher's default folders;
    // tests that need another search set PATH themselves.
    return {{"HOME", root_ + "/home"},
            {"XDG_CONFIG_HOME", root_ + "/config"},
            {"XDG_DATA_HOME", root_ + "/data"},
            {"XDG_RUNTIME_DIR", root_ + "/run"}};
  }
  std::string report_path() const { return root_ + "/report"; }

  std::string root_;
};

TEST_F(LauncherTest, TheChildGetsItsArgumentsAndEnvironmentAsGivenAndNothingElseOfOurs) {
  // What the parent holds must not reach the child: a descriptor without O_CLOEXEC, a blocked
  // quit signal, an ignored SIGPIPE.
  const int leaked = ::dup(STDOUT_FILENO);
  ASSERT_GE(leaked, 0);
  sigset_t hup;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  sigset_t old_mask;
  // A spawned child starts with the mask of the calling thread unless told otherwise, so blocking
  // SIGHUP in this thread is enough.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &hup, &old_mask), 0);
  struct sigaction ignore {}, old_pipe {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_pipe), 0);

  // Each string would change, or run touch, if a shell parsed it. The empty argument checks that
  // it is passed on and not dropped.
  const std::vector<std::string> argv = {
      kProbe,
      report_path(),
      "two words",
      "it's \"quoted\"",
      "$(touch " + root_ + "/ran)",
      "`touch " + root_ + "/ran`; touch " + root_ + "/ran",
      "*",
      "",
      "line\nbreak",
      "--not-an-option=$HOME",
  };
  std::map<std::string, std::string> env = environment();
  env["TESSARYN_PROBE"] = "a b $(touch " + root_ + "/ran) 'c'";
  env["EMPTY"] = "";
  Result<LaunchedProcess> child = launch({argv, env});

  ::close(leaked);
  // The parent's state is put back before the first assertion on the child: a failed ASSERT
  // returns from the test and would leave the mask and SIGPIPE changed for later tests.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);

  ASSERT_TRUE(child) << child.error();
  // The probe ends with 3 only after writing its whole report, and with 2 when it could not.
  EXPECT_EQ(child->wait(), 3);
  EXPECT_EQ(child->exit_code(), 3);

  const ProbeReport report = ProbeReport::read(report_path());
  EXPECT_EQ(report.sections.at("argv"), argv);
  std::vector<std::string> expected_env;
  // The map runs in name order, and sorting whole entries gives the same order here because no
  // name is the beginning of another.
  for (const auto& [name, value] : env) expected_env.push_back(name + "=" + value);
  std::vector<std::string> seen_env = report.sections.at("environment");
  std::sort(seen_env.begin(), seen_env.end());
  EXPECT_EQ(seen_env, expected_env);
  // The duplicated descriptor would show up as a further entry if it had reached the child.
  EXPECT_EQ(report.sections.at("descriptors"),
            (std::vector<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null"}));
  EXPECT_EQ(report.single("session leader"), "yes");
  EXPECT_EQ(report.single("blocked signals"), "0");
  EXPECT_EQ(report.single("SIGPIPE"), "default");
  EXPECT_FALSE(fs::exists(root_ + "/ran"));  // no shell ever saw the arguments
}

TEST_F(LauncherTest, ABareNameIsLookedUpInTheGivenPathOnly) {
  const fs::path folder = root_ + "/bin";
  fs::create_directory(folder);
  fs::copy_file(kProbe, folder / "tessaryn-probe-copy");

  std::map<std::string, std::string> env = environment();
  // The match is in the last entry, so the relative and the missing folder before it must be
  // passed over without ending the search.
  env["PATH"] = "relative:" + root_ + "/missing:" + folder.string();
  Result<LaunchedProcess> child = launch({{"tessaryn-probe-copy", report_path()}, env});
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(child->wait(), 3);
  // The child sees the bare name as given, though the file was started by its full path.
  EXPECT_EQ(ProbeReport::read(report_path()).sections.at("argv").at(0), "tessaryn-probe-copy");

  // Not in that PATH: not found, even though the parent's own PATH may hold such a name.
  env["PATH"] = root_ + "/missing";
  Result<LaunchedProcess> elsewhere = launch({{"true"}, env});
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error(), kLaunchProgramNotFound);
}

TEST_F(LauncherTest, AProgramThatCannotRunIsAClearErrorThatQuotesNoArgument) {
  const std::string plain_file = root_ + "/not-a-program";
  // The content is a valid script start, so the mode 0600 set next is what makes it unrunnable.
  std::ofstream(plain_file) << "#!/bin/sh\n";
  ::chmod(plain_file.c_str(), 0600);
  fs::create_directory(root_ + "/folder");
  std::map<std::string, std::string> env = environment();
  env["PATH"] = root_;
  // Put in arguments and variable values below, so an error text that quoted one of them would be
  // caught.
  const std::string marker = "secret-host";

  struct Case {
    std::string label;
    LaunchRequest request;
    std::string_view error;
  };
  // Programs given with a '/' skip the PATH search and fail in posix_spawn, bare names fail in
  // resolve(), and the last six are refused by valid(). The strings with a NUL are built with an
  // explicit length, since a plain literal would end at the NUL: "\0tail" is 5 characters.
  const Case cases[] = {
      {"missing absolute path", {{root_ + "/no-such-program", marker}, env}, kLaunchProgramNotFound},
      {"missing bare name", {{"tessaryn-no-such-program", marker}, env}, kLaunchProgramNotFound},
      {"missing folder on the way", {{plain_file + "/x", marker}, env}, kLaunchProgramNotFound},
      {"not executable by path", {{plain_file, marker}, env}, kLaunchNotExecutable},
      {"not executable by name", {{"not-a-program", marker}, env}, kLaunchNotExecutable},
      {"a folder", {{root_ + "/folder", marker}, env}, kLaunchNotExecutable},
      {"no argv", {{}, env}, kLaunchInvalidArgument},
      {"empty program", {{"", marker}, env}, kLaunchInvalidArgument},
      {"NUL in an argument", {{kProbe, report_path(), marker + std::string("\0tail", 5)}, env}, kLaunchInvalidArgument},
      {"'=' in a variable name", {{kProbe, report_path()}, {{"A=B", marker}}}, kLaunchInvalidArgument},
      {"empty variable name", {{kProbe, report_path()}, {{"", marker}}}, kLaunchInvalidArgument},
      {"NUL in a value", {{kProbe, report_path()}, {{"A", marker + std::string("\0B=C", 4)}}}, kLaunchInvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Result<LaunchedProcess> child = launch(c.request);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error(), c.error);
    EXPECT_EQ(child.error().find(marker), std::string::npos);
    EXPECT_EQ(child.error().find(root_), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(report_path()));  // no refused probe ran
}

TEST_F(LauncherTest, AFinishedChildLeavesNoZombieThoughNobodyWaitsForIt) {
  pid_t pid = -1;
  {
    Result<LaunchedProcess> child = launch({{kProbe, report_path()}, environment()});
    ASSERT_TRUE(child) << child.error();
    pid = child->pid();
  }  // the handle is gone; nobody asks for the exit
  // A pidfd names this very process, so a reused number cannot fool the check.
  // The syscall itself: this glibc declares its wrapper without C linkage.
  const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // The reaper may have finished before the pidfd was opened; the number then names no process,
  // which is already the result wanted.
  if (process < 0) {
    ASSERT_EQ(errno, ESRCH);  // already ended and reaped
    return;
  }
  pollfd ended{process, POLLIN, 0};
  ASSERT_EQ(::poll(&ended, 1, 60'000), 1);  // the limit only keeps a fault from hanging the suite
  // Ended: now it must be reaped, not left as a zombie. A zombie answers waitid (left in place
  // by WNOWAIT); a reaped child is no child of ours any more.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int result = 0;
  for (;;) {
    siginfo_t info{};
    // While the child is a zombie this returns 0 and leaves it in place, so the loop asks again.
    // Once the reaper has collected it, the call fails and the loop ends.
    result = ::waitid(static_cast<idtype_t>(3 /* P_PIDFD */), static_cast<id_t>(process), &info,
                      WEXITED | WNOHANG | WNOWAIT);
    if (result < 0 || std::chrono::steady_clock::now() > deadline) break;
    ::usleep(1000);
  }
  // Saved at once, because close may change errno.
  const int error_number = errno;
  ::close(process);
  ASSERT_LT(result, 0) << "the child stayed a zombie";
  EXPECT_EQ(error_number, ECHILD);
}

TEST(InheritedEnvironment, IsThisProcesssOwnEnvironmentValuesKeptWhole) {
  // The value holds a '=' of its own, so a split at any but the first one would show.
  ASSERT_EQ(::setenv("TESSARYN_LAUNCHER_INHERITED", "a=b c", 1), 0);
  // The map holds copies, so removing the variable afterwards does not touch it.
  const std::map<std::string, std::string> variables = inherited_environment();
  ::unsetenv("TESSARYN_LAUNCHER_INHERITED");
  ASSERT_TRUE(variables.contains("TESSARYN_LAUNCHER_INHERITED"));
  EXPECT_EQ(variables.at("TESSARYN_LAUNCHER_INHERITED"), "a=b c");
  const char* path = ::getenv("PATH");
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(variables.at("PATH"), path);
}

TEST_F(LauncherTest, WaitGivesTheExitCodeOrTheSignal) {
  Result<LaunchedProcess> sleeper = launch({{"/bin/sleep", "60"}, environment()});
  ASSERT_TRUE(sleeper) << sleeper.error();
  EXPECT_EQ(sleeper->exit_code(), std::nullopt);
  // Sent straight to the pid and not through the handle, so the code must come from the real wait
  // status: 128 + 15 = 143.
  ASSERT_EQ(::kill(sleeper->pid(), SIGTERM), 0);
  EXPECT_EQ(sleeper->wait(), 128 + SIGTERM);
  EXPECT_EQ(sleeper->exit_code(), 128 + SIGTERM);
}

TEST_F(LauncherTest, ABoundedWaitAnswersTheCodeOrNothingAndKillEndsTheChild) {
  Result<LaunchedProcess> quick = launch({{"/bin/sh", "-c", "exit 7"}, environment()});
  ASSERT_TRUE(quick) << quick.error();
  // The wait returns as soon as the code is known; 20 seconds is only the upper bound.
  EXPECT_EQ(quick->wait_for(std::chrono::seconds(20)), 7);
  quick->kill();  // ended already: nothing happens
  Result<LaunchedProcess> sleeper = launch({{"/bin/sleep", "60"}, environment()});
  ASSERT_TRUE(sleeper) << sleeper.error();
  // A wait that runs out leaves the child running, so the kill and wait below still work on it and
  // give 128 + 9 = 137.
  EXPECT_EQ(sleeper->wait_for(std::chrono::milliseconds(50)), std::nullopt);
  sleeper->kill();
  EXPECT_EQ(sleeper->wait(), 128 + SIGKILL);
}

// The old program's end: a process of one of the named programs is waited for (up to the limit);
// a process of another program, or one that is gone, counts as ended at once.
TEST_F(LauncherTest, TheOldProcessIsWaitedForOnlyWhileItRunsOneOfThePrograms) {
  Result<LaunchedProcess> sleeper = launch({{"/bin/sleep", "60"}, environment()});
  ASSERT_TRUE(sleeper) << sleeper.error();
  // Taken from the running process, since /bin/sleep may be a link and the real file is what the
  // process maps to.
  const std::string sleep_program = std::filesystem::canonical("/proc/" + std::to_string(sleeper->pid()) + "/exe");
  // The first name cannot be opened by stat and must be passed over; the second matches, so the
  // full 100 ms go by and the answer is false.
  EXPECT_FALSE(wait_for_process_end(sleeper->pid(), {"/nonexistent", sleep_program}, std::chrono::milliseconds(100)));
  // The sleeper still runs here: true comes from the program not matching, without using the 20
  // seconds.
  EXPECT_TRUE(wait_for_process_end(sleeper->pid(), {"/bin/sh-not-this"}, std::chrono::seconds(20)));
  // The signal comes later from another thread, so the wait below can begin on a live process. The
  // pid is copied, so the thread does not depend on the handle.
  std::thread([p = sleeper->pid()] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(p, SIGTERM);
  }).detach();
  EXPECT_TRUE(wait_for_process_end(sleeper->pid(), {sleep_program}, std::chrono::seconds(20)));
  (void)sleeper->wait();
  // After wait() the child has been reaped, so its pid can no longer be opened as that process and
  // counts as ended.
  EXPECT_TRUE(wait_for_process_end(sleeper->pid(), {sleep_program}, std::chrono::seconds(20)));
}

}  // namespace
}  // namespace tessaryn::platform
