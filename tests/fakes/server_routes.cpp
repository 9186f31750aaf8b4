#include "fakes/server_routes.hpp"

#include <cctype>
#include <stdexcept>

#include <httplib.h>

namespace tessaryn::fakes {
namespace {

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 1;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The template's parameters, each one percent-decoded segment, when the path matches it.
std::optional<std::map<std::string, std::string, std::less<>>> match(std::string_view pattern, std::string_view path) {
  if (pattern.empty() || path.empty() || path.front() != '/') return std::nullopt;
  const auto want = segments(pattern), have = segments(path);
  if (want.size() != have.size()) return std::nullopt;
  std::map<std::string, std::string, std::less<>> params;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i].size() > 2 && want[i].front() == '{' && want[i].back() == '}') {
      if (have[i].empty()) return std::nullopt;
      params[std::string(want[i].substr(1, want[i].size() - 2))] = httplib::detail::decode_url(std::string(have[i]), false);
    } else if (want[i] != have[i]) {
      return std::nullopt;
    }
  }
  return params;
}

}  // namespace

std::optional<FakeAnswer> serve_route(const std::vector<server::Route>& routes, const RecordedRequest& r,
                                      server::Store& store, std::int64_t now_ms) {
  const std::string method = r.method == "HEAD" ? "GET" : r.method;
  for (const server::Route& route : routes) {
    if (route.method != method) continue;
    auto params = match(route.pattern, r.path);
    if (!params) continue;
    if (r.body.size() > route.body_cap) return error_answer(413, "body_too_large");
    server::Request request;
    request.method = method;
    request.path = r.path;
    request.query = r.query;
    for (const auto& [name, value] : r.headers) {
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      request.headers.emplace_back(std::move(lower), value);
    }
    request.body = r.body;
    request.client_address = "127.0.0.1";
    request.params = std::move(*params);
    MomentClock clock(now_ms);
    server::Context context{store, clock, system_random()};
    server::Response response = route.handler(request, context);
    FakeAnswer answer{response.status, std::move(response.body), response.content_type};
    answer.headers = std::move(response.headers);
    return answer;
  }
  return std::nullopt;
}

void seed_store(server::Store& store, const std::function<Status(server::Transaction&)>& work) {
  if (auto st = store.in_transaction(server::Store::Mode::write, work); !st)
    throw std::runtime_error("fakes: seeding the store failed: " + st.error());
}

const SecretBytes& fake_server_key() {
  static const SecretBytes key = [] {
    SecretBytes k(32);
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xA0 + i);
    return k;
  }();
  return key;
}

}  // namespace tessaryn::fakes
