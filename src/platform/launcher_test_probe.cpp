// The child the launcher's tests start: it writes what it was started with to the file named by
// its first argument, as NUL-ended fields, and ends with exit code 3.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
  // Every failure ends with 2, which the tests tell apart from the 3 of a full report.
  if (argc < 2) return 2;
  std::string out;
  auto field = [&out](const std::string& text) {
    out += text;
    out.push_back('\0');
  };

  // The open descriptors first, before this program opens any of its own.
  std::vector<std::string> descriptors;
  if (DIR* folder = ::opendir("/proc/self/fd")) {
    // Listing the folder needs a descriptor of its own, which is left out so that only those
    // present at the start are reported.
    const int own = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
      const std::string name = entry->d_name;
      if (name == "." || name == ".." || std::atoi(name.c_str()) == own) continue;
      char target[4096];
      // readlink adds no NUL, so the string is built from the returned length; a failed read gives
      // an empty target.
      const ssize_t n = ::readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target);
      descriptors.push_back(name + " " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0));
    }
    ::closedir(folder);
  }
  // readdir promises no order. This sorts as text, so "10" would come before "2".
  std::sort(descriptors.begin(), descriptors.end());

  field("argv");
  field(std::to_string(argc));
  for (int i = 0; i < argc; ++i) field(argv[i]);
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  field("environment");
  field(std::to_string(environment.size()));
  for (const std::string& e : environment) field(e);
  field("descriptors");
  field(std::to_string(descriptors.size()));
  for (const std::string& d : descriptors) field(d);
  field("session leader");
  // A session leader's session id equals its own pid.
  field(::getsid(0) == ::getpid() ? "yes" : "no");
  sigset_t mask;
  // With no new set given, the call changes nothing and only reads the mask.
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  int blocked = 0;
  // sigismember can also return -1, so only an exact 1 is counted.
  for (int s = 1; s < NSIG; ++s) blocked += sigismember(&mask, s) == 1;
  field("blocked signals");
  field(std::to_string(blocked));
  struct sigaction pipe_action {};
  sigaction(SIGPIPE, nullptr, &pipe_action);
  field("SIGPIPE");
  field(pipe_action.sa_handler == SIG_IGN ? "ignored" : "default");

  const int fd = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 2;
  // A short write counts as a failure, so code 3 stands for a complete report.
  const bool written = ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
  ::close(fd);
  return written ? 3 : 2;
}
