#pragma once
// Host names between Unicode and ASCII by UTS #46 (ICU), with the options web addresses use:
// nontransitional, bidi and joiner checks on; STD3 rules, hyphen checks and DNS length checks off.
#include <optional>
#include <string>
#include <string_view>

namespace tessaryn::url {

// ToASCII of a UTF-8 domain: the mapped, lower-case name with "xn--" labels. Nothing when the name
// fails the conversion (a disallowed code point, bad Punycode, a bidi or joiner fault, ill-formed
// UTF-8). Errors about hyphens, empty labels and lengths do not count.
std::optional<std::string> domain_to_ascii(std::string_view domain);

// ToASCII of a UTF-8 domain as domain_to_ascii gives it, and, when that has an "xn--" label,
// ToUnicode as domain_to_unicode gives it for the ASCII form (empty otherwise).
struct DomainForms {
  std::string ascii;
  std::string unicode;
};
std::optional<DomainForms> domain_to_ascii_and_unicode(std::string_view domain);

// Whether a label of the domain starts with "xn--", in any case: the labels ICU decodes as Punycode.
bool has_ace_label(std::string_view domain);

// ToUnicode of a domain under the same options. Errors are ignored: the converted text is returned
// as it comes.
std::string domain_to_unicode(std::string_view domain);

}  // namespace tessaryn::url
