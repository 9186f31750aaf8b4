/*
 * Reads JSON on demand from the bytes p_[0, n_), with i_ as the one cursor that the methods share
 * and move forward. A caller peeks at the kind of the next value and then calls the matching read
 * or begin method, which relies on that check and does not repeat it. Arrays are walked with
 * next_element() until it gives false; objects with next_key(), then begin_member_value(), then
 * the value. depth_ holds the nesting still allowed, taken by enter() when a bracket opens.
 * Failures come back as results whose text names a line and column.
 */
#include "json/text_source.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "common/secret.hpp"
#include "common/utf8.hpp"
#include "json/special_bytes.hpp"
#include "json/value_describe.hpp"

namespace tessaryn::json {
namespace {

// The raw length of the rest of a string token from `at` (inside it) to its closing quote, or to
// the end of the text: what the rest can decode to at most, since no escape decodes longer.
std::size_t rest_of_string(const char* p, std::size_t n, std::size_t at) {
  std::size_t i = at;
  while (i < n && p[i] != '"') i += p[i] == '\\' ? 2 : 1;
  // A backslash as the last byte carries i to n + 1, hence the minimum.
  return std::min(i, n) - at;
}

// Makes room for `needed` bytes at once. A string that grows by steps leaves each outgrown buffer
// unwiped in freed memory, and strings read from answers can be key shares: the one outgrown
// buffer here is wiped before it goes.
void reserve_wiped(std::string& out, std::size_t needed) {
  if (out.capacity() >= needed) return;
  std::string bigger;
  bigger.reserve(needed);
  // The copy must be complete before the old buffer is wiped. After the swap `bigger` owns that
  // wiped buffer and frees it on return.
  bigger.append(out);
  wipe_string(out);
  out.swap(bigger);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// libstdc++'s from_chars(double) reports both overflow and underflow as out of range; the
// decimal exponent of the first significant digit tells them apart.
bool decimal_overflows(std::string_view token) {
  // Expects a token that parse_number_token() has already checked, so it is not empty and an
  // exponent mark is followed by at least one digit.
  std::size_t i = token[0] == '-' ? 1 : 0;
  long long point = 0;  // digits before the decimal point, leading zeros excluded
  long long lead = 0;   // zeros after the point before the first significant digit
  bool seen_sig = false, after_point = false;
  for (; i < token.size(); ++i) {
    char c = token[i];
    if (c == '.') {
      after_point = true;
    } else if (is_digit(c)) {
      if (c != '0') seen_sig = true;
      if (!after_point && seen_sig) ++point;
      if (after_point && !seen_sig) ++lead;
    } else {
      break;  // 'e' or 'E'
    }
  }
  if (!seen_sig) return false;
  long long exp = 0;
  if (i < token.size()) {
    ++i;
    bool neg = false;
    if (token[i] == '+' || token[i] == '-') neg = token[i++] == '-';
    for (; i < token.size(); ++i) {
      // Further digits are dropped once the exponent is this large, so a very long one cannot
      // overflow `exp`.
      if (exp < 100000000) exp = exp * 10 + (token[i] - '0');
    }
    if (neg) exp = -exp;
  }
  // "1e400" gives 1 + 400 = 401, an overflow; "0.001e-400" gives -2 - 400 = -402, an underflow.
  // The sign is enough, because out-of-range values lie far from 1 on either side.
  const long long magnitude = (point > 0 ? point : -lead) + exp;
  return magnitude > 0;
}

}  // namespace

Error TextSource::positioned(std::string_view message, std::size_t end) const {
  std::size_t line = 1, line_start = 0;
  for (std::size_t k = 0; k < end; ++k) {
    if (p_[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return fmt::format("{} at line {} column {}", message, line, end - line_start);
}

// Moves past whitespace only and leaves i_ on the value's first byte, where the read and begin
// methods expect it. Other means that no JSON value starts with that byte.
Kind TextSource::peek() {
  skip_ws();
  if (i_ >= n_) return Kind::End;
  switch (p_[i_]) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    case '-': return Kind::Number;
    default: return is_digit(p_[i_]) ? Kind::Number : Kind::Other;
  }
}

// Matches the letters after the first, which the caller has consumed. A wrong byte is consumed too
// before the error is made. What follows the word is not looked at: in "nullx" the x is left for
// the next call.
Status TextSource::parse_ident(std::string_view rest) {
  for (char c : rest) {
    if (i_ >= n_) return fail(error("EOF while parsing a value"));
    if (p_[i_++] != c) return fail(error("expected ident"));
  }
  return ok();
}

Status TextSource::read_null() {
  ++i_;
  return parse_ident("ull");
}

// Must start on 't' or 'f': anything but 't' is taken as the start of "false".
Result<bool> TextSource::read_bool() {
  const bool value = p_[i_++] == 't';
  if (auto s = parse_ident(value ? "rue" : "alse"); !s) return fail(s.error());
  return value;
}

// Scans the token by the JSON grammar first and converts it afterwards, so from_chars() never sees
// a form that JSON forbids. The cursor must be on the first byte, with whitespace already skipped.
Result<Number> TextSource::parse_number_token() {
  const std::size_t start = i_;
  bool negative = false;
  if (p_[i_] == '-') {
    negative = true;
    ++i_;
  }
  if (i_ >= n_) return fail(error("EOF while parsing a value"));
  const char first = p_[i_++];
  if (!is_digit(first)) return fail(error("invalid number"));
  bool integral = true;
  if (first == '0') {
    // A leading zero stands alone: "0" and "0.5" pass, "01" does not.
    if (i_ < n_ && is_digit(p_[i_])) return fail(peek_error("invalid number"));
  } else {
    while (i_ < n_ && is_digit(p_[i_])) ++i_;
  }
  if (i_ < n_ && p_[i_] == '.') {
    integral = false;
    ++i_;
    if (i_ >= n_) return fail(peek_error("EOF while parsing a value"));
    if (!is_digit(p_[i_])) return fail(peek_error("invalid number"));
    while (i_ < n_ && is_digit(p_[i_])) ++i_;
  }
  if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
    integral = false;
    ++i_;
    if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) ++i_;
    if (i_ >= n_) return fail(error("EOF while parsing a value"));
    if (!is_digit(p_[i_++])) return fail(error("invalid number"));
    while (i_ < n_ && is_digit(p_[i_])) ++i_;
  }
  const std::string_view token(p_ + start, i_ - start);
  Number n;
  if (integral) {
    // The digits are converted without their sign, so that the magnitude of the lowest 64-bit
    // integer, 2^63, still fits.
    const std::string_view digits = token.substr(negative ? 1 : 0);
    std::uint64_t magnitude = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (r.ec == std::errc()) {
      if (!negative) {
        n.type = Number::Type::Unsigned;
        n.u = magnitude;
        return n;
      }
      if (magnitude != 0 && magnitude <= std::uint64_t{1} << 63) {
        n.type = Number::Type::Signed;
        // 2^63 has no positive int64_t counterpart to negate, so it is mapped to INT64_MIN
        // directly.
        n.i = magnitude == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
        return n;
      }
    }
    // -0 and integers beyond 64 bits are floating point.
  }
  n.type = Number::Type::Float;
  auto r = std::from_chars(token.data(), token.data() + token.size(), n.f);
  if (r.ec == std::errc::result_out_of_range) {
    if (decimal_overflows(token)) return fail(error("number out of range"));
    // A number too small for a double, such as "-1e-400", is accepted as a zero that keeps its
    // sign.
    n.f = negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc()) {
    return fail(error("invalid number"));
  }
  return n;
}

Result<Number> TextSource::read_number() { return parse_number_token(); }

// Reads one string token from its opening quote to just past the closing one, appending the
// decoded text to `out`. With `decode` off nothing is appended, but escapes and control characters
// are still checked. On failure `out` may hold part of the text.
Status TextSource::parse_string_raw(std::string& out, bool decode, bool check_utf8) {
  ++i_;  // opening quote
  // `out` may hold earlier text; the UTF-8 check at the end covers only what this call added.
  const std::size_t out_start = out.size();
  bool reserved = false;
  for (;;) {
    std::size_t run = i_;
    // Plain bytes are taken as one run, so a string without escapes needs a single append.
    i_ += detail::first_special(p_ + i_, n_ - i_);
    if (decode) out.append(p_ + run, i_ - run);
    if (i_ >= n_) return fail(error("EOF while parsing a string"));
    const char c = p_[i_++];
    if (c == '"') break;
    // first_special() stops at a quote, a backslash or a byte below 0x20; with the first two ruled
    // out this is a control character.
    if (c != '\\') return fail(error("control character (\\u0000-\\u001F) found while parsing a string"));
    // Escapes append piece by piece: the whole rest gets its room before the first.
    if (decode && !reserved) {
      // Measured from the backslash itself. This covers everything up to the closing quote, so
      // later appends do not reallocate and one reservation per string is enough.
      reserve_wiped(out, out.size() + 1 + rest_of_string(p_, n_, i_ - 1));
      reserved = true;
    }
    if (i_ >= n_) return fail(error("EOF while parsing a string"));
    const char e = p_[i_++];
    char simple = 0;
    switch (e) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default: return fail(error("invalid escape"));
    }
    // Zero is left only for 'u', since unknown escapes have returned above.
    if (simple) {
      if (decode) out.push_back(simple);
      continue;
    }
    // Reads exactly four hex digits, the highest first: "00e9" gives 0xE9.
    auto hex4 = [&]() -> Result<std::uint32_t> {
      std::uint32_t v = 0;
      for (int k = 0; k < 4; ++k) {
        if (i_ >= n_) return fail(error("EOF while parsing a string"));
        const int h = hex_value(p_[i_++]);
        if (h < 0) return fail(error("invalid escape"));
        v = (v << 4) | static_cast<std::uint32_t>(h);
      }
      return v;
    };
    auto cp = hex4();
    if (!cp) return fail(cp.error());
    std::uint32_t code = *cp;
    // The second half of a surrogate pair cannot come first.
    if (code >= 0xDC00 && code <= 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (i_ + 1 >= n_ || p_[i_] != '\\' || p_[i_ + 1] != 'u') {
        if (i_ >= n_) return fail(error("EOF while parsing a string"));
        return fail(error("unexpected end of hex escape"));
      }
      i_ += 2;
      auto low = hex4();
      if (!low) return fail(low.error());
      if (*low < 0xDC00 || *low > 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
      code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
    }
    if (decode) append_utf8(out, code);
  }
  if (check_utf8 && decode && !is_valid_utf8(std::string_view(out).substr(out_start)))
    return fail(error("invalid unicode code point"));
  return ok();
}

Status TextSource::read_string(std::string& out) {
  // parse_string_raw() appends, so earlier text has to go first.
  out.clear();
  return parse_string_raw(out, true, check_utf8_);
}

// Builds the error for a value of the wrong kind. Scalars are read so that the message can show
// them, which moves the cursor past them; if the scalar itself is malformed, that error is
// returned instead.
Error TextSource::invalid_type(std::string_view expected) {
  std::string found;
  switch (peek()) {
    case Kind::Null:
      if (auto s = read_null(); !s) return s.error();
      found = "null";
      break;
    case Kind::Bool: {
      auto b = read_bool();
      if (!b) return b.error();
      found = *b ? "boolean `true`" : "boolean `false`";
      break;
    }
    case Kind::Number: {
      auto n = parse_number_token();
      if (!n) return n.error();
      found = describe_number(*n);
      break;
    }
    case Kind::String: {
      std::string text;
      if (auto s = parse_string_raw(text, true, check_utf8_); !s) return s.error();
      found = describe_string(text);
      break;
    }
    // Containers are only named, not entered, so depth_ is unchanged.
    case Kind::Array: found = "sequence"; break;
    case Kind::Object: found = "map"; break;
    case Kind::Other: return peek_error("expected value");
    case Kind::End: return peek_error("EOF while parsing a value");
  }
  return error(invalid_type_message(found, expected));
}

// With depth_ at 3, two nested brackets open and the third fails. The failing path restores
// depth_, as no bracket was entered. Callers make sure that i_ is on the bracket, which is not
// checked here.
Status TextSource::enter() {
  if (--depth_ == 0) {
    ++depth_;
    return fail(peek_error("recursion limit exceeded"));
  }
  ++i_;  // the bracket
  return ok();
}

Status TextSource::begin_array() { return enter(); }
Status TextSource::begin_object() { return enter(); }

// Gives true with the cursor before an element, or false once the closing bracket is consumed and
// the level left. The caller starts each array with `first` set to true and must read the element
// before calling again.
Result<bool> TextSource::next_element(bool& first) {
  skip_ws();
  if (i_ >= n_) return fail(error("EOF while parsing a list"));
  if (p_[i_] == ']') {
    ++i_;
    leave();
    return false;
  }
  if (first) {
    first = false;
    return true;
  }
  if (p_[i_] != ',') return fail(peek_error("expected `,` or `]`"));
  ++i_;
  skip_ws();
  // Checked here because the next call would otherwise take "[1,]" as a properly closed array. If
  // the text ends after the comma, reading the element reports it.
  if (i_ < n_ && p_[i_] == ']') return fail(peek_error("trailing comma"));
  return true;
}

// Closes an array whose expected elements have all been read. A further element is an error, while
// a comma directly before the bracket gets its own message.
Status TextSource::end_record_array(std::size_t) {
  skip_ws();
  if (i_ >= n_) return fail(error("EOF while parsing a list"));
  if (p_[i_] == ']') {
    ++i_;
    leave();
    return ok();
  }
  if (p_[i_] == ',') {
    ++i_;
    skip_ws();
    if (i_ < n_ && p_[i_] == ']') return fail(peek_error("trailing comma"));
  }
  return fail(peek_error("trailing characters"));
}

// Works like next_element(), but also reads the key into `key`, replacing its content. After true
// the caller must call begin_member_value() before it reads the value.
Result<bool> TextSource::next_key(bool& first, std::string& key) {
  skip_ws();
  if (i_ >= n_) return fail(error("EOF while parsing an object"));
  if (p_[i_] == '}') {
    ++i_;
    leave();
    return false;
  }
  if (!first) {
    if (p_[i_] != ',') return fail(peek_error("expected `,` or `}`"));
    ++i_;
    skip_ws();
    if (i_ >= n_) return fail(error("EOF while parsing a value"));
    if (p_[i_] == '}') return fail(peek_error("trailing comma"));
  }
  first = false;
  if (p_[i_] != '"') return fail(peek_error("key must be a string"));
  key.clear();
  if (auto s = parse_string_raw(key, true, check_utf8_); !s) return fail(s.error());
  return true;
}

// Consumes the colon only; whitespace after it is left to whatever reads the value.
Status TextSource::begin_member_value() {
  skip_ws();
  if (i_ >= n_) return fail(error("EOF while parsing an object"));
  if (p_[i_] != ':') return fail(peek_error("expected `:`"));
  ++i_;
  return ok();
}

// Accepts "Name" or the opening of {"Name": null}. In the object form the cursor stops right after
// the key with one nesting level taken, which finish_enum_object() gives back through leave().
Status TextSource::read_enum_name(std::string& name, bool& object_form) {
  object_form = false;
  switch (peek()) {
    case Kind::String:
      return read_string(name);
    case Kind::Object: {
      if (auto s = enter(); !s) return s;
      skip_ws();
      if (i_ >= n_) return fail(error("EOF while parsing a value"));
      if (p_[i_] == '}') return fail(peek_error("expected value"));
      if (p_[i_] != '"') return fail(peek_error("key must be a string"));
      name.clear();
      if (auto s = parse_string_raw(name, true, check_utf8_); !s) return s;
      object_form = true;  // the caller checks the name, then calls finish_enum_object()
      return ok();
    }
    case Kind::End:
      return fail(peek_error("EOF while parsing a value"));
    default:
      return fail(peek_error("expected value"));
  }
}

Status TextSource::finish_enum_object() {
  if (auto s = begin_member_value(); !s) return s;
  // peek() also skips the whitespace, so read_null() starts on the 'n'.
  if (peek() != Kind::Null) return fail(invalid_type("unit"));
  if (auto s = read_null(); !s) return s;
  skip_ws();
  if (i_ >= n_) return fail(error("EOF while parsing an object"));
  // The object may hold just the one member: a comma here is an error.
  if (p_[i_] != '}') return fail(error("expected value"));
  ++i_;
  leave();
  return ok();
}

// Steps over one whole value, checking its syntax. Brackets are pushed on `open` instead of going
// through enter(), so depth_ neither limits nor changes here. For [{"a":1}] the stack grows to
// "[{", the 1 is passed, and the inner loop pops both brackets before it returns.
Status TextSource::skip_value() {
  // Iterative: the stack of open brackets lives in a string, so depth costs no native stack.
  std::string open;
  std::string ignored;  // skipped strings are not decoded; this only satisfies the signature
  for (;;) {
    // A value starts here.
    skip_ws();
    if (i_ >= n_) return fail(peek_error("EOF while parsing a value"));
    switch (p_[i_]) {
      case 'n':
        if (auto s = read_null(); !s) return s;
        break;
      case 't':
      case 'f':
        if (auto b = read_bool(); !b) return fail(b.error());
        break;
      case '"':
        if (auto s = parse_string_raw(ignored, false, false); !s) return s;
        break;
      case '[':
        ++i_;
        skip_ws();
        // An empty container is complete at once and is never pushed.
        if (i_ < n_ && p_[i_] == ']') {
          ++i_;
          break;
        }
        open.push_back('[');
        continue;
      case '{':
        ++i_;
        skip_ws();
        if (i_ < n_ && p_[i_] == '}') {
          ++i_;
          break;
        }
        if (i_ >= n_) return fail(error("EOF while parsing an object"));
        if (p_[i_] != '"') return fail(peek_error("key must be a string"));
        if (auto s = parse_string_raw(ignored, false, false); !s) return s;
        if (auto s = begin_member_value(); !s) return s;
        // The key and colon are already consumed, so the outer loop continues at the member's
        // value.
        open.push_back('{');
        continue;
      default:
        if (p_[i_] == '-' || is_digit(p_[i_])) {
          // The range error is raised after the whole token has been scanned, so the cursor is
          // already past the number and skipping can go on. Only the start of the text is
          // compared, because the position follows the message.
          if (auto n = parse_number_token(); !n) {
            // Skipped numbers are not range-checked.
            if (n.error().rfind("number out of range", 0) != 0) return fail(n.error());
          }
          break;
        }
        return fail(peek_error("expected value"));
    }
    // After a value: close brackets or move to the next member.
    for (;;) {
      // No bracket is open, so the value just passed was the one to skip.
      if (open.empty()) return ok();
      skip_ws();
      const char top = open.back();
      if (i_ >= n_) return fail(error(top == '[' ? "EOF while parsing a list" : "EOF while parsing an object"));
      const char c = p_[i_];
      if (c == (top == '[' ? ']' : '}')) {
        ++i_;
        open.pop_back();
        // The closed container is itself a finished value of the one around it, so the same checks
        // run again.
        continue;
      }
      if (c != ',') return fail(peek_error(top == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
      ++i_;
      skip_ws();
      if (i_ < n_ && p_[i_] == (top == '[' ? ']' : '}')) return fail(peek_error("trailing comma"));
      // In an object the next key and colon are consumed here, because the outer loop expects to
      // start on a value.
      if (top == '{') {
        if (i_ >= n_) return fail(error("EOF while parsing a value"));
        if (p_[i_] != '"') return fail(peek_error("key must be a string"));
        if (auto s = parse_string_raw(ignored, false, false); !s) return s;
        if (auto s = begin_member_value(); !s) return s;
      }
      break;  // next value
    }
  }
}

// To be called after the top-level value: only whitespace may follow it.
Status TextSource::finish() {
  skip_ws();
  if (i_ < n_) return fail(peek_error("trailing characters"));
  return ok();
}

}  // namespace tessaryn::json
