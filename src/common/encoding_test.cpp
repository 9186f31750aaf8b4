#include "common/encoding.hpp"
#include "support/text.hpp"

#include <utility>

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace tessaryn {
namespace {

using tessaryn::testing::byte_vector;

struct Vector {
  const char* plain;
  const char* base64;
  const char* base32;
  const char* hex;
};

// RFC 4648 §10 (Base32 without its padding, hex in lower case).
const Vector kRfc4648[] = {
    {"", "", "", ""},
    {"f", "Zg==", "MY", "66"},
    {"fo", "Zm8=", "MZXQ", "666f"},
    {"foo", "Zm9v", "MZXW6", "666f6f"},
    {"foob", "Zm9vYg==", "MZXW6YQ", "666f6f62"},
    {"fooba", "Zm9vYmE=", "MZXW6YTB", "666f6f6261"},
    {"foobar", "Zm9vYmFy", "MZXW6YTBOI", "666f6f626172"},
};

TEST(Encoding, Rfc4648VectorsEncode) {
  for (const Vector& v : kRfc4648) {
    SCOPED_TRACE(v.plain);
    EXPECT_EQ(base64_encode(text_bytes(v.plain)), v.base64);
    EXPECT_EQ(base32_encode(text_bytes(v.plain)), v.base32);
    EXPECT_EQ(hex_encode(text_bytes(v.plain)), v.hex);
  }
}

TEST(Encoding, Rfc4648VectorsDecode) {
  for (const Vector& v : kRfc4648) {
    SCOPED_TRACE(v.plain);
    const auto expected = byte_vector(v.plain);
    auto b64 = base64_decode(v.base64);
    ASSERT_TRUE(b64) << b64.error();
    EXPECT_EQ(*b64, expected);
    auto b32 = base32_decode(v.base32);
    ASSERT_TRUE(b32) << b32.error();
    EXPECT_EQ(*b32, expected);
    auto hex = hex_decode(v.hex);
    ASSERT_TRUE(hex) << hex.error();
    EXPECT_EQ(*hex, expected);
  }
}

TEST(Encoding, Base64Refusals) {
  const std::string refused[] = {
      "Zg",          // missing padding
      "Zg=",         // short padding
      "Zg===",       // too much padding
      "Zm9v=",       // padding after a full group
      "Zm9vYg=",     // short padding after a full group
      "Zh==",        // non-zero trailing bits (4 bits)
      "Zm9=",        // non-zero trailing bits (2 bits)
      "Z",           // a lone character cannot be whole bytes
      "Z===",        //   nor with padding
      "====",        // padding only
      "=Zm9",        // padding first
      "Zg==Zg==",    // padding in the middle
      "Zm9v ",       // trailing space
      " Zm9v",       // leading space
      "Zm\n9v",      // line break
      "Zm9v\t",      // tab
      "Zm9-",        // URL-safe character in the standard alphabet
      "Zm9_",        //
      "Zm9v!",       // outside any alphabet
      "Zm9\xc3\xa9",  // non-ASCII
      std::string("Zm9v\0", 5),  // NUL
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    auto decoded = base64_decode(text);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), "invalid base64");
    EXPECT_FALSE(base64_decode_secret(text));
  }
}

// base64_decode has its own table-driven decoder; base64_decode_secret keeps libsodium's. Both
// must take and refuse exactly the same texts, with the same bytes.
TEST(Encoding, Base64DecodersAgreeOnValidAndDamagedTexts) {
  std::mt19937 rng(20240611);
  static constexpr char kOdd[] = "=+/ -_\n\0\x80\xff!AZaz09";
  const std::string odd(kOdd, sizeof kOdd - 1);
  int refused = 0;
  for (int round = 0; round < 4000; ++round) {
    // Short texts, and ones long enough for the decoder's wide steps (32 digits each).
    std::vector<std::uint8_t> plain(rng() % (round % 2 == 0 ? 70 : 400));
    for (auto& b : plain) b = static_cast<std::uint8_t>(rng());
    std::string text = base64_encode(plain);
    switch (rng() % 4) {
      case 0: break;
      case 1:
        if (!text.empty()) text[rng() % text.size()] = odd[rng() % odd.size()];
        break;
      case 2: text.resize(text.empty() ? 0 : rng() % text.size()); break;
      case 3: text.push_back(odd[rng() % odd.size()]); break;
    }
    SCOPED_TRACE(text);
    auto fast = base64_decode(text);
    auto reference = base64_decode_secret(text);
    ASSERT_EQ(static_cast<bool>(fast), static_cast<bool>(reference));
    if (!fast) {
      ++refused;
      continue;
    }
    ASSERT_EQ(std::vector<std::uint8_t>(reference->span().begin(), reference->span().end()), *fast);
  }
  EXPECT_GT(refused, 500);  // the damaged texts did reach the refusals
  // One damaged digit at every seventh position of a long text: both decoders agree wherever it is.
  std::vector<std::uint8_t> plain(3000);
  for (auto& b : plain) b = static_cast<std::uint8_t>(rng());
  const std::string text = base64_encode(plain);
  ASSERT_EQ(base64_decode(text).value(), plain);
  for (std::size_t at = 0; at < text.size(); at += 7) {
    std::string damaged = text;
    damaged[at] = odd[at % odd.size()];
    SCOPED_TRACE(at);
    auto fast = base64_decode(damaged);
    auto reference = base64_decode_secret(damaged);
    ASSERT_EQ(static_cast<bool>(fast), static_cast<bool>(reference));
    if (fast) ASSERT_EQ(std::vector<std::uint8_t>(reference->span().begin(), reference->span().end()), *fast);
  }
}

// The piecewise comparison says yes exactly where decoding the whole text gives the bytes: around
// its piece boundary (65,536 digits), for a changed or missing byte anywhere, and for texts that
// are not Base64, padding at a boundary included.
TEST(Encoding, Base64EqualsIsDecodingTheWholeText) {
  // 49,152 bytes are one piece of digits; a text of a megabyte or more is compared in two halves.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{49'151}, std::size_t{49'152},
                                 std::size_t{49'153}, std::size_t{200'000}, std::size_t{1'500'001}}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 151 + size);
    const std::string text = base64_encode(bytes);
    EXPECT_TRUE(base64_equals(text, bytes));
    std::vector<std::size_t> changed = {0, size / 2, size == 0 ? 0 : size - 1};
    // Either side of every piece's end, so also where the halves meet.
    for (std::size_t end = 49'152; end < size; end += 49'152) changed.insert(changed.end(), {end - 1, end});
    for (const std::size_t at : changed) {
      if (size == 0) break;
      std::vector<std::uint8_t> other = bytes;
      other[at] ^= 0x40;
      EXPECT_FALSE(base64_equals(text, other)) << at;
    }
    std::vector<std::uint8_t> longer = bytes;
    longer.push_back(0);
    EXPECT_FALSE(base64_equals(text, longer));
    if (size > 0) EXPECT_FALSE(base64_equals(text, std::span(bytes).first(size - 1)));
    EXPECT_FALSE(base64_equals(text + " ", bytes));
    std::string bad = text;
    if (size > 0) bad[bad.size() / 2] = '!';
    if (size > 0) EXPECT_FALSE(base64_equals(bad, bytes));
  }
  // A text that stops with padding where a piece ends, then goes on: not Base64 as a whole. The
  // second pair puts the padding where the two halves meet.
  for (const auto& [head_size, tail_size] : {std::pair<std::size_t, std::size_t>{49'151, 30}, {737'279, 740'000}}) {
    std::vector<std::uint8_t> head(head_size, 7), tail(tail_size, 9);
    const std::string padded = base64_encode(head) + base64_encode(tail);
    ASSERT_FALSE(base64_decode(padded));
    std::vector<std::uint8_t> both = head;
    both.insert(both.end(), tail.begin(), tail.end());
    EXPECT_FALSE(base64_equals(padded, both)) << head_size;
  }
  for (const std::string text : {"Zg", "Zh==", "Zm9v!", "Zg==Zg=="}) EXPECT_FALSE(base64_equals(text, text_bytes("f")));
}

TEST(Encoding, Base64UrlAlphabet) {
  const std::vector<std::uint8_t> a = {0xfb, 0xff};
  const std::vector<std::uint8_t> b = {0xfb, 0xef, 0xbe};
  const std::vector<std::uint8_t> c = {0xff, 0xff, 0xff};
  EXPECT_EQ(base64_encode(a), "+/8=");
  EXPECT_EQ(base64url_encode(a, true), "-_8=");
  EXPECT_EQ(base64url_encode(a, false), "-_8");
  EXPECT_EQ(base64_encode(b), "++++");
  EXPECT_EQ(base64url_encode(b, false), "----");
  EXPECT_EQ(base64url_encode(c, true), "____");
  EXPECT_EQ(base64url_encode(text_bytes("f"), true), "Zg==");
  EXPECT_EQ(base64url_encode(text_bytes("f"), false), "Zg");
  EXPECT_EQ(base64url_encode(text_bytes("fo"), false), "Zm8");

  EXPECT_EQ(base64url_decode("-_8=", true).value(), a);
  EXPECT_EQ(base64url_decode("-_8", false).value(), a);
  EXPECT_EQ(base64url_decode("----", true).value(), b);
  EXPECT_EQ(base64url_decode("____", false).value(), c);
  EXPECT_EQ(base64url_decode("", false).value(), std::vector<std::uint8_t>{});
  EXPECT_EQ(base64_decode("+/8=").value(), a);
}

TEST(Encoding, Base64UrlRefusals) {
  struct Case {
    const char* text;
    bool padded;
  };
  const Case refused[] = {
      {"+/8=", true},   // standard alphabet
      {"+/8", false},   //
      {"-_8", true},    // padding required
      {"-_8=", false},  // padding refused
      {"Zg=", false},   //
      {"Zh", false},    // non-zero trailing bits
      {"Zh==", true},   //
      {"Z", false},     // impossible length
      {"Zg ", false},   // white space
      {"Zg\n", false},  //
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(std::string(c.text) + (c.padded ? " padded" : " unpadded"));
    auto decoded = base64url_decode(c.text, c.padded);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), "invalid base64url");
    EXPECT_FALSE(base64url_decode_secret(c.text, c.padded));
  }
}

TEST(Encoding, SecretVariants) {
  auto secret = base64_decode_secret("Zm9vYmFy");
  ASSERT_TRUE(secret);
  EXPECT_TRUE(secret->equals(text_bytes("foobar")));
  EXPECT_EQ(secret->size(), 6u);
  EXPECT_TRUE(base64url_decode_secret("-_8", false)->equals(std::vector<std::uint8_t>{0xfb, 0xff}));
  EXPECT_TRUE(hex_decode_secret("00FFab")->equals(std::vector<std::uint8_t>{0x00, 0xff, 0xab}));
  EXPECT_TRUE(base32_decode_secret("mzxw6ytboi")->equals(text_bytes("foobar")));
  EXPECT_EQ(base64_encode_secret(text_bytes("foobar")).view(), "Zm9vYmFy");
  const std::vector<std::uint8_t> seed(32, 0x42);
  EXPECT_EQ(base64_encode_secret(seed).size(), 44u);  // a 32-byte key in its stored form
  EXPECT_EQ(base64_encode_secret(seed).view(), base64_encode(seed));
}

TEST(Encoding, HexCasesAndRefusals) {
  EXPECT_EQ(hex_decode("AbCdEF0123456789").value(),
            (std::vector<std::uint8_t>{0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89}));
  EXPECT_EQ(hex_encode(std::vector<std::uint8_t>{0x00, 0x0f, 0xf0, 0xff}), "000ff0ff");
  const std::string refused[] = {"6", "666", "6g", "zz", " 66", "66 ", "0x66", "6 6", "66\n", "-1",
                                 std::string("6\0", 2)};
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    auto decoded = hex_decode(text);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), "invalid hex");
  }
}

TEST(Encoding, Base32CasesAndRefusals) {
  EXPECT_EQ(base32_decode("mzxw6ytboi").value(), byte_vector("foobar"));
  EXPECT_EQ(base32_decode("MzXw6YtBoI").value(), byte_vector("foobar"));
  // Every alphabet letter, both cases, and all six digits.
  const std::string upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string lower = upper;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto from_upper = base32_decode(upper);
  ASSERT_TRUE(from_upper);
  EXPECT_EQ(base32_encode(*from_upper), upper);
  EXPECT_EQ(base32_decode(lower).value(), *from_upper);

  const std::string refused[] = {
      "MY======",    // padding refused
      "MY=",         //
      "MZXW6===",    //
      "M",           // lengths 1, 3, 6 mod 8 cannot be whole bytes
      "MZX",         //
      "MZXW6Y",      //
      "MZXW6YTBO",   //
      "MZ",          // non-zero trailing bits
      "MZXR",        //
      "MZXW7",       //
      "MZXW6YR",     //
      "MZXW6YTBOJ",  //
      "MY1A",        // '1', '0', '8', '9' are not in the alphabet
      "MY0A",        //
      "MY8A",        //
      "MY9A",        //
      "MY A",        // white space
      "MY\n",        //
      "MY-A",        //
      "M@",          // the neighbours of the ranges
      "M[",          //
      "M`",          //
      "M{",          //
      "M\xc3\xa9",   // non-ASCII
      std::string("M\0", 2),
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    auto decoded = base32_decode(text);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), "invalid base32");
  }
}

TEST(Encoding, PercentEncodePathSegment) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"a b/c?d%", "a%20b%2Fc%3Fd%25"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"é", "%C3%A9"},
      {"密码", "%E5%AF%86%E7%A0%81"},
      {"+&=#:@!*'()", "%2B%26%3D%23%3A%40%21%2A%27%28%29"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percent_encode_path_segment(c.in), c.out);
  }
}

// One segment whatever the value holds: no value names the folder, its parent or nothing.
TEST(Encoding, UrlPathSegmentIsOneSegmentOrRefused) {
  struct Case {
    std::string in;
    const char* out;  // nullptr: refused
  };
  const Case cases[] = {
      {"", nullptr},
      {".", nullptr},
      {"..", nullptr},
      {"...", nullptr},
      {std::string(40, '.'), nullptr},
      {"../x", "..%2Fx"},
      {"a/b", "a%2Fb"},
      {"%2f", "%252f"},
      {".a", ".a"},
      {"a.", "a."},
      {std::string("\0", 1), "%00"},
      {" ", "%20"},
      {"req-1", "req-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto segment = url_path_segment(c.in);
    if (c.out == nullptr) {
      ASSERT_FALSE(segment);
      EXPECT_EQ(segment.error(), kPathSegmentInvalid);
    } else {
      ASSERT_TRUE(segment);
      EXPECT_EQ(*segment, c.out);
    }
  }
}

// The fast encoder of public bytes (a wide path for long runs, then eight bytes at a time, then
// the last group) against libsodium's constant-time one: every length across the paths' edges,
// random bytes and every byte value, and pieces of a whole run written one after the other.
TEST(Encoding, FastBase64EncoderMatchesTheConstantTimeOne) {
  std::mt19937 gen(20261219);
  const auto reference = [](const std::vector<std::uint8_t>& bytes) {
    const SecretString text = base64_encode_secret(bytes);
    return std::string(text.view());
  };
  std::vector<std::size_t> lengths;
  for (std::size_t len = 0; len <= 200; ++len) lengths.push_back(len);
  for (std::size_t len : {1000u, 4095u, 4096u, 49152u, 1u << 20, (1u << 20) + 1, (1u << 20) + 2}) lengths.push_back(len);
  for (const std::size_t len : lengths) {
    std::vector<std::uint8_t> bytes(len);
    for (std::size_t i = 0; i < len; ++i) bytes[i] = static_cast<std::uint8_t>(len % 3 == 0 ? i : gen());
    SCOPED_TRACE(len);
    ASSERT_EQ(base64_encode(bytes), reference(bytes));
  }
  std::vector<std::uint8_t> run(100'003);
  for (auto& b : run) b = static_cast<std::uint8_t>(gen());
  std::string pieces(4 * ((run.size() + 2) / 3), '\0');
  std::size_t done = 0, written = 0;
  for (const std::size_t piece : {3u, 30u, 33u, 48u, 96u, 3000u}) {
    written += base64_encode_to(std::span(run).subspan(done, piece), pieces.data() + written);
    done += piece;
  }
  written += base64_encode_to(std::span(run).subspan(done), pieces.data() + written);
  pieces.resize(written);
  EXPECT_EQ(pieces, reference(run));
}

TEST(Encoding, RoundTripsEveryLength) {
  std::mt19937 gen(20260301);
  for (std::size_t len = 0; len <= 70; ++len) {
    std::vector<std::uint8_t> bytes(len);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(gen());
    SCOPED_TRACE(len);
    EXPECT_EQ(base64_decode(base64_encode(bytes)).value(), bytes);
    EXPECT_EQ(base64url_decode(base64url_encode(bytes, true), true).value(), bytes);
    EXPECT_EQ(base64url_decode(base64url_encode(bytes, false), false).value(), bytes);
    EXPECT_EQ(hex_decode(hex_encode(bytes)).value(), bytes);
    EXPECT_EQ(base32_decode(base32_encode(bytes)).value(), bytes);
    EXPECT_EQ(base64_encode(bytes).size(), (len + 2) / 3 * 4);
    EXPECT_EQ(base32_encode(bytes).size(), (len * 8 + 4) / 5);
  }
}

// Every single-byte change of a valid text either fails or decodes to bytes that encode back to
// exactly that text (up to case where a decoder accepts both): one canonical text per byte string.
TEST(Encoding, DecodersAreCanonical) {
  const std::vector<std::uint8_t> bytes = byte_vector("fooba");
  auto upper = [](std::string text) {
    for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return text;
  };
  auto lower = [](std::string text) {
    for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text;
  };
  struct Codec {
    const char* name;
    std::string valid;
    std::function<Result<std::vector<std::uint8_t>>(std::string_view)> decode;
    std::function<std::string(const std::vector<std::uint8_t>&)> encode;
    std::function<std::string(std::string)> fold;
  };
  const auto same = [](std::string text) { return text; };
  const Codec codecs[] = {
      {"base64", base64_encode(bytes), [](std::string_view t) { return base64_decode(t); },
       [](const auto& b) { return base64_encode(b); }, same},
      {"base64url padded", base64url_encode(bytes, true), [](std::string_view t) { return base64url_decode(t, true); },
       [](const auto& b) { return base64url_encode(b, true); }, same},
      {"base64url", base64url_encode(bytes, false), [](std::string_view t) { return base64url_decode(t, false); },
       [](const auto& b) { return base64url_encode(b, false); }, same},
      {"base32", base32_encode(bytes), [](std::string_view t) { return base32_decode(t); },
       [](const auto& b) { return base32_encode(b); }, upper},
      {"hex", hex_encode(bytes), [](std::string_view t) { return hex_decode(t); },
       [](const auto& b) { return hex_encode(b); }, lower},
  };
  for (const Codec& codec : codecs) {
    SCOPED_TRACE(codec.name);
    for (std::size_t pos = 0; pos < codec.valid.size(); ++pos) {
      for (int c = 0; c < 256; ++c) {
        std::string text = codec.valid;
        text[pos] = static_cast<char>(c);
        if (auto decoded = codec.decode(text)) {
          EXPECT_EQ(codec.encode(*decoded), codec.fold(text)) << "position " << pos << " byte " << c;
        }
      }
    }
  }
}

// Bytes from 0x80 up are refused everywhere (libsodium 1.0.18 reads them as a digit).
TEST(Encoding, HighBytesAreRefused) {
  for (int c = 0x80; c < 0x100; ++c) {
    SCOPED_TRACE(c);
    const char ch = static_cast<char>(c);
    EXPECT_FALSE(base64_decode(std::string("Zm9") + ch));
    EXPECT_FALSE(base64_decode_secret(std::string(1, ch) + "m9v"));
    EXPECT_FALSE(base64url_decode(std::string("Zm9") + ch, false));
    EXPECT_FALSE(base64url_decode(std::string("Zm") + ch + "=", true));
    EXPECT_FALSE(hex_decode(std::string("6") + ch));
    EXPECT_FALSE(base32_decode(std::string("M") + ch));
  }
}

// The table-driven encoders do not take the bytes of a secret buffer: such a call does not
// compile, so a key share or a seed can only be written through the *_secret forms.
template <typename Bytes>
concept PlainBase64Takes = requires(Bytes b, char* out) { base64_encode(b); };
template <typename Bytes>
concept PlainBase64ToTakes = requires(Bytes b, char* out) { base64_encode_to(b, out); };
template <typename Bytes>
concept PlainBase32Takes = requires(Bytes b) { base32_encode(b); };
using SecretBytesView = decltype(std::declval<const SecretBytes&>().span());
using MutableSecretBytesView = decltype(std::declval<SecretBytes&>().span());
using SecretTextView = decltype(std::declval<const SecretString&>().bytes());
static_assert(!PlainBase64Takes<SecretBytesView> && !PlainBase64Takes<MutableSecretBytesView> &&
              !PlainBase64Takes<SecretTextView>);
static_assert(!PlainBase64ToTakes<SecretBytesView> && !PlainBase64ToTakes<MutableSecretBytesView> &&
              !PlainBase64ToTakes<SecretTextView>);
static_assert(!PlainBase32Takes<SecretBytesView> && !PlainBase32Takes<MutableSecretBytesView> &&
              !PlainBase32Takes<SecretTextView>);
static_assert(PlainBase64Takes<std::span<const std::uint8_t>> && PlainBase64Takes<std::vector<std::uint8_t>&> &&
              PlainBase32Takes<std::span<const std::uint8_t>>);

TEST(SecretEncoding, TheSecretFormsWriteWhatThePlainOnesWrite) {
  for (std::size_t n = 0; n <= 41; ++n) {
    SecretBytes secret(n);
    for (std::size_t i = 0; i < n; ++i) secret[i] = static_cast<std::uint8_t>(i * 37 + 250);
    const std::span<const std::uint8_t> plain(secret.data(), secret.size());  // a test may compare
    EXPECT_EQ(base64_encode_secret(secret.span()).view(), base64_encode(plain)) << n;
    EXPECT_EQ(base32_encode_secret(secret.span()).view(), base32_encode(plain)) << n;
  }
  // Every digit of the alphabet, from both sides of the jump from 'Z' to '2'.
  const std::vector<std::uint8_t> all = {0x00, 0x44, 0x32, 0x14, 0xC7, 0x42, 0x54, 0xB6, 0x35, 0xCF,
                                         0x84, 0x65, 0x3A, 0x56, 0xD7, 0xC6, 0x75, 0xBE, 0x77, 0xDF};
  EXPECT_EQ(base32_encode_secret(all).view(), "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567");
  EXPECT_EQ(base32_encode(all), "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567");
}

}  // namespace
}  // namespace tessaryn
