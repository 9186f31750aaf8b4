#pragma once
// The connect button of a server record: the remote-desktop client (xfreerdp) or an SSH session in
// a terminal window, started on the record's host, port and user name. Nothing of the record is
// ever read by a shell or taken for an option: the values are checked first, then each reaches the
// tool as one argument of its own through the one launcher (argv only, own session, /dev/null
// streams, reaped by its waiter thread), the host only after "--" and the user only after "-l".
// A terminal behind x-terminal-emulator may run its command through a shell, so there a host or
// user holding anything but letters, digits and "._:%@+,/=-" goes single-quoted.
// No password or key is ever passed on. The command answers once the tool has started.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "app/dispatcher.hpp"
#include "common/result.hpp"
#include "json/schema.hpp"

namespace tessaryn::app {

struct ServerConnectionInput {
  std::string protocol;
  std::string host;
  std::string port;
  std::string username;
};

inline constexpr std::string_view kRdpClientOpened = "rdp_client_opened";
inline constexpr std::string_view kSshTerminalOpened = "ssh_terminal_opened";
inline constexpr std::string_view kUnsupportedConnectionProtocol = "unsupported_connection_protocol";
inline constexpr std::string_view kInvalidConnectionHost = "invalid_connection_host";
inline constexpr std::string_view kInvalidConnectionPort = "invalid_connection_port";
inline constexpr std::string_view kInvalidConnectionUsername = "invalid_connection_username";
inline constexpr std::string_view kRdpClientUnavailable = "rdp_client_unavailable";
inline constexpr std::string_view kSshClientUnavailable = "ssh_client_unavailable";

inline constexpr std::string_view kSshWindowTitle = "Tessaryn SSH";

// What the tools run with: by default this process's own environment (its PATH finds them, its
// display shows them); tests give a PATH of fake tools.
struct ConnectionLauncher {
  std::function<std::map<std::string, std::string>()> environment;
};
ConnectionLauncher desktop_connection_launcher();

// Checks protocol, host, port and user name in that order (the first failure answers), then starts
// "xfreerdp /v:HOST:PORT" (an IPv6 host in brackets) or
// "x-terminal-emulator -T 'Tessaryn SSH' -e ssh -p PORT [-l USER] -- HOST" (host and user as shell
// words), with xterm and the plain arguments where x-terminal-emulator cannot be started.
Result<std::string> launch_server_connection(const ServerConnectionInput& input, const ConnectionLauncher& launcher);

void register_server_connection_commands(CommandRegistry& commands, std::shared_ptr<const ConnectionLauncher> launcher);

}  // namespace tessaryn::app

namespace tessaryn::json {

template <>
struct Schema<app::ServerConnectionInput> {
  using T = app::ServerConnectionInput;
  static constexpr std::string_view name = "ServerConnectionInput";
  static constexpr auto fields = std::make_tuple(required("protocol", &T::protocol), required("host", &T::host),
                                                 required("port", &T::port), required("username", &T::username));
  static T make_default() { return T{}; }
};

}  // namespace tessaryn::json
