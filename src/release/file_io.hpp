#pragma once
// The two file pieces the release check reads with: whole ranges of an open file, and a
// descriptor closed with its owner.
#include <cstdint>
#include <span>

namespace tessaryn::update {

// All of `out` from `offset` of the open file; false on an error or an early end.
bool read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out);

// A file descriptor closed with its owner; -1 when the open failed.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace tessaryn::update
