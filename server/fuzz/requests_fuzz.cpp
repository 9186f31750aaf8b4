// Any request through the server's routes: the input's first line names a route ("METHOD
// TEMPLATE"; an unknown one picks a route by its bytes), the rest is the body. The request carries
// the deployment's token and live tokens of a bound vault, so the body reaches the readers behind
// the checks of the caller. Every answer must be a status the listener can send, JSON for an
// error, and the store must still answer afterwards.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/random.hpp"
#include "server/core/exchange.hpp"
#include "server/fuzz/fuzz_world.hpp"

using namespace tessaryn;
using namespace tessaryn::server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::World& world = fuzz::world();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = input.find('\n');
  const std::string_view head = nl == std::string_view::npos ? input : input.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

  const Route* route = nullptr;
  for (const Route& r : world.routes)
    if (head.size() == r.method.size() + 1 + r.pattern.size() && head.starts_with(r.method) &&
        head.substr(r.method.size() + 1) == r.pattern)
      route = &r;
  if (!route) route = &world.routes[head.empty() ? 0 : static_cast<unsigned char>(head[0]) % world.routes.size()];
  if (body.size() > route->body_cap) return 0;  // the listener refuses it before any handler

  Request request = world.request_for(*route);
  request.body.assign(body);
  const Response answer = route->handler(request, world.context);
  if (answer.status < 200 || answer.status > 599) std::abort();
  if (answer.status >= 400 && answer.content_type != "application/json") std::abort();
  if (!world.store_answers()) std::abort();
  return 0;
}
