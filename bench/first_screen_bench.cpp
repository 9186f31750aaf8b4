// The desktop's first screen as a user meets it, against a blank web view started the same way.
//   BENCH desktop_first_screen <milliseconds> ms
//   BENCH blank_webview_first_load <milliseconds> ms
//   RATIO desktop_first_screen_vs_blank_webview <desktop / blank web view>
//   BENCH blank_webview_unaccelerated_first_load <milliseconds> ms
//   RATIO desktop_first_screen_vs_unaccelerated_blank_webview <desktop / that web view>
//   BENCH desktop_step_<step> <milliseconds> ms   when each step of the desktop's start was reached
//
// Every run has a fresh Xvfb (1280x900, black root, no TCP), a fresh HOME with its XDG folders,
// and its own session bus: the program is started as `dbus-run-session -- PROGRAM`. A run is timed
// from that exec until the top-left 600x300 pixels of the program's window hold more than a flat
// colour, read with XGetImage every few milliseconds. The blank web view runs twice over: with the
// engine's defaults (the reference), and painting without GL as the desktop's window does, which
// tells what of the desktop's start is still its own. Each program gets one untimed run first (the
// page cache), then they take turns, so a change in the machine's load meets all alike. The
// steps come from separate runs with the shell's trace on, so the timed runs carry no tracing.
//
//   bench_first_screen [--runs N] [--desktop PROGRAM] [--blank PROGRAM] [--no-steps] [--all-lines]
// --all-lines prints, for looking into a start, every trace line that every traced run wrote, in
// the order of their medians.
// Without Xvfb or dbus-run-session it says so and prints nothing else.

// Ours first: Xlib defines Status and Bool as macros.
#include "support/process_environment.hpp"
#include "timing_support.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace timing = tessaryn::timing;
using Clock = std::chrono::steady_clock;

constexpr const char* kBench = "bench_first_screen";
constexpr int kScreenWidth = 1280, kScreenHeight = 900;
constexpr int kRegionWidth = 600, kRegionHeight = 300;
constexpr auto kPollEvery = std::chrono::milliseconds(3);
constexpr auto kRunLimit = std::chrono::seconds(60);

// The shell's trace lines the steps are read from, with the step's name in the output.
const std::vector<std::pair<std::string, std::string>> kSteps = {
    {"desktop started", "shell_started"}, {"toolkit ready", "toolkit"},
    {"window created", "window_created"},  {"set-up done", "setup_done"},
    {"page committed", "page_committed"},  {"page ready", "page_script"},
    {"page loaded", "page_loaded"},
};

bool on_path(const char* name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string all(path);
  std::size_t start = 0;
  while (start <= all.size()) {
    const std::size_t end = std::min(all.find(':', start), all.size());
    const std::string folder = all.substr(start, end - start);
    if (!folder.empty() && ::access((fs::path(folder) / name).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Xlib's default handler ends the process; a window that goes away between the query and the
// read is expected here.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// A private X server; gone with the object.
class Xvfb {
 public:
  explicit Xvfb(const std::vector<std::string>& env) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) timing::die_in(kBench, "pipe", std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0",
                                     std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24",
                                     // A flat root, so a window's undrawn area is never taken for content.
                                     "-br", "-nolisten", "tcp"};
    auto argv = c_strings(args);
    std::vector<std::string> envs = env;
    auto envp = c_strings(envs);
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), envp.data()) != 0)
      timing::die_in(kBench, "spawn", "Xvfb");
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) timing::die_in(kBench, "Xvfb", "no display number");
    name_ = ":" + number;
    display_ = XOpenDisplay(name_.c_str());
    if (display_ == nullptr) timing::die_in(kBench, "Xvfb", "cannot open " + name_);
  }
  ~Xvfb() {
    XCloseDisplay(display_);
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& name() const { return name_; }

  // Whether the top-left region of the program's window holds more than a flat colour. The
  // window is the one viewable top-level window at least that large. Three colours, not two: two
  // flat fills met halfway through a repaint are no content, while text brings its shades.
  bool window_shows_content() {
    Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display_, root, &root, &parent, &children, &count) == 0) return false;
    bool shown = false;
    for (unsigned int i = 0; i < count && !shown; ++i) {
      XWindowAttributes a;
      if (XGetWindowAttributes(display_, children[i], &a) == 0) continue;
      if (a.map_state != IsViewable || a.width < kRegionWidth || a.height < kRegionHeight) continue;
      XImage* image = XGetImage(display_, children[i], 0, 0, kRegionWidth, kRegionHeight, AllPlanes, ZPixmap);
      if (image == nullptr) continue;
      unsigned long colours[3] = {XGetPixel(image, 0, 0), 0, 0};
      int distinct = 1;
      for (int y = 0; y < kRegionHeight && distinct < 3; ++y)
        for (int x = 0; x < kRegionWidth && distinct < 3; ++x) {
          const unsigned long p = XGetPixel(image, x, y);
          if (p != colours[0] && (distinct < 2 || p != colours[1])) colours[distinct++] = p;
        }
      XDestroyImage(image);
      shown = distinct >= 3;
    }
    if (children != nullptr) XFree(children);
    return shown;
  }

 private:
  pid_t pid_ = -1;
  std::string name_;
  Display* display_ = nullptr;
};

struct Run {
  double first_screen_ms = 0;
  std::map<std::string, double> steps;  // trace line -> ms after the exec
};

// One start of `program` on a fresh display with a fresh HOME and session bus, until its window
// shows content; then the program's process group is ended.
Run run_once(const fs::path& program, bool traced, const std::vector<std::string>& program_args = {}) {
  std::string tmpl = (fs::temp_directory_path() / "tessaryn-first-screen-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) timing::die_in(kBench, "mkdtemp", tmpl);
  const fs::path root = tmpl;
  Run run;
  {
    tessaryn::testing::ProcessEnvironment env(root);
    Xvfb x(env.entries());
    env.set("DISPLAY", x.name());
    if (traced) env.set("TESSARYN_SHELL_TRACE", "1");
    auto entries = env.entries();
    auto envp = c_strings(entries);

    int err[2] = {-1, -1};
    if (::pipe2(err, O_CLOEXEC) != 0) timing::die_in(kBench, "pipe", std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (traced)
      posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    else
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A group of its own: the bus, the program and the engine's processes end together.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<std::string> args = {"dbus-run-session", "--", program.string()};
    args.insert(args.end(), program_args.begin(), program_args.end());
    auto argv = c_strings(args);
    pid_t pid = -1;
    const Clock::time_point exec = Clock::now();
    if (posix_spawnp(&pid, "dbus-run-session", &actions, &attr, argv.data(), envp.data()) != 0)
      timing::die_in(kBench, "spawn", program.string());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(err[1]);

    std::string pending;
    auto read_trace = [&] {
      if (!traced) return;
      pollfd p{err[0], POLLIN, 0};
      char buf[4096];
      while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0) {
        const ssize_t got = ::read(err[0], buf, sizeof buf);
        if (got <= 0) break;
        const double at = timing::ms_since(exec);
        pending.append(buf, static_cast<std::size_t>(got));
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
          constexpr std::string_view kPrefix = "tessaryn-shell: ";
          const std::string line = pending.substr(0, nl);
          if (line.rfind(kPrefix, 0) == 0) run.steps.emplace(line.substr(kPrefix.size()), at);
        }
      }
    };
    for (;;) {
      read_trace();
      if (x.window_shows_content()) {
        run.first_screen_ms = timing::ms_since(exec);
        break;
      }
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) timing::die_in(kBench, "run", program.string() + " ended early");
      if (Clock::now() - exec > kRunLimit) {
        ::kill(-pid, SIGKILL);
        timing::die_in(kBench, "run", program.string() + " showed nothing within a minute");
      }
      std::this_thread::sleep_for(kPollEvery);
    }
    if (traced) {
      // The steps after the first screen (the page's load) follow within moments.
      const Clock::time_point until = Clock::now() + std::chrono::seconds(3);
      while (Clock::now() < until && run.steps.count("page loaded") == 0) {
        read_trace();
        std::this_thread::sleep_for(kPollEvery);
      }
    }
    ::close(err[0]);
    ::kill(-pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return run;
}

fs::path beside_this_program(const char* name) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) timing::die_in(kBench, "self", ec.message());
  return self.parent_path() / name;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  bool steps = true;
  bool all_lines = false;
  fs::path desktop = beside_this_program("tessaryn");
  fs::path blank = beside_this_program("tessaryn-bench-blank-webview");
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--desktop" && i + 1 < argc) {
      desktop = argv[++i];
    } else if (a == "--blank" && i + 1 < argc) {
      blank = argv[++i];
    } else if (a == "--no-steps") {
      steps = false;
    } else if (a == "--all-lines") {
      all_lines = true;
    } else {
      std::fprintf(stderr, "usage: %s [--runs N] [--desktop PROGRAM] [--blank PROGRAM] [--no-steps] [--all-lines]\n", kBench);
      return 2;
    }
  }
  for (const char* tool : {"Xvfb", "dbus-run-session"}) {
    if (!on_path(tool)) {
      std::printf("%s: %s is not installed; the first-screen comparison is left out\n", kBench, tool);
      return 0;
    }
  }
  XSetErrorHandler(ignore_x_errors);

  const std::vector<std::string> unaccelerated = {"--unaccelerated"};
  (void)run_once(desktop, false);
  (void)run_once(blank, false);
  (void)run_once(blank, false, unaccelerated);
  std::vector<double> desktop_ms, blank_ms, unaccelerated_ms;
  for (int i = 0; i < runs; ++i) {
    desktop_ms.push_back(run_once(desktop, false).first_screen_ms);
    blank_ms.push_back(run_once(blank, false).first_screen_ms);
    unaccelerated_ms.push_back(run_once(blank, false, unaccelerated).first_screen_ms);
  }
  const double d = timing::median(desktop_ms), b = timing::median(blank_ms), u = timing::median(unaccelerated_ms);
  std::printf("BENCH desktop_first_screen %.0f ms\n", d);
  std::printf("BENCH blank_webview_first_load %.0f ms\n", b);
  std::printf("RATIO desktop_first_screen_vs_blank_webview %.3f\n", d / b);
  std::printf("BENCH blank_webview_unaccelerated_first_load %.0f ms\n", u);
  std::printf("RATIO desktop_first_screen_vs_unaccelerated_blank_webview %.3f\n", d / u);
  std::fflush(stdout);

  if (!steps) return 0;
  std::map<std::string, std::vector<double>> at;
  std::vector<double> first;
  for (int i = 0; i < runs; ++i) {
    Run r = run_once(desktop, true);
    first.push_back(r.first_screen_ms);
    for (const auto& [line, ms] : r.steps) at[line].push_back(ms);
  }
  for (const auto& [line, name] : kSteps) {
    const auto found = at.find(line);
    if (found == at.end() || found->second.size() != static_cast<std::size_t>(runs)) continue;
    std::printf("BENCH desktop_step_%s %.0f ms\n", name.c_str(), timing::median(found->second));
  }
  std::printf("BENCH desktop_step_first_screen %.0f ms\n", timing::median(first));
  if (all_lines) {
    std::vector<std::pair<double, std::string>> lines;
    for (const auto& [line, times] : at)
      if (times.size() == static_cast<std::size_t>(runs)) lines.emplace_back(timing::median(times), line);
    std::sort(lines.begin(), lines.end());
    for (const auto& [ms, line] : lines) std::printf("%8.0f ms  %s\n", ms, line.c_str());
  }
  return 0;
}
