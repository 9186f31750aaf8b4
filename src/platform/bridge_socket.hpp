#pragma once
// The browser bridge's local endpoint: a Unix stream socket in the per-user runtime folder, the
// Linux stand-in for the named pipe between the native-messaging host and the desktop. Both sides
// check who is at the other end (SO_PEERCRED), and every read and write is bounded by a deadline,
// so a silent or stalled peer cannot hold the desktop's single bridge thread.
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "common/result.hpp"

namespace tessaryn::platform {

inline constexpr const char* kBridgeSocketName = "TessarynBrowserBridge-v1";
// What the host reports for every way of not reaching a trustworthy desktop.
inline constexpr std::string_view kDesktopNotRunning = "desktop_not_running";
// What accept() answers once the listener was stopped.
inline constexpr std::string_view kListenerStopped = "listener_stopped";

using Deadline = std::chrono::steady_clock::time_point;

// Whether the process at the other end of a connected Unix socket runs as `uid`.
bool peer_uid_is(int fd, uid_t uid);

// The address of the socket `name` in `dir`; fails when the path does not fit.
Result<sockaddr_un> unix_socket_address(const std::filesystem::path& dir, std::string_view name);

// One connected peer; closes its socket when it goes.
class BridgeConnection {
 public:
  // Takes ownership of a connected stream socket (a socketpair end in tests).
  explicit BridgeConnection(int fd) noexcept : fd_(fd) {}
  BridgeConnection(BridgeConnection&& other) noexcept;
  BridgeConnection& operator=(BridgeConnection&& other) noexcept;
  BridgeConnection(const BridgeConnection&) = delete;
  BridgeConnection& operator=(const BridgeConnection&) = delete;
  ~BridgeConnection();

  // Fills `out` completely. Fails ("closed", "timed out" or the system's text) when the peer ends
  // the stream first, the deadline passes, or the read fails.
  Status read_exact(std::span<std::uint8_t> out, Deadline deadline);
  // Writes every byte (never raising SIGPIPE); fails like read_exact.
  Status write_all(std::span<const std::uint8_t> bytes, Deadline deadline);

  int fd() const noexcept { return fd_; }

 private:
  Status wait(short events, Deadline deadline);
  int fd_ = -1;
};

// The desktop's listening socket. Created in a runtime folder that prepare_runtime_dir (or
// ensure_private_dir) has made private; a socket file left by an earlier desktop is replaced.
class BridgeListener {
 public:
  BridgeListener() = default;
  BridgeListener(BridgeListener&& other) noexcept;
  BridgeListener& operator=(BridgeListener&& other) noexcept;
  BridgeListener(const BridgeListener&) = delete;
  BridgeListener& operator=(const BridgeListener&) = delete;
  ~BridgeListener();

  static Result<BridgeListener> listen(const std::filesystem::path& runtime_dir, uid_t allowed_uid = getuid());

  // The next peer of the allowed user. A peer of any other user is closed unread and unanswered,
  // and the wait goes on. Fails when accepting fails or once stop() was called.
  Result<BridgeConnection> accept();
  // Ends the current and every later accept(); safe from any thread.
  void stop() noexcept;

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  int fd_ = -1;
  int wake_fd_ = -1;  // eventfd that stop() signals
  uid_t allowed_uid_ = 0;
  std::filesystem::path path_;
};

// The host's side: connects to the desktop's socket in `runtime_dir`. kDesktopNotRunning unless
// the folder is a real folder (not a link) of this user with mode 0700, a listener accepts, and
// that listener runs as this user. A listener whose backlog is full is retried for `busy_wait`.
Result<BridgeConnection> connect_bridge(const std::filesystem::path& runtime_dir,
                                        std::chrono::milliseconds busy_wait = std::chrono::milliseconds(3000));

}  // namespace tessaryn::platform
