#pragma once
// Small pieces the download, the signature check and the installer share.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessaryn::update {

// All of `out` from `offset` of the open file; false on an error or an early end.
bool read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out);

// Whether two paths name the same place part by part: repeated or trailing separators and "."
// parts make no difference, the text of every other part (letter case included) must match.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// A digest as the update writes it: 64 upper-case hexadecimal characters.
std::string upper_hex(std::span<const std::uint8_t> bytes);
// 64 characters, each 0-9, a-f or A-F.
bool is_hex_digest(std::string_view text);
// ASCII a-z in upper case.
std::string ascii_upper(std::string_view text);

// The SHA-256 of the whole file (read in blocks from its start) in upper_hex form; nullopt when
// it cannot be read.
std::optional<std::string> file_digest(int fd);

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

// The file at `path` opened for reading, never through a symbolic link as its last component.
OpenFile open_for_reading(const std::string& path);

}  // namespace tessaryn::update
