/*
 * Exercises the instance lock, the activation socket and the choice of data and runtime folders on
 * a real file system, in a fresh temporary folder per test. One process plays both the primary and
 * the later start, and its own uid or another stands for the allowed user. Activations are counted
 * on the server's thread and awaited on the test's through a mutex and condition variable. The
 * folder tests build on the same fixture and steer the code through environment variables.
 */
#include "platform/instance.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "platform/paths.hpp"

namespace tessaryn::platform {
namespace {

namespace fs = std::filesystem;

class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tessaryn-inst-XXXXXX").string();
    // A fatal failure in SetUp keeps the test body from running with an empty folder path.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Counts activations; waits (bounded) for the count to reach `n`.
  bool wait_for(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    // Returns false if the count is still below `n` when the time is up; more than `n` also
    // passes.
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return activations >= n; });
  }
  // The returned function runs on the server's thread and uses this fixture, so the server has to
  // stop before the fixture goes away.
  std::function<void()> counter() {
    return [this] {
      std::lock_guard<std::mutex> lock(mutex);
      ++activations;
      changed.notify_all();
    };
  }

  fs::path dir;
  std::mutex mutex;
  std::condition_variable changed;
  int activations = 0;
};

TEST_F(InstanceTest, OneHolderAtATimeAndTheLockEndsWithItsHolder) {
  {
    InstanceLock first;
    auto outcome = InstanceLock::acquire(dir, first);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, InstanceLock::Outcome::Primary);
    EXPECT_TRUE(first.held());

    // An flock belongs to the open file description, so a second open conflicts even within one
    // process and can stand for a second start.
    InstanceLock second;
    outcome = InstanceLock::acquire(dir, second);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, InstanceLock::Outcome::AlreadyRunning);
    EXPECT_FALSE(second.held());
  }
  // The lock file still exists here; the lock went when `first` closed its descriptor at the end
  // of the block.
  InstanceLock again;
  auto outcome = InstanceLock::acquire(dir, again);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, InstanceLock::Outcome::Primary);
}

TEST_F(InstanceTest, ALinkAtTheLockPathIsRefused) {
  // The target exists and can be opened, so only the refusal to follow links can make acquire
  // fail.
  std::ofstream(dir / "elsewhere") << "";
  fs::create_symlink(dir / "elsewhere", dir / kInstanceLockName);
  InstanceLock lock;
  auto outcome = InstanceLock::acquire(dir, lock);
  ASSERT_FALSE(outcome);
  // On Linux error 40 is ELOOP, which open gives for a link under O_NOFOLLOW.
  EXPECT_NE(outcome.error().find("os error 40"), std::string::npos) << outcome.error();
}

TEST_F(InstanceTest, ActivationReachesThePrimaryAndReplacesAStaleSocket) {
  // A socket file left over by a primary that died.
  std::ofstream(dir / kActivationSocketName) << "stale";
  ActivationServer server;
  ASSERT_TRUE(server.bind(dir, getuid()));
  // A request made before the server thread runs waits in the backlog.
  ASSERT_TRUE(request_activation(dir));
  server.start(counter());
  ASSERT_TRUE(request_activation(dir));
  // Two activations: the request queued before start() and the one sent after it.
  EXPECT_TRUE(wait_for(2));
  server.stop();
}

TEST_F(InstanceTest, PeersOfAnotherUserAreDroppedUnheard) {
  ActivationServer server;
  // The server is told to allow a uid that is not ours, which makes this process the foreign user.
  ASSERT_TRUE(server.bind(dir, getuid() + 1));
  server.start(counter());
  // Whether this request's bytes go out before the server has closed on it is a race of the two
  // threads; only that nothing is activated counts.
  (void)request_activation(dir);
  // A raw client sees the server close on it once the peer check has failed.
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (dir / kActivationSocketName).string();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  char byte;
  // This client has sent nothing, so the server's close shows as a plain end of file; unread bytes
  // on the server's side could turn it into a connection reset.
  EXPECT_EQ(read(fd, &byte, 1), 0);
  close(fd);
  server.stop();
  // Read without the mutex, since stop() has joined the only thread that writes it.
  EXPECT_EQ(activations, 0);
}

// The fresh folder has no socket file, so connecting fails.
TEST_F(InstanceTest, NoPrimaryListeningIsAnError) { EXPECT_FALSE(request_activation(dir)); }

class PathsTest : public InstanceTest {
 protected:
  // No value removes the variable, while an empty string leaves it set but empty; the tests need
  // both.
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
};

TEST_F(PathsTest, DataFolderFollowsTheOverrideThenXdgThenHome) {
  set("TESSARYN_DATA_ROOT", (dir / "root").string());
  set("XDG_DATA_HOME", (dir / "xdg").string());
  set("HOME", (dir / "home").string());
  // All three variables are set, so this shows the override winning.
  EXPECT_EQ(resolve_app_data_dir(), dir / "root");
  set("TESSARYN_DATA_ROOT", "");
  // An empty override counts as unset.
  EXPECT_EQ(resolve_app_data_dir(), dir / "xdg" / "TessarynData");
  set("XDG_DATA_HOME", "relative/ignored");
  // A relative XDG_DATA_HOME is passed over, with the same result as an unset one below.
  EXPECT_EQ(resolve_app_data_dir(), dir / "home" / ".local" / "share" / "TessarynData");
  set("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(resolve_app_data_dir(), dir / "home" / ".local" / "share" / "TessarynData");
}

TEST_F(PathsTest, RuntimeFolderIsMadePrivateAndLinksAreRefused) {
  set("XDG_RUNTIME_DIR", dir.string());
  auto runtime = prepare_runtime_dir();
  ASSERT_TRUE(runtime) << runtime.error();
  EXPECT_EQ(*runtime, dir / "tessaryn");
  struct stat st {};
  ASSERT_EQ(stat(runtime->c_str(), &st), 0);
  // The mask 07777 takes in the setuid, setgid and sticky bits, so a stray one of those fails the
  // check too.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  ASSERT_EQ(chmod(runtime->c_str(), 0777), 0);  // ours, too open: tightened
  ASSERT_TRUE(prepare_runtime_dir());
  ASSERT_EQ(stat(runtime->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // The real folder has to go before a link can take its name. The decoy is a directory of our
  // own, so being a link is the only ground for refusal.
  fs::remove(*runtime);
  fs::create_directory(dir / "decoy");
  fs::create_symlink(dir / "decoy", *runtime);
  EXPECT_FALSE(prepare_runtime_dir());
}

// Without a runtime folder of the session, the folder is the user's own, under the cache folder:
// nothing another local user can create first in /tmp stops a start.
TEST_F(PathsTest, WithoutARuntimeFolderTheUsersCacheIsUsed) {
  set("XDG_RUNTIME_DIR", std::nullopt);
  set("XDG_CACHE_HOME", (dir / "cache").string());
  set("HOME", (dir / "home").string());
  EXPECT_EQ(runtime_dir_path(), dir / "cache" / "tessaryn" / "run");
  auto runtime = prepare_runtime_dir();
  ASSERT_TRUE(runtime) << runtime.error();
  EXPECT_EQ(*runtime, dir / "cache" / "tessaryn" / "run");
  // Both levels below the cache folder must be private, not just the last. lstat looks at the
  // entry itself, so a link to a directory would not pass.
  for (const fs::path& own : {dir / "cache" / "tessaryn", *runtime}) {
    struct stat st {};
    ASSERT_EQ(lstat(own.c_str(), &st), 0) << own;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << own;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << own;
    EXPECT_EQ(st.st_uid, getuid()) << own;
  }

  // A relative XDG_RUNTIME_DIR or XDG_CACHE_HOME is not usable: the home's .cache, made when missing.
  set("XDG_RUNTIME_DIR", "relative/run");
  set("XDG_CACHE_HOME", "relative/cache");
  EXPECT_EQ(runtime_dir_path(), dir / "home" / ".cache" / "tessaryn" / "run");
  // Nothing has created the home folder yet, so every level down to run has to be made.
  ASSERT_TRUE(prepare_runtime_dir());
  EXPECT_TRUE(fs::is_directory(dir / "home" / ".cache" / "tessaryn" / "run"));
}

TEST_F(PathsTest, WithoutARuntimeFolderALinkInTheCacheIsRefused) {
  set("XDG_RUNTIME_DIR", std::nullopt);
  set("XDG_CACHE_HOME", (dir / "cache").string());
  fs::create_directories(dir / "cache");
  // The link sits in the middle of the path and its target already holds a run folder, so checking
  // only the last component would let it through.
  fs::create_directories(dir / "elsewhere" / "run");
  fs::create_directory_symlink(dir / "elsewhere", dir / "cache" / "tessaryn");
  EXPECT_FALSE(prepare_runtime_dir());
}

TEST_F(PathsTest, RuntimeFolderOfAnotherUserIsRefused) {
  // Only a privileged process can give a folder away with chown.
  if (getuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
  set("XDG_RUNTIME_DIR", dir.string());
  fs::create_directory(dir / "tessaryn");
  ASSERT_EQ(chown((dir / "tessaryn").c_str(), 65534, 65534), 0);
  auto runtime = prepare_runtime_dir();
  ASSERT_FALSE(runtime);
  // The message is checked so that some other failure cannot pass for the ownership check.
  EXPECT_NE(runtime.error().find("belongs to another user"), std::string::npos) << runtime.error();
}

}  // namespace
}  // namespace tessaryn::platform
