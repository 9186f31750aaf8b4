#pragma once
// A test setting: the system clock moved by the number of milliseconds a file holds, read again
// at every reading of the clock, so a test moves a running server's time (or a stopped one's,
// for after its restart) by rewriting the file, never by waiting.
#include <string>

#include "common/random.hpp"

namespace tessaryn::server::cli {

class OffsetFileClock final : public Clock {
 public:
  explicit OffsetFileClock(std::string path) : path_(std::move(path)) {}
  // The system time plus the file's offset; the system time alone while the file is missing or
  // holds anything but one whole number (optional sign, surrounding white space).
  std::chrono::system_clock::time_point now() const override;

 private:
  std::string path_;
};

}  // namespace tessaryn::server::cli
