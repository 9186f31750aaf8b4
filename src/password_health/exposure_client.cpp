/*
 * Builds an HTTPS client for one of two breach services, queries it by partial hash or by breach
 * name, and turns the JSON answers into checked values. A lookup starts by hashing the email
 * address and splitting the digest: the first six digits go into the URL, while the other 34 are
 * matched locally against the entries that come back. Names found that way can then be put to the
 * description query. Both queries share one GET function, which folds transport failures and HTTP
 * statuses into a small error enum. The two readers work on text alone and touch no network.
 */
#include "password_health/exposure_client.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "common/services.hpp"
#include "common/utf8.hpp"
#include "json/read.hpp"
#include "json/text_source.hpp"
#include "password_health/breach_range.hpp"
#include "password_health/exposure_settings.hpp"

namespace tessaryn::health {

namespace {

struct RangeEntry {
  std::string hash_suffix;
  std::vector<std::string> websites;
};

struct HibpBreachMetadata {
  std::string title;
  std::string name;
  std::string domain;
  std::string breach_date;
  std::string added_date;
  std::vector<std::string> data_classes;
  bool is_verified = false;
  bool is_fabricated = false;
  bool is_spam_list = false;
  bool is_malware = false;
  bool is_stealer_log = false;
};

}  // namespace
}  // namespace tessaryn::health

namespace tessaryn::json {

// The schemas interrupt the health namespace because a specialization must be declared in its
// template's namespace, and before the first read_value call that relies on it.
template <>
struct Schema<health::RangeEntry> {
  using T = health::RangeEntry;
  static constexpr std::string_view name = "RangeEntry";
  static constexpr auto fields =
      std::make_tuple(required("hashSuffix", &T::hash_suffix), required("websites", &T::websites));
  static T make_default() { return T{}; }
};

// All the keys are required, so a description that lacks a flag is refused instead of passing with
// that flag at its false default. Keys not listed here are ignored.
template <>
struct Schema<health::HibpBreachMetadata> {
  using T = health::HibpBreachMetadata;
  static constexpr std::string_view name = "HibpBreachMetadata";
  static constexpr auto fields = std::make_tuple(
      required("Title", &T::title), required("Name", &T::name), required("Domain", &T::domain),
      required("BreachDate", &T::breach_date), required("AddedDate", &T::added_date),
      required("DataClasses", &T::data_classes), required("IsVerified", &T::is_verified),
      required("IsFabricated", &T::is_fabricated), required("IsSpamList", &T::is_spam_list),
      required("IsMalware", &T::is_malware), required("IsStealerLog", &T::is_stealer_log));
  static T make_default() { return T{}; }
};

}  // namespace tessaryn::json

namespace tessaryn::health {

namespace {

namespace chr = std::chrono;

// The two lengths must add up to 40, the hex digits of a 20-byte SHA-1 digest, so a change to one
// needs a change to the other.
constexpr std::size_t kRangePrefixDigits = 6;
constexpr std::size_t kRangeSuffixDigits = 34;

bool is_hex_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_hex_text(std::string_view text, std::size_t digits) {
  return text.size() == digits && std::all_of(text.begin(), text.end(), is_hex_char);
}

bool is_breach_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

constexpr auto kInvalid = ExposureFetchError::InvalidResponse;

}  // namespace

Result<ExposureClient> exposure_http_client(std::string_view base_url, std::string_view api_key,
                                            const EnvLookup& env) {
  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The key and the addresses asked about must never cross the network in the clear.
  if (!base.starts_with("https://")) return fail(Error(kAccountBreachProviderUnavailable));
  http::ClientOptions options;
  options.connect_timeout = chr::seconds(8);
  options.total_timeout = chr::seconds(25);
  auto client = http::Client::create(options, env);
  if (!client) return fail(Error(kAccountBreachProviderUnavailable));
  // The flag is stored beside the headers because exposure_get needs it to tell what a 401 or 403
  // means.
  ExposureClient out{std::move(base), std::move(*client), {}, !api_key.empty()};
  out.headers.push_back({"User-Agent", WipedString(kExposureUserAgent)});
  if (out.has_api_key) out.headers.push_back({std::string(kApiKeyHeader), WipedString(api_key)});
  return out;
}

Result<ExposureClient> hibp_exposure_client(std::string_view stored_key, const EnvLookup& env) {
  const std::string_view key = trim_white_space(stored_key);
  // Control characters are looked for in the untrimmed text, so one at either end refuses the key
  // as well.
  if (key.empty() || has_control_character(stored_key)) return fail(Error(kAccountBreachApiKeyMissing));
  return exposure_http_client(services::breach_api_url(env) + "/v3", key, env);
}

Result<ExposureClient> proxy_exposure_client(const EnvLookup& env) {
  return exposure_http_client(services::key_service_url(env) + "/v1/exposure", {}, env);
}

AccountRangeHash account_range_hash(std::string_view email) {
  // The digits are upper case, but a service may answer in either case, which is why the suffix is
  // later compared without regard to case.
  const SecretString hex = sha1_upper_hex(email);
  return {SecretString(hex.view().substr(0, kRangePrefixDigits)), SecretString(hex.view().substr(kRangePrefixDigits))};
}

ExposureResult<WipedString> exposure_get(const ExposureClient& client, std::string_view url,
                                         const CancelToken& cancel) {
  if (cancel.cancelled()) return tl::unexpected(ExposureFetchError::Cancelled);
  http::Request request;
  request.url = SecretString(url);
  request.headers = client.headers;
  request.max_body_bytes = kMaxExposureBodyBytes;
  auto answer = client.http.send(request, cancel);
  // Cancellation and an oversized body are told apart first; whatever transport error remains
  // counts as an unreachable service.
  if (!answer) {
    if (answer.error() == http::kCancelled) return tl::unexpected(ExposureFetchError::Cancelled);
    if (answer.error() == http::kBodyTooLarge) return tl::unexpected(kInvalid);
    return tl::unexpected(ExposureFetchError::NetworkUnavailable);
  }
  const long status = answer->status;
  // Without a key there is nothing the user could correct, so the same status is reported as an
  // unavailable service.
  if (status == 401 || status == 403)
    return tl::unexpected(client.has_api_key ? ExposureFetchError::ApiKeyRejected
                                             : ExposureFetchError::NetworkUnavailable);
  if (status == 429) return tl::unexpected(ExposureFetchError::RateLimited);
  // Must follow the 401, 403 and 429 tests, which would otherwise be swallowed by this general
  // case.
  if (!answer->success()) return tl::unexpected(ExposureFetchError::NetworkUnavailable);
  if (answer->body.empty()) return tl::unexpected(kInvalid);
  return std::move(answer->body);
}

ExposureResult<WipedString> query_account_range(const ExposureClient& client, std::string_view prefix,
                                                const CancelToken& cancel) {
  // Checked before the prefix joins the path, so no slash, query mark or longer piece of the hash
  // can get into the URL.
  if (!is_hex_text(prefix, kRangePrefixDigits)) return tl::unexpected(kInvalid);
  std::string url = client.base_url + "/breachedaccount/range/";
  url.append(prefix);
  // The result is held in a local so that the URL, which contains part of the hash, can be wiped
  // before returning.
  auto body = exposure_get(client, url, cancel);
  wipe_string(url);
  return body;
}

ExposureResult<WipedString> query_breach_description(const ExposureClient& client, std::string_view name,
                                                     const CancelToken& cancel) {
  // The permitted characters need no URL escaping, so the name can be appended as it is.
  if (!is_breach_name(name)) return tl::unexpected(kInvalid);
  std::string url = client.base_url + "/breach/";
  url.append(name);
  return exposure_get(client, url, cancel);
}

bool is_breach_name(std::string_view name) {
  return !name.empty() && name.size() <= kMaxBreachNameBytes && std::all_of(name.begin(), name.end(), is_breach_name_char);
}

ExposureResult<std::vector<std::string>> read_account_range_websites(std::string_view body, std::string_view suffix) {
  json::TextSource s(body, true);
  if (s.peek() != json::Kind::Array || !s.begin_array()) return tl::unexpected(kInvalid);
  // Stays unset until an entry matches, which keeps "no match yet" apart from a match whose list
  // is empty.
  std::optional<std::vector<std::string>> taken;
  std::size_t entries = 0;
  bool first = true;
  for (;;) {
    auto more = s.next_element(first);
    if (!more) return tl::unexpected(kInvalid);
    if (!*more) break;
    // Counted before the entry is read, so number 100,001 ends the read without being parsed.
    if (++entries > kMaxRangeEntries) return tl::unexpected(kInvalid);
    // Object form only: the array form of a record is no answer of these services.
    if (s.peek() != json::Kind::Object) return tl::unexpected(kInvalid);
    RangeEntry entry;
    if (!json::read_value(s, entry)) return tl::unexpected(kInvalid);
    if (taken) continue;  // past the match only the shape counts
    if (!is_hex_text(entry.hash_suffix, kRangeSuffixDigits) || entry.websites.size() > kMaxRangeEntryNames)
      return tl::unexpected(kInvalid);
    // The first match wins: a later entry with the same suffix is skipped by the test above.
    if (ascii_iequals(entry.hash_suffix, suffix)) taken = std::move(entry.websites);
  }
  if (!s.finish()) return tl::unexpected(kInvalid);
  if (!taken) return std::vector<std::string>{};
  // An unusable name is dropped without failing the answer: "Beta", "alpha", "Beta", "a b" gives
  // "Beta", "alpha".
  std::vector<std::string> names;
  for (std::string& name : *taken)
    if (is_breach_name(name)) names.push_back(std::move(name));
  std::sort(names.begin(), names.end());
  // std::unique removes only adjacent repeats, so it depends on the sort before it.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

ExposureResult<vault::BreachEventMetadata> read_breach_metadata(std::string_view body, std::string_view provider_id) {
  json::TextSource s(body, true);
  if (s.peek() != json::Kind::Object) return tl::unexpected(kInvalid);
  HibpBreachMetadata read;
  if (!json::read_value(s, read) || !s.finish()) return tl::unexpected(kInvalid);
  // The limits are inclusive: 120 bytes and 200 data classes still pass.
  if (read.name.empty() || read.name.size() > kMaxBreachNameBytes || read.data_classes.size() > kMaxDataClasses)
    return tl::unexpected(kInvalid);
  // The values are matched to the record's members by position, so their order must follow its
  // declaration; neighbouring flags could be swapped without a compile error.
  return vault::BreachEventMetadata{std::move(read.name),
                                    std::move(read.title),
                                    ascii_lower(read.domain),
                                    std::move(read.breach_date),
                                    std::move(read.added_date),
                                    std::move(read.data_classes),
                                    read.is_verified,
                                    read.is_fabricated,
                                    read.is_spam_list,
                                    read.is_malware,
                                    read.is_stealer_log,
                                    std::string(provider_id)};
}

}  // namespace tessaryn::health
