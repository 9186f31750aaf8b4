#pragma once
// Programs a benchmark starts beside itself (the built tessaryn-server, nginx): started with their
// output on a pipe and their standard error in a log file, optionally on a set of cores (as
// `taskset -c` would), and stopped with SIGTERM when the benchmark ends, a failure included, with
// the benchmark's temporary folder removed after them.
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
#include <string>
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
inline void stop_running_children_now() {
  for (const pid_t pid : running_children()) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  running_children().clear();
  if (!bench_root().empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(bench_root(), ignored);
  }
}

// Stops the children and removes the folder when the benchmark exits. The two lists are made
// first, so they outlive the handler (statics made after it was registered die before it runs).
inline void stop_children_at_exit() {
  (void)running_children();
  (void)bench_root();
  std::atexit(stop_running_children_now);
}

// Starts `args` with this process's environment and `extra_env` added, its standard output on a
// pipe (Child::out) and its standard error appended to `log`; on `cpus` when given, this process
// then going back to `back_to`.
inline Child spawn_child(const char* bench, const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
                         const std::string& log, const cpu_set_t* cpus = nullptr, const cpu_set_t* back_to = nullptr) {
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
  if (cpus) ::sched_setaffinity(0, sizeof *cpus, cpus);
  Child c;
  const int spawned = ::posix_spawn(&c.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  if (cpus && back_to) ::sched_setaffinity(0, sizeof *back_to, back_to);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) timing::die_in(bench, "spawn", args[0]);
  running_children().push_back(c.pid);
  c.out = ::fdopen(out[0], "r");
  return c;
}

inline void stop_child(Child& c) {
  ::kill(c.pid, SIGTERM);
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  std::erase(running_children(), c.pid);
  if (c.out) std::fclose(c.out);
  c.out = nullptr;
}

// The origin ("http://127.0.0.1:PORT") of the first line the child prints with a loopback
// address on it: tessaryn-server's line once it listens.
inline std::string listen_origin(const char* bench, Child& c) {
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
  if (origin.empty()) timing::die_in(bench, "server", "no address line");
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
