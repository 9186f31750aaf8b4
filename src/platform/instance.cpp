/*
 * Elects one primary per runtime folder with a non-blocking flock, and carries a later start's
 * wish to be shown to that primary over a Unix socket. The primary takes the lock, then binds the
 * activation server, then starts its thread; a start that finds the lock taken can call
 * request_activation. Both ends check the other's uid before going on. The serving thread sleeps
 * on the listening socket and an eventfd, through which stop() ends it.
 */
#include "platform/instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/bridge_socket.hpp"
#include "platform/os_error.hpp"

namespace tessaryn::platform {

namespace {

constexpr std::string_view kActivateRequest = "activate\n";

Result<sockaddr_un> socket_address(const std::filesystem::path& runtime_dir) {
  return unix_socket_address(runtime_dir, kActivationSocketName);
}

}  // namespace

Result<InstanceLock::Outcome> InstanceLock::acquire(const std::filesystem::path& runtime_dir,
                                                    InstanceLock& holder) {
  const auto path = runtime_dir / kInstanceLockName;
  // The file itself means nothing and is never deleted; only the flock on it counts. O_NOFOLLOW
  // makes a symbolic link at this path an error.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("{}: {}", path.string(), os_error_text(errno)));
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved because close may overwrite errno.
    const int err = errno;
    close(fd);
    if (err == EWOULDBLOCK) return Outcome::AlreadyRunning;
    return fail(fmt::format("{}: {}", path.string(), os_error_text(err)));
  }
  // Reached only with the new lock in hand, so a failed attempt leaves the holder's earlier lock
  // untouched.
  if (holder.fd_ >= 0) close(holder.fd_);
  holder.fd_ = fd;
  return Outcome::Primary;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) close(fd_);
}

Status ActivationServer::bind(const std::filesystem::path& runtime_dir, uid_t allowed_uid) {
  auto addr = socket_address(runtime_dir);
  if (!addr) return fail(addr.error());
  allowed_uid_ = allowed_uid;
  // A socket file left by a primary that died; nobody else can hold the instance lock now.
  if (unlink(addr->sun_path) != 0 && errno != ENOENT) return fail(os_error_text(errno));
  // Non-blocking, so that accept4 cannot hang, and stop() with it, when a peer vanishes between
  // poll and accept.
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) return fail(os_error_text(errno));
  if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      listen(listen_fd_, 8) != 0) {
    const int err = errno;
    close(listen_fd_);
    listen_fd_ = -1;
    return fail(fmt::format("{}: {}", addr->sun_path, os_error_text(err)));
  }
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  if (wake_fd_ < 0) return fail(os_error_text(errno));
  return ok();
}

void ActivationServer::start(std::function<void()> on_activate) {
  on_activate_ = std::move(on_activate);
  thread_ = std::thread([this] { serve(); });
}

void ActivationServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accepting, so a stop wins over peers still waiting in the backlog.
    if (fds[1].revents != 0) return;
    const int peer = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) continue;
    if (peer_uid_is(peer, allowed_uid_)) {
      // The request carries nothing but the wish to be shown; its bytes only need to be read.
      char buffer[32];
      pollfd in{peer, POLLIN, 0};
      // A silent peer holds up the thread for at most 1000 ms and still counts as an activation.
      if (poll(&in, 1, 1000) > 0) (void)!read(peer, buffer, sizeof buffer);
      // Runs on the serving thread, so the callback must not call stop(), which would join the
      // thread from itself.
      if (on_activate_) on_activate_();
    }
    close(peer);
  }
}

void ActivationServer::stop() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
}

ActivationServer::~ActivationServer() {
  // The thread polls both descriptors, so it has to end before they are closed. After an earlier
  // stop() this does nothing.
  stop();
  if (listen_fd_ >= 0) close(listen_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

Status request_activation(const std::filesystem::path& runtime_dir) {
  auto addr = socket_address(runtime_dir);
  if (!addr) return fail(addr.error());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(os_error_text(errno));
  Status result = ok();
  // Connecting succeeds as soon as the peer is queued in the backlog, so an ok result means the
  // request was sent, not that it was acted on.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    result = fail(os_error_text(errno));
  } else if (!peer_uid_is(fd, getuid())) {
    result = fail("the activation socket belongs to another user");
  } else if (send(fd, kActivateRequest.data(), kActivateRequest.size(), MSG_NOSIGNAL) < 0) {
    result = fail(os_error_text(errno));
  }
  close(fd);
  return result;
}

}  // namespace tessaryn::platform
