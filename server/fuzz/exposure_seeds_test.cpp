// The exposure target's own checks over its committed seeds, in the ordinary test build.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

TEST(ExposureProxySeeds, EverySeedPassesTheTargetsChecks) {
  int ran = 0;
  for (const auto& entry : std::filesystem::directory_iterator(TESSARYN_EXPOSURE_FUZZ_SEEDS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string input{std::istreambuf_iterator<char>(in), {}};
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()), 0);
    ++ran;
  }
  EXPECT_GE(ran, 8);
}

}  // namespace
