#pragma once
// The environment of a process a test starts: its own HOME and XDG folders under a folder of the
// test, and of the test's own environment only what running needs (PATH, the locale, TMPDIR, the
// sanitizers' options). Never the user's HOME, XDG folders, display, session bus or any
// TESSARYN_* setting: those come only when the test sets them. The node tests have the same in
// tests/support/isolation.mjs.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/device.hpp"

namespace tessaryn::testing {

// The variables passed on from the test's own environment (a name ending in '*' is a prefix).
inline constexpr const char* kPassedVariables[] = {
    "PATH", "LANG", "LANGUAGE", "LC_*", "TZ", "TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS",
};

class ProcessEnvironment {
 public:
  // Creates root/home (HOME) with .config, .local/share, .local/state and .cache in it (the
  // XDG_*_HOME folders) and root/run (XDG_RUNTIME_DIR), all 0700. The caller owns `root`.
  explicit ProcessEnvironment(const std::filesystem::path& root);

  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path config_home() const { return home_ / ".config"; }
  std::filesystem::path data_home() const { return home_ / ".local/share"; }
  std::filesystem::path state_home() const { return home_ / ".local/state"; }
  std::filesystem::path cache_home() const { return home_ / ".cache"; }
  const std::filesystem::path& runtime_dir() const { return runtime_; }

  // Sets (or replaces) variables, e.g. TESSARYN_DATA_ROOT or FakeServices::environment().
  ProcessEnvironment& set(const std::string& name, const std::string& value);
  ProcessEnvironment& set(const std::map<std::string, std::string>& values);
  ProcessEnvironment& unset(const std::string& name);
  // The private Secret Service of the test run (scripts/with-secret-service), for a process that
  // shares the test's user key; nothing where there is none. Never the caller's own bus.
  ProcessEnvironment& with_test_secret_service();

  const std::map<std::string, std::string>& variables() const { return variables_; }
  // NAME=value lines in name order, for posix_spawn or execve.
  std::vector<std::string> entries() const;

 private:
  std::filesystem::path home_, runtime_;
  std::map<std::string, std::string> variables_;
};

// Settings looked up in `settings` only (e.g. FakeServices::environment()), for code that takes an
// EnvLookup instead of the process's environment.
inline EnvLookup settings_lookup(std::map<std::string, std::string> settings) {
  return [settings = std::move(settings)](const char* name) -> std::optional<std::string> {
    const auto found = settings.find(name);
    if (found == settings.end()) return std::nullopt;
    return found->second;
  };
}

}  // namespace tessaryn::testing
