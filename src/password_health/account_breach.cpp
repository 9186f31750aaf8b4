/*
 * Checks the account e-mail addresses of a vault against a breach service, one page at a time, and
 * merges a finished page into the stored state. The worker collects and sorts the candidates, cuts
 * out the requested page, and asks the service for each address's hash prefix. It compares the
 * suffix locally and attaches descriptions from a cache that starts with those already stored. A
 * failed range request is recorded on its account and the page goes on, while cancellation seen by
 * the loop or the range request discards the page. Merging is a separate step that moves the
 * page's contents into the state.
 */
#include "password_health/account_breach.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "common/time.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "password_health/exposure_client.hpp"
#include "vault/model/field_classification.hpp"

namespace tessaryn::health {

namespace {

// Spelled-out ASCII ranges keep the test independent of the locale and turn away bytes of
// non-ASCII letters.
bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Goes through the labels between dots: "mail.example.org" passes, while "a..b" and "example.org."
// each contain an empty label and fail. Reaching the last label is the only way to succeed.
bool is_domain(std::string_view domain) {
  if (domain.empty() || domain.find('.') == std::string_view::npos) return false;
  for (std::size_t start = 0;;) {
    const std::size_t dot = domain.find('.', start);
    // With no further dot, npos is passed on as the count, and substr then takes the rest of the
    // domain.
    const std::string_view label = domain.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), is_label_char)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Turns a fetch error into the code stored with an account's result. The worker ends the page on a
// cancelled range request before it asks for a text, so that value merely shares the network
// answer here.
std::string_view fetch_error_text(ExposureFetchError error) {
  switch (error) {
    case ExposureFetchError::ApiKeyRejected:
      return "not_configured";
    case ExposureFetchError::RateLimited:
      return "rate_limited";
    case ExposureFetchError::InvalidResponse:
      return "invalid_response";
    case ExposureFetchError::Cancelled:
    case ExposureFetchError::NetworkUnavailable:
      break;
  }
  return "network_unavailable";
}

vault::AccountBreachMatch match_from(std::string_view name, const vault::BreachEventMetadata* described) {
  // With no description the service's name also serves as the title, and the other details stay
  // empty or false, so the breach is still reported. Both initialisers depend on the member order
  // of AccountBreachMatch.
  if (described == nullptr) return {std::string(name), std::string(name), {}, {}, {}, {}, false, false, false, false, false};
  return {described->name,          described->title,       described->domain,      described->breach_date,
          described->added_date,    described->data_classes, described->is_verified, described->is_fabricated,
          described->is_spam_list,  described->is_malware,   described->is_stealer_log};
}

using DescriptionCache = std::unordered_map<std::string, vault::BreachEventMetadata>;

// The stored or fetched description of `name`, or null. A failed fetch is silent: the name is
// simply asked again by the next account that lists it.
const vault::BreachEventMetadata* describe(DescriptionCache& cache, const ExposureClient& client,
                                           const std::string& name, const CancelToken& cancel) {
  // The pointer refers to the map's own element. Rehashing leaves it valid, but replacing the
  // entry changes what it points to, so the worker copies from it at once through match_from.
  if (auto found = cache.find(name); found != cache.end()) return &found->second;
  // The name comes from the service's reply and goes into the next request, so its form is checked
  // first.
  if (!is_breach_name(name)) return nullptr;
  auto body = query_breach_description(client, name, cancel);
  if (!body) return nullptr;
  auto read = read_breach_metadata(*body, kAccountRangeProviderId);
  if (!read) return nullptr;
  // Kept under the name the service gave, which need not be the one asked.
  std::string own_name = read->name;
  cache.insert_or_assign(std::move(own_name), std::move(*read));
  // Looks up the asked name again: a description that calls itself something else leaves this
  // match undescribed, but it still reaches the page's list.
  auto found = cache.find(name);
  return found == cache.end() ? nullptr : &found->second;
}

}  // namespace

std::optional<std::string> normalize_account_email(std::string_view value) {
  // Normalising comes first so that the length limits apply to the final text, and addresses
  // differing only in case or outer spaces give the same hash.
  std::string email = lower_text(trim_white_space(value));
  if (email.size() > kMaxEmailBytes) return std::nullopt;
  if (std::any_of(email.begin(), email.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up are negative and would count as controls; the
        // cast prevents that.
        const auto b = static_cast<unsigned char>(c);
        return b <= 0x20 || b == 0x7F;
      }))
    return std::nullopt;
  const std::size_t at = email.find('@');
  if (at == std::string::npos || email.find('@', at + 1) != std::string::npos) return std::nullopt;
  // The position of "@" equals the byte length of the local part, so this one number covers both
  // the empty and the overlong case.
  if (at == 0 || at > kMaxEmailLocalBytes) return std::nullopt;
  if (!is_domain(std::string_view(email).substr(at + 1))) return std::nullopt;
  return email;
}

std::vector<AccountBreachCandidate> collect_account_breach_candidates(const vault::VaultData& vault) {
  std::vector<AccountBreachCandidate> out;
  for (const vault::Record& record : vault.records) {
    const vault::Template* tmpl = vault::find_template(vault.templates, record.template_id);
    if (tmpl == nullptr) continue;
    // Only the one account field counts, even when another field holds an address.
    vault::KeyedValue account = vault::find_username_field(record, tmpl->fields);
    if (auto email = normalize_account_email(account.value))
      out.push_back({record.id, std::move(account.key), std::move(*email)});
  }
  // Offsets count positions in this list, so the order must not depend on how the vault stores its
  // records; otherwise successive pages could skip or repeat accounts.
  std::stable_sort(out.begin(), out.end(), [](const AccountBreachCandidate& a, const AccountBreachCandidate& b) {
    if (a.record_id != b.record_id) return a.record_id < b.record_id;
    return a.field_key < b.field_key;
  });
  return out;
}

Result<AccountBreachPage> account_breach_worker(const vault::VaultData& snapshot,
                                                const AccountBreachScanRequest& request, const CancelToken& cancel,
                                                const AccountBreachEnv& env) {
  std::vector<AccountBreachCandidate> candidates = collect_account_breach_candidates(snapshot);

  const vault::AccountBreachSettings& settings = snapshot.password_health.account_breach;
  auto client = settings.provider == vault::kAccountBreachProviderApiKey
                    ? hibp_exposure_client(settings.hibp_api_key, env.env)
                    : proxy_exposure_client(env.env);
  // The client is made before the page is cut, so a configuration that yields none fails the call
  // even when there is no account to check.
  if (!client) return fail(client.error());

  // Filtering comes before counting, so the total and the offsets refer to the chosen record
  // alone.
  if (!request.record_id.empty())
    std::erase_if(candidates, [&](const AccountBreachCandidate& c) { return c.record_id != request.record_id; });

  AccountBreachPage page;
  page.total_fields = candidates.size();
  page.next_offset =
      vault::next_page_offset(page.total_fields, request.offset, request.limit, vault::kAccountBreachPageCap);
  // An offset past the end is pulled back to the total and gives an empty page, and a limit of 0
  // counts as 1. With 5 fields, offset 4 and limit 3, start is 4, end is 5 and one field is
  // processed.
  const std::uint64_t start = std::min(request.offset, page.total_fields);
  const std::uint64_t size = request.limit == 0 ? 1 : std::min(request.limit, vault::kAccountBreachPageCap);
  const std::uint64_t end = std::min(page.total_fields, start + size);
  page.processed_fields = end - start;
  // Read once, so all results of the page and the last scan time share the same moment, taken
  // before the first request.
  page.checked_at = now_rfc3339(*env.clock);

  DescriptionCache cache;
  for (const vault::BreachEventMetadata& stored : snapshot.password_health.breach_event_metadata)
    cache.insert_or_assign(stored.name, stored);

  for (std::uint64_t i = start; i < end; ++i) {
    if (cancel.cancelled()) return fail(Error(kAccountBreachScanCancelled));
    const AccountBreachCandidate& candidate = candidates[static_cast<std::size_t>(i)];
    // Starts as "unknown" and keeps that status when the request or the reading of its answer
    // fails; the error code then gives the reason.
    vault::AccountBreachCheckCache result{candidate.record_id, candidate.field_key, page.checked_at, "unknown", {},
                                          std::string(kAccountRangeProviderId), {}};
    const AccountRangeHash hash = account_range_hash(candidate.email);
    auto body = query_account_range(*client, hash.prefix.view(), cancel);
    if (!body && body.error() == ExposureFetchError::Cancelled) return fail(Error(kAccountBreachScanCancelled));
    // A failed request is carried over as the error of the names, so the branch below handles it
    // together with an unreadable answer.
    auto names = body ? read_account_range_websites(*body, hash.suffix.view())
                      : ExposureResult<std::vector<std::string>>(tl::unexpected(body.error()));
    if (!names) {
      result.error = fetch_error_text(names.error());
      ++page.failed_fields;
    } else if (names->empty()) {
      result.status = "not_found";
    } else {
      result.status = "breached";
      for (const std::string& name : *names) result.breaches.push_back(match_from(name, describe(cache, *client, name, cancel)));
      ++page.breached_fields;
    }
    page.results.push_back(std::move(result));
    // Counts from 1 within the page and includes failed accounts, so the last call reports
    // completed equal to total.
    if (env.progress) env.progress(i - start + 1, page.processed_fields);
  }

  page.descriptions.reserve(cache.size());
  // The cache also holds the descriptions stored earlier, so those are returned too, in no
  // particular order. Its values are moved out, so it must not be read after this.
  for (auto& [name, described] : cache) page.descriptions.push_back(std::move(described));
  return page;
}

void merge_account_breach_page(vault::PasswordHealthState& state, AccountBreachPage& page) {
  auto& results = state.account_breach_results;
  for (vault::AccountBreachCheckCache& result : page.results) {
    // The comparison reads the new result, so the old entry has to be erased before the result is
    // moved into the list.
    std::erase_if(results, [&](const vault::AccountBreachCheckCache& stored) {
      return stored.record_id == result.record_id && stored.field_key == result.field_key;
    });
    results.push_back(std::move(result));
  }
  auto& descriptions = state.breach_event_metadata;
  for (vault::BreachEventMetadata& described : page.descriptions) {
    std::erase_if(descriptions, [&](const vault::BreachEventMetadata& stored) { return stored.name == described.name; });
    descriptions.push_back(std::move(described));
  }
  // An empty next offset marks the last page; earlier pages store their results without touching
  // the scan time.
  if (!page.next_offset) state.last_account_breach_scan_at = page.checked_at;
}

}  // namespace tessaryn::health
