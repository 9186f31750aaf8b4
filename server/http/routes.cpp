/*
 * Turns a list of method and pattern routes into a checked table and finds the entry for a
 * request's method and raw path. Building and matching cut paths with the same splitter, so
 * pattern segments and sent segments line up by index. Malformed or clashing patterns are refused
 * while the table is built, and matching relies on that. Captured segments are percent-decoded
 * only after the path has been split and an entry chosen. A separate step adapts handlers that
 * also take a Context to the one-argument form the table stores.
 */
#include "server/http/routes.hpp"

#include <set>
#include <utility>

#include <fmt/format.h>

namespace tessaryn::server::http {
namespace {

// Needs a non-empty path, since substr(1) on an empty view throws; both callers test for the
// leading slash first. "/a//b" gives "a", "" and "b", and "/" gives one empty segment.
std::vector<std::string_view> split_path(std::string_view path) {
  // path starts with "/": the segments after it, empty ones included.
  std::vector<std::string_view> out;
  std::size_t start = 1;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Runs on decoded text, so "%2e" is refused just like ".".
bool valid_parameter(std::string_view value) {
  if (value == "." || value == "..") return false;
  return value.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: for "a%2", i is 1 and i + 2 equals the size 3, so the
    // escape is broken.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

std::vector<HttpRoute> bind_routes(const std::vector<Route>& routes, Context& context) {
  std::vector<HttpRoute> out;
  out.reserve(routes.size());
  // Each lambda owns a copy of its handler but holds the context by reference, so the input list
  // may go away and the context may not.
  for (const Route& r : routes)
    out.push_back({r.method, r.pattern, [handler = r.handler, &context](const Request& req) { return handler(req, context); },
                   r.body_cap});
  return out;
}

Result<RouteTable> RouteTable::make(std::vector<HttpRoute> routes) {
  RouteTable table;
  // Parameter names are left out of a shape, so "/a/{x}" and "/a/{y}" both become "/a/{}" and
  // clash under one method. "/a/b" and "/a/{x}" have different shapes and may both stand.
  std::set<std::pair<std::string, std::string>> shapes;
  for (HttpRoute& route : routes) {
    const std::string& pattern = route.pattern;
    if (pattern.empty() || pattern.front() != '/') return fail(fmt::format("route {}: not an absolute path", pattern));
    if (!route.handler) return fail(fmt::format("route {}: no handler", pattern));
    Entry entry;
    std::set<std::string, std::less<>> names;
    std::string shape;
    for (std::string_view segment : split_path(pattern)) {
      if (segment.empty()) return fail(fmt::format("route {}: empty segment", pattern));
      const bool opens = segment.front() == '{';
      const bool closes = segment.back() == '}';
      // A size above 2 leaves at least one character for the name; "{}" falls through to the
      // whole-segment error.
      if (opens && closes && segment.size() > 2) {
        std::string name(segment.substr(1, segment.size() - 2));
        if (name.find_first_of("{}") != std::string::npos || !names.insert(name).second)
          return fail(fmt::format("route {}: parameter {} named twice or malformed", pattern, name));
        entry.segments.push_back({std::move(name), true});
        shape += "/{}";
      } else if (segment.find_first_of("{}") != std::string_view::npos) {
        return fail(fmt::format("route {}: a parameter must be a whole segment", pattern));
      } else {
        entry.segments.push_back({std::string(segment), false});
        shape += "/" + std::string(segment);
      }
    }
    // Has to come before the move below, because pattern is a reference into route.
    if (!shapes.emplace(route.method, shape).second)
      return fail(fmt::format("route {} {}: another route has the same method and shape", route.method, pattern));
    entry.route = std::move(route);
    table.entries_.push_back(std::move(entry));
  }
  return table;
}

Match RouteTable::match(std::string_view method, std::string_view raw_path) const {
  Match out;
  if (raw_path.empty() || raw_path.front() != '/') return out;
  if (method == "HEAD") method = "GET";
  const std::vector<std::string_view> sent = split_path(raw_path);
  const Entry* found = nullptr;
  std::vector<std::string> methods;
  for (const Entry& entry : entries_) {
    if (entry.segments.size() != sent.size()) continue;
    bool fits = true;
    for (std::size_t i = 0; i < sent.size() && fits; ++i)
      fits = entry.segments[i].parameter ? !sent[i].empty() : entry.segments[i].text == sent[i];
    if (!fits) continue;
    // The first fitting entry in table order wins, so of "/a/b" and "/a/{x}" the one listed
    // earlier answers "/a/b".
    if (entry.route.method == method) {
      found = &entry;
      break;
    }
    methods.push_back(entry.route.method);
  }
  if (!found) {
    if (methods.empty()) return out;
    out.kind = MatchKind::wrong_method;
    std::set<std::string> unique(methods.begin(), methods.end());
    for (const std::string& m : unique) out.allow += (out.allow.empty() ? "" : ", ") + m;
    return out;
  }
  // Decoding this late keeps "%2F" from adding a segment. One bad value ends the match, and later
  // entries are not tried.
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (!found->segments[i].parameter) continue;
    std::optional<std::string> value = percent_decode(sent[i]);
    if (!value || !valid_parameter(*value)) {
      out.kind = MatchKind::bad_segment;
      out.params.clear();
      return out;
    }
    out.params.emplace(found->segments[i].text, std::move(*value));
  }
  out.kind = MatchKind::found;
  // Points into the table's own entries, so the Match must not outlive the table.
  out.route = &found->route;
  return out;
}

std::size_t RouteTable::largest_body_cap() const {
  std::size_t cap = 0;
  for (const Entry& entry : entries_) cap = std::max(cap, entry.route.body_cap);
  return cap;
}

}  // namespace tessaryn::server::http
