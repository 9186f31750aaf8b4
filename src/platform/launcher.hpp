#pragma once
// The one way the program starts another program (the remote-desktop and SSH tools, the update
// installer). Every child is started the same way:
//   - with posix_spawn on an argument vector, never through a shell, so no argument is ever
//     parsed again: spaces, quotes and "$(…)" reach the child as they were given;
//   - in a session of its own (setsid), so it has no controlling terminal and does not take the
//     terminal's signals meant for us;
//   - with standard input, output and error on /dev/null and no other descriptor of ours open;
//   - with exactly the environment given, nothing inherited;
//   - with every signal at its default and none blocked (we block the quit signals and ignore
//     SIGPIPE, which a child must not inherit).
// Each child gets a small reaper thread that waits for it as soon as it is started, so a finished
// child never stays a zombie, whether or not anyone asks for its exit. Dropping the handle
// neither stops nor waits for the child.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tessaryn::platform {

inline constexpr std::string_view kLaunchInvalidArgument = "launch: invalid argument";
inline constexpr std::string_view kLaunchProgramNotFound = "launch: program not found";
inline constexpr std::string_view kLaunchNotExecutable = "launch: program not executable";
// Any other failure: "launch: cannot start the program (<system message> (os error <n>))".

struct LaunchRequest {
  // argv[0] is the program: a path holding a '/' is used as it is; a bare name is looked up in
  // the PATH of `environment` (or /usr/local/bin:/usr/bin:/bin when it has none), never in the
  // current folder.
  std::vector<std::string> argv;
  std::map<std::string, std::string> environment;
};

// A started child. Copies share it.
class LaunchedProcess {
 public:
  pid_t pid() const noexcept;
  // Blocks until the child has ended: its exit code, or 128 + the signal that ended it.
  int wait() const;
  // The same without waiting; nullopt while the child runs.
  std::optional<int> exit_code() const;
  // Waits at most `limit`: the exit code, or nullopt while the child still runs.
  std::optional<int> wait_for(std::chrono::milliseconds limit) const;
  // Ends a child that still runs (SIGKILL); one that ended is left alone.
  void kill() const;

  struct State;

 private:
  friend Result<LaunchedProcess> launch(const LaunchRequest& request);
  explicit LaunchedProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Starts the program. Errors never quote the arguments (they may hold a host or a user name).
Result<LaunchedProcess> launch(const LaunchRequest& request);

// Waits until the process `pid` has ended, at most `limit`: true when it ended. A process that
// cannot be opened (pidfd_open) counts as ended, and so does one whose program is none of
// `programs` (its id was given to another program); the wait itself is poll on the pidfd.
bool wait_for_process_end(pid_t pid, const std::vector<std::string>& programs, std::chrono::milliseconds limit);

// This process's own environment, for a child that is the user's own tool on the user's desktop
// (the remote-desktop client, a terminal): it needs the display, the session bus and the PATH.
std::map<std::string, std::string> inherited_environment();

}  // namespace tessaryn::platform
