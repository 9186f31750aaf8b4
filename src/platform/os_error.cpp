/*
 * Copies strerror's text into an owned string at once, with the number appended.
 */
#include "platform/os_error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace tessaryn::platform {

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

}  // namespace tessaryn::platform
