// After a lock nothing of the vault's records is left in the process: the probe
// (lock_wipe_probe_test.cpp) unlocks, reveals, copies, answers a bridge fill, takes a bridge
// capture, saves and locks, and scans its own memory for the three record passwords.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "platform/launcher.hpp"
#include "vault/store/store_test_support.hpp"

namespace tessaryn::app {
namespace {

// A password of 24 letters and digits, new for each run: no copy of it exists before the probe makes one.
std::string fresh_password() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  std::string out;
  for (int i = 0; i < 24; ++i) out.push_back(kAlphabet[randombytes_uniform(kAlphabet.size())]);
  return out;
}

TEST(LockWipe, NoRecordPasswordIsLeftInTheProcessAfterALock) {
  ASSERT_GE(sodium_init(), 0);
  vault::testing::TempDir dir;
  const std::string secrets = dir / "secrets";
  const std::string report = dir / "report";
  {
    const int fd = ::open(secrets.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string text;
    for (int k = 0; k < 3; ++k) text += fresh_password() + "\n";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  platform::LaunchRequest request;
  request.argv = {TESSARYN_LOCK_WIPE_PROBE, secrets, report};
  request.environment = platform::inherited_environment();
  request.environment["TMPDIR"] = dir.path();
  auto probe = platform::launch(request);
  ASSERT_TRUE(probe) << probe.error();
  const int code = probe->wait();
  std::ifstream in(report);
  std::stringstream text;
  text << in.rdbuf();
  ASSERT_EQ(code, 0) << text.str();

  std::string word;
  std::vector<std::size_t> open(3), locked(3);
  text >> word >> open[0] >> open[1] >> open[2];
  ASSERT_EQ(word, "open") << text.str();
  text >> word >> locked[0] >> locked[1] >> locked[2];
  ASSERT_EQ(word, "locked") << text.str();
  // While the vault is open its document holds each password: the scan finds what it looks for.
  for (std::size_t k = 0; k < 3; ++k) EXPECT_GE(open[k], 1u) << "password " << k;
  EXPECT_EQ(locked, (std::vector<std::size_t>{0, 0, 0})) << text.str();
}

}  // namespace
}  // namespace tessaryn::app
