#pragma once
// The desktop window on Linux: a GTK3 window holding a WebKitGTK view of the embedded front end,
// the tray icon, the global emergency shortcut (X11) and the shell operations the page asks for.
#include <string>

#include "app/app.hpp"
#include "platform/instance.hpp"
#include "platform/user_presence.hpp"

namespace tessaryn::shell {

// The desktop role with its window (app::RoleHooks::run_desktop): produces the application
// context, runs the set-up (data folder, window, tray, shortcut), starts `activation`, prints
// "tessaryn: ready", and runs the event loop until a quit or SIGTERM/SIGINT/SIGHUP. Answers the
// exit code. `presence` (may be null) is the store's confirmation check: the window's modal
// prompt becomes its prompt.
int run_desktop(app::App& app, platform::ActivationServer& activation, platform::PamUserPresence* presence = nullptr);

// A modal error dialog saying that the start failed and why (app::RoleHooks::show_start_failure);
// nothing when no display can be opened.
void show_start_failure_dialog(const std::string& message);

}  // namespace tessaryn::shell
