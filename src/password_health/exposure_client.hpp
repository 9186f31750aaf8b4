#pragma once
// The client of the two breach exposure services: the maker's exposure endpoints (no user key)
// and the public breach API (the user's key in a header). Both take the same two GET requests,
// an account range by the first six hex digits of an address's SHA-1 and a breach description
// by name, and answer in the same JSON shapes, which are read here under their limits.
//
// The key rides in a header, so a base that is not https is refused, no redirect is followed
// (the shared client never follows one; a 3xx is an unavailable service), and no text made here
// carries the key.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "common/device.hpp"
#include "common/http.hpp"
#include "common/result.hpp"
#include "common/runtime.hpp"
#include "common/secret.hpp"
#include "json/schema.hpp"
#include "vault/model/health_records.hpp"

namespace tessaryn::health {

inline constexpr std::string_view kAccountBreachProviderUnavailable = "account_breach_provider_unavailable";
inline constexpr std::string_view kAccountRangeProviderId = "hibp-account-range-v1";
inline constexpr std::string_view kExposureUserAgent = "Tessaryn/1 credential-exposure";
inline constexpr std::string_view kApiKeyHeader = "hibp-api-key";

inline constexpr std::size_t kMaxExposureBodyBytes = std::size_t{8} << 20;
inline constexpr std::size_t kMaxRangeEntries = 100'000;
inline constexpr std::size_t kMaxRangeEntryNames = 5'000;
inline constexpr std::size_t kMaxDataClasses = 200;
inline constexpr std::size_t kMaxBreachNameBytes = 120;

enum class ExposureFetchError : std::uint8_t { Cancelled, ApiKeyRejected, RateLimited, NetworkUnavailable, InvalidResponse };

template <typename T>
using ExposureResult = tl::expected<T, ExposureFetchError>;

struct ExposureClient {
  std::string base_url;  // no trailing "/"
  http::Client http;
  std::vector<http::Header> headers;  // the User-Agent, and the key header for the public API
  bool has_api_key = false;
};

// A client of `base_url` (trailing slashes dropped) sending `api_key` in the key header unless it
// is empty: connect 8 s, whole request 25 s, the CA bundle of `env`.
// "account_breach_provider_unavailable" when the base is not https or no client can be built.
Result<ExposureClient> exposure_http_client(std::string_view base_url, std::string_view api_key,
                                            const EnvLookup& env = process_environment);
// The public breach API (services::breach_api_url + "/v3") with the stored key, trimmed;
// "account_breach_api_key_missing" for a blank key or one holding a control character.
Result<ExposureClient> hibp_exposure_client(std::string_view stored_key, const EnvLookup& env = process_environment);
// The maker's exposure endpoints (services::key_service_url + "/v1/exposure"), no key.
Result<ExposureClient> proxy_exposure_client(const EnvLookup& env = process_environment);

struct AccountRangeHash {
  SecretString prefix;  // the first 6 of the 40 upper-case hex digits of SHA-1
  SecretString suffix;  // the other 34
};
AccountRangeHash account_range_hash(std::string_view email);

// One GET of `url`: Cancelled when the token already is (nothing sent); 401/403 ApiKeyRejected
// with a key, else NetworkUnavailable; 429 RateLimited; any other non-2xx and every transport
// failure NetworkUnavailable; a 2xx body that is empty or over 8 MiB InvalidResponse.
ExposureResult<WipedString> exposure_get(const ExposureClient& client, std::string_view url, const CancelToken& cancel);
// "{base}/breachedaccount/range/{prefix}" for a prefix of six hex digits.
ExposureResult<WipedString> query_account_range(const ExposureClient& client, std::string_view prefix,
                                                const CancelToken& cancel);
// "{base}/breach/{name}" for a name that passes is_breach_name.
ExposureResult<WipedString> query_breach_description(const ExposureClient& client, std::string_view name,
                                                     const CancelToken& cancel);

// 1 to 120 characters, each an ASCII letter, digit, "_" or "-".
bool is_breach_name(std::string_view name);

// The breach names listed for `suffix` (any case) in a range answer, kept to breach names,
// sorted by bytes, without duplicates; empty when no entry matches. The whole answer must be an
// array of at most 100,000 objects each with a text "hashSuffix" and a list of texts "websites"
// (no key twice); the suffix and name-count rules are checked up to the matching entry.
ExposureResult<std::vector<std::string>> read_account_range_websites(std::string_view body, std::string_view suffix);

// A breach description: one object with every key of the public API's form.
ExposureResult<vault::BreachEventMetadata> read_breach_metadata(std::string_view body, std::string_view provider_id);

}  // namespace tessaryn::health
