/*
 * Answers a recorded request with the server's own handlers, and holds the seeding call and key
 * that go with them. serve_route binds the routes to a context, matches method and path, copies
 * the request into the server's form, runs the handler and flattens its response into a
 * FakeAnswer. seed_store turns a failed Status into an exception, so callers need no error path of
 * their own.
 */
#include "fakes/server_routes.hpp"

#include <cctype>
#include <stdexcept>

#include "server/http/routes.hpp"

namespace tessaryn::fakes {
std::optional<FakeAnswer> serve_route(const std::vector<server::Route>& routes, const RecordedRequest& r,
                                      server::Store& store, std::int64_t now_ms) {
  // The server's own route table matches, so the fakes take and refuse paths exactly as it does;
  // it is made per request because each request's context stands at its own moment.
  MomentClock clock(now_ms);
  server::Context context{store, clock, system_random()};
  auto table = server::http::RouteTable::make(server::http::bind_routes(routes, context));
  if (!table) throw std::logic_error("fakes: the services' routes do not form a table: " + table.error());
  server::http::Match match = table->match(r.method, r.path);
  if (match.kind == server::http::MatchKind::bad_segment) return error_answer(400, "invalid_path");
  if (match.kind != server::http::MatchKind::found) return std::nullopt;
  // The cap belongs to the route, so it is checked after the match; a body of exactly body_cap
  // bytes still passes.
  if (r.body.size() > match.route->body_cap) return error_answer(413, "payload_too_large");
  server::Request request;
  // The handler sees a HEAD as a GET, while the match above used the method as it came.
  request.method = r.method == "HEAD" ? "GET" : r.method;
  request.path = r.path;
  request.query = r.query;
  for (const auto& [name, value] : r.headers) {
    std::string lower = name;
    // tolower is undefined for negative values, hence the step through unsigned char.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    request.headers.emplace_back(std::move(lower), value);
  }
  request.body = r.body;
  request.client_address = "127.0.0.1";
  request.params = std::move(match.params);
  server::Response response = match.route->handler(request);
  if (response.shared_body) response.body = response.shared_body->view();
  if (response.stream) {
    // The fakes' files are small: the streamed body is read whole into the answer.
    response.body.resize(static_cast<std::size_t>(response.stream->size));
    std::uint64_t at = 0;
    while (at < response.stream->size) {
      const std::size_t got = response.stream->read(at, std::span(response.body).subspan(static_cast<std::size_t>(at)));
      // A read may give less than asked, so the loop goes on from at; an empty read before the end
      // would repeat forever.
      if (got == 0) throw std::runtime_error("fakes: a streamed body could not be read");
      at += got;
    }
  }
  FakeAnswer answer{response.status, std::move(response.body), response.content_type};
  answer.headers = std::move(response.headers);
  return answer;
}

void seed_store(server::Store& store, const std::function<Status(server::Transaction&)>& work) {
  if (auto st = store.in_transaction(server::Store::Mode::write, work); !st)
    throw std::runtime_error("fakes: seeding the store failed: " + st.error());
}

const SecretBytes& fake_server_key() {
  static const SecretBytes key = [] {
    SecretBytes k(32);
    // Gives the bytes 0xA0 to 0xBF.
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xA0 + i);
    return k;
  }();
  return key;
}

}  // namespace tessaryn::fakes
