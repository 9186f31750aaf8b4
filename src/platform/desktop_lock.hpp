#pragma once
// The moments the desktop tells us the user is away, when an open vault should lock: the machine
// going to sleep (logind's PrepareForSleep(true) on the system bus), this session being locked
// (logind's Session.Lock for the session of this process), and a screen saver starting
// (ActiveChanged(true) of org.freedesktop.ScreenSaver or org.gnome.ScreenSaver on the session
// bus). Without a bus the watch has nothing to listen to and stays silent.
#include <functional>
#include <memory>
#include <string_view>

#include "common/device.hpp"

namespace tessaryn::platform {

enum class DesktopLockReason { sleep, session_locked, screen_saver };

// "sleep", "session_locked", "screen_saver".
std::string_view desktop_lock_reason_name(DesktopLockReason reason);

class DesktopLockWatch {
 public:
  using Handler = std::function<void(DesktopLockReason)>;

  // Connects to the buses named by DBUS_SESSION_BUS_ADDRESS and DBUS_SYSTEM_BUS_ADDRESS (the
  // system bus's well-known socket when that is unset) and subscribes; answers once every
  // subscription is in force at the bus. `handler` runs on the watch's own thread, once per
  // signal. A bus that cannot be reached is left out.
  static std::unique_ptr<DesktopLockWatch> start(Handler handler, const EnvLookup& env = process_environment);

  // Whether any bus was reached.
  bool listening() const;

  ~DesktopLockWatch();
  DesktopLockWatch(const DesktopLockWatch&) = delete;
  DesktopLockWatch& operator=(const DesktopLockWatch&) = delete;

  struct State;

 private:
  explicit DesktopLockWatch(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tessaryn::platform
