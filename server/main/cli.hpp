#pragma once
// tessaryn-server's command line: `serve`, `admin …`, --help, --version, and the settings' flags
// (before or after the command).
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "common/device.hpp"
#include "common/result.hpp"

namespace tessaryn::server::cli {

struct Invocation {
  bool help = false;
  bool version = false;
  std::string command;                       // "serve", "admin" or empty
  std::vector<std::string> arguments;        // the words after the command (admin's)
  std::map<std::string, std::string> flags;  // setting name (or "config") -> value
};

Result<Invocation> parse_command_line(const std::vector<std::string>& args);

std::string usage_text();

// Runs the program; answers its exit status (0 done, 1 failed, 2 wrong usage). `serve` returns
// once SIGTERM, SIGINT or SIGHUP arrives.
int run(const std::vector<std::string>& args, const EnvLookup& env, std::ostream& out, std::ostream& err);

}  // namespace tessaryn::server::cli
