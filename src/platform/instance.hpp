#pragma once
// One desktop instance per user: an flock()ed lock file in the runtime folder decides the primary,
// and a Unix socket beside it lets a second start ask the primary to show its window.
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/result.hpp"

namespace tessaryn::platform {

inline constexpr const char* kInstanceLockName = "desktop.lock";
inline constexpr const char* kActivationSocketName = "activate.sock";

// The primary instance's lock. The lock is the open file description, so it lives exactly as long
// as this object (or the process) does.
class InstanceLock {
 public:
  enum class Outcome { Primary, AlreadyRunning };

  // Takes the lock on `runtime_dir`/desktop.lock without waiting. Primary: *this holds it.
  // An error (the file cannot be opened, flock fails other than "held by someone else") means
  // there is no guard at all.
  static Result<Outcome> acquire(const std::filesystem::path& runtime_dir, InstanceLock& holder);

  InstanceLock() = default;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();
  bool held() const noexcept { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The primary's activation endpoint. Bound at once (so a second start that connects early waits
// in the backlog), served from start() on by a thread that calls `on_activate` for each peer of
// the allowed user; peers of any other user are dropped unheard.
class ActivationServer {
 public:
  ActivationServer() = default;
  ActivationServer(const ActivationServer&) = delete;
  ActivationServer& operator=(const ActivationServer&) = delete;
  ~ActivationServer();

  // Replaces a stale socket file (only the lock holder may call this) and listens.
  Status bind(const std::filesystem::path& runtime_dir, uid_t allowed_uid);
  void start(std::function<void()> on_activate);
  void stop();

 private:
  void serve();
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd that ends the serving thread
  uid_t allowed_uid_ = 0;
  std::function<void()> on_activate_;
  std::thread thread_;
};

// The second start's side: connect, check that the listener is the same user, send the request.
Status request_activation(const std::filesystem::path& runtime_dir);

}  // namespace tessaryn::platform
