// The exposure proxy's readers: the prefix or breach name a client puts in the path, and the
// upstream's answer. The input's first line picks the route ("range" or "breach"; anything else by
// its first byte), the second is the path parameter as the listener decoded it, the third the
// upstream's status and Retry-After ("429 30"; empty or "-": no answer came at all), the rest the
// upstream's body. A parameter outside the rules must be refused with nothing sent; one inside
// must go out as exactly one request of our own making; every answer is one the program reads,
// JSON when it refuses, never cached, and never holds the deployment's key.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/random.hpp"
#include "server/core/exchange.hpp"
#include "server/core/outbound.hpp"
#include "server/exposure/exposure_service.hpp"
#include "server/store/store.hpp"

using namespace tessaryn;
using namespace tessaryn::server;

namespace {

constexpr std::string_view kKey = "fuzz-deployment-breach-key";
constexpr std::string_view kBase = "https://breach.invalid/api";

class ScriptedOutbound final : public Outbound {
 public:
  Result<OutboundAnswer> send(const OutboundRequest& request) override {
    sent.push_back(request);
    if (!answer) return fail("no answer");
    return *answer;
  }
  std::vector<OutboundRequest> sent;
  std::optional<OutboundAnswer> answer;
};

struct ExposureWorld {
  std::unique_ptr<Store> store;
  FixedClock clock{std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000))};
  std::shared_ptr<ScriptedOutbound> outbound = std::make_shared<ScriptedOutbound>();
  std::vector<Route> routes;
  std::unique_ptr<Context> context;

  ExposureWorld() {
    auto opened = open_store("sqlite::memory:");
    if (!opened) std::abort();
    store = std::move(*opened);
    auto settings = std::make_shared<ExposureSettings>();
    settings->api_key = SecretString(kKey);
    settings->breach_url = std::string(kBase);
    settings->outbound = outbound;
    settings->address_requests = 0;  // else the fuzzer would soon meet nothing but 429
    routes = exposure_routes(settings);
    if (routes.size() != 2) std::abort();
    context = std::make_unique<Context>(Context{*store, clock, system_random()});
  }
};

std::string_view take_line(std::string_view& rest) {
  const std::size_t nl = rest.find('\n');
  const std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

bool url_safe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ExposureWorld world;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view which = take_line(rest);
  const std::string_view param = take_line(rest);
  const std::string_view status_line = take_line(rest);
  const bool range = which == "range" || (which != "breach" && !which.empty() && (which[0] & 1) == 0);

  world.outbound->sent.clear();
  world.outbound->answer.reset();
  if (!status_line.empty() && status_line != "-") {
    OutboundAnswer upstream;
    const std::size_t space = status_line.find(' ');
    const std::string_view digits = status_line.substr(0, std::min<std::size_t>(space, 3));
    for (char c : digits) upstream.status = c >= '0' && c <= '9' ? upstream.status * 10 + (c - '0') : upstream.status;
    if (space != std::string_view::npos) upstream.headers.emplace_back("retry-after", std::string(status_line.substr(space + 1)));
    upstream.body.assign(rest);
    world.outbound->answer = std::move(upstream);
  }

  const Route& route = world.routes[range ? 0 : 1];
  Request request;
  request.method = "GET";
  request.path = route.pattern;
  request.client_address = "127.0.0.1";
  request.params[range ? "prefix" : "name"] = std::string(param);
  const Response answer = route.handler(request, *world.context);

  const bool valid = range ? valid_range_prefix(param) : valid_breach_name(param);
  if (!valid && (answer.status != 400 || !world.outbound->sent.empty())) std::abort();
  if (valid) {
    if (world.outbound->sent.size() != 1) std::abort();
    const OutboundRequest& out = world.outbound->sent[0];
    const std::string prefix = std::string(kBase) + (range ? "/v3/breachedaccount/range/" : "/v3/breach/");
    if (!out.url.starts_with(prefix) || out.method != "GET" || !out.body.empty() || out.headers.size() != 2) std::abort();
    const std::string_view sent_param = std::string_view(out.url).substr(prefix.size());
    if (!std::all_of(sent_param.begin(), sent_param.end(), url_safe)) std::abort();
    if (range && (sent_param.size() != 6 || std::any_of(sent_param.begin(), sent_param.end(), [](char c) {
                    return c >= 'a' && c <= 'z';
                  })))
      std::abort();
  }
  static constexpr int kStatuses[] = {200, 400, 401, 403, 404, 429, 502};
  if (std::find(std::begin(kStatuses), std::end(kStatuses), answer.status) == std::end(kStatuses)) std::abort();
  if (answer.content_type != "application/json") std::abort();
  if (answer.body.find(kKey) != std::string::npos) std::abort();
  bool no_store = false;
  for (const auto& [name, value] : answer.headers) {
    if (value.find(kKey) != std::string::npos) std::abort();
    no_store = no_store || (name == "Cache-Control" && value == "no-store");
  }
  if (!no_store) std::abort();
  return 0;
}
