#include "url/page_url.hpp"

#include <algorithm>

#include "common/utf8.hpp"
#include "url/idna.hpp"
#include "url/parser.hpp"

namespace tessaryn::url {
namespace {

constexpr std::size_t kMaxBytes = 4096;

void strip_trailing_dots(std::string& host) {
  while (!host.empty() && host.back() == '.') host.pop_back();
}

void lower_in_place(std::string& text) {
  for (char& c : text) c = ascii_lower(c);
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

namespace {

// The normalisation into `out`: nothing, or the code it fails with.
const char* normalize_into(std::string_view text, const PublicSuffixList& suffixes, NormalizedUrl& out) {
  if (text.size() > kMaxBytes || has_control_character(text)) return "url_invalid";
  // Query and fragment are never part of the result, and never make a text fail to parse. The
  // control check has refused ill-formed UTF-8 and every tab and newline.
  auto parsed = parse_checked_url_before_query(trim_white_space(text));
  if (!parsed) return "url_invalid";
  if (parsed->scheme != "http" && parsed->scheme != "https") return "url_scheme_not_allowed";
  if (!parsed->username.empty() || !parsed->password.empty()) return "url_scheme_not_allowed";
  if (parsed->host_kind == HostKind::none) return "url_host_missing";

  std::string host = std::move(parsed->host);
  host.erase(0, std::min(host.find_first_not_of("[]"), host.size()));
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.pop_back();
  const std::size_t written_length = host.size();
  strip_trailing_dots(host);
  lower_in_place(host);
  if (host.empty()) return "url_host_missing";
  HostKind host_kind = parsed->host_kind;
  // Trailing dots keep "127.1.." and "a.1.." domains; without them the parser reads the first as
  // an address and refuses the second. The host is what its own canonical text parses to, so a
  // normalised address normalises to itself and one address has one origin.
  if (host_kind == HostKind::domain && host.size() != written_length) {
    auto again = parse_special_host(host);
    if (!again) return "url_invalid";
    host_kind = again->kind;
    host = std::move(again->host);
  }

  // A domain host is already ToASCII's output under the same options, and ToASCII gives its own
  // output back unchanged (with or without the trailing dots), so only other hosts are converted.
  if (parsed->host_kind != HostKind::domain) {
    auto ascii = domain_to_ascii(host);
    if (!ascii) return "url_idn_invalid";
    host = *std::move(ascii);
    strip_trailing_dots(host);
    lower_in_place(host);
  }

  out.scheme = std::move(parsed->scheme);
  out.host = std::move(host);
  out.has_punycode_label = has_ace_label(out.host);
  // The host is lower-case ASCII by now, so without an "xn--" label it is its own Unicode form.
  // The parser has the Unicode form of a domain it converted, from the text as written.
  if (!out.has_punycode_label) {
    out.unicode_host = out.host;
  } else if (!parsed->unicode_host.empty()) {
    out.unicode_host = std::move(parsed->unicode_host);
    strip_trailing_dots(out.unicode_host);
    lower_in_place(out.unicode_host);
  } else {
    out.unicode_host = domain_to_unicode(out.host);
  }
  out.has_idn = out.has_punycode_label && out.unicode_host != out.host;
  out.is_ip_address = host_kind == HostKind::ipv4 || host_kind == HostKind::ipv6;
  out.is_localhost = out.host == "localhost" || ends_with(out.host, ".localhost");
  const std::uint16_t scheme_default = out.scheme == "https" ? 443 : 80;
  if (parsed->port && *parsed->port != scheme_default) {
    out.port = parsed->port;
    out.non_default_port = true;
  }
  const bool bracketed = out.host.find(':') != std::string::npos;
  out.origin.reserve(out.scheme.size() + out.host.size() + 11);
  out.origin += out.scheme;
  out.origin += bracketed ? "://[" : "://";
  out.origin += out.host;
  if (bracketed) out.origin += ']';
  if (out.non_default_port) {
    out.origin += ':';
    out.origin += std::to_string(*out.port);
  }
  // The parser leaves room in the path for the origin to go in front.
  out.normalized = std::move(parsed->path);
  if (out.normalized.empty()) out.normalized = "/";
  out.normalized.insert(0, out.origin);
  if (!out.is_ip_address && !out.is_localhost) out.registrable_domain = suffixes.registrable_domain(out.host);
  return nullptr;
}

}  // namespace

Result<NormalizedUrl> normalize_page_url(std::string_view text, const PublicSuffixList& suffixes) {
  // Filled in the place it is returned in, so no member is moved once built. It starts as an empty
  // default-initialised value moved in: value-initialising it in place would zero it all first.
  const auto fresh = [] {
    NormalizedUrl empty;
    return empty;
  };
  Result<NormalizedUrl> result(tl::in_place, fresh());
  if (const char* code = normalize_into(text, suffixes, *result)) result = fail(code);
  return result;
}

Result<NormalizedUrl> check_frame_context(std::string_view normalized_url, std::int64_t frame_id,
                                          const nlohmann::json& payload, const PublicSuffixList& suffixes) {
  auto page = normalize_page_url(normalized_url, suffixes);
  if (!page) return page;
  if (normalized_url != page->normalized) {
    std::string_view bare = normalized_url;
    while (!bare.empty() && bare.back() == '/') bare.remove_suffix(1);
    if (bare != page->origin) return fail("url_not_normalized");
  }
  if (!payload.is_object()) return page;
  const auto frame_origin = payload.find("frameOrigin");
  if (frame_origin == payload.end() || !frame_origin->is_string()) return page;

  const auto frame = normalize_page_url(frame_origin->get_ref<const std::string&>(), suffixes);
  if (!frame) return tl::unexpected(frame.error());
  std::string top_origin = page->origin;
  const auto top_text = payload.find("topOrigin");
  if (top_text != payload.end() && top_text->is_string()) {
    const auto top = normalize_page_url(top_text->get_ref<const std::string&>(), suffixes);
    if (!top) return tl::unexpected(top.error());
    top_origin = top->origin;
  }
  if (frame_id != 0 && frame->origin != top_origin) return fail("cross_origin_frame_blocked");
  if (frame->origin != page->origin) return fail("frame_context_changed");
  return page;
}

}  // namespace tessaryn::url
