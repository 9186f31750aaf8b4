// Any text through the URL parser and the page-address normalisation. A parsed URL's text parses
// back to the same URL, and the part before its query is what the parse that stops there gives.
// A normalised address normalises to itself, and the frame check takes it, and its bare origin,
// as the page's own text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "url/page_url.hpp"
#include "url/parser.hpp"

using namespace tessaryn;
using namespace tessaryn::url;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto parsed = parse_url(text)) {
    auto again = parse_url(parsed->serialize());
    if (!again || *again != *parsed) std::abort();
    auto before_query = parse_url_before_query(text);
    if (!before_query || before_query->scheme != parsed->scheme || before_query->host != parsed->host ||
        before_query->port != parsed->port || before_query->path != parsed->path)
      std::abort();
  } else if (parsed.error().empty()) {
    std::abort();
  }

  static const PublicSuffixList& suffixes = PublicSuffixList::system();
  auto page = normalize_page_url(text, suffixes);
  if (!page) {
    for (std::string_view code : {"url_invalid", "url_scheme_not_allowed", "url_host_missing", "url_idn_invalid"})
      if (page.error() == code) return 0;
    std::abort();
  }
  auto again = normalize_page_url(page->normalized, suffixes);
  if (!again || *again != *page) std::abort();
  const nlohmann::json no_frame = nlohmann::json::object();
  auto checked = check_frame_context(page->normalized, 0, no_frame, suffixes);
  if (!checked || *checked != *page) std::abort();
  // The bare origin names the page's origin (its page is the origin's own, path "/").
  auto by_origin = check_frame_context(page->origin, 0, no_frame, suffixes);
  if (!by_origin || by_origin->origin != page->origin) std::abort();
  return 0;
}
