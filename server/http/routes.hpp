#pragma once
// The listener's route table. A template such as "/sync/api/v1/vaults/{vault_id}" is matched
// segment by segment against the path as sent: a literal segment must be exactly the text sent,
// a `{name}` takes exactly one non-empty segment, percent-decoded. A decoded parameter that is
// "." or "..", holds a NUL, or has a broken escape is refused with 400 rather than 404: the path
// had the route's shape, and the id in it can never be valid. An escaped slash stays inside its
// segment: the program's vault ids may hold one ("Vault 01/Home" goes out as "Vault%2001%2FHome"),
// and a handler takes the parameter as data, never as a path.
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "server/core/exchange.hpp"

namespace tessaryn::server::http {

// A route as the listener runs it: the handler already holds what it needs besides the request.
struct HttpRoute {
  std::string method;
  std::string pattern;
  std::function<Response(const Request&)> handler;
  std::size_t body_cap = 64 * 1024;
};

// The services' routes bound to one context, which must outlive the listener.
std::vector<HttpRoute> bind_routes(const std::vector<Route>& routes, Context& context);

enum class MatchKind {
  found,
  no_route,      // 404: no template has this path's shape
  wrong_method,  // 405: some do, none for this method (`allow` lists theirs)
  bad_segment,   // 400: a parameter's segment is no valid id
};

struct Match {
  MatchKind kind = MatchKind::no_route;
  const HttpRoute* route = nullptr;
  std::map<std::string, std::string, std::less<>> params;
  std::string allow;  // for wrong_method: "GET, POST"
};

class RouteTable {
 public:
  // Refuses templates that are not absolute, have empty segments, a parameter that is not a whole
  // segment or one named twice, and two routes with the same method and shape.
  static Result<RouteTable> make(std::vector<HttpRoute> routes);

  // `raw_path` is the path as sent, escapes kept, without the query. HEAD is matched as GET.
  Match match(std::string_view method, std::string_view raw_path) const;
  // The largest body cap of any route.
  std::size_t largest_body_cap() const;

 private:
  struct Segment {
    std::string text;  // the literal, or the parameter's name
    bool parameter = false;
  };
  struct Entry {
    HttpRoute route;
    std::vector<Segment> segments;
  };
  std::vector<Entry> entries_;
};

// Strict percent-decoding: every "%" followed by two hex digits; nothing else is changed ("+"
// stays "+"). nullopt for a broken escape.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace tessaryn::server::http
