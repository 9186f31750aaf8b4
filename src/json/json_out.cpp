/*
 * Writes the out-of-line pieces of JsonOut: escaped strings, Base64, numbers and the line breaks
 * of the pretty layout. A value method first lets before_value() settle the comma and indent, then
 * appends to buf_. Numbers are formatted in a stack array first, while Base64 is encoded in the
 * buffer itself.
 */
#include "json/json_out.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/encoding.hpp"
#include "json/special_bytes.hpp"

namespace tessaryn::json {
namespace {

// 0: copy unchanged; 'u': \u00xx; other: the short escape letter.
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> t{};
  // The whole control range comes first, so that the short letters below can replace 'u' for five
  // of its bytes.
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

using detail::first_special;

}  // namespace

void JsonOut::append_quoted(WipedString& out, std::string_view text) {
  const char* s = text.data();
  const std::size_t n = text.size();
  out.push_back('"');
  std::size_t run = 0;
  // `run` is the first byte not yet copied. For ab"c, i is 2: ab and \" go out, run becomes 3, and
  // the next search ends the loop at 4, leaving c to the last append.
  for (std::size_t i = first_special(s, n); i < n; i = run + first_special(s + run, n - run)) {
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

void JsonOut::base64_string(std::span<const std::uint8_t> bytes) {
  before_value();
  buf_.push_back('"');
  const std::size_t at = buf_.size();
  // Four digits per three bytes, rounded up: 47 bytes give 64. Growing comes before data() is
  // taken, since it may move the buffer; the second resize keeps the length the encoder returns.
  buf_.resize(at + (bytes.size() + 2) / 3 * 4);
  buf_.resize(at + base64_encode_to(bytes, buf_.data() + at));
  buf_.push_back('"');
}

void JsonOut::u64(std::uint64_t value) {
  before_value();
  // The largest value has 20 digits, so to_chars cannot run out of room.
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
  // null() calls before_value() itself, so this test must come first or a comma would be written
  // twice.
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
  // 2.0 is formatted as 2 and gains ".0"; 1e+300 has an exponent and stays as it is.
  if (std::find_if(tmp, r.ptr, [](char c) { return c == '.' || c == 'e'; }) == r.ptr) buf_.append(".0", 2);
}

}  // namespace tessaryn::json
