/*
 * Compares the offset clock with the real system clock while its file is missing, rewritten and
 * filled with unusable text.
 */
#include "server/main/offset_clock.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "fakes/test_tls.hpp"
#include "support/files.hpp"

namespace tessaryn::server::cli {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;

struct TempFolder {
  TempFolder() : path(fakes::make_temp_folder("tessaryn-clock-test")) {}
  ~TempFolder() { fs::remove_all(path); }
  std::string path;
};

// The clock read between two readings of the system clock, less the offset, lies between them.
bool moved_by(const Clock& clock, std::chrono::milliseconds offset) {
  const auto before = system_clock().now();
  const auto read = clock.now();
  const auto after = system_clock().now();
  return read - offset >= before && read - offset <= after;
}

TEST(OffsetFileClock, AddsTheFilesMillisecondsReadAtEveryReading) {
  TempFolder t;
  const std::string file = t.path + "/offset";
  // Built before the file exists and kept for the whole test, so a value cached by the clock would
  // show.
  const OffsetFileClock clock(file);
  EXPECT_TRUE(moved_by(clock, std::chrono::milliseconds(0))) << "no file: the system time";
  // 48 × 3,600,000 ms, with the newline an editor would leave.
  testing::write_file_text(file, "172800000\n");
  EXPECT_TRUE(moved_by(clock, hours(48)));
  testing::write_file_text(file, " -3600000 ");
  EXPECT_TRUE(moved_by(clock, -hours(1)));
  // Number with trailing text, two numbers, a lone sign and a value too large for 64 bits: each
  // must give offset zero, not a partial number.
  for (const char* bad : {"", "48h", "1e9", "12 34", "+", "99999999999999999999999"}) {
    testing::write_file_text(file, bad);
    EXPECT_TRUE(moved_by(clock, std::chrono::milliseconds(0))) << bad;
  }
}

}  // namespace
}  // namespace tessaryn::server::cli
