#pragma once
// Page addresses in the one canonical form every comparison of the browser integration and the
// health rules uses, and the check that ties a bridge request to its page and frame. Both depend
// only on their arguments and may be called from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "url/public_suffix.hpp"

namespace tessaryn::url {

struct NormalizedUrl {
  std::string scheme;        // "http" or "https"
  std::string host;          // ASCII, lower case, "xn--" labels, IPv6 without brackets, no trailing dots
  std::string unicode_host;  // `host` back in Unicode, for display
  std::string origin;        // scheme "://" host (bracketed when it holds a colon) [":" port]
  std::string normalized;    // origin + path: never a query, a fragment or credentials
  std::optional<std::string> registrable_domain;
  std::optional<std::uint16_t> port;  // only a port other than the scheme's default
  bool is_ip_address = false;
  bool is_localhost = false;
  bool has_idn = false;
  bool has_punycode_label = false;
  bool non_default_port = false;

  friend bool operator==(const NormalizedUrl&, const NormalizedUrl&) = default;
};

// The canonical form of a page address, or one of "url_invalid", "url_scheme_not_allowed",
// "url_host_missing", "url_idn_invalid". Credentials, control characters and other schemes are
// refused, never repaired. Registrable domains come from `suffixes`.
Result<NormalizedUrl> normalize_page_url(std::string_view text,
                                         const PublicSuffixList& suffixes = PublicSuffixList::system());

// The page of a bridge request, from its `normalized_url`, `frame_id` and `payload`: the page
// address must already be canonical (its `normalized` text, or its bare origin), and a frame named
// by the payload's "frameOrigin" must belong to it. Errors: those of normalize_page_url,
// "url_not_normalized", "cross_origin_frame_blocked", "frame_context_changed".
Result<NormalizedUrl> check_frame_context(std::string_view normalized_url, std::int64_t frame_id,
                                          const nlohmann::json& payload,
                                          const PublicSuffixList& suffixes = PublicSuffixList::system());

}  // namespace tessaryn::url
