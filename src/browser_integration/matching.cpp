/*
 * Finds the saved records that may be offered on a page and builds the answer listing them. A
 * record's first non-blank URL text is normalised and compared with the already normalised page
 * under the record's own mode; a failure on that path means no match, not an error.
 * match_summaries runs this over an unlocked session, taking the grants lock first, dropping
 * expired grants and then issuing new ones. Risk is worked out per match, while warnings describe
 * the page and its form target as a whole.
 */
#include "browser_integration/matching.hpp"

#include <vector>

#include "common/utf8.hpp"
#include "url/idna.hpp"

namespace tessaryn::browser_integration {

namespace {

// Order matters: the first source with text in it is the only one tried. A record whose "url" does
// not normalise is not given a second chance through "login_url".
constexpr std::array<std::string_view, 4> kUrlSources = {"url", "login_url", "website", "host"};

// Points into the record, so the result lasts only as long as the record stays unchanged. Null
// means the key is absent; a key with empty text gives a non-null pointer.
const std::string* field_of(const vault::Record& record, std::string_view key) {
  const auto it = record.fields.find(std::string(key));
  return it == record.fields.end() ? nullptr : &it->second;
}

bool ip_or_localhost(const url::NormalizedUrl& u) { return u.is_ip_address || u.is_localhost; }

// The host an equivalent-domain entry stands for; nullopt for an unusable entry.
std::optional<std::string> equivalent_host(std::string_view entry) {
  // An entry written as a full URL gives only its host; its scheme, port and path play no part in
  // the comparison.
  if (entry.find("://") != std::string_view::npos) {
    auto normalized = url::normalize_page_url(entry);
    if (!normalized) return std::nullopt;
    return std::move(normalized->host);
  }
  while (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
  // Trailing dots are gone by now, so an entry such as "..." ends up empty and is unusable.
  if (entry.empty()) return std::nullopt;
  auto ascii = url::domain_to_ascii(entry);
  if (!ascii || ascii->empty()) return std::nullopt;
  // The result is compared with the page's host byte by byte, so letter case must be levelled:
  // "Example.COM." loses its dot above and becomes "example.com" here.
  for (char& c : *ascii)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ascii;
}

// Tests the comma-separated entries one by one for an equal host. " a.com, ,b.com" gives "a.com",
// a blank that is skipped, and "b.com". A subdomain needs its own entry, since nothing wider than
// equality is tried.
bool equivalent_domain_matches(const vault::Record& record, const url::NormalizedUrl& page) {
  const std::string* list = field_of(record, "browser_equivalent_domains");
  if (list == nullptr) return false;
  std::string_view rest = *list;
  for (;;) {
    const std::size_t comma = rest.find(',');
    // Without a further comma the whole remainder is the piece, so the last entry is tested before
    // the loop gives up.
    const std::string_view piece = trim_white_space(rest.substr(0, comma));
    if (!piece.empty())
      if (auto host = equivalent_host(piece); host && *host == page.host) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

bool mode_matches(BrowserMatchMode mode, const vault::Record& record, const url::NormalizedUrl& r,
                  const url::NormalizedUrl& page) {
  switch (mode) {
    case BrowserMatchMode::ExactHost:
      if (r.host != page.host) return false;
      if (ip_or_localhost(r) || ip_or_localhost(page)) return r.scheme == page.scheme && r.port == page.port;
      return true;
    case BrowserMatchMode::BaseDomain:
      // Both sides must have a registrable domain; two absent ones do not count as equal.
      return r.registrable_domain && page.registrable_domain && *r.registrable_domain == *page.registrable_domain;
    case BrowserMatchMode::ExactOrigin: return r.origin == page.origin;
    case BrowserMatchMode::ExactUrl: return r.normalized == page.normalized;
    // Only the record's list decides here. The record's own URL had to normalise to get this far,
    // but its host counts only if it is listed too.
    case BrowserMatchMode::EquivalentDomain: return equivalent_domain_matches(record, page);
    case BrowserMatchMode::NeverMatch: return false;
  }
  return false;
}

std::string_view risk_of(const url::NormalizedUrl& page, const RecordMatch& match) {
  // The same four conditions as in page_risks; a change in one belongs in the other. They are
  // tested first, so a base-domain match on an http page is "high" and not "confirm".
  if (page.scheme == "http" || page.has_idn || page.has_punycode_label || page.is_ip_address || page.non_default_port)
    return "high";
  if (match.mode == BrowserMatchMode::BaseDomain || match.mode == BrowserMatchMode::EquivalentDomain ||
      match.record_url.origin != page.origin)
    return "confirm";
  return "normal";
}

nlohmann::json page_warnings(const url::NormalizedUrl& page, ActionOrigin action) {
  nlohmann::json warnings = nlohmann::json::array();
  for (std::string& risk : page_risks(page)) warnings.push_back(std::move(risk));
  // This warning stands beside the page's own and does not raise the risk word of the records.
  if (action == ActionOrigin::cross) warnings.push_back("cross_origin_form_action");
  return warnings;
}

}  // namespace

std::vector<std::string> page_risks(const url::NormalizedUrl& page) {
  std::vector<std::string> risks;
  if (page.scheme == "http") risks.emplace_back("insecure_http");
  if (page.has_idn || page.has_punycode_label) risks.emplace_back("idn_or_punycode");
  if (page.is_ip_address) risks.emplace_back("ip_address_login");
  if (page.non_default_port) risks.emplace_back("non_default_port");
  return risks;
}

BrowserMatchMode browser_match_mode(std::string_view stored) {
  if (stored == "base_domain") return BrowserMatchMode::BaseDomain;
  if (stored == "exact_origin") return BrowserMatchMode::ExactOrigin;
  if (stored == "exact_url") return BrowserMatchMode::ExactUrl;
  if (stored == "equivalent_domain") return BrowserMatchMode::EquivalentDomain;
  if (stored == "never_match") return BrowserMatchMode::NeverMatch;
  return BrowserMatchMode::ExactHost;
}

// These texts are for answers and do not read back: browser_match_mode turns "basedomain" into
// ExactHost, because the stored form is "base_domain".
std::string_view match_type_text(BrowserMatchMode mode) {
  switch (mode) {
    case BrowserMatchMode::ExactHost: return "exacthost";
    case BrowserMatchMode::BaseDomain: return "basedomain";
    case BrowserMatchMode::ExactOrigin: return "exactorigin";
    case BrowserMatchMode::ExactUrl: return "exacturl";
    case BrowserMatchMode::EquivalentDomain: return "equivalentdomain";
    case BrowserMatchMode::NeverMatch: return "nevermatch";
  }
  return "exacthost";
}

// The view points into the record and must not outlive it.
std::string_view record_field_by_aliases(const vault::Record& record, std::span<const std::string_view> aliases) {
  for (std::string_view key : aliases)
    if (const std::string* value = field_of(record, key); value != nullptr && !value->empty()) return *value;
  return {};
}

std::optional<RecordMatch> match_record_to_page(const vault::Record& record, const url::NormalizedUrl& page) {
  const std::string* source = nullptr;
  for (std::string_view key : kUrlSources) {
    const std::string* value = field_of(record, key);
    if (value != nullptr && !trim_white_space(*value).empty()) {
      source = value;
      break;
    }
  }
  if (source == nullptr) return std::nullopt;
  auto record_url = url::normalize_page_url(*source);
  if (!record_url) return std::nullopt;
  const std::string* stored_mode = field_of(record, "browser_match_mode");
  const BrowserMatchMode mode = browser_match_mode(stored_mode != nullptr ? std::string_view(*stored_mode) : "");
  if (!mode_matches(mode, record, *record_url, page)) return std::nullopt;
  return RecordMatch{mode, std::move(*record_url)};
}

Result<BridgeOutcome> match_summaries(const BridgeDispatchContext& context, const BrowserRequest& request,
                                      const url::NormalizedUrl& page) {
  return require_unlocked_bridge_session(*context.vault, [&](vault::VaultSession& session) -> Result<BridgeOutcome> {
    auto grants = context.state->grants.lock();
    if (!grants) return fail(Error(kBridgeStateUnavailable));
    // The form's target is read before any grant is issued, so a refused request leaves none.
    auto action = check_action_origin(request.payload, page);
    if (!action) return fail(action.error());
    const std::int64_t now = unix_now_secs(context.state->clock);
    // The test is strict, so a grant whose expiry equals the current second is kept.
    std::erase_if(**grants, [now](const auto& entry) { return entry.second.expires_at < now; });

    nlohmann::json records = nlohmann::json::array();
    for (const vault::Record& record : session.data.records) {
      auto match = match_record_to_page(record, page);
      if (!match) continue;
      const std::string_view risk = risk_of(page, *match);
      // The three ids are, in order, for the record, its username and its password. All are bound
      // to the same record, request, page origin and risk.
      std::string ids[3];
      for (std::string& id : ids) {
        auto issued = issue_bridge_grant(**grants, context.state->clock, record.id, request, page.origin, risk);
        if (!issued) return fail(issued.error());
        id = std::move(*issued);
      }
      records.push_back(nlohmann::json{{"grantId", ids[0]},
                                       {"matchType", match_type_text(match->mode)},
                                       {"passwordGrantId", ids[2]},
                                       {"projectId", record.project_id},
                                       {"recordId", record.id},
                                       {"risk", risk},
                                       {"title", record.title},
                                       {"username", record_field_by_aliases(record, kUsernameAliases)},
                                       {"usernameGrantId", ids[1]}});
    }
    // The status must be chosen before the next statement moves the array away.
    std::string status = records.empty() ? "no_matches" : "matches_found";
    return BridgeOutcome{std::move(status), nlohmann::json{{"origin", page.origin},
                                                           {"records", std::move(records)},
                                                           {"warnings", page_warnings(page, *action)}}};
  });
}

}  // namespace tessaryn::browser_integration
