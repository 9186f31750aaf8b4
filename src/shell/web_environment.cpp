/*
 * Clears the inspector variables from the process environment and tells whether one is still set,
 * with a build macro deciding whether they stay by default.
 */
#include "shell/web_environment.hpp"

#include <cstdlib>

namespace tessaryn::shell {

bool developer_tools_built() noexcept {
#ifdef TESSARYN_DEVTOOLS
  return true;
#else
  return false;
#endif
}

void drop_inspector_environment(bool keep) noexcept {
  if (keep) return;
  for (const char* name : kInspectorVariables) ::unsetenv(name);
}

bool inspector_environment_present() noexcept {
  for (const char* name : kInspectorVariables)
    if (std::getenv(name) != nullptr) return true;
  return false;
}

}  // namespace tessaryn::shell
