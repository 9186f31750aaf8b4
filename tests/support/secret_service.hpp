#pragma once
// Tests of the Secret Service road need the private one scripts/test starts (its own D-Bus session
// and gnome-keyring-daemon). Outside CI a machine without it skips them; under CI=true a missing
// Secret Service is a failure, so the road is never silently left untested.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string_view>

#include "platform/secret_service.hpp"

namespace tessaryn::testing {

inline bool running_under_ci() {
  const char* ci = ::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace tessaryn::testing

#define TESSARYN_REQUIRE_SECRET_SERVICE()                                                              \
  do {                                                                                                 \
    if (!::tessaryn::platform::secret_service_answers()) {                                            \
      if (::tessaryn::testing::running_under_ci())                                                     \
        FAIL() << "no Secret Service answers (scripts/with-secret-service starts a private one)";      \
      GTEST_SKIP() << "no Secret Service answers; run under scripts/with-secret-service";              \
    }                                                                                                  \
  } while (false)

// The process's session bus pointed at nothing, for tests of the road without a Secret Service.
#define TESSARYN_WITHOUT_SESSION_BUS()                                                                 \
  do {                                                                                                 \
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tessaryn-no-bus", 1);                \
    ::unsetenv("XDG_RUNTIME_DIR");                                                                     \
  } while (false)
