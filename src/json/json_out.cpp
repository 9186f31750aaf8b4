#include "json/json_out.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessaryn::json {
namespace {

// 0: copy unchanged; 'u': \u00xx; other: the short escape letter.
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr auto kEscape = make_escape_table();

// True when one of the eight bytes must be escaped: below 0x20, '"' or '\\'. Bytes from 0x80 up
// (UTF-8) never match, since their high bit masks them out of every test.
inline bool any_escape8(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  const std::uint64_t below_space = x - kOnes * 0x20;
  const std::uint64_t quote = x ^ (kOnes * '"');
  const std::uint64_t backslash = x ^ (kOnes * '\\');
  return ((below_space | (quote - kOnes) | (backslash - kOnes)) & ~x & kHighs) != 0;
}

#if defined(__SSE2__)
// Bit k set when byte k of the sixteen at `p` must be escaped. A byte below 0x20 is one whose
// unsigned maximum with 0x1F is 0x1F.
inline unsigned escapes16(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i space = _mm_set1_epi8(0x1F);
  const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                                   _mm_cmpeq_epi8(_mm_max_epu8(v, space), space));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

// The index of the first byte that needs an escape, or n. Most texts have none, so they are
// skipped sixteen bytes at a time where the processor has SSE2 (every x86-64 does: a vault file's
// Base64 ciphertext is megabytes), then eight at a time, the tail with one overlapping read of the
// last eight.
inline std::size_t first_escape(const char* s, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  if (n >= 16) {
    for (; i + 16 <= n; i += 16)
      if (const unsigned mask = escapes16(s + i)) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    if (i == n) return n;
    // The tail with one overlapping read of the last sixteen: bit k is byte n - 16 + k.
    const unsigned tail = escapes16(s + n - 16) >> (i - (n - 16));
    return tail != 0 ? i + static_cast<std::size_t>(__builtin_ctz(tail)) : n;
  }
#endif
  if (n - i >= 8) {
    while (i + 8 <= n && !any_escape8(s + i)) i += 8;
    if (i + 8 > n && !any_escape8(s + n - 8)) return n;
  }
  while (i < n && kEscape[static_cast<unsigned char>(s[i])] == 0) ++i;
  return i;
}

}  // namespace

void JsonOut::append_quoted(WipedString& out, std::string_view text) {
  const char* s = text.data();
  const std::size_t n = text.size();
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = first_escape(s, n); i < n; i = run + first_escape(s + run, n - run)) {
    out.append(s + run, i - run);
    const auto c = static_cast<unsigned char>(s[i]);
    const char e = kEscape[c];
    if (e == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, 6);
    } else {
      const char esc[2] = {'\\', e};
      out.append(esc, 2);
    }
    run = i + 1;
  }
  out.append(s + run, n - run);
  out.push_back('"');
}

void JsonOut::newline_indent() {
  buf_.push_back('\n');
  buf_.append(static_cast<std::size_t>(depth_) * 2, ' ');
}

void JsonOut::u64(std::uint64_t value) {
  before_value();
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, value);
  buf_.append(tmp, static_cast<std::size_t>(r.ptr - tmp));
}

void JsonOut::i64(std::int64_t value) {
  before_value();
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, value);
  buf_.append(tmp, static_cast<std::size_t>(r.ptr - tmp));
}

void JsonOut::f64(double value) {
  if (!std::isfinite(value)) return null();
  before_value();
  char tmp[32];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, value);
  buf_.append(tmp, static_cast<std::size_t>(r.ptr - tmp));
}

void JsonOut::f64_with_point(double value) {
  if (!std::isfinite(value)) return null();
  before_value();
  char tmp[32];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, value);
  buf_.append(tmp, static_cast<std::size_t>(r.ptr - tmp));
  if (std::find_if(tmp, r.ptr, [](char c) { return c == '.' || c == 'e'; }) == r.ptr) buf_.append(".0", 2);
}

}  // namespace tessaryn::json
