#pragma once
// Whole-file reads and writes for tests: one copy, so test files compiled together share it.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace tessaryn::testing {

// The file's bytes, or "" when it cannot be opened. Read in blocks: tests read programs of many
// megabytes, which a read character by character walks slowly in the unoptimised sanitizer build.
inline std::string read_file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  char block[64 * 1024];
  while (in.read(block, sizeof block) || in.gcount() > 0) bytes.append(block, static_cast<std::size_t>(in.gcount()));
  return bytes;
}

// Replaces the file's bytes (creating it and its folders).
inline void write_file_text(const std::filesystem::path& path, std::string_view bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace tessaryn::testing
