// The program the installer tests install: copied under both names of the pair and signed with
// the tests' key. Every start appends its file name and arguments to $TESSARYN_PROBE_LOG (one
// line, fields separated by tabs); it plays the installer role with the tests' key (read from the
// build folder), and the smoke role, which ends with exit code 3 for the program named in
// $TESSARYN_PROBE_SMOKE_FAIL. $TESSARYN_PROBE_PID_WAIT_MS shortens the wait for the old process.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/paths.hpp"
#include "update/installer.hpp"
#include "release/signature.hpp"

int main(int argc, char** argv) {
  using namespace tessaryn;
  const std::vector<std::string> args(argv, argv + argc);
  const std::string self = platform::running_executable().filename().string();
  if (const char* log = std::getenv("TESSARYN_PROBE_LOG")) {
    std::string line = self;
    for (std::size_t i = 1; i < args.size(); ++i) line += "\t" + args[i];
    std::ofstream(log, std::ios::app) << line << "\n";
  }
  update::InstallerContext ctx = update::program_installer_context();
  std::ifstream key_file(TESSARYN_PROBE_PUBLIC_KEY_FILE);
  std::string hex;
  key_file >> hex;
  ctx.key = update::parse_update_key(hex);
  if (const char* ms = std::getenv("TESSARYN_PROBE_PID_WAIT_MS")) ctx.old_process_limit = std::chrono::milliseconds(std::atol(ms));
  if (update::run_update_helper(args, ctx)) return 0;
  if (update::update_smoke_exit(args)) {
    const char* failing = std::getenv("TESSARYN_PROBE_SMOKE_FAIL");
    return failing != nullptr && self == failing ? 3 : 0;
  }
  // A normal start: the data folder it would use, for the layout's tests.
  if (const char* out = std::getenv("TESSARYN_PROBE_DATA_DIR_OUT"))
    std::ofstream(out) << platform::resolve_app_data_dir().string();
  return 0;
}
