/*
 * Checks the cryptographic wrappers in three ways: against published test vectors, against a
 * second implementation (OpenSSL's HKDF, the b3sum tool), and against themselves through round
 * trips, tampered inputs and wrong sizes. The vector structs hold expected values as hex or
 * encoded text; a test loops over them, builds the input bytes with the small helpers at the top,
 * calls the wrapper and compares the result as hex. Where a Result is dereferenced, an ASSERT on
 * it comes first, because going on with a failed one would read a value that is not there. Error
 * texts are compared literally, so changing a message in the wrappers breaks tests here. The tests
 * build their own inputs and do not depend on the order they run in.
 */
#include "common/crypto.hpp"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/encoding.hpp"

namespace tessaryn {
namespace {

// Bad hex is recorded as a non-fatal failure and gives an empty vector, so the calling test runs
// on; its later mismatches are then a consequence of the typo, and the "bad hex" line is the one
// to read first.
std::vector<std::uint8_t> unhex(std::string_view text) {
  auto bytes = hex_decode(text);
  EXPECT_TRUE(bytes.has_value()) << "bad hex in test: " << text;
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

// Comparing as hex rather than as bytes makes a failed EXPECT_EQ print two strings that can be
// held against the published ones. The expected texts are lower case, so hex_encode has to produce
// lower case too.
std::string hex(std::span<const std::uint8_t> bytes) { return hex_encode(bytes); }


// The round brackets matter: they pick the count-and-value constructor, while braces would be
// taken as a list of two elements.
std::vector<std::uint8_t> repeated(std::uint8_t value, std::size_t count) {
  return std::vector<std::uint8_t>(count, value);
}

// The cast wraps modulo 256. The longest run used here, first 0xb0 with 80 bytes, ends exactly at
// 0xff (176 + 79 = 255).
std::vector<std::uint8_t> counting(std::uint8_t first, std::size_t count) {
  std::vector<std::uint8_t> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// =============================================================================================
// Argon2

// RFC 9106 section 5: m=32 KiB, t=3, p=4, password 32 x 0x01, salt 16 x 0x02, secret 8 x 0x03,
// associated data 12 x 0x04, tag length 32, version 0x13.
struct Rfc9106Vector {
  Argon2Type type;
  // Expected output as 64 lower-case hex digits, that is 32 bytes, the output length passed in the
  // loop below.
  const char* tag;
};

// The only known answers here that feed the secret and the associated data into the hash, and the
// only published ones for argon2d, so they guard the passing of those two fields to argon2_ctx.
TEST(Argon2Raw, Rfc9106Section5Vectors) {
  const Rfc9106Vector vectors[] = {
      {Argon2Type::d, "512b391b6f1162975371d30919734294f868e3be3984f3c1a13a4db9fabe4acb"},  // 5.1
      {Argon2Type::i, "c814d9d1dc7f37aa13f0d77f2494bda1c8de6b016dd388d29952a4c4672b6ce8"},  // 5.2
      {Argon2Type::id, "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659"}, // 5.3
  };
  const auto password = repeated(0x01, 32);
  const auto salt = repeated(0x02, 16);
  const auto secret = repeated(0x03, 8);
  const auto ad = repeated(0x04, 12);
  for (const Rfc9106Vector& v : vectors) {
    SCOPED_TRACE(static_cast<int>(v.type));
    // A fresh options object for each vector. Its two spans only point into the vectors declared
    // above the loop, which therefore have to outlive the call.
    Argon2Options options;
    options.type = v.type;
    options.version = Argon2Version::v19;
    options.secret = secret;
    options.associated_data = ad;
    // In order: 32 KiB of memory, 3 passes, 4 lanes, 32 bytes of output. 32 KiB is the least
    // Argon2 accepts for 4 lanes (8 KiB for each), so raising the lanes alone would turn this into
    // an error.
    auto tag = argon2_hash_raw(password, salt, 32, 3, 4, 32, options);
    ASSERT_TRUE(tag.has_value()) << tag.error();
    EXPECT_EQ(hex(tag->span()), v.tag);
  }
}

// The reference implementation's own test.c answers ("password", "somesalt", t=2, p=1, 32
// bytes): the raw hash and the PHC string, for version 16 and version 19. For version 16 test.c's
// string has no "$v=" (which libargon2 reads as version 16) while libargon2 writes "$v=16".
struct PhcVector {
  Argon2Type type;
  Argon2Version version;
  // Memory cost in KiB; it has to agree with the m= in both strings below. The time cost 2 and
  // parallelism 1 are not fields, because the test passes them as constants.
  std::uint32_t memory_kib;
  const char* raw;
  const char* reference;  // the string as test.c gives it
  const char* encoded;    // the string as libargon2 writes it
};

TEST(Argon2Phc, ReferenceKnownAnswers) {
  const PhcVector vectors[] = {
      {Argon2Type::i, Argon2Version::v16, 256, "fd4dd83d762c49bdeaf57c47bdcd0c2f1babf863fdeb490df63ede9975fccf06",
       "$argon2i$m=256,t=2,p=1$c29tZXNhbHQ$/U3YPXYsSb3q9XxHvc0MLxur+GP960kN9j7emXX8zwY",
       "$argon2i$v=16$m=256,t=2,p=1$c29tZXNhbHQ$/U3YPXYsSb3q9XxHvc0MLxur+GP960kN9j7emXX8zwY"},
      {Argon2Type::i, Argon2Version::v19, 256, "89e9029f4637b295beb027056a7336c414fadd43f6b208645281cb214a56452f",
       "$argon2i$v=19$m=256,t=2,p=1$c29tZXNhbHQ$iekCn0Y3spW+sCcFanM2xBT63UP2sghkUoHLIUpWRS8",
       "$argon2i$v=19$m=256,t=2,p=1$c29tZXNhbHQ$iekCn0Y3spW+sCcFanM2xBT63UP2sghkUoHLIUpWRS8"},
      {Argon2Type::id, Argon2Version::v19, 65536, "09316115d5cf24ed5a15a31a3ba326e5cf32edc24702987c02b6566f61913cf7",
       "$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc",
       "$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc"},
  };
  const auto password = text_bytes("password");
  const auto salt = text_bytes("somesalt");
  for (const PhcVector& v : vectors) {
    SCOPED_TRACE(v.reference);
    // Computed in the raw mode (argon2_ctx)...
    Argon2Options options;
    options.type = v.type;
    options.version = v.version;
    // The 2 and 1 are the t=2,p=1 of the strings in the table; a vector with other costs would
    // need them turned into fields.
    auto raw = argon2_hash_raw(password, salt, v.memory_kib, 2, 1, 32, options);
    ASSERT_TRUE(raw.has_value()) << raw.error();
    EXPECT_EQ(hex(raw->span()), v.raw);

    // ...in the encoded mode (argon2_hash), which carries the same bytes...
    auto encoded = argon2_hash_encoded(v.type, v.version, password, salt, v.memory_kib, 2, 1, 32);
    ASSERT_TRUE(encoded.has_value()) << encoded.error();
    EXPECT_EQ(encoded->view(), std::string_view(v.encoded));

    // ...and verified (argon2_verify), the type and version coming from the string alone.
    for (const char* text : {v.reference, v.encoded}) {
      if (text == v.encoded && std::string_view(text) == v.reference) break;  // same string, once is enough
      auto good = argon2_verify_encoded(text, password);
      ASSERT_TRUE(good.has_value()) << good.error();
      EXPECT_TRUE(*good) << text;
    }
    // One letter off in the last place. The wrapper has to answer this with a value of false, not
    // an error, which is why the presence of a value is asserted before the value is looked at.
    auto wrong = argon2_verify_encoded(v.reference, text_bytes("passwore"));
    ASSERT_TRUE(wrong.has_value()) << wrong.error();
    EXPECT_FALSE(*wrong);
  }
}

// Covers the pairs that the known answers leave out, such as argon2d and version 16 argon2id. The
// costs are small (64 KiB, one pass, two lanes) because six hashes and twelve verifications are
// run; a hash of 24 bytes also shows that the length is read back from the string and not assumed
// to be 32.
TEST(Argon2Phc, RoundTripsEveryTypeAndVersion) {
  const auto salt = text_bytes("0123456789abcdef");
  for (Argon2Type type : {Argon2Type::d, Argon2Type::i, Argon2Type::id}) {
    for (Argon2Version version : {Argon2Version::v16, Argon2Version::v19}) {
      auto encoded = argon2_hash_encoded(type, version, text_bytes("correct horse"), salt, 64, 1, 2, 24);
      ASSERT_TRUE(encoded.has_value()) << encoded.error();
      const std::string_view text = encoded->view();
      // The closing $ is part of the prefix on purpose: "$argon2i" alone would also match the
      // start of an "$argon2id$" string and let a wrong type pass.
      const char* prefix = type == Argon2Type::d ? "$argon2d$" : type == Argon2Type::i ? "$argon2i$" : "$argon2id$";
      EXPECT_TRUE(text.starts_with(prefix)) << text;
      EXPECT_NE(text.find(version == Argon2Version::v19 ? "$v=19$" : "$v=16$"), std::string_view::npos) << text;
      EXPECT_NE(text.find("$m=64,t=1,p=2$"), std::string_view::npos) << text;
      // The text is a view into the buffer owned by encoded, so encoded has to stay alive until
      // both verifications are done.
      auto good = argon2_verify_encoded(text, text_bytes("correct horse"));
      ASSERT_TRUE(good.has_value()) << good.error();
      EXPECT_TRUE(*good) << text;
      auto bad = argon2_verify_encoded(text, text_bytes("correct horsf"));
      ASSERT_TRUE(bad.has_value()) << bad.error();
      EXPECT_FALSE(*bad) << text;
    }
  }
}

TEST(Argon2Phc, VersionAndTypeComeFromTheString) {
  // The same raw hash under the other version, or another type, is a mismatch.
  const std::string v16 = "$argon2i$m=256,t=2,p=1$c29tZXNhbHQ$/U3YPXYsSb3q9XxHvc0MLxur+GP960kN9j7emXX8zwY";
  // Argon2 hashes the version and the type into its starting block, so the recomputed output
  // differs although password, salt and costs are the same.
  const std::string as_v19 = "$argon2i$v=19$m=256,t=2,p=1$c29tZXNhbHQ$/U3YPXYsSb3q9XxHvc0MLxur+GP960kN9j7emXX8zwY";
  const std::string as_v16_explicit =
      "$argon2i$v=16$m=256,t=2,p=1$c29tZXNhbHQ$/U3YPXYsSb3q9XxHvc0MLxur+GP960kN9j7emXX8zwY";
  // No "$v=" here, so it is read as version 16 like the first string; the type is the one thing
  // that differs.
  const std::string as_id = "$argon2id$m=256,t=2,p=1$c29tZXNhbHQ$/U3YPXYsSb3q9XxHvc0MLxur+GP960kN9j7emXX8zwY";
  // Comparing whole Results separates three outcomes: true, false and an error. An error would
  // fail the two checks for false below, where a plain test of "not true" would let it through.
  EXPECT_EQ(argon2_verify_encoded(v16, text_bytes("password")), Result<bool>(true));
  EXPECT_EQ(argon2_verify_encoded(as_v16_explicit, text_bytes("password")), Result<bool>(true));
  EXPECT_EQ(argon2_verify_encoded(as_v19, text_bytes("password")), Result<bool>(false));
  EXPECT_EQ(argon2_verify_encoded(as_id, text_bytes("password")), Result<bool>(false));
}

TEST(Argon2Phc, TamperedHashIsAMismatchNotAnError) {
  std::string encoded = "$argon2i$v=19$m=256,t=2,p=1$c29tZXNhbHQ$iekCn0Y3spW+sCcFanM2xBT63UP2sghkUoHLIUpWRS8";
  // Finds the first digit after the last $, which is the start of the hash. The last digit would
  // be a poor choice: 32 bytes fill 43 digits with two bits to spare, and a change there could set
  // a spare bit and give a decoding error instead of a mismatch.
  const std::size_t hash_start = encoded.rfind('$') + 1;
  // The choice between A and B guarantees a real change whatever digit stood there; here the digit
  // is i, so it becomes A.
  encoded[hash_start] = encoded[hash_start] == 'A' ? 'B' : 'A';
  auto result = argon2_verify_encoded(encoded, text_bytes("password"));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_FALSE(*result);

  // A tampered salt too.
  std::string salted = "$argon2i$v=19$m=256,t=2,p=1$c29tZXNhbHQ$iekCn0Y3spW+sCcFanM2xBT63UP2sghkUoHLIUpWRS8";
  // Both spellings are 11 digits and decode to 8 bytes: "somesalt" becomes "womesalt". The string
  // stays well formed, so the password is really hashed under another salt and the outcome is a
  // mismatch.
  salted.replace(salted.find("c29tZXNhbHQ"), 11, "d29tZXNhbHQ");
  EXPECT_EQ(argon2_verify_encoded(salted, text_bytes("password")), Result<bool>(false));
}

TEST(Argon2Phc, MalformedStringsAreErrors) {
  // Taken from the library at run time, so the expectations below follow libargon2's own wording
  // instead of a copy of it.
  const std::string decoding_fail = argon2_error_message(ARGON2_DECODING_FAIL);
  // These fail on the type prefix, before libargon2 gets to decode anything. The "$argon2x$"
  // string is otherwise complete, so it shows that the exact type name is checked and not just the
  // word argon2.
  for (const char* bad : {"", "password", "$argon2x$v=19$m=256,t=2,p=1$c29tZXNhbHQ$iekCn0Y3spW+sCcFanM2xBT63UP2sghkUoHLIUpWRS8",
                          "$scrypt$ln=16,r=8,p=1$aM15713r3Xsvxbi31lqr1Q$nFNh2CVHVjNldFVKDHDlm4CbdRSCdEBsjjJxD+iCs5E"}) {
    auto result = argon2_verify_encoded(bad, text_bytes("password"));
    ASSERT_FALSE(result.has_value()) << bad;
    EXPECT_EQ(result.error(), "unsupported argon2 hash string");
  }
  // libargon2 reads "!!!!" as an empty hash and says so; any error will do there.
  auto bad_base64 = argon2_verify_encoded("$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$!!!!", text_bytes("password"));
  ASSERT_FALSE(bad_base64.has_value());
  EXPECT_FALSE(bad_base64.error().empty());
  // A salt whose last Base64 digit has non-zero trailing bits.
  auto loose_salt = argon2_verify_encoded(
      "$argon2i$v=19$m=256,t=2,p=1$c29tZXNhbHR$iekCn0Y3spW+sCcFanM2xBT63UP2sghkUoHLIUpWRS8", text_bytes("password"));
  ASSERT_FALSE(loose_salt.has_value());
  // Eight salt bytes are 64 bits, but 11 Base64 digits carry 66, so the last two bits must be
  // zero. The usual last digit Q is 010000; R is 010001 and sets one of them.
  EXPECT_EQ(loose_salt.error(), decoding_fail);
  // All of these get past the type prefix and then break the layout: cut off after the type, after
  // the memory cost and after the salt, then t= placed before m=, and last a stray $ behind a
  // complete hash.
  for (const char* bad : {"$argon2id$", "$argon2id$v=19$m=65536",
                          "$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ",
                          "$argon2id$v=19$t=2,m=65536,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc",
                          "$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc$"}) {
    auto result = argon2_verify_encoded(bad, text_bytes("password"));
    ASSERT_FALSE(result.has_value()) << bad;
    EXPECT_EQ(result.error(), decoding_fail) << bad;
  }
  // An embedded NUL would hide the tail from libargon2; it is refused.
  std::string with_nul = "$argon2i$v=19$m=256,t=2,p=1$c29tZXNhbHQ$iekCn0Y3spW+sCcFanM2xBT63UP2sghkUoHLIUpWRS8";
  // The NUL has to be pushed as a single character: appending a literal such as "\0junk" would
  // stop at its first byte and add nothing. What stands before it is a valid string for this
  // password, so a wrapper that passed on just the C string would answer true.
  with_nul.push_back('\0');
  with_nul += "junk";
  auto result = argon2_verify_encoded(with_nul, text_bytes("password"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), decoding_fail);
  // Known version numbers only (libargon2 itself would hash any number into H0 and answer false).
  for (const char* bad : {"$argon2i$v=42$m=256,t=2,p=1$c29tZXNhbHQ$iekCn0Y3spW+sCcFanM2xBT63UP2sghkUoHLIUpWRS8",
                          "$argon2i$v=190$m=256,t=2,p=1$c29tZXNhbHQ$iekCn0Y3spW+sCcFanM2xBT63UP2sghkUoHLIUpWRS8",
                          "$argon2i$v=$m=256,t=2,p=1$c29tZXNhbHQ$iekCn0Y3spW+sCcFanM2xBT63UP2sghkUoHLIUpWRS8"}) {
    auto result = argon2_verify_encoded(bad, text_bytes("password"));
    ASSERT_FALSE(result.has_value()) << bad;
    // The value 190 begins with 19, so a check that compares only the first two digits would
    // accept it; the empty number checks that no digits at all is not taken as a default version.
    EXPECT_EQ(result.error(), "unsupported argon2 version");
  }
}

// The lane count is hashed into the starting block and also sets how memory is divided, so p is
// part of the result and not just a matter of speed: a stored hash can be recomputed only with the
// same p. The repeated run shows that the four threads do not make the output depend on timing.
TEST(Argon2Raw, ParallelismChangesTheOutputDeterministically) {
  const auto salt = text_bytes("saltsaltsaltsalt");
  auto p1 = argon2id_hash_raw(text_bytes("pw"), salt, 1024, 2, 1, 32);
  auto p4 = argon2id_hash_raw(text_bytes("pw"), salt, 1024, 2, 4, 32);
  auto p4_again = argon2id_hash_raw(text_bytes("pw"), salt, 1024, 2, 4, 32);
  // Tests that all three Results hold a value; it says nothing about the bytes.
  ASSERT_TRUE(p1 && p4 && p4_again);
  EXPECT_EQ(p4->size(), 32u);
  EXPECT_FALSE(p1->equals(p4->span()));
  EXPECT_TRUE(p4->equals(p4_again->span()));
}

TEST(Argon2Raw, Argon2idIsTheDefaultOfTheGeneralForm) {
  const auto salt = text_bytes("saltsaltsaltsalt");
  auto simple = argon2id_hash_raw(text_bytes("pw"), salt, 256, 1, 2, 64);
  // Default-constructed options mean argon2id, version 19, no secret and no associated data, which
  // is what the short form has to use as well. Changing a default in Argon2Options breaks this
  // equality.
  auto general = argon2_hash_raw(text_bytes("pw"), salt, 256, 1, 2, 64, Argon2Options{});
  ASSERT_TRUE(simple && general);
  EXPECT_EQ(simple->size(), 64u);
  EXPECT_TRUE(simple->equals(general->span()));
  // A secret (pepper) changes the answer.
  const auto pepper = repeated(0x55, 16);
  Argon2Options peppered;
  // The secret is held as a span, so pepper has to be a named vector; assigning the temporary from
  // repeated() directly would leave the span dangling by the time of the call.
  peppered.secret = pepper;
  auto with_secret = argon2_hash_raw(text_bytes("pw"), salt, 256, 1, 2, 64, peppered);
  ASSERT_TRUE(with_secret);
  EXPECT_FALSE(simple->equals(with_secret->span()));
}

TEST(Argon2Raw, EmptyPasswordIsAllowed) {
  // The {} is a span with a null pointer and length zero, so the wrapper must be able to hand a
  // null password of no length to the library.
  auto out = argon2id_hash_raw({}, text_bytes("saltsaltsaltsalt"), 64, 1, 1, 16);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->size(), 16u);
}

// Each call spoils one argument of an otherwise valid set (16-byte salt, 64 KiB, 1 pass, 1 lane,
// 32 bytes). With two bad arguments, the text would depend on which of them libargon2 checks
// first.
TEST(Argon2Raw, BadParametersGiveLibargon2sText) {
  const auto salt = text_bytes("saltsaltsaltsalt");
  // Four bytes of salt, where libargon2 wants at least 8.
  auto short_salt = argon2id_hash_raw(text_bytes("pw"), text_bytes("salt"), 64, 1, 1, 32);
  ASSERT_FALSE(short_salt);
  EXPECT_EQ(short_salt.error(), argon2_error_message(ARGON2_SALT_TOO_SHORT));
  // 4 KiB is below the 8 KiB that a single lane needs.
  auto little_memory = argon2id_hash_raw(text_bytes("pw"), salt, 4, 1, 1, 32);
  ASSERT_FALSE(little_memory);
  EXPECT_EQ(little_memory.error(), argon2_error_message(ARGON2_MEMORY_TOO_LITTLE));
  // A parallelism of 0 sets lanes and threads to 0 together; the lanes are what the error names.
  auto no_lanes = argon2id_hash_raw(text_bytes("pw"), salt, 64, 1, 0, 32);
  ASSERT_FALSE(no_lanes);
  EXPECT_EQ(no_lanes.error(), argon2_error_message(ARGON2_LANES_TOO_FEW));
  auto no_passes = argon2id_hash_raw(text_bytes("pw"), salt, 64, 0, 1, 32);
  ASSERT_FALSE(no_passes);
  EXPECT_EQ(no_passes.error(), argon2_error_message(ARGON2_TIME_TOO_SMALL));
  // Three bytes of output, one short of the library's minimum of 4.
  auto short_output = argon2id_hash_raw(text_bytes("pw"), salt, 64, 1, 1, 3);
  ASSERT_FALSE(short_output);
  EXPECT_EQ(short_output.error(), argon2_error_message(ARGON2_OUTPUT_TOO_SHORT));
  // The encoded form goes through another wrapper, so one failing case checks that it reports
  // errors with the same texts.
  auto encoded = argon2_hash_encoded(Argon2Type::id, Argon2Version::v19, text_bytes("pw"), text_bytes("salt"), 64, 1, 1);
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error(), argon2_error_message(ARGON2_SALT_TOO_SHORT));
}

// =============================================================================================
// XChaCha20-Poly1305

// draft-irtf-cfrg-xchacha-03, appendix A.3.1.
TEST(XChaCha20Poly1305, DraftTestVector) {
  const auto key = unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto nonce = unhex("404142434445464748494a4b4c4d4e4f5051525354555657");
  const auto ad = unhex("50515253c0c1c2c3c4c5c6c7");
  const std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would be it.";
  // The last of the joined literals is the 16-byte tag; those before it are the ciphertext, as
  // long as the plaintext. The comparison therefore also fixes the order ciphertext, then tag.
  const std::string expected =
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c"
      "54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da97688"
      "12f615c68b13b52e"
      "c0875924c1c7987947deafd8780acf49";
  auto sealed = xchacha20poly1305_encrypt(key, nonce, text_bytes(plaintext), ad);
  ASSERT_TRUE(sealed.has_value()) << sealed.error();
  EXPECT_EQ(hex(*sealed), expected);
  auto opened = xchacha20poly1305_decrypt(key, nonce, *sealed, ad);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_TRUE(opened->equals(text_bytes(plaintext)));
}

TEST(XChaCha20Poly1305, RoundTripWithoutAssociatedDataAndEmptyPlaintext) {
  const auto key = repeated(0x42, 32);
  const auto nonce = repeated(0x24, 24);
  auto sealed = xchacha20poly1305_encrypt(key, nonce, text_bytes("vault item"));
  ASSERT_TRUE(sealed);
  // Ten bytes of text plus the 16-byte tag give 26; the cipher is a stream cipher, so no padding
  // is added.
  EXPECT_EQ(sealed->size(), 10u + kXChaCha20Poly1305TagBytes);
  auto opened = xchacha20poly1305_decrypt(key, nonce, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->equals(text_bytes("vault item")));

  auto empty = xchacha20poly1305_encrypt(key, nonce, {});
  ASSERT_TRUE(empty);
  // Nothing to encrypt still leaves a tag, which authenticates the key, the nonce and the absence
  // of data. This is the shortest ciphertext that can be opened.
  EXPECT_EQ(empty->size(), kXChaCha20Poly1305TagBytes);
  auto opened_empty = xchacha20poly1305_decrypt(key, nonce, *empty);
  ASSERT_TRUE(opened_empty) << opened_empty.error();
  // Success with an empty plaintext has to stay distinguishable from a refusal, which carries an
  // error.
  EXPECT_TRUE(opened_empty->empty());
}

TEST(XChaCha20Poly1305, EveryFailureIsOneErrorWithoutTheSecret) {
  const auto key = repeated(0x42, 32);
  const auto nonce = repeated(0x24, 24);
  const auto ad = text_bytes("item-id");
  const std::string secret = "hunter2-the-secret";
  auto sealed = xchacha20poly1305_encrypt(key, nonce, text_bytes(secret), ad);
  ASSERT_TRUE(sealed);

  // From here each copy is spoiled in one place only, so that each refusal has a single cause: one
  // bit of the key, of the nonce, of the ciphertext and of the tag.
  auto other_key = key;
  other_key[0] ^= 1;
  auto other_nonce = nonce;
  other_nonce[23] ^= 1;
  auto flipped = *sealed;
  flipped[3] ^= 0x80;
  auto flipped_tag = *sealed;
  flipped_tag.back() ^= 1;
  // One byte short, but longer than a tag: the last 16 bytes are still read as a tag, only shifted
  // by one, and the check fails on its content.
  const std::vector<std::uint8_t> truncated(sealed->begin(), sealed->end() - 1);
  // Shorter than a tag. The length must be checked before the tag size is taken off it, since 15 -
  // 16 in std::size_t wraps to a huge number.
  const std::vector<std::uint8_t> too_short(sealed->begin(), sealed->begin() + 15);

  // Filled with push_back inside a lambda so that the vector can still be const: push_back moves
  // each Result in, while an initializer list would have to copy them.
  const std::vector<Result<SecretBytes>> failures = [&] {
    std::vector<Result<SecretBytes>> out;
    out.push_back(xchacha20poly1305_decrypt(other_key, nonce, *sealed, ad));
    out.push_back(xchacha20poly1305_decrypt(key, other_nonce, *sealed, ad));
    out.push_back(xchacha20poly1305_decrypt(key, nonce, *sealed, text_bytes("item-ie")));
    out.push_back(xchacha20poly1305_decrypt(key, nonce, *sealed));
    out.push_back(xchacha20poly1305_decrypt(key, nonce, flipped, ad));
    out.push_back(xchacha20poly1305_decrypt(key, nonce, flipped_tag, ad));
    out.push_back(xchacha20poly1305_decrypt(key, nonce, truncated, ad));
    out.push_back(xchacha20poly1305_decrypt(key, nonce, too_short, ad));
    out.push_back(xchacha20poly1305_decrypt(key, nonce, {}, ad));
    return out;
  }();
  for (const auto& failure : failures) {
    ASSERT_FALSE(failure.has_value());
    EXPECT_EQ(failure.error(), "xchacha20poly1305: decryption failed");
    EXPECT_EQ(failure.error().find("hunter2"), std::string::npos);
  }
}

// A large ciphertext is opened in parts at once: a change anywhere in it, in its tag or in the
// associated data is still the one refusal, and the plaintext comes out only when it is authentic.
TEST(XChaCha20Poly1305, ALargeCiphertextOpensOnlyWhenAuthentic) {
  const auto key = repeated(0x42, 32);
  const auto nonce = repeated(0x24, 24);
  const auto ad = text_bytes("vault-header");
  std::vector<std::uint8_t> text(3 * (1 << 20) + 77);
  // Cheap filler that does not line up with the pieces: it takes bits 11 to 18 of the product and
  // repeats only after 2^19 bytes, far more than one piece. Neighbouring pieces therefore differ,
  // and swapped or doubled pieces would show in the comparison.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 11);
  auto sealed = xchacha20poly1305_encrypt(key, nonce, text, ad);
  ASSERT_TRUE(sealed);
  auto opened = xchacha20poly1305_decrypt(key, nonce, *sealed, ad);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(std::equal(opened->span().begin(), opened->span().end(), text.begin(), text.end()));

  constexpr std::size_t piece = kXChaCha20Poly1305SealPieceBytes;
  // The first byte, both sides of the first piece edge, a block edge inside the third piece, a
  // place further in, the last byte of ciphertext, and the first and last byte of the tag. The tag
  // begins at index text.size(), since the ciphertext is as long as the text.
  const std::size_t flips[] = {0, piece - 1, piece, 2 * piece + 64, text.size() / 4, text.size() - 1,
                               text.size(), sealed->size() - 1};
  for (const std::size_t at : flips) {
    // A new copy for each position, so damage from earlier rounds does not add up.
    auto damaged = *sealed;
    damaged[at] ^= 0x01;
    auto refused = xchacha20poly1305_decrypt(key, nonce, damaged, ad);
    ASSERT_FALSE(refused) << "byte " << at;
    EXPECT_EQ(refused.error(), "xchacha20poly1305: decryption failed");
  }
  const std::vector<std::uint8_t> truncated(sealed->begin(), sealed->end() - 1);
  EXPECT_FALSE(xchacha20poly1305_decrypt(key, nonce, truncated, ad));
  EXPECT_FALSE(xchacha20poly1305_decrypt(key, nonce, *sealed, text_bytes("vault-headeR")));
  EXPECT_FALSE(xchacha20poly1305_decrypt(key, nonce, *sealed));
}

// The text form opens what the byte form opens, to the same bytes, on the one-shot and the
// in-parts road alike, and refuses what it refuses with the same error.
TEST(XChaCha20Poly1305, TheTextFormOpensAndRefusesAsTheByteForm) {
  const auto key = repeated(0x42, 32);
  const auto nonce = repeated(0x24, 24);
  const auto ad = text_bytes("vault-header");
  // The sizes run from nothing through either side of the 16-byte tag length to one byte under a
  // mebibyte, exactly a mebibyte and well above it, so that both the small and the large path are
  // opened.
  const std::size_t sizes[] = {0, 1, 15, 16, 4096, (1 << 20) - 1, 1 << 20, 3 * (1 << 20) + 77};
  for (const std::size_t size : sizes) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 2654435761u >> 11) % 26);
    auto sealed = xchacha20poly1305_encrypt(key, nonce, text_bytes(text), ad);
    ASSERT_TRUE(sealed);
    auto opened = xchacha20poly1305_decrypt_text(key, nonce, *sealed, ad);
    ASSERT_TRUE(opened) << size << ": " << opened.error();
    // Written as EXPECT_TRUE over == and not as EXPECT_EQ, so that a failure prints the size and
    // not up to three megabytes of text.
    EXPECT_TRUE(opened->view() == text) << size;

    auto damaged = *sealed;
    // The middle byte lies in the tag for short texts and in the ciphertext for longer ones: for
    // 16 bytes of text, index 32 / 2 = 16 is the first tag byte; for 4096 bytes, index 4112 / 2 =
    // 2056 is ciphertext. It is also a valid index for an empty text, where 16 bytes of tag
    // remain.
    damaged[damaged.size() / 2] ^= 0x01;
    const Result<SecretString> refusals[] = {xchacha20poly1305_decrypt_text(key, nonce, damaged, ad),
                                             xchacha20poly1305_decrypt_text(key, nonce, *sealed, text_bytes("x"))};
    for (const auto& refused : refusals) {
      ASSERT_FALSE(refused) << size;
      EXPECT_EQ(refused.error(), "xchacha20poly1305: decryption failed");
    }
  }
  const std::vector<std::uint8_t> too_short(15, 0);
  EXPECT_EQ(xchacha20poly1305_decrypt_text(key, nonce, too_short, ad).error(), "xchacha20poly1305: decryption failed");
  // Key and ciphertext are both of a wrong size here, and the key's error has to win: sizes of key
  // and nonce are checked before the ciphertext is looked at.
  EXPECT_EQ(xchacha20poly1305_decrypt_text(repeated(0x42, 31), nonce, too_short, ad).error(),
            "xchacha20poly1305: key must be 32 bytes");
}

TEST(XChaCha20Poly1305, WrongSizesAreRefused) {
  const auto key = repeated(0x42, 32);
  const auto nonce = repeated(0x24, 24);
  const auto short_key = repeated(0x42, 31);
  const auto long_nonce = repeated(0x24, 25);
  // Twelve bytes is the nonce size of the plain IETF ChaCha20-Poly1305, the most likely mix-up; it
  // must be refused, not padded out to 24.
  const auto chacha_nonce = repeated(0x24, 12);
  EXPECT_EQ(xchacha20poly1305_encrypt(short_key, nonce, text_bytes("x")).error(), "xchacha20poly1305: key must be 32 bytes");
  EXPECT_EQ(xchacha20poly1305_encrypt(key, long_nonce, text_bytes("x")).error(),
            "xchacha20poly1305: nonce must be 24 bytes");
  EXPECT_EQ(xchacha20poly1305_encrypt(key, chacha_nonce, text_bytes("x")).error(),
            "xchacha20poly1305: nonce must be 24 bytes");
  auto sealed = xchacha20poly1305_encrypt(key, nonce, text_bytes("x"));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(xchacha20poly1305_decrypt(short_key, nonce, *sealed).error(), "xchacha20poly1305: key must be 32 bytes");
  EXPECT_EQ(xchacha20poly1305_decrypt(key, chacha_nonce, *sealed).error(),
            "xchacha20poly1305: nonce must be 24 bytes");
}

// The sealing written in pieces as Base64 is the one-shot sealing's Base64, byte for byte, at the
// block and piece edges, across the tag's Base64 group and on a vault-sized text; and it opens.
TEST(XChaCha20Poly1305, PiecewiseBase64SealingIsTheOneShotsBase64) {
  // The piece is 49152 bytes: 768 blocks of 64 bytes, and 16384 groups of three, which become
  // 65536 Base64 digits without padding. That is why encoded pieces can be set side by side, and
  // why the sizes one to three bytes past an edge matter: there the tag starts in the middle of a
  // group.
  constexpr std::size_t piece = kXChaCha20Poly1305SealPieceBytes;
  const std::size_t sizes[] = {0,         1,         2,         3,         15,        16,       63,
                               64,        65,        127,       128,       piece - 1, piece,    piece + 1,
                               piece + 2, piece + 3, 2 * piece, 3 * piece + 61,
                               // from here on sealed by two threads at once, each remainder of a group,
                               // with an even and an odd number of whole pieces
                               (1 << 20) - 1, 1 << 20, (1 << 20) + 1, (1 << 20) + 2, (1 << 20) + 193, 22 * piece,
                               23 * piece, 23 * piece + 1, 10'000'003};
  const auto key = repeated(0x42, 32);
  std::vector<std::uint8_t> nonce(24);
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0xa0 + i);
  std::vector<std::uint8_t> text(10'000'003);
  // Bits 13 to 20 of the product, a pattern that repeats only after 2^21 bytes, so pieces written
  // to the wrong place would not go unnoticed.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  // No associated data, less than one 16-byte Poly1305 block, and one byte more than a block,
  // since the data is padded to whole blocks before it is authenticated.
  const std::vector<std::uint8_t> ads[] = {{}, repeated(0x07, 1), repeated(0x09, 17)};
  for (const std::size_t size : sizes) {
    for (const auto& ad : ads) {
      SCOPED_TRACE(testing::Message() << "plaintext " << size << " bytes, associated data " << ad.size());
      // All sizes are prefixes of the one buffer, so none may exceed its 10,000,003 bytes; the
      // largest size is exactly that.
      const auto plain = std::span<const std::uint8_t>(text).first(size);
      auto one_shot = xchacha20poly1305_encrypt(key, nonce, plain, ad);
      ASSERT_TRUE(one_shot);
      auto pieces = xchacha20poly1305_encrypt_base64(key, nonce, plain, ad);
      ASSERT_TRUE(pieces) << pieces.error();
      // ASSERT, so the test ends at the first size that differs instead of printing more texts of
      // millions of digits.
      ASSERT_EQ(*pieces, base64_encode(*one_shot));
      auto sealed = base64_decode(*pieces);
      ASSERT_TRUE(sealed);
      auto opened = xchacha20poly1305_decrypt(key, nonce, *sealed, ad);
      ASSERT_TRUE(opened);
      EXPECT_TRUE(std::equal(opened->span().begin(), opened->span().end(), plain.begin(), plain.end()));
    }
  }
  EXPECT_EQ(xchacha20poly1305_encrypt_base64(repeated(0x42, 31), nonce, text_bytes("x")).error(),
            "xchacha20poly1305: key must be 32 bytes");
  EXPECT_EQ(xchacha20poly1305_encrypt_base64(key, repeated(0x24, 12), text_bytes("x")).error(),
            "xchacha20poly1305: nonce must be 24 bytes");
}

// =============================================================================================
// HKDF-SHA256 (RFC 5869 appendix A, test cases 1-3)

struct HkdfVector {
  const char* name;
  // An empty salt is a real case and not a missing one: it stands for 32 zero bytes.
  std::vector<std::uint8_t> ikm, salt, info;
  std::size_t length;
  const char* prk;
  const char* okm;
};

// A function and not a constant table, because the inputs are vectors built by the helpers. The
// lengths are uneven on purpose: 42 bytes is one 32-byte block and 10 more, 82 is two blocks and
// 18 more, so the cutting of the last block is checked too.
std::vector<HkdfVector> rfc5869_vectors() {
  return {
      {"case1", repeated(0x0b, 22), counting(0x00, 13), counting(0xf0, 10), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"case2", counting(0x00, 80), counting(0x60, 80), counting(0xb0, 80), 82,
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f"
       "09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"case3", repeated(0x0b, 22), {}, {}, 42, "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
}

TEST(HkdfSha256, Rfc5869TestCases) {
  for (const HkdfVector& v : rfc5869_vectors()) {
    SCOPED_TRACE(v.name);
    // The two steps are checked apart before the joined call, so a failure shows whether extract,
    // expand or their combination is at fault.
    const SecretBytes prk = hkdf_sha256_extract(v.salt, v.ikm);
    EXPECT_EQ(hex(prk.span()), v.prk);
    auto okm = hkdf_sha256_expand(prk.span(), v.info, v.length);
    ASSERT_TRUE(okm);
    EXPECT_EQ(hex(okm->span()), v.okm);
    auto one_shot = hkdf_sha256(v.salt, v.ikm, v.info, v.length);
    ASSERT_TRUE(one_shot);
    EXPECT_EQ(hex(one_shot->span()), v.okm);
  }
}

// An independent implementation (OpenSSL's HKDF) agrees on lengths around the block edges.
std::vector<std::uint8_t> openssl_hkdf(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                       std::span<const std::uint8_t> info, std::size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context keeps its own reference to the algorithm, so this one can be dropped at once.
  EVP_KDF_free(kdf);
  // A writable array, because the OSSL_PARAM constructor takes a char* and not a const one.
  char digest[] = "SHA256";
  static std::uint8_t empty = 0;
  // An empty span may carry a null pointer, so it is given the address of a real byte with length
  // 0. The const_cast is there only for OpenSSL's non-const parameter type; these entries are
  // inputs and are read, not written.
  auto ptr = [](std::span<const std::uint8_t> s) { return s.empty() ? &empty : const_cast<std::uint8_t*>(s.data()); };
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(ikm), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(salt), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ptr(info), info.size()),
      OSSL_PARAM_construct_end(),
  };
  std::vector<std::uint8_t> out(length);
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
  EVP_KDF_CTX_free(ctx);
  return out;
}

TEST(HkdfSha256, AgreesWithOpenSsl) {
  const auto ikm = counting(0x11, 40);
  const auto salt = counting(0x80, 17);
  const auto info = text_bytes("tessaryn vault key v1");
  // One byte below, at and above the first block edge, at and above the second, and 8160 = 255 *
  // 32, the longest output HKDF-SHA256 allows.
  for (std::size_t length : {1u, 31u, 32u, 33u, 64u, 65u, 100u, 8160u}) {
    SCOPED_TRACE(length);
    auto ours = hkdf_sha256(salt, ikm, info, length);
    ASSERT_TRUE(ours);
    EXPECT_EQ(hex(ours->span()), hex(openssl_hkdf(salt, ikm, info, length)));
  }
}

TEST(HkdfSha256, LengthLimits) {
  const auto ikm = repeated(0x0b, 22);
  // Zero length is a valid request with an empty answer, not an error.
  auto zero = hkdf_sha256({}, ikm, {}, 0);
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->empty());
  auto max = hkdf_sha256({}, ikm, {}, kHkdfSha256MaxOutput);
  ASSERT_TRUE(max);
  EXPECT_EQ(max->size(), 8160u);
  // The limit comes from HKDF's one-byte block counter, which starts at 1 and so reaches 255
  // blocks of 32 bytes; one byte more would need a 256th block.
  auto too_long = hkdf_sha256({}, ikm, {}, kHkdfSha256MaxOutput + 1);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "hkdf: output length too large");
  const SecretBytes prk = hkdf_sha256_extract({}, ikm);
  // Expand must enforce the limit by itself, since callers that keep a PRK never go through the
  // joined function.
  EXPECT_EQ(hkdf_sha256_expand(prk.span(), {}, kHkdfSha256MaxOutput + 1).error(), "hkdf: output length too large");
  // An empty salt is the all-zero salt of HashLen bytes.
  EXPECT_TRUE(hkdf_sha256_extract(repeated(0, 32), ikm).equals(prk.span()));
}

// =============================================================================================
// Digests and MACs

TEST(Sha256, Fips180Vectors) {
  EXPECT_EQ(hex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(sha256(text_bytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 56 bytes: the end marker and the 8-byte length no longer fit into the same 64-byte block, so
  // the padding runs over into a second one.
  EXPECT_EQ(hex(sha256(text_bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // One million bytes are exactly 15625 blocks of 64, so the padding forms a block of its own.
  EXPECT_EQ(hex(sha256(repeated('a', 1000000))), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha1, Fips180Vectors) {
  EXPECT_EQ(hex(sha1({})), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(hex(sha1(text_bytes("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex(sha1(text_bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  EXPECT_EQ(hex(sha1(repeated('a', 1000000))), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

// RFC 4231 test cases 1, 2, 6 and 7 (short key, text key, keys longer than the block).
TEST(HmacSha256, Rfc4231Vectors) {
  EXPECT_EQ(hex(hmac_sha256(repeated(0x0b, 20), text_bytes("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hex(hmac_sha256(text_bytes("Jefe"), text_bytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A key of 131 bytes is longer than the 64-byte block, so HMAC first replaces it by its SHA-256
  // digest.
  EXPECT_EQ(hex(hmac_sha256(repeated(0xaa, 131), text_bytes("Test Using Larger Than Block-Size Key - Hash Key First"))),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_EQ(hex(hmac_sha256(repeated(0xaa, 131),
                            text_bytes("This is a test using a larger than block-size key and a larger than block-size "
                                     "data. The key needs to be hashed before being used by the HMAC algorithm."))),
            "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2");
}

// RFC 2202 test cases 1, 2 and 6.
TEST(HmacSha1, Rfc2202Vectors) {
  EXPECT_EQ(hex(hmac_sha1(repeated(0x0b, 20), text_bytes("Hi There"))), "b617318655057264e28bc0b6fb378c8ef146be00");
  EXPECT_EQ(hex(hmac_sha1(text_bytes("Jefe"), text_bytes("what do ya want for nothing?"))),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  // 80 bytes is over SHA-1's 64-byte block as well, so this takes the path where the key is hashed
  // first.
  EXPECT_EQ(hex(hmac_sha1(repeated(0xaa, 80), text_bytes("Test Using Larger Than Block-Size Key - Hash Key First"))),
            "aa4ae5e15272d00e95705637ce8a3b55ed402112");
  // The RFC 6238 TOTP seed at T=1 (counter 1 as 8 big-endian bytes); an empty key works too.
  EXPECT_EQ(hex(hmac_sha1(text_bytes("12345678901234567890"), unhex("0000000000000001"))),
            "75a48a19d4cbe100644e8ac1397eea747a2d33ab");
  EXPECT_EQ(hex(hmac_sha1({}, {})), "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d");
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  EXPECT_TRUE(constant_time_equal(text_bytes("abc"), text_bytes("abc")));
  EXPECT_FALSE(constant_time_equal(text_bytes("abc"), text_bytes("abd")));
  // One input is a prefix of the other. sodium_memcmp takes a single length, so the lengths have
  // to be compared before it is called, or it would read past the shorter input or ignore the
  // fourth byte.
  EXPECT_FALSE(constant_time_equal(text_bytes("abc"), text_bytes("abcd")));
  EXPECT_TRUE(constant_time_equal({}, {}));
}

// =============================================================================================
// Ed25519 (RFC 8032 section 7.1, tests 1-3)

struct Ed25519Vector {
  const char* seed;
  const char* public_key;
  const char* message;
  // 128 hex digits for 64 bytes. Ed25519 signatures are deterministic, so a fixed expected value
  // is possible at all.
  const char* signature;
};

TEST(Ed25519, Rfc8032Vectors) {
  const Ed25519Vector vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2"
       "4655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302ae"
       "eb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28"
       "dc027beceea1ec40a"},
  };
  for (const Ed25519Vector& v : vectors) {
    SCOPED_TRACE(v.public_key);
    const auto seed = unhex(v.seed);
    const auto message = unhex(v.message);
    auto pair = ed25519_keypair_from_seed(seed);
    ASSERT_TRUE(pair);
    EXPECT_EQ(hex(pair->public_key), v.public_key);
    ASSERT_EQ(pair->secret_key.size(), kEd25519SecretKeyBytes);
    EXPECT_EQ(hex(pair->secret_key.span()), std::string(v.seed) + v.public_key);  // libsodium: seed || public key

    auto public_key = ed25519_public_key_from_seed(seed);
    ASSERT_TRUE(public_key);
    EXPECT_EQ(hex(*public_key), v.public_key);

    auto signature = ed25519_sign(seed, message);
    ASSERT_TRUE(signature);
    EXPECT_EQ(hex(*signature), v.signature);
    // The overload with a ready key pair has to give the same bytes as the one that expands the
    // seed on each call.
    EXPECT_EQ(hex(ed25519_sign(*pair, message)), v.signature);

    EXPECT_TRUE(ed25519_verify(unhex(v.public_key), message, unhex(v.signature)));
    auto tampered = message;
    // Lengthening the message works for any length, also for one that has no byte to flip.
    tampered.push_back(0);
    EXPECT_FALSE(ed25519_verify(unhex(v.public_key), tampered, unhex(v.signature)));
    auto bad_signature = unhex(v.signature);
    bad_signature[10] ^= 1;
    EXPECT_FALSE(ed25519_verify(unhex(v.public_key), message, bad_signature));
  }
}

TEST(Ed25519, WrongSizes) {
  EXPECT_EQ(ed25519_keypair_from_seed(repeated(1, 31)).error(), "ed25519: seed must be 32 bytes");
  // 64 bytes is the size of libsodium's expanded secret key. Passing that in place of the seed
  // must be an error, not a silent use of its first half.
  EXPECT_EQ(ed25519_keypair_from_seed(repeated(1, 64)).error(), "ed25519: seed must be 32 bytes");
  EXPECT_EQ(ed25519_sign(repeated(1, 33), text_bytes("m")).error(), "ed25519: seed must be 32 bytes");
  EXPECT_EQ(ed25519_public_key_from_seed({}).error(), "ed25519: seed must be 32 bytes");
  auto signature = ed25519_sign(repeated(1, 32), text_bytes("m"));
  auto public_key = ed25519_public_key_from_seed(repeated(1, 32));
  ASSERT_TRUE(signature && public_key);
  EXPECT_TRUE(ed25519_verify(*public_key, text_bytes("m"), *signature));
  // One byte short for the key here and for the signature below. libsodium takes bare pointers for
  // both, so the wrapper has to check the sizes itself; it answers false because it has no error
  // to return.
  EXPECT_FALSE(ed25519_verify(std::span(*public_key).first(31), text_bytes("m"), *signature));
  EXPECT_FALSE(ed25519_verify(*public_key, text_bytes("m"), std::span(*signature).first(63)));
}

// =============================================================================================
// BLAKE3 (the official test_vectors.json of the BLAKE3 repository: input[i] = i % 251)

constexpr std::string_view kBlake3Key = "whats the Elvish word for friend";
constexpr std::string_view kBlake3Context = "BLAKE3 2019-12-27 16:29:52 test vectors context";

// 251 is a prime below 256, so the pattern does not line up with BLAKE3's 1024-byte chunks (1024 =
// 4 * 251 + 20) and two neighbouring chunks are never alike.
std::vector<std::uint8_t> blake3_input(std::size_t length) {
  std::vector<std::uint8_t> input(length);
  for (std::size_t i = 0; i < length; ++i) input[i] = static_cast<std::uint8_t>(i % 251);
  return input;
}

// The first 32 bytes of each published output (the default output length).
struct Blake3Vector {
  std::size_t input_length;
  const char* hash;
  const char* keyed_hash;
  // May be null, which means no expected value is held for this length and the check is skipped.
  const char* derive_key;
};

// The lengths lie around the 1024-byte chunk: nothing, one byte, one under, exactly one, one over,
// then two full chunks and 31 (31744 = 31 * 1024), where chunks are joined into a tree.
constexpr Blake3Vector kBlake3Vectors[] = {
    {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262",
     "92b2b75604ed3c761f9d6f62392c8a9227ad0ea3f09573e783f1498a4ed60d26",
     "2cc39783c223154fea8dfb7c1b1660f2ac2dcbd1c1de8277b0b0dd39b7e50d7d"},
    {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213",
     "6d7878dfff2f485635d39013278ae14f1454b8c0a3a2d34bc1ab38228a80c95b",
     "b3e2e340a117a499c6cf2398a19ee0d29cca2bb7404c73063382693bf66cb06c"},
    {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11",
     "c951ecdf03288d0fcc96ee3413563d8a6d3589547f2c2fb36d9786470f1b9d6e",
     "74a16c1c3d44368a86e1ca6df64be6a2f64cce8f09220787450722d85725dea5"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7",
     "75c46f6f3d9eb4f55ecaaee480db732e6c2105546f1e675003687c31719c7ba4",
     "7356cd7720d5b66b6d0697eb3177d9f8d73a4a5c5e968896eb6a689684302706"},
    {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444",
     "357dc55de0c7e382c900fd6e320acc04146be01db6a8ce7210b7189bd664ea69",
     "effaa245f065fbf82ac186839a249707c3bddf6d3fdda22d1b95a3c970379bcb"},
    {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a",
     "879cf1fa2ea0e79126cb1063617a05b6ad9d0b696d0d757cf053439f60a99dd1",
     "7b2945cb4fef70885cc5d78a87bf6f6207dd901ff239201351ffac04e1088a23"},
    // derive_key for 31744 is covered by the b3sum comparison below.
    {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47",
     "efa53b389ab67c593dba624d898d0f7353ab99e4ac9d42302ee64cbf9939a419", nullptr},
};

TEST(Blake3, PublishedTestVectors) {
  for (const Blake3Vector& v : kBlake3Vectors) {
    SCOPED_TRACE(v.input_length);
    const auto input = blake3_input(v.input_length);
    EXPECT_EQ(hex(blake3_hash(input)), v.hash);
    // The same input in pieces, cut inside and at the 1024-byte chunk edges, with empty pieces.
    for (const std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{1023}, std::size_t{1024}, v.input_length}) {
      // Short inputs are clamped: for a length of 1, the cuts 1, 1023 and 1024 all become 1. The
      // repeats do no harm, and first() and subspan() stay within range.
      const std::size_t at = std::min(cut, v.input_length);
      const std::span<const std::uint8_t> whole(input);
      const std::span<const std::uint8_t> pieces[] = {whole.first(at), {}, whole.subspan(at)};
      EXPECT_EQ(hex(blake3_hash_of_pieces(pieces)), v.hash) << "cut at " << at;
    }
    auto keyed = blake3_keyed_hash(text_bytes(kBlake3Key), input);
    ASSERT_TRUE(keyed);
    EXPECT_EQ(hex(*keyed), v.keyed_hash);
    // Guards the comparison below, which would otherwise build a string from a null pointer.
    if (v.derive_key != nullptr) {
      EXPECT_EQ(hex(blake3_derive_key(kBlake3Context, input).span()), v.derive_key);
    }
  }
}

TEST(Blake3, OutputLengthIsSelectableAndExtends) {
  const auto input = blake3_input(1025);
  const auto long_hash = blake3_hash(input, 131);
  // 131 bytes is two 64-byte output blocks and 3 more, so the output has to be extended past its
  // first block and cut inside the third.
  ASSERT_EQ(long_hash.size(), 131u);
  const auto short_hash = blake3_hash(input, 16);
  ASSERT_EQ(short_hash.size(), 16u);
  // The extendable output: a shorter output is a prefix of a longer one, in every mode.
  EXPECT_TRUE(std::equal(short_hash.begin(), short_hash.end(), long_hash.begin()));
  EXPECT_EQ(hex(std::span(long_hash).first(32)), hex(blake3_hash(input)));
  auto keyed_long = blake3_keyed_hash(text_bytes(kBlake3Key), input, 64);
  auto keyed = blake3_keyed_hash(text_bytes(kBlake3Key), input);
  ASSERT_TRUE(keyed_long && keyed);
  EXPECT_EQ(hex(std::span(*keyed_long).first(32)), hex(*keyed));
  const SecretBytes derived_long = blake3_derive_key(kBlake3Context, input, 100);
  EXPECT_EQ(derived_long.size(), 100u);
  EXPECT_EQ(hex(derived_long.span().first(32)), hex(blake3_derive_key(kBlake3Context, input).span()));
  // Zero is a valid output length and gives an empty vector.
  EXPECT_TRUE(blake3_hash(input, 0).empty());
}

TEST(Blake3, KeyedHashNeedsA32ByteKey) {
  EXPECT_EQ(blake3_keyed_hash(repeated(1, 31), text_bytes("x")).error(), "blake3: key must be 32 bytes");
  EXPECT_EQ(blake3_keyed_hash({}, text_bytes("x")).error(), "blake3: key must be 32 bytes");
}

// The b3sum tool (the Rust implementation) agrees with the C implementation in all three modes.
class TempFile {
 public:
  // Writes the bytes to a newly made file under the temp directory. Failures are recorded as
  // non-fatal, because the fatal ASSERT macros contain a return statement and cannot be used in a
  // constructor.
  explicit TempFile(std::span<const std::uint8_t> contents) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessaryn-crypto-test-XXXXXX").string();
    // mkstemp replaces the six X in place, so pattern must be writable and holds the real file
    // name afterwards.
    const int fd = mkstemp(pattern.data());
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
      std::size_t done = 0;
      while (done < contents.size()) {
        // write may take fewer bytes than asked, so the loop goes on from where it stopped. An
        // error or a zero ends it, and the comparison of done with the size after close reports
        // the short file.
        const ssize_t n = write(fd, contents.data() + done, contents.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      close(fd);
      EXPECT_EQ(done, contents.size());
    }
    // Copied only now, since before mkstemp the string was still the template.
    path_ = pattern;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  // The reference is good only while the object lives; the destructor also removes the file, so
  // the object must outlast the command that reads it.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs a shell command and returns its standard output without trailing line ends, so it can be
// compared with a hex string directly. If the pipe cannot be opened the result is empty, which no
// expected hash equals.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // pclose waits for the command and gives its status; anything but 0 fails the test even if the
  // output looks right.
  EXPECT_EQ(pclose(pipe), 0) << command;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(Blake3, AgreesWithB3sum) {
  const char* b3sum = "/usr/bin/b3sum";
  // The tool is optional: without it the test is reported as skipped and the published vectors
  // remain the check.
  if (access(b3sum, X_OK) != 0) GTEST_SKIP() << "b3sum is not installed";
  // Keyed mode reads the key from standard input, so the key goes into a file of its own that is
  // redirected there. It is made once and stays alive for all lengths.
  const TempFile key_file(text_bytes(kBlake3Key));
  // Includes 31744, the length whose derive_key value is left null in the table above, and 102400,
  // which is 100 chunks.
  for (std::size_t length : {0u, 1u, 1023u, 1024u, 1025u, 2048u, 31744u, 102400u}) {
    SCOPED_TRACE(length);
    const auto input = blake3_input(length);
    const TempFile file(input);
    // The single quotes keep a temp directory with spaces in it as one shell word.
    const std::string quoted = "'" + file.path() + "'";
    EXPECT_EQ(run(std::string(b3sum) + " --no-names " + quoted), hex(blake3_hash(input)));
    EXPECT_EQ(run(std::string(b3sum) + " --no-names --length 131 " + quoted), hex(blake3_hash(input, 131)));
    auto keyed = blake3_keyed_hash(text_bytes(kBlake3Key), input);
    ASSERT_TRUE(keyed);
    EXPECT_EQ(run(std::string(b3sum) + " --no-names --keyed " + quoted + " < '" + key_file.path() + "'"), hex(*keyed));
    EXPECT_EQ(run(std::string(b3sum) + " --no-names --derive-key '" + std::string(kBlake3Context) + "' " + quoted),
              hex(blake3_derive_key(kBlake3Context, input).span()));
  }
}

}  // namespace
}  // namespace tessaryn

namespace tessaryn {
namespace {

// Pieces of any size, an empty one among them, give the one-shot digest of the whole.
TEST(Sha256Stream, PiecesGiveTheDigestOfTheWhole) {
  std::vector<std::uint8_t> data(200'003);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  // Single bytes; 63, one less than SHA-256's 64-byte block, so that the cuts drift through all
  // positions of a block; 65,536, which leaves a last piece of 3,395 bytes; and the whole at once.
  for (std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{65'536}, data.size()}) {
    Sha256Stream stream;
    stream.update({});
    for (std::size_t at = 0; at < data.size(); at += piece)
      stream.update(std::span(data).subspan(at, std::min(piece, data.size() - at)));
    // The stream runs on an OpenSSL context while sha256() uses libsodium, so this compares two
    // implementations as well as two ways of feeding data.
    EXPECT_EQ(stream.finish(), sha256(data)) << piece;
  }
  // A stream that is finished without any update has to give the digest of empty input.
  Sha256Stream empty;
  EXPECT_EQ(hex_encode(empty.finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// A copy goes on from where the stream was, mid-block too, and neither disturbs the other.
TEST(Sha256Stream, CopyGoesOnFromWhereTheStreamWas) {
  std::vector<std::uint8_t> data(1'000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + 1);
  const auto bytes = std::span<const std::uint8_t>(data);
  Sha256Stream stream;
  stream.update(bytes.first(100));
  // After 100 bytes one 64-byte block has been processed and 36 bytes are waiting in the context's
  // buffer; the copy has to take over both the running state and that buffer.
  Sha256Stream copy = stream.copy();
  stream.update(bytes.subspan(100));
  // The two now part ways: the copy ends at 100 + 400 = 500 bytes, the stream at 1000. If they
  // shared one context, each would contain the other's bytes and both digests would be wrong.
  copy.update(bytes.subspan(100, 400));
  // The copy is finished first, so the check on the stream below also shows that ending one leaves
  // the other usable.
  EXPECT_EQ(copy.finish(), sha256(bytes.first(500)));
  EXPECT_EQ(stream.finish(), sha256(bytes));
}

}  // namespace
}  // namespace tessaryn
