#pragma once
// Which saved records belong to a page, by each record's own matching mode, and the
// `match_summaries` answer that lists them with three one-time grants each.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "browser_integration/dispatcher.hpp"
#include "url/page_url.hpp"
#include "vault/model/types.hpp"

namespace tessaryn::browser_integration {

enum class BrowserMatchMode : std::uint8_t { ExactHost, BaseDomain, ExactOrigin, ExactUrl, EquivalentDomain, NeverMatch };

// The stored text, exactly; anything else (absent, other case, spaces) is ExactHost.
BrowserMatchMode browser_match_mode(std::string_view stored);
// The variant's name in lower case ("exacthost", …).
std::string_view match_type_text(BrowserMatchMode mode);

inline constexpr std::array<std::string_view, 3> kUsernameAliases = {"username", "email", "account"};
inline constexpr std::array<std::string_view, 3> kPasswordAliases = {"password", "secret", "api_secret"};

// The first alias whose text is non-empty (no trimming); the empty text when none is.
std::string_view record_field_by_aliases(const vault::Record& record, std::span<const std::string_view> aliases);

struct RecordMatch {
  BrowserMatchMode mode;
  url::NormalizedUrl record_url;
};

// Pure: the record's URL source normalised and compared with the page under the record's mode.
std::optional<RecordMatch> match_record_to_page(const vault::Record& record, const url::NormalizedUrl& page);

// The page's own warnings, in their fixed order: "insecure_http", "idn_or_punycode",
// "ip_address_login", "non_default_port". Any of them makes every match on the page high-risk.
std::vector<std::string> page_risks(const url::NormalizedUrl& page);

// "matches_found" / "no_matches" with {origin, records, warnings}; grants for every summary.
Result<BridgeOutcome> match_summaries(const BridgeDispatchContext& context, const BrowserRequest& request,
                                      const url::NormalizedUrl& page);

}  // namespace tessaryn::browser_integration
