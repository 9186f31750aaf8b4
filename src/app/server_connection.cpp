#include "app/server_connection.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/utf8.hpp"
#include "platform/launcher.hpp"

namespace tessaryn::app {
namespace {

enum class Kind { ssh, rdp };

constexpr std::size_t kMaxHostBytes = 255;
constexpr std::size_t kMaxUsernameBytes = 128;

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// A host or user name a tool may take as one plain value: not empty where required, within its
// length, not read as an option (a leading "-"), and free of controls, white space and the
// characters listed; text that is not UTF-8 is refused too.
bool plain_value(std::string_view text, std::size_t max_bytes, std::u32string_view forbidden) {
  if (text.size() > max_bytes || text.starts_with('-')) return false;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = decode_utf8(text, i);
    if (c.length == 0 || is_control(c.code_point) || is_white_space(c.code_point) ||
        forbidden.find(c.code_point) != std::u32string_view::npos)
      return false;
    i += c.length;
  }
  return true;
}

std::optional<Kind> kind_of(std::string_view protocol) {
  const std::string word = ascii_lower(trim_white_space(protocol));
  if (word == "ssh" || word == "sftp") return Kind::ssh;
  if (word == "rdp" || word == "mstsc") return Kind::rdp;
  return std::nullopt;
}

// An optional single "+", then decimal digits only, 1 to 65535; written back without sign and
// leading zeros.
std::optional<std::string> port_text(std::string_view port, Kind kind) {
  port = trim_white_space(port);
  if (port.empty()) return std::string(kind == Kind::ssh ? "22" : "3389");
  if (port.front() == '+') port.remove_prefix(1);
  if (port.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return std::to_string(value);
}

// xfreerdp reads "/v:fe80::1:3389" as a name with a port it cannot tell apart; in brackets the
// address is one.
std::string rdp_host(std::string_view host) {
  const bool bracketed = host.starts_with('[') && host.ends_with(']');
  if (host.find(':') == std::string_view::npos || bracketed) return std::string(host);
  return "[" + std::string(host) + "]";
}

bool start(std::vector<std::string> argv, const ConnectionLauncher& launcher) {
  // The handle goes at once: the child's waiter thread reaps it whenever it ends.
  return static_cast<bool>(platform::launch({std::move(argv), launcher.environment()}));
}

Result<std::string> open_rdp_client(std::string_view host, const std::string& port, const ConnectionLauncher& launcher) {
  if (!start({"xfreerdp", "/v:" + rdp_host(host) + ":" + port}, launcher)) return fail(Error(kRdpClientUnavailable));
  return std::string(kRdpClientOpened);
}

// Letters, digits, bytes of non-ASCII characters and "._:%@+,/=-": nothing a shell reads.
bool shell_plain(std::string_view value) {
  return !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || std::isalnum(u) || std::string_view("._:%@+,/=-").find(c) != std::string_view::npos;
  });
}

// The value as one shell word: as it is when plain, else in single quotes (a quote inside as '\'').
std::string shell_word(std::string_view value) {
  if (shell_plain(value)) return std::string(value);
  std::string word = "'";
  for (const char c : value) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

// "-T TITLE -e ssh -p PORT [-l USER] -- HOST". x-terminal-emulator is whichever terminal the
// system chose, and several of those join the words after -e and run them through a shell: for
// it host and user go as shell words. xterm runs them as they are.
std::vector<std::string> ssh_terminal_argv(std::string_view terminal, std::string_view host, const std::string& port,
                                           std::string_view username, bool shell_words) {
  const auto value = [&](std::string_view v) { return shell_words ? shell_word(v) : std::string(v); };
  std::vector<std::string> argv{std::string(terminal), "-T", std::string(kSshWindowTitle), "-e", "ssh", "-p", port};
  if (!username.empty()) {
    argv.emplace_back("-l");
    argv.push_back(value(username));
  }
  argv.emplace_back("--");
  argv.push_back(value(host));
  return argv;
}

Result<std::string> open_ssh_terminal(std::string_view host, const std::string& port, std::string_view username,
                                      const ConnectionLauncher& launcher) {
  if (start(ssh_terminal_argv("x-terminal-emulator", host, port, username, true), launcher) ||
      start(ssh_terminal_argv("xterm", host, port, username, false), launcher))
    return std::string(kSshTerminalOpened);
  return fail(Error(kSshClientUnavailable));
}

}  // namespace

ConnectionLauncher desktop_connection_launcher() { return {platform::inherited_environment}; }

Result<std::string> launch_server_connection(const ServerConnectionInput& input, const ConnectionLauncher& launcher) {
  const std::optional<Kind> kind = kind_of(input.protocol);
  if (!kind) return fail(Error(kUnsupportedConnectionProtocol));
  const std::string_view host = trim_white_space(input.host);
  if (host.empty() || !plain_value(host, kMaxHostBytes, U"\"'`")) return fail(Error(kInvalidConnectionHost));
  const std::optional<std::string> port = port_text(input.port, *kind);
  if (!port) return fail(Error(kInvalidConnectionPort));
  const std::string_view username = trim_white_space(input.username);
  if (!plain_value(username, kMaxUsernameBytes, U"\"'@`")) return fail(Error(kInvalidConnectionUsername));
  if (*kind == Kind::rdp) return open_rdp_client(host, *port, launcher);
  return open_ssh_terminal(host, *port, username, launcher);
}

void register_server_connection_commands(CommandRegistry& commands, std::shared_ptr<const ConnectionLauncher> launcher) {
  commands.add_sync("launch_server_connection", params(arg<ServerConnectionInput>("input")),
                    [launcher](const ServerConnectionInput& input) { return launch_server_connection(input, *launcher); });
}

}  // namespace tessaryn::app
