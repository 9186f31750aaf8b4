#include "url/idna.hpp"

#include <cstdint>
#include <limits>

#include <unicode/uidna.h>

#include "common/utf8.hpp"

namespace tessaryn::url {
namespace {

constexpr std::uint32_t kOptions = UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE |
                                   UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ;

// Hyphen placement, empty labels and DNS lengths are not checked for web addresses.
constexpr std::uint32_t kIgnoredErrors = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                         UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL |
                                         UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

// Opened once; ICU documents the instance as immutable and safe to use from any thread.
const UIDNA* uts46() {
  static const UIDNA* const instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened = uidna_openUTS46(kOptions, &status);
    return U_SUCCESS(status) ? opened : nullptr;
  }();
  return instance;
}

// Under these options an ASCII name without an "xn--" label maps to its lower-case form both ways
// and has no error that counts: without the STD3 rules no ASCII byte is disallowed, none is
// right-to-left or a joiner (so the bidi and joiner checks have nothing to refuse), and the only
// other errors ASCII can raise are the hyphen, empty-label and length ones, which are not counted.
// Only an "xn--" label (in any case) is decoded and checked as Punycode. So ICU is only asked about
// names that hold something else; idna_test compares this with ICU over generated ASCII names.
bool ascii_without_ace_label(std::string_view domain) {
  return skip_ascii(domain, 0) == domain.size() && !has_ace_label(domain);
}

using Convert = int32_t (*)(const UIDNA*, const char*, int32_t, char*, int32_t, UIDNAInfo*, UErrorCode*);

// Runs one ICU conversion; nothing when ICU itself fails. `errors` receives the counted error bits.
std::optional<std::string> convert(Convert how, std::string_view domain, std::uint32_t& errors) {
  const UIDNA* idna = uts46();
  if (idna == nullptr || domain.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 4)) {
    return std::nullopt;
  }
  std::string out(domain.size() * 2 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = how(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    errors = info.errors & ~kIgnoredErrors;
    return out;
  }
  return std::nullopt;
}

}  // namespace

bool has_ace_label(std::string_view domain) {
  // Hosts are short: one pass over the bytes beats a search for each dot.
  for (std::size_t i = 0; i + 4 <= domain.size(); ++i) {
    const bool label_start = i == 0 || domain[i - 1] == '.';
    if (label_start && (domain[i] | 0x20) == 'x' && ascii_istarts_with(domain.substr(i), "xn--")) return true;
  }
  return false;
}

namespace {

// ToASCII, and ToUnicode beside it when `with_unicode` and the ASCII form has an "xn--" label.
std::optional<DomainForms> convert_forms(std::string_view domain, bool with_unicode) {
  const bool ascii_only = skip_ascii(domain, 0) == domain.size();
  // ascii_without_ace_label, with the ASCII scan kept for the case below
  if (ascii_only && !has_ace_label(domain)) return DomainForms{ascii_lower(domain), {}};
  std::uint32_t errors = 0;
  if (ascii_only) {
    // An ASCII name with an "xn--" label: ToASCII only checks the labels and gives the name back
    // in lower case, with the errors ToUnicode finds (and the length ones, which do not count),
    // so one call to ToUnicode answers both; idna_test compares this with ICU.
    auto unicode = convert(uidna_nameToUnicodeUTF8, domain, errors);
    if (!unicode || errors != 0) return std::nullopt;
    return DomainForms{ascii_lower(domain), with_unicode ? *std::move(unicode) : std::string()};
  }
  auto ascii = convert(uidna_nameToASCII_UTF8, domain, errors);
  if (!ascii || errors != 0) return std::nullopt;
  DomainForms forms{*std::move(ascii), {}};
  // ToUnicode of the name as written is ToUnicode of its ASCII form, since ToASCII accepted it
  // (both are the one mapped and normalised name, the first without Punycode in between), and
  // costs ICU about half as much: nothing is decoded from Punycode again.
  if (with_unicode && has_ace_label(forms.ascii)) {
    auto unicode = convert(uidna_nameToUnicodeUTF8, domain, errors);
    forms.unicode = unicode ? *std::move(unicode) : domain_to_unicode(forms.ascii);
  }
  return forms;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  auto forms = convert_forms(domain, false);
  if (!forms) return std::nullopt;
  return std::move(forms->ascii);
}

std::optional<DomainForms> domain_to_ascii_and_unicode(std::string_view domain) {
  return convert_forms(domain, true);
}

std::string domain_to_unicode(std::string_view domain) {
  if (ascii_without_ace_label(domain)) return ascii_lower(domain);
  std::uint32_t errors = 0;
  auto out = convert(uidna_nameToUnicodeUTF8, domain, errors);
  return out ? *std::move(out) : std::string(domain);
}

}  // namespace tessaryn::url
