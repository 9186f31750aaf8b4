#pragma once
// The web engine reads switches from the process environment when its first context is made. Three
// of them list the page for remote inspection (over a loopback TCP port that every local user can
// reach, or over a pipe), which would hand the unlocked vault to whoever connects: outside builds
// with developer tools they are removed before anything else runs.
#include <array>
#include <string_view>

namespace tessaryn::shell {

inline constexpr std::array<const char*, 3> kInspectorVariables = {
    "WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER", "WEBKIT_INSPECTOR_PIPE"};

// Whether this build has the web engine's developer tools (Debug builds).
bool developer_tools_built() noexcept;

// Removes kInspectorVariables from the process environment unless `keep`. Not thread-safe (the
// environment is not): called first thing in main(), before any thread exists.
void drop_inspector_environment(bool keep = developer_tools_built()) noexcept;

// Whether any of kInspectorVariables is set (the window checks this before its web context).
bool inspector_environment_present() noexcept;

}  // namespace tessaryn::shell
