/*
 * Starts a child from an argument vector and follows it to its end. launch() checks the request,
 * finds the file to run, spawns it with SpawnSettings and hands the pid to a detached thread
 * running reap(). That thread waits for the child, stores the exit code in the shared State and
 * wakes the waiters; wait(), wait_for() and exit_code() read the code from there and make no
 * waitpid call themselves. wait_for_process_end() stands apart: it takes a bare pid, which need
 * not be a child, and watches it through a pidfd.
 */
#include "platform/launcher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/os_error.hpp"

extern char** environ;

namespace tessaryn::platform {

// Held through shared_ptr by the handles and by the reaper thread, so it lives until the last of
// them lets go. pid is constant and read without the lock; code is guarded by mutex, starts empty
// and is set once, by reap().
struct LaunchedProcess::State {
  explicit State(pid_t child) : pid(child) {}
  const pid_t pid;
  std::mutex mutex;
  std::condition_variable ended;
  std::optional<int> code;
};

namespace {

constexpr std::string_view kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

// Arguments and environment entries reach the child as C strings, so anything after a NUL would be
// cut off without an error.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool valid(const LaunchRequest& request) {
  if (request.argv.empty() || request.argv.front().empty()) return false;
  for (const std::string& arg : request.argv)
    if (has_nul(arg)) return false;
  // Entries are joined as name=value, so a '=' inside a name would move the split: {"A=B", "c"}
  // would arrive as A with the value "B=c". Values may hold '='.
  for (const auto& [name, value] : request.environment)
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) return false;
  return true;
}

// The file to run. Only absolute PATH entries count: an empty or relative one would search the
// current folder.
Result<std::string> resolve(const LaunchRequest& request) {
  const std::string& program = request.argv.front();
  if (program.find('/') != std::string::npos) return program;
  const auto path_entry = request.environment.find("PATH");
  // The default stands in only when PATH is missing. A PATH that is present but empty skips the
  // loop and ends as "not found".
  std::string_view path = path_entry != request.environment.end() ? std::string_view(path_entry->second) : kDefaultPath;
  bool found_unrunnable = false;
  while (!path.empty()) {
    // "/a::/b" yields "/a", then an empty folder, then "/b". Without a colon, substr(0, npos)
    // takes the whole rest and path becomes empty, which ends the loop.
    const std::size_t colon = path.find(':');
    const std::string_view folder = path.substr(0, colon);
    path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
    if (folder.empty() || folder.front() != '/') continue;
    std::string candidate = fmt::format("{}/{}", folder, program);
    struct stat st {};
    // A folder can pass the X_OK test below, so anything but a regular file is dropped first. stat
    // follows symbolic links, so a link to a program counts.
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    // The search goes on, since a later folder may hold a runnable file of the same name; the flag
    // only chooses the error when none does.
    found_unrunnable = true;
  }
  return fail(Error(found_unrunnable ? kLaunchNotExecutable : kLaunchProgramNotFound));
}

// Used for failures of the settings, the spawn and the reaper thread alike. A program given with a
// '/' is not checked by resolve(), so its missing or unrunnable file is first noticed here.
Error spawn_error(int error_number) {
  switch (error_number) {
    case ENOENT:
    case ENOTDIR:
      return Error(kLaunchProgramNotFound);
    case EACCES:
    case ENOEXEC:
    case EISDIR:
      return Error(kLaunchNotExecutable);
    default:
      return fmt::format("launch: cannot start the program ({})", os_error_text(error_number));
  }
}

// Exit code 7 gives 7; an end by SIGKILL (9) gives 137. waitpid is called without WUNTRACED, so a
// status that is not an exit is an end by a signal.
int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// The child's own settings, made once per launch and released on every path.
class SpawnSettings {
 public:
  SpawnSettings() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  ~SpawnSettings() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  // 0 or the error number.
  int prepare() {
    // Each open first closes the descriptor it replaces.
    if (int e = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0)) return e;
    if (int e = posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0)) return e;
    if (int e = posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0)) return e;
    // Also the descriptors opened without O_CLOEXEC, by us or by a library.
    if (int e = posix_spawn_file_actions_addclosefrom_np(&actions_, 3)) return e;
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    if (int e = posix_spawnattr_setsigmask(&attributes_, &none)) return e;
    if (int e = posix_spawnattr_setsigdefault(&attributes_, &all)) return e;
    // The mask and the default set stored above take effect only with their flags set here; SETSID
    // gives the child its own session.
    return posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

void reap(const std::shared_ptr<LaunchedProcess::State>& state) {
  int status = 0;
  pid_t waited;
  // A signal handled by this thread can interrupt waitpid while the child still runs, so EINTR
  // means ask again. The lock is not held here, or exit_code() would block for the child's whole
  // life.
  do {
    waited = ::waitpid(state->pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  {
    std::lock_guard lock(state->mutex);
    // Someone else reaped it (SIGCHLD ignored, or a wait for any child): the code is lost.
    state->code = waited == state->pid ? exit_code_of(status) : -1;
  }
  state->ended.notify_all();
}

}  // namespace

pid_t LaunchedProcess::pid() const noexcept { return state_->pid; }

int LaunchedProcess::wait() const {
  std::unique_lock lock(state_->mutex);
  // The predicate covers both a spurious wake-up and a child that ended before this call, whose
  // notification has already passed.
  state_->ended.wait(lock, [this] { return state_->code.has_value(); });
  return *state_->code;
}

std::optional<int> LaunchedProcess::exit_code() const {
  std::lock_guard lock(state_->mutex);
  return state_->code;
}

std::optional<int> LaunchedProcess::wait_for(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  // The returned bool is not needed: after a timeout code is still empty, which is the answer
  // itself.
  state_->ended.wait_for(lock, limit, [this] { return state_->code.has_value(); });
  return state_->code;
}

void LaunchedProcess::kill() const {
  // Under the lock, so the reaper has not yet recorded the end and the id is still the child's.
  std::lock_guard lock(state_->mutex);
  if (!state_->code) ::kill(state_->pid, SIGKILL);
}

bool wait_for_process_end(pid_t pid, const std::vector<std::string>& programs, std::chrono::milliseconds limit) {
  if (pid <= 0) return true;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return true;
  // Opened first, then identified: the pidfd keeps naming this process even if it ends now.
  struct stat running {};
  bool ours = false;
  // stat follows the exe link to the running file, and device plus inode are compared instead of
  // names, so a program listed through a symbolic link still matches. If the link cannot be read,
  // ours stays false and the process counts as ended.
  if (::stat(fmt::format("/proc/{}/exe", pid).c_str(), &running) == 0) {
    for (const std::string& program : programs) {
      struct stat st {};
      if (::stat(program.c_str(), &st) == 0 && st.st_dev == running.st_dev && st.st_ino == running.st_ino) ours = true;
    }
  }
  bool ended = !ours;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ended) {
    // Recomputed on each round from a fixed deadline, so interrupted polls do not lengthen the
    // wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd entry {fd, POLLIN, 0};
    // The cap keeps the value within int; a poll that times out just starts another round. A limit
    // of 150 s becomes polls of about 60, 60 and 30 s.
    const int n = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    // A pidfd turns readable when its process ends.
    if (n > 0) ended = true;
    else if (n < 0 && errno != EINTR) break;
  }
  ::close(fd);
  return ended;
}

Result<LaunchedProcess> launch(const LaunchRequest& request) {
  if (!valid(request)) return fail(Error(kLaunchInvalidArgument));
  Result<std::string> file = resolve(request);
  if (!file) return fail(file.error());

  std::vector<char*> argv;
  argv.reserve(request.argv.size() + 1);
  // The pointers borrow from request.argv, which outlives the spawn. The cast is there because
  // posix_spawn takes char* const[].
  for (const std::string& arg : request.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> entries;
  entries.reserve(request.environment.size());
  for (const auto& [name, value] : request.environment) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  envp.reserve(entries.size() + 1);
  // Taken only once entries is complete: a string that moved when the vector grew could leave its
  // pointer dangling.
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  SpawnSettings settings;
  if (const int e = settings.prepare()) return fail(spawn_error(e));
  pid_t pid = -1;
  // glibc reports a failed exec (a missing or unrunnable file) here, not as a child's exit.
  if (const int e = ::posix_spawn(&pid, file->c_str(), settings.actions(), settings.attributes(), argv.data(), envp.data()))
    return fail(spawn_error(e));

  auto state = std::make_shared<LaunchedProcess::State>(pid);
  try {
    // The lambda holds its own reference to the State, so reaping goes on after the caller drops
    // every handle.
    std::thread([state] { reap(state); }).detach();
  } catch (const std::system_error& e) {
    // Without its reaper the child would stay a zombie: it does not run at all.
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(spawn_error(e.code().value()));
  }
  return LaunchedProcess(std::move(state));
}

std::map<std::string, std::string> inherited_environment() {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // The split is at the first '=', so "A=b=c" gives A the value "b=c". Entries with no '=' or
    // with an empty name are left out.
    const std::size_t equals = text.find('=');
    // The first of a repeated name wins, as getenv reads it.
    if (equals != std::string_view::npos && equals > 0)
      variables.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return variables;
}

}  // namespace tessaryn::platform
