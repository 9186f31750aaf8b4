// tessaryn-extension-sim: plays the browser for one message. It starts the given host binary the
// way the browser does (the extension's origin as its only argument), writes one framed request
// to its standard input, reads everything it writes to standard output and reports it.
// With --create-token alone it makes the bridge token of the data folder of its environment, as
// registering the extension does, for suites that need a registered desktop.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser_integration/messages.hpp"
#include "browser_integration/registration.hpp"
#include "browser_integration/token.hpp"
#include "common/encoding.hpp"
#include "common/random.hpp"
#include "platform/paths.hpp"
#include "platform/protect.hpp"

extern char** environ;

namespace {

namespace bi = tessaryn::browser_integration;

constexpr std::string_view kUsage =
    "usage: tessaryn-extension-sim HOST [--origin ORIGIN] [--type TYPE] [--url URL]\n"
    "         [--payload JSON | --payload-file FILE] [--extension-id ID] [--request-id ID]\n"
    "         [--tab N] [--frame N] [--empty-stdin] [--closed-output]\n"
    "       tessaryn-extension-sim --create-token\n";

struct Options {
  std::string host;
  std::optional<std::string> origin;
  bi::BrowserRequest request;
  bool extension_id_given = false;
  bool empty_stdin = false;
  bool closed_output = false;  // the browser gone before the answer: the host's output leads nowhere
};

int usage(std::string_view why) {
  std::fprintf(stderr, "tessaryn-extension-sim: %.*s\n%.*s", int(why.size()), why.data(), int(kUsage.size()),
               kUsage.data());
  return 2;
}

std::optional<std::string> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The id between "chrome-extension://" and the final "/", for a request that matches its origin.
std::string origin_id(std::string_view origin) {
  constexpr std::string_view prefix = "chrome-extension://";
  if (!origin.starts_with(prefix)) return std::string(origin);
  origin.remove_prefix(prefix.size());
  if (origin.ends_with('/')) origin.remove_suffix(1);
  return std::string(origin);
}

std::string fresh_nonce() {
  std::uint8_t raw[24];
  if (!tessaryn::system_random().fill(raw)) return {};
  return tessaryn::base64url_encode(raw, false);
}

bool write_some(int fd, std::string_view& rest) {
  const ssize_t n = write(fd, rest.data(), rest.size());
  if (n > 0) rest.remove_prefix(static_cast<std::size_t>(n));
  return n > 0 || errno == EINTR || errno == EAGAIN;
}

}  // namespace

int main(int argc, char** argv) {
  // The host may end without reading its input; that is an answer, not a reason to die.
  signal(SIGPIPE, SIG_IGN);
  if (argc < 2) return usage("no host binary");
  if (std::string_view(argv[1]) == "--create-token") {
    auto keys = tessaryn::platform::UserKeyStore::from_environment();
    if (!keys) return usage(keys.error());
    const auto path = bi::bridge_token_path(tessaryn::platform::resolve_app_data_dir());
    if (auto made = bi::create_bridge_token(bi::BridgeTokenFile{path, &*keys}); !made) return usage(made.error());
    return 0;
  }
  Options o;
  o.host = argv[1];
  bi::BrowserRequest& r = o.request;
  r.protocol_version = bi::kBridgeProtocolVersion;
  r.message_type = "status";
  r.request_id = "sim-1";
  r.normalized_url = "https://example.com/";
  r.tab_id = 1;
  for (int i = 2; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--empty-stdin" || flag == "--closed-output") {
      (flag == "--empty-stdin" ? o.empty_stdin : o.closed_output) = true;
      continue;
    }
    if (i + 1 >= argc) return usage("a value is missing");
    const char* value = argv[++i];
    try {
      if (flag == "--origin") o.origin = value;
      else if (flag == "--type") r.message_type = value;
      else if (flag == "--url") r.normalized_url = value;
      else if (flag == "--payload") r.payload = nlohmann::json::parse(value);
      else if (flag == "--payload-file") {
        auto text = read_file(value);
        if (!text) return usage("the payload file cannot be read");
        r.payload = nlohmann::json::parse(*text);
      } else if (flag == "--extension-id") {
        r.extension_id = value;
        o.extension_id_given = true;
      } else if (flag == "--request-id") r.request_id = value;
      else if (flag == "--tab") r.tab_id = std::stoll(value);
      else if (flag == "--frame") r.frame_id = std::stoll(value);
      else return usage("unknown option");
    } catch (const std::exception&) {
      return usage("a value cannot be read");
    }
  }
  if (!o.extension_id_given) r.extension_id = o.origin ? origin_id(*o.origin) : std::string(bi::kDefaultExtensionId);
  r.issued_at = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  r.expires_at = r.issued_at + 20;
  r.nonce = fresh_nonce();
  if (r.nonce.empty()) return usage("no random bytes");

  std::string frame;
  if (!o.empty_stdin) {
    auto body = bi::write_browser_request_json(r);
    if (!body) return usage("the request cannot be written");
    const auto n = static_cast<std::uint32_t>(body->size());
    frame = {char(n & 0xff), char((n >> 8) & 0xff), char((n >> 16) & 0xff), char((n >> 24) & 0xff)};
    frame.append(body->data(), body->size());
  }

  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return usage("no pipes");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> host_argv{o.host.data()};
  if (o.origin) host_argv.push_back(o.origin->data());
  host_argv.push_back(nullptr);
  // As the browser starts it: every signal at its default, SIGPIPE included, whatever ours are.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, o.host.c_str(), &actions, &attributes, host_argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(in[0]);
  close(out[1]);
  if (spawned != 0) return usage(std::strerror(spawned));
  if (o.closed_output) close(out[0]);

  // Feed the frame and collect the output together: neither side may wait on the other's pipe.
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  std::string_view rest = frame;
  int in_fd = in[1];
  if (rest.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  std::string output;
  for (bool open = !o.closed_output; open || in_fd >= 0;) {
    pollfd fds[2] = {{open ? out[0] : -1, POLLIN, 0}, {in_fd, POLLOUT, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (in_fd >= 0 && fds[1].revents != 0) {
      if (!write_some(in_fd, rest) || rest.empty()) {
        close(in_fd);
        in_fd = -1;
      }
    }
    if (fds[0].revents != 0) {
      char buf[65536];
      const ssize_t n = read(out[0], buf, sizeof buf);
      if (n > 0) output.append(buf, static_cast<std::size_t>(n));
      else if (n == 0 || errno != EINTR) open = false;
    }
  }
  if (in_fd >= 0) close(in_fd);
  if (!o.closed_output) close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

  // One frame exactly: its body follows the report line; anything else is no answer.
  std::string_view body;
  bool one_frame = false;
  if (output.size() >= 4) {
    const auto* p = reinterpret_cast<const unsigned char*>(output.data());
    const std::size_t n = std::size_t(p[0]) | std::size_t(p[1]) << 8 | std::size_t(p[2]) << 16 | std::size_t(p[3]) << 24;
    one_frame = output.size() == n + 4;
    if (one_frame) body = std::string_view(output).substr(4);
  }
  // The report line, then the answer's body as it came, nothing added.
  std::printf("exit=%d output_bytes=%zu frame=%s\n", code, output.size(), one_frame ? "one" : "none");
  if (!body.empty()) std::fwrite(body.data(), 1, body.size(), stdout);
  return 0;
}
