#include "url/parser.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <vector>

#include "common/utf8.hpp"
#include "url/idna.hpp"

namespace tessaryn::url {
namespace {

constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
char lower(int c) { return ascii_lower(static_cast<char>(c)); }

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// A set of bytes as a table: the parser tests every byte of a run against one.
class ByteSet {
 public:
  template <typename Member>
  constexpr explicit ByteSet(Member member) {
    for (int c = 0; c < 256; ++c) members_[static_cast<std::size_t>(c)] = member(c);
  }
  constexpr bool operator()(int c) const { return members_[static_cast<unsigned char>(c)]; }

 private:
  std::array<bool, 256> members_{};
};

// The percent-encode sets, each holding the one it is defined on. Every set holds the C0 controls
// and everything above U+007E, so the bytes of a non-ASCII code point are always encoded, one by
// one, which is its UTF-8 encoding.
constexpr ByteSet kC0ControlSet{[](int c) { return c < 0x20 || c > 0x7E; }};
constexpr ByteSet kFragmentSet{
    [](int c) { return kC0ControlSet(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`'; }};
constexpr ByteSet kQuerySet{
    [](int c) { return kC0ControlSet(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; }};
constexpr ByteSet kSpecialQuerySet{[](int c) { return kQuerySet(c) || c == '\''; }};
constexpr ByteSet kPathSet{[](int c) { return kQuerySet(c) || c == '?' || c == '`' || c == '{' || c == '}'; }};
constexpr ByteSet kUserinfoSet{[](int c) {
  return kPathSet(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}};

void append_encoded(std::string& out, unsigned char c, const ByteSet& set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (set(c)) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
  } else {
    out += static_cast<char>(c);
  }
}

// The bytes of `text`, each percent-encoded when it is in `set`; runs that need no encoding are
// copied whole.
void append_encoded(std::string& out, std::string_view text, const ByteSet& set) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!set(c)) continue;
    out.append(text, run, i - run);
    append_encoded(out, c, set);
    run = i + 1;
  }
  out.append(text, run, std::string_view::npos);
}

constexpr ByteSet kForbiddenHost{[](int c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}};

constexpr ByteSet kForbiddenDomain{[](int c) { return kForbiddenHost(c) || c < 0x20 || c == '%' || c == 0x7F; }};

// Where the runs of each state end.
constexpr ByteSet kAuthorityEnd{[](int c) { return c == '@' || c == '/' || c == '?' || c == '#'; }};
constexpr ByteSet kSpecialAuthorityEnd{[](int c) { return kAuthorityEnd(c) || c == '\\'; }};
constexpr ByteSet kHostEnd{[](int c) { return c == ':' || c == '/' || c == '?' || c == '#' || c == '[' || c == ']'; }};
constexpr ByteSet kSpecialHostEnd{[](int c) { return kHostEnd(c) || c == '\\'; }};
constexpr ByteSet kSegmentEnd{[](int c) { return c == '/' || c == '?' || c == '#'; }};
constexpr ByteSet kSpecialSegmentEnd{[](int c) { return kSegmentEnd(c) || c == '\\'; }};
constexpr ByteSet kOpaquePathEnd{[](int c) { return c == '?' || c == '#'; }};
constexpr ByteSet kQueryEnd{[](int c) { return c == '#'; }};
constexpr ByteSet kNothing{[](int) { return false; }};

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// One part of an IPv4 address: decimal, "0x" hex or "0" octal. Values are held at a ceiling above
// 2^32, which every range check refuses, so long digit runs cannot overflow.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  constexpr std::uint64_t kCeiling = std::uint64_t{1} << 33;
  std::uint64_t value = 0;
  for (const char c : part) {
    unsigned digit = 0;
    if (radix == 16 && is_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (is_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    if (value > kCeiling) value = kCeiling;
  }
  return value;
}

// Whether a domain is to be read as an IPv4 address: its last part (after one trailing dot) is a
// number.
bool ends_in_number(std::string_view domain) {
  if (!domain.empty() && domain.back() == '.') {
    if (domain.size() == 1) return false;
    domain.remove_suffix(1);
  }
  const std::string_view last = domain.substr(domain.rfind('.') + 1);
  // Every number form starts with a digit ("0x" too), and most last labels are words.
  if (last.empty() || !is_digit(last[0])) return false;
  if (std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  auto parts = split_dots(text);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const std::string_view part : parts) {
    const auto number = ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const unsigned free_bits = 8 * static_cast<unsigned>(5 - numbers.size());
  if (numbers.back() >= (std::uint64_t{1} << free_bits)) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out += '.';
  }
  return out;
}

using Ipv6 = std::array<std::uint16_t, 8>;

std::optional<Ipv6> parse_ipv6(std::string_view text) {
  Ipv6 address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : kEof; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> part;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          const unsigned digit = static_cast<unsigned>(at(p) - '0');
          if (!part) {
            part = digit;
          } else if (*part == 0) {
            return std::nullopt;
          } else {
            part = *part * 10 + digit;
          }
          if (*part > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> compress;
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < 8 && address[end] == 0) ++end;
    if (end - i > best) {
      best = end - i;
      compress = i;
    }
    i = end;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (compress && i == *compress) {
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (address[i] >> shift) & 0xF;
      if (digit != 0 || started || shift == 0) {
        out += kHex[digit];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  return out;
}

struct Host {
  HostKind kind;
  std::string text;
  std::string unicode = {};  // see ParsedUrl::unicode_host
};

enum class PlainDomain { lowered, forbidden, other };

// Most hosts are ASCII without a "%" and without an "xn--" label. Domain to ASCII only lower-cases
// those (see idna.cpp), so one pass lower-cases such a host into `lowered` and checks it for forbidden
// code points. A forbidden ASCII byte fails every host that holds it, whatever else it holds: ICU
// either refuses the host or leaves the byte as it is. Any other host is left to the general path.
PlainDomain lower_plain_domain(std::string_view input, std::string& lowered) {
  lowered.assign(input.size(), '\0');
  bool forbidden = false;
  for (std::size_t i = 0; i < input.size(); ++i) {
    const auto c = static_cast<unsigned char>(input[i]);
    if (c >= 0x80 || c == '%') return PlainDomain::other;
    forbidden = forbidden || kForbiddenDomain(c);
    lowered[i] = lower(c);
  }
  if (has_ace_label(input)) return PlainDomain::other;
  return forbidden ? PlainDomain::forbidden : PlainDomain::lowered;
}

std::optional<Host> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    std::string text = "[";
    text += serialize_ipv6(*address);
    text += ']';
    return Host{HostKind::ipv6, std::move(text)};
  }
  if (!special) {
    std::string out;
    for (const char c : input) {
      if (kForbiddenHost(static_cast<unsigned char>(c))) return std::nullopt;
      append_encoded(out, static_cast<unsigned char>(c), kC0ControlSet);
    }
    return Host{input.empty() ? HostKind::empty : HostKind::opaque, std::move(out)};
  }
  std::string ascii;
  std::string unicode;
  switch (lower_plain_domain(input, ascii)) {
    case PlainDomain::forbidden:
      return std::nullopt;
    case PlainDomain::lowered:
      break;
    case PlainDomain::other: {
      // The decoded bytes go to ICU as they are: ill-formed UTF-8 there fails like the
      // standard's replacement character would.
      const bool encoded = input.find('%') != std::string_view::npos;
      const std::string decoded = encoded ? percent_decode(input) : std::string();
      auto forms = domain_to_ascii_and_unicode(encoded ? std::string_view(decoded) : input);
      if (!forms) return std::nullopt;
      ascii = std::move(forms->ascii);
      unicode = std::move(forms->unicode);
      for (const char c : ascii) {
        if (kForbiddenDomain(static_cast<unsigned char>(c))) return std::nullopt;
      }
    }
  }
  if (ascii.empty()) return std::nullopt;
  if (ends_in_number(ascii)) {
    const auto address = parse_ipv4(ascii);
    if (!address) return std::nullopt;
    return Host{HostKind::ipv4, serialize_ipv4(*address)};
  }
  return Host{HostKind::domain, std::move(ascii), std::move(unicode)};
}

bool is_windows_drive_letter(std::string_view text) {
  return text.size() == 2 && is_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

// "." and "..", also written with "%2e" in either case.
bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

bool is_double_dot(std::string_view s) {
  const auto dot = [&s](std::size_t& at) {
    if (at < s.size() && s[at] == '.') {
      ++at;
      return true;
    }
    if (s.size() - at >= 3 && s[at] == '%' && s[at + 1] == '2' && lower(s[at + 2]) == 'e') {
      at += 3;
      return true;
    }
    return false;
  };
  std::size_t at = 0;
  return dot(at) && dot(at) && at == s.size();
}


enum class State {
  scheme_start,
  scheme,
  special_authority_slashes,
  special_authority_ignore_slashes,
  path_or_authority,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool reads_as_ip_address(std::string_view host) {
  if (host.empty()) return false;
  if (ends_in_number(host) && parse_ipv4(host)) return true;
  return parse_ipv6(host).has_value();
}

std::optional<ParsedHost> parse_special_host(std::string_view host) {
  auto parsed = parse_host(host, true);
  if (!parsed) return std::nullopt;
  return ParsedHost{parsed->kind, std::move(parsed->text)};
}

namespace {

// Whether a text is strict UTF-8 and whether it holds a tab or a newline, in one pass that takes
// eight bytes at a time while none is above U+007F or below U+000E (tab, line feed and carriage
// return are U+0009, U+000A and U+000D).
struct TextScan {
  bool valid = true;
  bool tab_or_newline = false;
};

TextScan scan_text(std::string_view text) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  constexpr std::uint64_t kBelow = 0x0E0E0E0E0E0E0E0Eull;
  TextScan scan;
  for (std::size_t i = 0; i < text.size();) {
    if (text.size() - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      // A byte below 0x0E borrows into its high bit; a borrow reaching the next byte comes only
      // from such a byte, so a word without one passes exactly.
      if (((word | ((word - kBelow) & ~word)) & kHigh) == 0) {
        i += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      scan.tab_or_newline = scan.tab_or_newline || c == '\t' || c == '\n' || c == '\r';
      ++i;
      continue;
    }
    const std::size_t length = decode_utf8(text, i).length;
    if (length == 0) {
      scan.valid = false;
      return scan;
    }
    i += length;
  }
  return scan;
}

// The parse into `url`; false where the standard returns failure. A `checked` text is known to
// be strict UTF-8 without tabs and newlines.
bool parse_into(std::string_view raw, bool with_query_and_fragment, bool checked, ParsedUrl& url) {
  const auto failure = [] { return false; };
  const TextScan scan = checked ? TextScan{} : scan_text(raw);
  if (!scan.valid) return failure();

  // Leading and trailing C0 controls and spaces go, and every tab and newline inside (the text is
  // copied only when it holds one).
  std::size_t begin = 0;
  std::size_t end = raw.size();
  while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
  std::string_view input = raw.substr(begin, end - begin);
  std::string cleaned;
  const auto tab_or_newline = [](char c) { return c == '\t' || c == '\n' || c == '\r'; };
  if (scan.tab_or_newline) {
    cleaned.reserve(input.size());
    for (const char c : input) {
      if (!tab_or_newline(c)) cleaned += c;
    }
    input = cleaned;
  }

  // The scheme, the authority, the host, the port and a file host are each read as one stretch of
  // the text, from `start` up to the byte that ends it; `gathered` is that stretch.
  std::ptrdiff_t start = 0;
  bool special = false;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  State state = State::scheme_start;

  const auto n = static_cast<std::ptrdiff_t>(input.size());
  const auto at = [&](std::ptrdiff_t i) { return i < n ? static_cast<unsigned char>(input[i]) : kEof; };
  const auto gathered = [&](std::ptrdiff_t end) { return input.substr(start, end - start); };
  const auto set_host = [&](Host host) {
    url.host_kind = host.kind;
    url.host = std::move(host.text);
    url.unicode_host = std::move(host.unicode);
  };
  // The path is written as it is read: each segment goes into it after its "/", and a "." or
  // ".." segment is taken out again once it is complete. `segment` is where the open one starts.
  constexpr std::size_t kNoSegment = std::string::npos;
  std::size_t segment = kNoSegment;
  const auto open_segment = [&](std::ptrdiff_t p) {
    segment = url.path.size();
    // Room for the rest of the text at once, rather than growing segment by segment, and for as
    // much as the whole text again: a page address's origin then goes in front without growing.
    if (url.path.capacity() < segment + 1 + static_cast<std::size_t>(n - p)) {
      url.path.reserve(segment + 1 + static_cast<std::size_t>(n));
    }
    url.path += '/';
  };
  const auto shorten_path = [&] {
    const std::string& path = url.path;
    if (url.scheme == "file" && path.size() == 3 && is_alpha(path[1]) && path[2] == ':') return;
    if (!path.empty()) url.path.erase(path.rfind('/'));
  };
  // Runs of bytes that one state treats alike are taken whole: the byte at `p` and those after it
  // up to the first that `stops` (or the end), leaving `p` on the last byte taken. Into `out`
  // percent-encoded, or passed over.
  const auto run_end = [&](std::ptrdiff_t p, const ByteSet& stops) {
    ++p;
    while (p < n && !stops(static_cast<unsigned char>(input[p]))) ++p;
    return p;
  };
  const auto take_run = [&](std::ptrdiff_t& p, std::string& out, const ByteSet& set, const ByteSet& stops) {
    const std::ptrdiff_t stop = run_end(p, stops);
    append_encoded(out, input.substr(p, stop - p), set);
    p = stop - 1;
  };
  const auto pass_run = [&](std::ptrdiff_t& p, const ByteSet& stops) { p = run_end(p, stops) - 1; };

  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    switch (state) {
      case State::scheme_start:
        // Without a base URL a text that does not start with a scheme cannot be parsed.
        if (!is_alpha(c)) return failure();
        state = State::scheme;
        break;

      case State::scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          // part of the scheme
        } else if (c == ':') {
          url.scheme = gathered(p);
          for (char& letter : url.scheme) letter = lower(letter);
          special = is_special(url.scheme);
          if (url.scheme == "file") {
            state = State::file;
          } else if (special) {
            state = State::special_authority_slashes;
          } else if (at(p + 1) == '/') {
            state = State::path_or_authority;
            ++p;
          } else {
            url.opaque_path = true;
            state = State::opaque_path;
          }
        } else {
          return failure();
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && at(p + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          start = p;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
          start = p + 1;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::authority:
        if (c == '@') {
          // An earlier "@" belongs to the user information, where it is written "%40".
          if (at_sign_seen) (password_token_seen ? url.password : url.username) += "%40";
          at_sign_seen = true;
          for (const char b : gathered(p)) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, static_cast<unsigned char>(b),
                           kUserinfoSet);
          }
          start = p + 1;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && p == start) return failure();
          // The host is read again from where the authority's last part starts.
          p = start - 1;
          state = State::host;
        } else {
          pass_run(p, special ? kSpecialAuthorityEnd : kAuthorityEnd);
        }
        break;

      case State::host:
        if (c == ':' && !inside_brackets) {
          if (p == start) return failure();
          auto host = parse_host(gathered(p), special);
          if (!host) return failure();
          set_host(*std::move(host));
          start = p + 1;
          state = State::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (special && p == start) return failure();
          auto host = parse_host(gathered(p), special);
          if (!host) return failure();
          set_host(*std::move(host));
          --p;
          state = State::path_start;
        } else if (c == '[' || c == ']') {
          inside_brackets = c == '[';
        } else {
          pass_run(p, special ? kSpecialHostEnd : kHostEnd);
        }
        break;

      case State::port:
        if (is_digit(c)) {
          // part of the port
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (p != start) {
            std::uint32_t port = 0;
            for (const char d : gathered(p)) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              if (port > 65535) return failure();
            }
            if (default_port(url.scheme) == port) {
              url.port.reset();
            } else {
              url.port = static_cast<std::uint16_t>(port);
            }
          }
          state = State::path_start;
          --p;
        } else {
          return failure();
        }
        break;

      case State::file:
        url.host_kind = HostKind::empty;
        url.host.clear();
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
          start = p + 1;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          const std::string_view file_host = gathered(p);
          --p;
          if (is_windows_drive_letter(file_host)) {
            // "file://C:/…": the letter is the path's first segment.
            open_segment(p);
            url.path += file_host;
            state = State::path;
          } else if (file_host.empty()) {
            url.host_kind = HostKind::empty;
            url.host.clear();
            state = State::path_start;
          } else {
            auto host = parse_host(file_host, true);
            if (!host) return failure();
            if (host->kind == HostKind::domain && host->text == "localhost") host = Host{HostKind::empty, ""};
            set_host(*std::move(host));
            state = State::path_start;
          }
        }
        break;

      case State::path_start:
        if (special) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          if (!with_query_and_fragment) return true;
          url.query.emplace();
          state = State::query;
        } else if (c == '#') {
          if (!with_query_and_fragment) return true;
          url.fragment.emplace();
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --p;
        }
        break;

      case State::path:
        if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special && c == '\\');
          if (segment == kNoSegment) open_segment(p);  // an empty one
          const std::string_view text = std::string_view(url.path).substr(segment + 1);
          if (is_double_dot(text)) {
            url.path.resize(segment);
            shorten_path();
            if (!slash) url.path += '/';
          } else if (is_single_dot(text)) {
            url.path.resize(segment);
            if (!slash) url.path += '/';
          } else if (segment == 0 && url.scheme == "file" && is_windows_drive_letter(text)) {
            url.path[2] = ':';
          }
          segment = kNoSegment;
          if (c == '?') {
            if (!with_query_and_fragment) return true;
            url.query.emplace();
            state = State::query;
          } else if (c == '#') {
            if (!with_query_and_fragment) return true;
            url.fragment.emplace();
            state = State::fragment;
          }
        } else {
          if (segment == kNoSegment) open_segment(p);
          take_run(p, url.path, kPathSet, special ? kSpecialSegmentEnd : kSegmentEnd);
        }
        break;

      case State::opaque_path:
        if (c == '?') {
          if (!with_query_and_fragment) return true;
          url.query.emplace();
          state = State::query;
        } else if (c == '#') {
          if (!with_query_and_fragment) return true;
          url.fragment.emplace();
          state = State::fragment;
        } else if (c != kEof) {
          take_run(p, url.path, kC0ControlSet, kOpaquePathEnd);
        }
        break;

      case State::query:
        if (c == '#') {
          url.fragment.emplace();
          state = State::fragment;
        } else if (c != kEof) {
          take_run(p, *url.query, special ? kSpecialQuerySet : kQuerySet, kQueryEnd);
        }
        break;

      case State::fragment:
        if (c != kEof) take_run(p, *url.fragment, kFragmentSet, kNothing);
        break;
    }
    if (p >= n) break;
  }

  return true;
}

// Built in the place it is returned in, so the members are never moved.
Result<ParsedUrl> parse(std::string_view raw, bool with_query_and_fragment, bool checked = false) {
  Result<ParsedUrl> result(tl::in_place);
  if (!parse_into(raw, with_query_and_fragment, checked, *result)) result = fail("url_invalid");
  return result;
}

}  // namespace

Result<ParsedUrl> parse_url(std::string_view input) { return parse(input, true); }

Result<ParsedUrl> parse_url_before_query(std::string_view input) { return parse(input, false); }

Result<ParsedUrl> parse_checked_url_before_query(std::string_view input) { return parse(input, false, true); }

std::string ParsedUrl::serialize() const {
  std::string out = scheme + ":";
  if (host_kind != HostKind::none) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) {
        out += ':';
        out += password;
      }
      out += "@";
    }
    out += host;
    if (port) {
      out += ':';
      out += std::to_string(*port);
    }
  } else if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
    // Without a host, a path whose first segment is empty would read back as an authority.
    out += "/.";
  }
  out += path;
  if (query) {
    out += '?';
    out += *query;
  }
  if (fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

}  // namespace tessaryn::url
