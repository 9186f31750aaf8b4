/*
 * Serves random bytes from getrandom and time from the system clock, each through one shared
 * instance built on first use.
 */
#include "common/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace tessaryn {
namespace {

class OsRandom final : public RandomSource {
 public:
  Status fill(std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
      if (n < 0) {
        // Interrupted by a signal before any byte came: done is unchanged, so the same request is
        // repeated.
        if (errno == EINTR) continue;
        return fail(std::strerror(errno));
      }
      // A call may deliver less than asked: 256 of 1000 bytes leaves 744 to fetch at offset 256.
      done += static_cast<std::size_t>(n);
    }
    return ok();
  }
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

RandomSource& system_random() {
  static OsRandom source;
  return source;
}

const Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace tessaryn
