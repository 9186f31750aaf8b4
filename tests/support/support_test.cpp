// The test support itself: the environment a started process gets, and the queued presence check.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_services.hpp"
#include "support/process_environment.hpp"
#include "support/queued_user_presence.hpp"

extern char** environ;

namespace tessaryn::testing {
namespace {

namespace fs = std::filesystem;

// Sets variables of this test process for the length of a test, and puts the old ones back.
class ScopedVariables {
 public:
  explicit ScopedVariables(const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      // The old value is copied before setenv runs, since that call may invalidate the pointer
      // getenv gave. An empty optional records a variable that was not set, so the destructor
      // removes it again and does not leave it set to an empty text.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedVariables() {
    for (const auto& [name, old] : saved_) {
      if (old) ::setenv(name.c_str(), old->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh folder for one test, removed with everything in it when the scope ends.
struct TempRoot {
  TempRoot() {
    std::string pattern = (fs::temp_directory_path() / "tessaryn-support-XXXXXX").string();
    // mkdtemp replaces the six X's inside `pattern` itself, so `path` can be taken only after the
    // call.
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    path = pattern;
  }
  ~TempRoot() {
    // The overload with an error code reports a failed removal there and does not throw, which a
    // destructor must not do.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// What /usr/bin/env prints when started with exactly `entries`.
std::map<std::string, std::string> environment_seen_by_a_child(const std::vector<std::string>& entries) {
  int out[2];
  // O_CLOEXEC closes both pipe ends in the child when it starts the program. The copy that adddup2
  // makes as descriptor 1 does not inherit the flag, so only standard output still leads into the
  // pipe.
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // posix_spawn wants writable char pointers, so they point into this copy. It must not change or
  // go away between filling `envp` and the spawn; the null pointer ends the array.
  std::vector<std::string> copy = entries;
  std::vector<char*> envp;
  for (auto& e : copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  char program[] = "/usr/bin/env";
  char* argv[] = {program, nullptr};
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, program, &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buf[4096];
  // read returns 0 only once every write end is closed, which is why the parent closes its own
  // first; otherwise this loop would wait forever. Reading comes before waitpid because a child
  // with more output than the pipe holds would block and never exit.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::map<std::string, std::string> seen;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first '=' only, so "UBSAN_OPTIONS=print_stacktrace=1" gives the name
    // UBSAN_OPTIONS and the value "print_stacktrace=1".
    const auto eq = line.find('=');
    if (eq != std::string::npos) seen[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return seen;
}

// Starts a real child and compares all it reports with a complete expected map, so a variable that
// leaks in fails the test just as a missing one does.
TEST(ProcessEnvironment, AStartedProcessGetsItsOwnFoldersTheFakesAndNothingOfTheUsers) {
  // What a developer's session could hold: none of it may reach the process but the locale,
  // the path and the sanitizer options.
  const ScopedVariables user({{"HOME", "/home/someone"},
                              {"XDG_CONFIG_HOME", "/home/someone/.config"},
                              {"XDG_DATA_HOME", "/home/someone/.local/share"},
                              {"XDG_RUNTIME_DIR", "/run/user/1000"},
                              {"DISPLAY", ":0"},
                              {"WAYLAND_DISPLAY", "wayland-0"},
                              {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
                              {"TESSARYN_DATA_ROOT", "/home/someone/TessarynData"},
                              {"TESSARYN_KEY_SERVICE_URL", "https://keys.example.test"},
                              {"LC_TIME", "C.UTF-8"},
                              {"TZ", "Asia/Shanghai"},
                              {"UBSAN_OPTIONS", "print_stacktrace=1"}});
  TempRoot root;
  fakes::FakeServices fakes(fakes::FakeServices::Scheme::https);
  // Must come after `user`: the constructor reads the environment at this moment, and the test
  // means something only if the developer's values are already there.
  ProcessEnvironment env(root.path);
  env.set(fakes.environment()).set("TESSARYN_DATA_ROOT", (root.path / "data").string());

  const auto seen = environment_seen_by_a_child(env.entries());
  std::map<std::string, std::string> expected{
      {"HOME", (root.path / "home").string()},
      {"XDG_CONFIG_HOME", (root.path / "home/.config").string()},
      {"XDG_DATA_HOME", (root.path / "home/.local/share").string()},
      {"XDG_STATE_HOME", (root.path / "home/.local/state").string()},
      {"XDG_CACHE_HOME", (root.path / "home/.cache").string()},
      {"XDG_RUNTIME_DIR", (root.path / "run").string()},
      {"TESSARYN_DATA_ROOT", (root.path / "data").string()},
      {"PATH", std::getenv("PATH")},
      {"LC_TIME", "C.UTF-8"},
      {"TZ", "Asia/Shanghai"},
      {"UBSAN_OPTIONS", "print_stacktrace=1"},
  };
  for (const auto& [name, value] : fakes.environment()) expected[name] = value;
  // These pass through when the machine running the test has them, so each is expected only where
  // it is set.
  for (const char* name : {"LANG", "LANGUAGE", "LC_ALL", "TMPDIR", "ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) expected[name] = value;
  // "LC_*" is a prefix, so the names cannot be listed ahead; every LC_ entry of this process is
  // taken over. LC_TIME from `user` is met again here with the same value.
  for (char** e = environ; *e != nullptr; ++e)  // the runner's own locale
    if (std::string_view entry(*e); entry.rfind("LC_", 0) == 0 && entry.find('=') != std::string_view::npos)
      expected[std::string(entry.substr(0, entry.find('=')))] = std::string(entry.substr(entry.find('=') + 1));
  EXPECT_EQ(seen, expected);
  // `user` set another URL under this name; the child must see the one from the fakes.
  EXPECT_EQ(seen.at("TESSARYN_KEY_SERVICE_URL"), fakes.key_service_url());

  for (const fs::path& folder : {env.home(), env.config_home(), env.data_home(), env.state_home(), env.cache_home(),
                                 env.runtime_dir()}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
    // The mask drops the file type bits, leaving the permissions to compare: owner only, nothing
    // for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  env.unset("TESSARYN_DATA_ROOT");
  EXPECT_EQ(environment_seen_by_a_child(env.entries()).count("TESSARYN_DATA_ROOT"), 0u);
}

// Runs more checks than there are answers, to cover both the order of the queue and what happens
// once it is empty.
TEST(QueuedUserPresence, EachCheckTakesTheNextAnswerThenFailsClosed) {
  using Answer = QueuedUserPresence::Answer;
  QueuedUserPresence presence;
  // parse's result is dereferenced unchecked, so only names it knows may stand in this list.
  for (const char* name : {"confirm", "cancel", "fail", "confirm"}) presence.queue(*QueuedUserPresence::parse(name));
  EXPECT_EQ(presence.queued(), (std::vector<Answer>{Answer::confirm, Answer::cancel, Answer::fail, Answer::confirm}));

  // One entry for each check: nullopt stands for success, a text for the exact error. Four answers
  // are queued against six checks, so the last two find nothing.
  const std::optional<std::string_view> expected[] = {
      std::nullopt,  // confirmed
      platform::kConfirmationCanceled,
      platform::kConfirmationFailed,
      std::nullopt,
      platform::kConfirmationUnavailable,  // nothing queued: no prompt could be shown
      platform::kConfirmationUnavailable,
  };
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    const Status answer = presence.confirm();
    if (expected[i]) EXPECT_EQ(answer.error(), *expected[i]);
    else EXPECT_TRUE(answer);
  }
  // Six, not four: the checks that found the queue empty are counted as well.
  EXPECT_EQ(presence.asked(), std::size(expected));
  EXPECT_TRUE(presence.queued().empty());

  // Going from answer to name and back must give the same answer, so both directions agree on the
  // table.
  for (const Answer a : {Answer::confirm, Answer::cancel, Answer::fail})
    EXPECT_EQ(QueuedUserPresence::parse(QueuedUserPresence::name(a)), a);
  // Names match exactly; another case or a trailing space is refused.
  for (const char* bad : {"", "Confirm", "ok", "confirm "}) EXPECT_EQ(QueuedUserPresence::parse(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace tessaryn::testing
