// The role order, the single instance and the first start, with real processes of the built binary.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/process_environment.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kTimeout = 60s;  // generous: only there so that a fault cannot hang the suite

// A started copy of the binary with its standard output and error on pipes.
class Child {
 public:
  // `env` is the whole environment of the child (ProcessEnvironment::entries()).
  Child(const fs::path& exe, const std::vector<std::string>& args, std::vector<std::string> env) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> argv_s{exe.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0 && !code_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The next line of standard output, or nullopt at its end or after the timeout.
  std::optional<std::string> read_line() {
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    for (;;) {
      if (auto nl = out_buf_.find('\n'); nl != std::string::npos) {
        std::string line = out_buf_.substr(0, nl);
        out_buf_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[256];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      out_buf_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // The exit code (128 + signal for a signal), or nullopt when it did not end in time.
  std::optional<int> wait() {
    if (code_) return code_;
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(5ms);
    }
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return code_;
  }
  bool exited() {
    if (code_) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }
  std::optional<int> terminate() {
    kill(pid_, SIGTERM);
    return wait();
  }
  // All of standard error or output; call after the process has ended.
  std::string error_text() { return drain(err_); }
  std::string output_text() { return out_buf_ + drain(out_); }

 private:
  static std::string drain(int fd) {
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    return text;
  }
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string out_buf_;
  std::optional<int> code_;
};

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tessaryn-proc-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root = pattern;
    data = root / "data";
    // Its own HOME and XDG folders: the desktop role's lock, socket and key file land in them.
    env.emplace(root);
    env->set("TESSARYN_DATA_ROOT", data.string());
    // The installer records faults of its command line under the temporary folder.
    fs::create_directories(root / "tmp");
    env->set("TMPDIR", (root / "tmp").string());
    runtime = env->runtime_dir();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // A copy of the built binary under another file name.
  fs::path copy_as(const std::string& name) {
    const fs::path to = root / name;
    fs::copy_file(TESSARYN_BINARY, to);
    fs::permissions(to, fs::perms::owner_all);
    return to;
  }
  std::unique_ptr<Child> start(const fs::path& exe, std::vector<std::string> args = {}) {
    auto child = std::make_unique<Child>(exe, args, env->entries());
    EXPECT_TRUE(child->started());
    return child;
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  fs::path root, data, runtime;
  std::optional<tessaryn::testing::ProcessEnvironment> env;
};

TEST_F(ProcessTest, RolesAreChosenInOrder) {
  struct Case {
    const char* file_name;
    std::vector<std::string> args;
    int exit_code;
    const char* stderr_part;
  };
  const Case cases[] = {
      // The host without an origin: nothing written; the switch is no origin either.
      {"TESSARYN-BROWSER-HOST", {}, 1, ""},
      {"TESSARYN-BROWSER-HOST", {"--tessaryn-update-smoke-exit"}, 1, ""},
      {"tessaryn-browser-host.old", {"--tessaryn-update-smoke-exit"}, 0, ""},
      {"tessaryn-browser-host-2", {"--tessaryn-update-smoke-exit"}, 0, ""},
      // The installer, every option missing: the fault is told on standard error, nothing else
      // happens (no data folder is known, so no file is written).
      {"tessaryn", {"--tessaryn-apply-update", "--tessaryn-update-smoke-exit"}, 0, "更新目标路径缺失"},
      {"tessaryn", {"x", "--tessaryn-update-smoke-exit"}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_name);
    const fs::path exe = fs::exists(root / c.file_name) ? root / c.file_name : copy_as(c.file_name);
    auto child = start(exe, c.args);
    EXPECT_EQ(child->wait(), c.exit_code);
    EXPECT_NE(child->error_text().find(c.stderr_part), std::string::npos);
    if (c.exit_code == 1) {
      EXPECT_EQ(child->output_text(), "");
    }
  }
  // None of them took the desktop role: no data folder, no runtime folder of ours.
  EXPECT_FALSE(fs::exists(data));
  EXPECT_FALSE(fs::exists(root / "tmp" / "TessarynData"));
  EXPECT_FALSE(fs::exists(runtime / "tessaryn"));

  // A near-miss of the host name is the desktop application.
  auto desktop = start(root / "tessaryn-browser-host-2");
  EXPECT_EQ(desktop->read_line(), "tessaryn: ready");
  EXPECT_EQ(desktop->terminate(), 0);
}

// A start with a window becomes the window program beside the binary: the same process, the same
// arguments, before the instance lock or the runtime folder; the earlier roles stay the binary's.
TEST_F(ProcessTest, AStartWithAWindowBecomesTheWindowProgram) {
  env->set("DISPLAY", ":97");
  struct Case {
    const char* file_name;
    std::vector<std::string> args;
    bool window_program;  // whether the stand-in lies beside the binary
    int exit_code;
    std::optional<std::vector<std::string>> handed_args;  // the stand-in's, when it ran
    const char* stderr_part;
  };
  const Case cases[] = {
      {"tessaryn", {}, true, 7, std::vector<std::string>{}, ""},
      {"tessaryn", {"--minimized", "two words"}, true, 7, std::vector<std::string>{"--minimized", "two words"}, ""},
      {"tessaryn", {"--tessaryn-update-smoke-exit"}, true, 0, std::nullopt, ""},
      {"tessaryn-browser-host", {}, true, 1, std::nullopt, ""},
      {"tessaryn", {}, false, 1, std::nullopt, "tessaryn-desktop"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.file_name << " case " << n);
    const fs::path folder = root / ("case" + std::to_string(n++));
    fs::create_directory(folder);
    const fs::path exe = folder / c.file_name;
    fs::copy_file(TESSARYN_BINARY, exe);
    fs::permissions(exe, fs::perms::owner_all);
    const fs::path record = folder / "handed-over";
    if (c.window_program) {
      const fs::path stand_in = folder / "tessaryn-desktop";
      std::ofstream(stand_in) << "#!/bin/sh\nprintf '%s\\n' \"$$\" \"$@\" > '" << record.string() << "'\nexit 7\n";
      fs::permissions(stand_in, fs::perms::owner_all);
    }
    auto child = start(exe, c.args);
    EXPECT_EQ(child->wait(), c.exit_code);
    EXPECT_NE(child->error_text().find(c.stderr_part), std::string::npos);
    ASSERT_EQ(fs::exists(record), c.handed_args.has_value());
    if (c.handed_args) {
      std::ifstream in(record);
      std::vector<std::string> lines;
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.front(), std::to_string(child->pid()));
      EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), *c.handed_args);
    }
  }
  EXPECT_FALSE(fs::exists(data));
  EXPECT_FALSE(fs::exists(runtime / "tessaryn"));

  // --headless keeps the desktop role in this binary, window program or not.
  fs::remove(root / "case0" / "handed-over");
  auto headless = start(root / "case0" / "tessaryn", {"--headless"});
  EXPECT_EQ(headless->read_line(), "tessaryn: ready");
  EXPECT_EQ(headless->terminate(), 0);
  EXPECT_FALSE(fs::exists(root / "case0" / "handed-over"));
}

TEST_F(ProcessTest, SecondStartActivatesThePrimaryAndEnds) {
  auto primary = start(TESSARYN_BINARY);
  ASSERT_EQ(primary->read_line(), "tessaryn: ready");

  // The lock is taken: nobody else gets it while the primary lives.
  const int fd = open((runtime / "tessaryn" / "desktop.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0);

  auto second = start(TESSARYN_BINARY);
  EXPECT_EQ(second->wait(), 0);
  EXPECT_EQ(primary->read_line(), "tessaryn: activated");
  auto third = start(TESSARYN_BINARY, {"--some-argument"});
  EXPECT_EQ(third->wait(), 0);
  EXPECT_EQ(primary->read_line(), "tessaryn: activated");

  EXPECT_EQ(primary->terminate(), 0);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);  // released with the process
  flock(fd, LOCK_UN);
  close(fd);

  // The next start is primary again, over the socket file the old one left behind.
  auto next = start(TESSARYN_BINARY);
  EXPECT_EQ(next->read_line(), "tessaryn: ready");
  EXPECT_EQ(next->terminate(), 0);
}

TEST_F(ProcessTest, OfSimultaneousStartsExactlyOneStays) {
  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < 4; ++i) children.push_back(start(TESSARYN_BINARY));
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  std::size_t ended = 0;
  while (ended < 3 && std::chrono::steady_clock::now() < deadline) {
    ended = 0;
    for (auto& c : children) ended += c->exited() ? 1 : 0;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(ended, 3u);
  for (auto& c : children) {
    if (!c->exited()) {
      EXPECT_EQ(c->read_line(), "tessaryn: ready");
      EXPECT_EQ(c->terminate(), 0);
    } else {
      EXPECT_EQ(c->wait(), 0);
    }
  }
}

TEST_F(ProcessTest, FirstStartHardensTheDataFolder) {
  fs::create_directories(data);
  ASSERT_EQ(chmod(data.c_str(), 0755), 0);
  std::ofstream(data / "vault.enc") << "x";
  ASSERT_EQ(chmod((data / "vault.enc").c_str(), 0644), 0);

  auto app = start(TESSARYN_BINARY);
  ASSERT_EQ(app->read_line(), "tessaryn: ready");
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "vault.enc"), 0600u);
  EXPECT_EQ(mode_of(data / ".acl-hardened-v1"), 0600u);
  EXPECT_EQ(mode_of(runtime / "tessaryn"), 0700u);
  EXPECT_EQ(app->terminate(), 0);
}

TEST_F(ProcessTest, AFolderAtTheMarkerPathStopsTheStart) {
  fs::create_directories(data / ".acl-hardened-v1");
  auto app = start(TESSARYN_BINARY);
  EXPECT_EQ(app->wait(), 4);
  EXPECT_NE(app->error_text().find("Is a directory (os error 21)"), std::string::npos);
}

}  // namespace
