/*
 * Tests UUID generation with a repeating byte source for exact texts, with the default source for
 * shape and spread, and with a failing source for the abort. The shape check also runs alone on
 * accepted and refused texts. Cases share no state, since each builds its own random source or
 * uses the default one.
 */
#include "common/uuid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include "support/random.hpp"

namespace tessaryn {
namespace {

// Cycles through the given bytes until the output is full, so a single byte fills all sixteen
// places. The vector must not be empty, because the index is taken modulo its size.
class FixedRandom final : public RandomSource {
 public:
  explicit FixedRandom(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  Status fill(std::span<std::uint8_t> out) override {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = bytes_[i % bytes_.size()];
    return ok();
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

TEST(Uuid, SetsVersionAndVariantOverTheRandomBytes) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* uuid;
  };
  // Sixteen distinct bytes show the byte order and that only bytes 6 and 8 are altered: 06 becomes
  // 46 and 08 becomes 88.
  std::vector<std::uint8_t> counting(16);
  for (std::size_t i = 0; i < 16; ++i) counting[i] = static_cast<std::uint8_t>(i);
  const Case cases[] = {
      {{0x00}, "00000000-0000-4000-8000-000000000000"},
      {{0xff}, "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {counting, "00010203-0405-4607-8809-0a0b0c0d0e0f"},
      {{0xAB, 0xCD}, "abcdabcd-abcd-4bcd-abcd-abcdabcdabcd"},
  };
  for (const Case& c : cases) {
    FixedRandom random(c.bytes);
    EXPECT_EQ(new_uuid_v4(random), c.uuid);
  }
}

TEST(Uuid, SystemUuidsHaveTheShapeAndDiffer) {
  std::set<std::string> seen;
  std::set<char> variants;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = new_uuid_v4();
    // An assertion that ends the test, because the reads of id[14] and id[19] below need the full
    // length.
    ASSERT_EQ(id.size(), 36u);
    ASSERT_TRUE(is_uuid_text(id)) << id;
    EXPECT_TRUE(std::none_of(id.begin(), id.end(), [](char c) { return c >= 'A' && c <= 'F'; })) << id;
    EXPECT_EQ(id[14], '4') << id;
    // Position 19 is the first digit of byte 8, where two random bits remain under the fixed 10.
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    variants.insert(id[19]);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
  EXPECT_EQ(variants.size(), 4u);  // 2000 draws reach all four variant digits
}

TEST(Uuid, IsUuidText) {
  EXPECT_TRUE(is_uuid_text("00010203-0405-4607-8809-0a0b0c0d0e0f"));
  EXPECT_TRUE(is_uuid_text("ABCDEF01-2345-6789-ABCD-EF0123456789"));
  EXPECT_TRUE(is_uuid_text("00000000-0000-0000-0000-000000000000"));  // shape only
  const char* refused[] = {
      "",
      "00010203-0405-4607-8809-0a0b0c0d0e0",    // short
      "00010203-0405-4607-8809-0a0b0c0d0e0f0",  // long
      "000102030405-4607-8809-0a0b0c0d0e0f-",   // hyphens moved
      "00010203-0405-4607-8809_0a0b0c0d0e0f",   // other separator
      "0001020g-0405-4607-8809-0a0b0c0d0e0f",   // non-hex
      "{0010203-0405-4607-8809-0a0b0c0d0e0f}",
      "00010203040546078809 0a0b0c0d0e0f0000",
  };
  for (const char* text : refused) EXPECT_FALSE(is_uuid_text(text)) << text;
}

// The aborting call runs in a child process whose stderr is matched against the text, so the
// message has to be out before the abort.
TEST(UuidDeathTest, FailingRandomSourceIsFatal) {
  tessaryn::testing::FailingRandom random("Function not implemented");
  EXPECT_DEATH(new_uuid_v4(random), "could not retrieve random bytes for uuid: Function not implemented");
}

}  // namespace
}  // namespace tessaryn
