/*
 * Adds the offset held in a small text file to the system time, opening the file anew at each
 * reading and counting an unusable one as zero, so now has no failure to report.
 */
#include "server/main/offset_clock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdint>

namespace tessaryn::server::cli {
namespace {

std::int64_t offset_in(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  char buffer[64];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  // A full buffer may hold a cut-off number, so at most 63 bytes are accepted.
  if (n <= 0 || n == static_cast<ssize_t>(sizeof buffer)) return 0;
  std::string_view text(buffer, static_cast<std::size_t>(n));
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t offset = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), offset);
  // from_chars stops at the first character it cannot use: 48h gives 48 but leaves the h, so the
  // result is 0.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
  return offset;
}

}  // namespace

std::chrono::system_clock::time_point OffsetFileClock::now() const {
  return system_clock().now() + std::chrono::milliseconds(offset_in(path_));
}

}  // namespace tessaryn::server::cli
