#pragma once
// What the two programs share. `tessaryn` carries every role but the window, so the roles without
// one (the browser host above all, started for every browser request) load no GUI library;
// `tessaryn-desktop` beside it is the same program with the window, and `tessaryn` hands a start
// that shows one over to it.
#include <string_view>

#include "app/roles.hpp"

namespace tessaryn::composition {

inline constexpr std::string_view kWindowProgramName = "tessaryn-desktop";

// The browser host and the composed application; the desktop's window is the caller's to add.
app::RoleHooks program_role_hooks(int argc, char** argv);

// Replaces this process with kWindowProgramName from this program's folder, with the same
// arguments; answers app::kExitWindowProgramFailed, after saying why, only when that failed.
int exec_window_program(char** argv);

}  // namespace tessaryn::composition
