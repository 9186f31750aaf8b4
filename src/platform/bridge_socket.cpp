/*
 * Carries bytes between two processes of one user over a Unix stream socket. The listening side
 * binds its socket with listen() and takes peers from accept(); the connecting side goes through
 * connect_bridge(). Both end up with a BridgeConnection, which owns one descriptor and moves data
 * by alternating wait() with non-blocking calls until the span is done or the deadline passes.
 * Another thread ends accept() through stop(), which signals an eventfd polled beside the
 * listening socket.
 */
#include "platform/bridge_socket.hpp"

#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/os_error.hpp"

namespace tessaryn::platform {

namespace {

// The result stays within 0 to 1'000'000, so the cast to int cannot overflow and poll never sees a
// negative timeout, which would mean waiting forever. Fractions are cut off: 0.4 ms left gives 0,
// and poll then only looks once.
int remaining_ms(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 1'000'000 ? 1'000'000 : static_cast<int>(left.count());
}

// The folder must be ours alone: whoever can write in it could put a listener of their own there.
bool folder_is_private(const std::filesystem::path& dir) {
  // lstat makes a link fail the S_ISDIR test. The mask 07777 takes in the setuid, setgid and
  // sticky bits, so 02700 is refused just as 0750 is.
  struct stat st {};
  return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 07777) == 0700;
}

}  // namespace

Result<sockaddr_un> unix_socket_address(const std::filesystem::path& dir, std::string_view name) {
  const std::string path = (dir / name).string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equality is refused too, because the copy below also needs room for the closing NUL: with the
  // 108 bytes Linux gives sun_path, 107 characters is the longest path.
  if (path.size() >= sizeof addr.sun_path) return fail(fmt::format("{}: the socket path is too long", path));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

bool peer_uid_is(int fd, uid_t uid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred && cred.uid == uid;
}

// Leaving -1 behind keeps a single owner per descriptor, so the source's destructor closes
// nothing.
BridgeConnection::BridgeConnection(BridgeConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

BridgeConnection& BridgeConnection::operator=(BridgeConnection&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

BridgeConnection::~BridgeConnection() {
  if (fd_ >= 0) close(fd_);
}

Status BridgeConnection::wait(short events, Deadline deadline) {
  for (;;) {
    pollfd p{fd_, events, 0};
    // The time left is worked out anew on each pass, so repeated signals cannot stretch the
    // deadline. An error or hang-up also counts as ready; the recv or send that follows then
    // reports it.
    const int n = poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return ok();
    if (n == 0) return fail("timed out");
    if (errno != EINTR) return fail(os_error_text(errno));
  }
}

Status BridgeConnection::read_exact(std::span<std::uint8_t> out, Deadline deadline) {
  std::size_t done = 0;
  // Partial reads add up: 10 bytes arriving as 4 and 6 move done from 0 to 4 to 10. An empty span
  // succeeds without touching the socket. After a failure, bytes already taken are gone from the
  // stream, so the same read cannot simply be repeated.
  while (done < out.size()) {
    if (auto st = wait(POLLIN, deadline); !st) return st;
    const ssize_t n = recv(fd_, out.data() + done, out.size() - done, MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return fail("closed");
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return fail(os_error_text(errno));
    }
  }
  return ok();
}

Status BridgeConnection::write_all(std::span<const std::uint8_t> bytes, Deadline deadline) {
  std::size_t done = 0;
  // MSG_DONTWAIT lets send take just what fits now, even on a blocking socket, so control returns
  // to wait() and its deadline. A failure midway leaves the peer with the first `done` bytes at
  // most.
  while (done < bytes.size()) {
    if (auto st = wait(POLLOUT, deadline); !st) return st;
    // MSG_NOSIGNAL: a peer that went away ends the write with EPIPE, never the process.
    const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return fail(os_error_text(errno));
    }
  }
  return ok();
}

BridgeListener::BridgeListener(BridgeListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), wake_fd_(std::exchange(other.wake_fd_, -1)),
      allowed_uid_(other.allowed_uid_), path_(std::move(other.path_)) {}

BridgeListener& BridgeListener::operator=(BridgeListener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    if (wake_fd_ >= 0) close(wake_fd_);
    fd_ = std::exchange(other.fd_, -1);
    wake_fd_ = std::exchange(other.wake_fd_, -1);
    allowed_uid_ = other.allowed_uid_;
    path_ = std::move(other.path_);
  }
  return *this;
}

// The socket file stays on disk; the next listen() on that folder unlinks it, as bind would
// otherwise fail on the existing path.
BridgeListener::~BridgeListener() {
  if (fd_ >= 0) close(fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

Result<BridgeListener> BridgeListener::listen(const std::filesystem::path& runtime_dir, uid_t allowed_uid) {
  auto addr = unix_socket_address(runtime_dir, kBridgeSocketName);
  if (!addr) return fail(addr.error());
  BridgeListener listener;
  listener.allowed_uid_ = allowed_uid;
  listener.path_ = addr->sun_path;
  // A socket left by a desktop that ended; the runtime folder is ours alone, so nobody else put it there.
  if (unlink(addr->sun_path) != 0 && errno != ENOENT) return fail(fmt::format("{}: {}", addr->sun_path, os_error_text(errno)));
  // Non-blocking, so a peer that vanishes between poll and accept4 gives EAGAIN instead of a block
  // that stop() could not end. From here on, an early return closes the descriptors through the
  // listener's destructor.
  listener.fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener.fd_ < 0) return fail(os_error_text(errno));
  if (::bind(listener.fd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(listener.fd_, 16) != 0)
    return fail(fmt::format("{}: {}", addr->sun_path, os_error_text(errno)));
  listener.wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (listener.wake_fd_ < 0) return fail(os_error_text(errno));
  return listener;
}

Result<BridgeConnection> BridgeListener::accept() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    // Checked before the socket, so a stop wins over a peer already queued. The eventfd is not
    // read here, which keeps it readable and makes later calls fail at once.
    if (fds[1].revents != 0) return fail(std::string(kListenerStopped));
    const int peer = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) {
      // These concern a signal or a single lost peer, not the listener, so the wait resumes.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) continue;
      return fail(os_error_text(errno));
    }
    if (peer_uid_is(peer, allowed_uid_)) return BridgeConnection(peer);
    close(peer);
  }
}

void BridgeListener::stop() noexcept {
  // A listener that never listened, or was moved from, has nothing to wake. The write's result can
  // be ignored: it would find the counter full only if the eventfd were already readable.
  if (wake_fd_ < 0) return;
  const std::uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
}

Result<BridgeConnection> connect_bridge(const std::filesystem::path& runtime_dir, std::chrono::milliseconds busy_wait) {
  if (!folder_is_private(runtime_dir)) return fail(std::string(kDesktopNotRunning));
  auto addr = unix_socket_address(runtime_dir, kBridgeSocketName);
  if (!addr) return fail(std::string(kDesktopNotRunning));
  // Non-blocking, so a listener whose backlog is full is waited for only until `busy_wait` ends;
  // no socket or a refusal ends the attempt at once. Reads and writes poll with their own deadlines.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(std::string(kDesktopNotRunning));
  // Owns fd from here, so each return below closes it.
  BridgeConnection connection(fd);
  const Deadline until = std::chrono::steady_clock::now() + busy_wait;
  while (connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    if (errno == EINTR) continue;
    // EAGAIN is how a Unix socket reports a full backlog. With 3000 ms and pauses of 20 ms that
    // makes about 150 tries at most; a `busy_wait` of zero still gets one.
    if (errno != EAGAIN || std::chrono::steady_clock::now() >= until) return fail(std::string(kDesktopNotRunning));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!peer_uid_is(fd, getuid())) return fail(std::string(kDesktopNotRunning));
  return connection;
}

}  // namespace tessaryn::platform
