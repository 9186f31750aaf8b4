#pragma once
// The account-exposure proxy under /keys/v1/exposure: the program's two breach lookups (an
// address digest's range and one breach's description) forwarded to the public breach API with
// the deployment's key, so a user of this server needs no key of their own. Off, and saying so,
// while no key is set. What a client sends never shapes the upstream request beyond a checked
// prefix or name: no header of the client's goes out, no redirect is followed, and each client
// address has a window of requests in the store so one client cannot spend the key's quota.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.hpp"
#include "common/services.hpp"
#include "server/core/exchange.hpp"
#include "server/core/outbound.hpp"

namespace tessaryn::server {

struct ExposureSettings {
  // The deployment's key for the public breach API; empty: the proxy is off.
  SecretString api_key;
  // The API's base without its version ("/v3" follows), trailing "/" removed.
  std::string breach_url = std::string(services::kPublicBreachUrl);
  // The road out; none: the proxy is off.
  std::shared_ptr<Outbound> outbound;
  // Requests one client address may send per window (0: no limit).
  std::uint32_t address_requests = 120;
  std::int64_t window_ms = 10 * 60'000;
  // The largest upstream answer passed back (the range answers are a few kilobytes).
  std::size_t answer_cap = 1024 * 1024;
};

inline constexpr std::string_view kExposureBase = "/keys/v1/exposure";
// The user agent of the upstream requests: the API asks every caller to name itself.
inline constexpr std::string_view kExposureProxyAgent = "tessaryn-server exposure-proxy";
inline constexpr std::string_view kBreachKeyHeader = "hibp-api-key";
inline constexpr std::size_t kMaxProxiedBreachName = 120;

// GET {base}/breachedaccount/range/{prefix} and GET {base}/breach/{name}.
std::vector<Route> exposure_routes(std::shared_ptr<const ExposureSettings> settings);

// Exactly six hexadecimal digits, either case.
bool valid_range_prefix(std::string_view prefix);
// 1 to 120 of ASCII letters, digits, "_", "-" and ".", not dots alone.
bool valid_breach_name(std::string_view name);

}  // namespace tessaryn::server
