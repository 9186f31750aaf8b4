/*
 * Builds the variables of a process to be started in one map keyed by name. The constructor copies
 * the permitted ones from the test's own environment, creates the private folders and then writes
 * the folder variables over whatever was copied. Later calls edit that map, and entries() flattens
 * it for the spawn; the test's own environment is only read.
 */
#include "support/process_environment.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace tessaryn::testing {
namespace fs = std::filesystem;
namespace {

// A pattern ending in '*' compares only the part before it, so "LC_*" lets LC_TIME through on its
// first three characters. Without the star the whole name must match: PATH does not let PATHEXT
// through.
bool passed_on(std::string_view name) {
  for (std::string_view p : kPassedVariables) {
    if (!p.empty() && p.back() == '*') {
      if (name.substr(0, p.size() - 1) == p.substr(0, p.size() - 1)) return true;
    } else if (name == p) {
      return true;
    }
  }
  return false;
}

void private_folder(const fs::path& path) {
  fs::create_directories(path);
  // create_directories leaves the mode of an existing folder alone and is subject to the umask for
  // a new one; the chmod gives 0700 in both cases.
  if (::chmod(path.c_str(), 0700) != 0) throw std::runtime_error("process environment: chmod " + path.string());
}

}  // namespace

ProcessEnvironment::ProcessEnvironment(const fs::path& root) : home_(root / "home"), runtime_(root / "run") {
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq == nullptr) continue;
    std::string name(*e, static_cast<std::size_t>(eq - *e));
    if (passed_on(name)) variables_[std::move(name)] = eq + 1;
  }
  private_folder(home_);
  for (const fs::path& p : {config_home(), data_home(), state_home(), cache_home()}) private_folder(p);
  private_folder(runtime_);
  set({{"HOME", home_.string()},
       {"XDG_CONFIG_HOME", config_home().string()},
       {"XDG_DATA_HOME", data_home().string()},
       {"XDG_STATE_HOME", state_home().string()},
       {"XDG_CACHE_HOME", cache_home().string()},
       {"XDG_RUNTIME_DIR", runtime_.string()}});
}

ProcessEnvironment& ProcessEnvironment::with_test_secret_service() {
  // An unset or empty address leaves the map as it was, so the process gets no empty bus address.
  if (const char* bus = std::getenv("TESSARYN_TEST_DBUS_ADDRESS"); bus != nullptr && *bus != '\0')
    variables_["DBUS_SESSION_BUS_ADDRESS"] = bus;
  return *this;
}

ProcessEnvironment& ProcessEnvironment::set(const std::string& name, const std::string& value) {
  variables_[name] = value;
  return *this;
}

ProcessEnvironment& ProcessEnvironment::set(const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) variables_[name] = value;
  return *this;
}

ProcessEnvironment& ProcessEnvironment::unset(const std::string& name) {
  variables_.erase(name);
  return *this;
}

std::vector<std::string> ProcessEnvironment::entries() const {
  std::vector<std::string> out;
  out.reserve(variables_.size());
  for (const auto& [name, value] : variables_) out.push_back(name + "=" + value);
  return out;
}

}  // namespace tessaryn::testing
