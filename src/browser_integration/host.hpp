#pragma once
// The native-messaging host: the program started by the browser under the name
// tessaryn-browser-host. It relays exactly one framed request from standard input to the desktop's
// bridge socket, inside an envelope signed with the bridge token, and copies the desktop's answer
// to standard output unchanged. When no desktop listens it starts `tessaryn` from its own folder.
// Standard output carries nothing but that one frame; every failure ends with nothing written.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/protect.hpp"

namespace tessaryn::browser_integration {

// Where the host looks; from the environment when the role runs.
struct BrowserHostEnv {
  std::filesystem::path data_dir;
  std::filesystem::path runtime_dir;
  platform::UserKeyStore keys;
  std::filesystem::path executable;  // the running host, beside which the desktop lies
};

// Nothing is created: the host only reads and connects.
Result<BrowserHostEnv> browser_host_env_from_process();

// `args` are the arguments after the program path; the answer is written to `out_fd`.
Status run_browser_host(std::span<const std::string_view> args, int in_fd, int out_fd, const BrowserHostEnv& env);

}  // namespace tessaryn::browser_integration
