#pragma once
// The WHATWG basic URL parser for absolute URLs (no base URL, no state override): what a browser's
// `URL` makes of a text, so the desktop reads a page address exactly as the extension does.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace tessaryn::url {

enum class HostKind {
  none,    // no host at all ("javascript:…", "foo:/path")
  empty,   // the empty host ("file:///…", "foo://")
  domain,  // a special URL's host after domain to ASCII
  ipv4,
  ipv6,
  opaque,  // a non-special URL's host, percent-encoded as written
};

struct ParsedUrl {
  // Provided rather than defaulted: value-initialising a result in place would otherwise zero the
  // whole object before the members are built.
  ParsedUrl() {}

  std::string scheme;  // lower case, without the ":"
  std::string username;
  std::string password;
  HostKind host_kind = HostKind::none;
  std::string host;                   // the serialised host: IPv6 in brackets, "" for none or empty
  // For a domain that ToASCII gave "xn--" labels: UTS #46 ToUnicode of the host as written, which
  // is ToUnicode of `host` (see domain_to_ascii_and_unicode). Empty for every other host.
  std::string unicode_host;
  std::optional<std::uint16_t> port;  // absent when not given or equal to the scheme's default
  std::string path;                   // the serialised path ("/a/b", or the opaque path as it is)
  bool opaque_path = false;
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"

  // The URL serialiser: the text a browser's `href` gives.
  std::string serialize() const;

  friend bool operator==(const ParsedUrl&, const ParsedUrl&) = default;
};

// Fails with "url_invalid" where the standard's parser returns failure, and for a text that is not
// well-formed UTF-8 (the standard parses Unicode strings; such bytes are none).
Result<ParsedUrl> parse_url(std::string_view input);

// The same, stopping where the query or the fragment starts: `query` and `fragment` stay empty.
// Both never fail, so everything before them is what parse_url gives.
Result<ParsedUrl> parse_url_before_query(std::string_view input);

// parse_url_before_query of a text already known to be strict UTF-8 without a tab, a line feed
// or a carriage return, which it does not look for again (page addresses are checked for every
// control character first).
Result<ParsedUrl> parse_checked_url_before_query(std::string_view input);

// The scheme's default port, for the special schemes that have one.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Whether the text, as a host, reads as an IPv4 address (any form the parser accepts: hex, octal,
// fewer parts) or as an IPv6 address without brackets.
bool reads_as_ip_address(std::string_view host);

// A special URL's host text parsed alone, as the parser parses the host of "http://{host}/": its
// kind (domain, IPv4 or IPv6 in brackets) and serialised text, or nothing where that URL would
// not parse.
struct ParsedHost {
  HostKind kind = HostKind::none;
  std::string host;
};
std::optional<ParsedHost> parse_special_host(std::string_view host);

}  // namespace tessaryn::url
