/*
 * Fills a buffer from a given offset of a descriptor, and closes descriptors together with their
 * owner.
 */
#include "release/file_io.hpp"

#include <unistd.h>

#include <cerrno>

namespace tessaryn::update {

bool read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended early, so this fails instead of looping.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tessaryn::update
