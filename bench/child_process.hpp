#pragma once
// Programs a benchmark starts beside itself (the built tessaryn-server, nginx, PostgreSQL's tools):
// started with their output on a pipe and their standard error in a log file, optionally on a set
// of cores (as `taskset -c` would) and in a folder of their own, and stopped with SIGTERM when the
// benchmark ends, a failure or an interrupt included, the latest started first; then the
// benchmark's own clean-ups run (a database cluster it started is stopped) and its temporary folder
// is removed.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "timing_support.hpp"

extern char** environ;

namespace tessaryn::bench_process {

struct Child {
  pid_t pid = 0;
  FILE* out = nullptr;
};

inline std::vector<pid_t>& running_children() {
  static std::vector<pid_t> pids;
  return pids;
}
// The benchmark's temporary folder, removed at the end whatever happened.
inline std::string& bench_root() {
  static std::string root;
  return root;
}
// What the benchmark undoes after its children stopped and before its folder goes.
inline std::vector<std::function<void()>>& cleanups() {
  static std::vector<std::function<void()>> steps;
  return steps;
}
// One clean-up at a time (an interrupt's and the exit's), and no child started once it began but
// by the clean-up itself (a cluster's pg_ctl stop): the benchmark's own thread may go on until the
// process ends.
inline std::recursive_mutex& stop_mutex() {
  static std::recursive_mutex m;
  return m;
}
inline bool& stopping() {
  static bool flag = false;
  return flag;
}
inline bool& cleaning_up() {
  thread_local bool flag = false;
  return flag;
}
inline void stop_running_children_now() {
  std::lock_guard held(stop_mutex());
  stopping() = true;
  auto& pids = running_children();
  for (auto p = pids.rbegin(); p != pids.rend(); ++p) {
    ::kill(*p, SIGTERM);
    int status = 0;
    ::waitpid(*p, &status, 0);
  }
  pids.clear();
  auto& steps = cleanups();
  cleaning_up() = true;
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) (*step)();
  cleaning_up() = false;
  steps.clear();
  if (!bench_root().empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(bench_root(), ignored);
  }
}

// Stops the children and removes the folder when the benchmark exits. The two lists are made
// first, so they outlive the handler (statics made after it was registered die before it runs).
inline void stop_children_at_exit() {
  (void)running_children();
  (void)cleanups();
  (void)bench_root();
  (void)stop_mutex();
  (void)stopping();
  std::atexit(stop_running_children_now);
}

// The same on SIGINT, SIGTERM and SIGHUP: they are blocked here (call this before any thread
// starts, so that every thread inherits the mask) and a thread of their own waits for them,
// cleans up and ends the benchmark. Children start with no signal blocked.
inline void stop_children_on_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int caught = 0;
    if (::sigwait(&set, &caught) != 0) return;
    std::fprintf(stderr, "stopped by signal %d\n", caught);
    stop_running_children_now();
    ::_exit(128 + caught);
  }).detach();
}

// Starts `args` with this process's environment and `extra_env` added, its standard output on a
// pipe (Child::out) and its standard error appended to `log`; on `cpus` when given, this process
// then going back to `back_to`; in the folder `cwd` when one is given.
inline Child spawn_child(const char* bench, const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
                         const std::string& log, const cpu_set_t* cpus = nullptr, const cpu_set_t* back_to = nullptr,
                         const std::string& cwd = "") {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  for (const auto& e : extra_env) env_text.push_back(e);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) timing::die_in(bench, "pipe", "");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // Whatever this process blocks (stop_children_on_signals), the child starts with no signal
  // blocked and the stopping ones at their defaults.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, ending;
  sigemptyset(&none);
  sigemptyset(&ending);
  for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&ending, s);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &ending);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // The clean-up holds the lock while it runs: its own tools start, nobody else's.
  std::unique_lock held(stop_mutex());
  if (stopping() && !cleaning_up()) {
    held.unlock();
    for (;;) ::pause();
  }
  if (cpus) ::sched_setaffinity(0, sizeof *cpus, cpus);
  Child c;
  const int spawned = ::posix_spawn(&c.pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  if (cpus && back_to) ::sched_setaffinity(0, sizeof *back_to, back_to);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    held.unlock();
    timing::die_in(bench, "spawn", args[0]);
  }
  running_children().push_back(c.pid);
  held.unlock();
  c.out = ::fdopen(out[0], "r");
  return c;
}

// Waits for a child to end by itself; its exit status (-1 when a signal ended it).
inline int wait_child(Child& c) {
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  {
    std::lock_guard held(stop_mutex());
    std::erase(running_children(), c.pid);
  }
  if (c.out) std::fclose(c.out);
  c.out = nullptr;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline void stop_child(Child& c) {
  ::kill(c.pid, SIGTERM);
  (void)wait_child(c);
}

// The origin ("http://127.0.0.1:PORT") of the first line the child prints with a loopback
// address on it: tessaryn-server's line once it listens. A child that ends without one ends the
// benchmark, with the child's `log` when one is named.
inline std::string listen_origin(const char* bench, Child& c, const std::string& log = "") {
  std::string origin;
  char* line = nullptr;
  std::size_t cap = 0;
  while (origin.empty() && ::getline(&line, &cap, c.out) > 0) {
    const std::string text(line);
    const auto at = text.find("127.0.0.1:");
    if (at != std::string::npos) {
      std::size_t end = at + 10;
      while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
      origin = "http://" + text.substr(at, end - at);
    }
  }
  std::free(line);
  if (origin.empty()) {
    std::string said;
    if (!log.empty())
      if (FILE* f = std::fopen(log.c_str(), "r")) {
        char chunk[4096];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) said.append(chunk, n);
        std::fclose(f);
      }
    timing::die_in(bench, "server", said.empty() ? "no address line" : "no address line; its log:\n" + said);
  }
  return origin;
}

// A loopback port nothing listens on just now.
inline int free_port(const char* bench) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) != 0)
    timing::die_in(bench, "free port", "");
  ::close(s);
  return ntohs(a.sin_port);
}

}  // namespace tessaryn::bench_process
