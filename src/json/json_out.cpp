#include "json/json_out.hpp"

#include <array>
#include <charconv>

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

}  // namespace

void JsonOut::append_quoted(WipedString& out, std::string_view text) {
  out.push_back('"');
  const char* run = text.data();
  const char* end = text.data() + text.size();
  for (const char* p = run; p != end; ++p) {
    const char e = kEscape[static_cast<unsigned char>(*p)];
    if (e == 0) continue;
    out.append(run, static_cast<std::size_t>(p - run));
    run = p + 1;
    if (e == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      const auto c = static_cast<unsigned char>(*p);
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, 6);
    } else {
      const char esc[2] = {'\\', e};
      out.append(esc, 2);
    }
  }
  out.append(run, static_cast<std::size_t>(end - run));
  out.push_back('"');
}

void JsonOut::newline_indent() {
  buf_.push_back('\n');
  buf_.append(static_cast<std::size_t>(depth_) * 2, ' ');
}

void JsonOut::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ == 0) return;
  const std::uint64_t bit = std::uint64_t{1} << ((depth_ - 1) & 63);
  if (nonempty_ & bit) buf_.push_back(',');
  nonempty_ |= bit;
  if (pretty_) newline_indent();
}

void JsonOut::key(std::string_view name) {
  before_value();
  append_quoted(name);
  if (pretty_)
    buf_.append(": ", 2);
  else
    buf_.push_back(':');
  after_key_ = true;
}

void JsonOut::open(char bracket) {
  before_value();
  buf_.push_back(bracket);
  ++depth_;
  nonempty_ &= ~(std::uint64_t{1} << ((depth_ - 1) & 63));
}

void JsonOut::close(char bracket) {
  const bool had_members = (nonempty_ >> ((depth_ - 1) & 63)) & 1;
  --depth_;
  if (pretty_ && had_members) newline_indent();
  buf_.push_back(bracket);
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

}  // namespace tessaryn::json
