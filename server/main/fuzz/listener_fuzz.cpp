// The listener's readers of what a client sends before any handler runs: the path against the
// route table (one-segment parameters, percent-decoding), X-Forwarded-For past the trusted
// proxies, and the config file's text. The input's first byte picks the reader; the rest is
// lines. Each reader's promise is checked, not only that it does not crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/encoding.hpp"
#include "server/http/client_address.hpp"
#include "server/http/routes.hpp"
#include "server/main/settings.hpp"

using namespace tessaryn;
using namespace tessaryn::server;

namespace {

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

const http::RouteTable& table() {
  static const http::RouteTable routes = [] {
    std::vector<http::HttpRoute> list;
    for (const char* pattern : {"/health", "/sync/api/v1/sync/vaults/{account_id}/{vault_id}",
                                "/sync/api/v1/sync/vaults/{account_id}/{vault_id}/backups/{backup_id}",
                                "/keys/api/v1/device-authorization/requests/{request_id}/status"})
      for (const char* method : {"GET", "POST"})
        list.push_back({method, pattern, [](const Request&) { return Response{}; }});
    return std::move(*http::RouteTable::make(std::move(list)));
  }();
  return routes;
}

void routes(std::string_view input) {
  const std::vector<std::string_view> l = lines(input);
  const std::string_view method = l.empty() ? "GET" : l[0];
  const std::string_view path = l.size() > 1 ? l[1] : "";
  const http::Match m = table().match(method, path);
  if (m.kind != http::MatchKind::found) {
    if (m.route || !m.params.empty()) std::abort();
    return;
  }
  if (!m.route) std::abort();
  for (const auto& [name, value] : m.params) {
    if (value.empty() || value == "." || value == ".." || value.find('\0') != std::string::npos) std::abort();
    // The segment as the program would send it leads back to the same value.
    const std::string sent = "/sync/api/v1/sync/vaults/" + percent_encode_path_segment(value) + "/v";
    const http::Match again = table().match("GET", sent);
    if (again.kind != http::MatchKind::found || again.params.at("account_id") != value) std::abort();
  }
  // Decoding is exact: what encodes and decodes comes back.
  if (auto back = http::percent_decode(percent_encode_path_segment(path)); !back || *back != path) std::abort();
}

void forwarded(std::string_view input) {
  const std::vector<std::string_view> l = lines(input);
  if (l.size() < 2) return;
  auto trusted = http::TrustedProxies::parse(l[0]);
  if (!trusted) return;
  const std::vector<std::string_view> headers(l.begin() + 2, l.end());
  const std::string client = http::client_address(l[1], headers, *trusted);
  // The client is the peer or one of the hops the header named.
  if (client == l[1]) return;
  if (!trusted->contains(l[1])) std::abort();
  bool named = false;
  for (std::string_view h : headers) named = named || h.find(client) != std::string_view::npos;
  if (!named) std::abort();
}

void config(std::string_view input) {
  auto parsed = cli::parse_config_text(input, "fuzz");
  if (!parsed) return;
  for (const auto& [name, value] : *parsed)
    if (value.second < 1 || name.empty() || name.find('=') != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: routes(input); break;
    case 1: forwarded(input); break;
    default: config(input); break;
  }
  return 0;
}
