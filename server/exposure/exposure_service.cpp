/*
 * Answers two breach lookups by asking a public API with the deployment's key. Each route checks
 * its path parameter and hands a finished path to forward, which counts the request against the
 * client's address, sends it and maps the upstream status to an answer of this server. The order
 * matters: a malformed parameter is refused before it is counted, and the count is settled before
 * the lookup leaves, so a limited client costs no upstream request. Each answer, refusals
 * included, goes through no_store.
 */
#include "server/exposure/exposure_service.hpp"

#include <algorithm>
#include <utility>

#include "server/core/answer.hpp"
#include "server/store/store.hpp"
#include "server/sync/accounts.hpp"

namespace tessaryn::server {
namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

Response no_store(Response r) {
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

// The upstream's wait in milliseconds: whole seconds of digits alone, at most a day; else 2 s.
std::int64_t upstream_retry_after_ms(const OutboundAnswer& answer) {
  constexpr std::int64_t kFallbackMs = 2'000;
  const auto text = answer.header("retry-after");
  // Six digits at most keep stoll from overflowing while still letting "999999" reach the clamp
  // below, which makes it 86400 seconds. Seven digits, a date or a sign give the fallback.
  if (!text || text->empty() || text->size() > 6 || !std::all_of(text->begin(), text->end(), [](char c) {
        return c >= '0' && c <= '9';
      }))
    return kFallbackMs;
  const std::int64_t seconds = std::stoll(std::string(*text));
  // A wait of "0" becomes one second.
  return std::clamp<std::int64_t>(seconds, 1, 86'400) * 1000;
}

// One lookup: `path` is below the API's version and was formed from checked text only.
Response forward(const Request& request, Context& ctx, const ExposureSettings& s, const std::string& path) {
  // Checked before the count, so a proxy that is off uses up nobody's window.
  if (s.api_key.empty() || !s.outbound) return no_store(error_response(503, "exposure_not_configured"));

  if (s.address_requests > 0) {
    // Read once outside the transaction, so work that runs again counts with the same time.
    const std::int64_t now = now_ms(ctx.clock);
    Response counted = transact(ctx, Store::Mode::write, [&](Transaction& tx) -> Result<Response> {
      // The key names the address but not the route, so both lookups draw on one allowance.
      auto wait = take_rate_slot(tx, "exposure:" + request.client_address, s.address_requests, s.window_ms, now);
      if (!wait) return fail(wait.error());
      if (*wait > 0) return limited_response(*wait);
      Response counted_only;
      counted_only.status = 0;  // counted: the lookup goes on
      return counted_only;
    });
    // Status 0 is no HTTP status, so it can mark a counted request; any other status is an answer
    // and ends the lookup here.
    if (counted.status != 0) return no_store(std::move(counted));
  }

  OutboundRequest out;
  // The checks on prefix and name let no slash, "?", "#" or "%" through, so the path cannot gain a
  // segment or a query.
  out.url = s.breach_url + "/v3" + path;
  out.headers.emplace_back("user-agent", std::string(kExposureProxyAgent));
  out.headers.emplace_back(std::string(kBreachKeyHeader), std::string(s.api_key.view()));
  auto answer = s.outbound->send(out);
  // The headers hold a plain copy of the key. It is wiped before the first return below, and the
  // echo check reads the key from the settings instead.
  for (auto& [name, value] : out.headers) secure_wipe(value.data(), value.size());
  if (!answer) return no_store(error_response(502, "exposure_upstream_failed"));

  switch (answer->status) {
    case 200: {
      // An answer that echoes the key is never passed on, whatever else it holds.
      if (answer->body.size() > s.answer_cap || answer->body.find(s.api_key.view()) != std::string::npos)
        return no_store(error_response(502, "exposure_upstream_failed"));
      Response r;
      // Only the body is carried over. The status, content type and headers are this server's own,
      // so an upstream header never reaches the client.
      r.body = std::move(answer->body);
      return no_store(std::move(r));
    }
    case 404:
      return no_store(error_response(404, "not_found"));
    case 429:
      return no_store(limited_response(upstream_retry_after_ms(*answer)));
    case 401:
    case 403:
      // The deployment's key was refused; the upstream's text stays out of the answer.
      return no_store(error_response(answer->status, "exposure_key_rejected"));
    default:
      // Redirects included: the answer is the upstream's, never a hop elsewhere.
      return no_store(error_response(502, "exposure_upstream_failed"));
  }
}

}  // namespace

bool valid_range_prefix(std::string_view prefix) {
  return prefix.size() == 6 && std::all_of(prefix.begin(), prefix.end(), is_hex_digit);
}

bool valid_breach_name(std::string_view name) {
  // Emptiness is tested apart because all_of is true for an empty range. Names of dots alone are
  // refused since "." and ".." are steps in a URL's path.
  return !name.empty() && name.size() <= kMaxProxiedBreachName &&
         std::all_of(name.begin(), name.end(), is_name_char) &&
         !std::all_of(name.begin(), name.end(), [](char c) { return c == '.'; });
}

std::vector<Route> exposure_routes(std::shared_ptr<const ExposureSettings> settings) {
  std::vector<Route> routes;
  const std::string base(kExposureBase);
  // Both handlers hold a share of the settings, which therefore live as long as the routes. The
  // body cap of 0 refuses a request with any body before the handler runs.
  routes.push_back(Route{"GET", base + "/breachedaccount/range/{prefix}",
                         [settings](const Request& r, Context& ctx) {
                           const std::string_view prefix = r.param("prefix");
                           if (!valid_range_prefix(prefix)) return no_store(error_response(400, "invalid_prefix"));
                           // Either case of a prefix leads to the same upstream path: "a1b2c3" is
                           // sent as "A1B2C3".
                           std::string upper(prefix);
                           for (char& c : upper)
                             if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
                           return forward(r, ctx, *settings, "/breachedaccount/range/" + upper);
                         },
                         0});
  routes.push_back(Route{"GET", base + "/breach/{name}",
                         [settings](const Request& r, Context& ctx) {
                           const std::string_view name = r.param("name");
                           if (!valid_breach_name(name)) return no_store(error_response(400, "invalid_breach_name"));
                           return forward(r, ctx, *settings, "/breach/" + std::string(name));
                         },
                         0});
  return routes;
}

}  // namespace tessaryn::server
