#pragma once
// The bytes that end a plain run of JSON string text, for the writer and the reader alike: '"',
// '\\' and every byte below 0x20 (the ones the writer escapes and the reader stops at; bytes from
// 0x80 up, UTF-8, never are). Runs are scanned sixteen bytes at a time where the processor has
// SSE2 (every x86-64 does: a vault file's Base64 ciphertext is megabytes), eight at a time
// elsewhere, so most texts, which hold none, are skipped whole.
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessaryn::json::detail {

inline bool is_special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// True when one of the eight bytes at `p` is special. Bytes from 0x80 up never match, since their
// high bit masks them out of every test.
inline bool any_special8(const char* p) {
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
// Bit k set when byte k of the sixteen at `p` is special. A byte below 0x20 is one whose unsigned
// maximum with 0x1F is 0x1F.
inline unsigned specials16(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i space = _mm_set1_epi8(0x1F);
  const __m128i quote_or_backslash =
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  const __m128i below_space = _mm_cmpeq_epi8(_mm_max_epu8(v, space), space);
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(quote_or_backslash, below_space)));
}
#endif

// The index of the first special byte of s[0, n), or n. Reads nothing outside it.
inline std::size_t first_special(const char* s, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  if (n >= 16) {
    for (; i + 16 <= n; i += 16)
      if (const unsigned mask = specials16(s + i)) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    if (i == n) return n;
    // The tail with one overlapping read of the last sixteen: bit k is byte n - 16 + k.
    const unsigned tail = specials16(s + n - 16) >> (i - (n - 16));
    return tail != 0 ? i + static_cast<std::size_t>(__builtin_ctz(tail)) : n;
  }
#endif
  if (n - i >= 8) {
    while (i + 8 <= n && !any_special8(s + i)) i += 8;
    if (i + 8 > n && !any_special8(s + n - 8)) return n;
  }
  while (i < n && !is_special(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

}  // namespace tessaryn::json::detail
