#pragma once
// What a handler of the server sees and answers. The listener (server/http) turns a connection's
// request into an `Exchange`, finds the route by its template and calls the handler; the fakes in
// tests call the same handlers with their own listener and test controls in front. A handler
// reaches the disk and the network only through the store and the context it is given.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/random.hpp"
#include "server/core/kept_text.hpp"

namespace tessaryn::server {

class Store;

struct Request {
  std::string method;
  // The path as sent, percent-escapes kept, without the query.
  std::string path;
  std::string query;
  // Header names in lower case, in the order received.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The peer's address, or the one a trusted proxy reported for it.
  std::string client_address;
  // The route template's parameters, each one percent-decoded path segment.
  std::map<std::string, std::string, std::less<>> params;

  // The first header of that (lower-case) name.
  std::optional<std::string_view> header(std::string_view name) const {
    for (const auto& [key, value] : headers)
      if (key == name) return std::string_view(value);
    return std::nullopt;
  }
  std::string_view param(std::string_view name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string_view() : std::string_view(it->second);
  }
};

// A body too large to hold in memory (a release of tens of megabytes), read piece by piece while
// it is sent. Its length is known before the first byte goes out.
struct StreamedBody {
  std::uint64_t size = 0;
  // Up to `out.size()` bytes from `offset` into `out`; the count read, 0 when reading failed.
  std::function<std::size_t(std::uint64_t offset, std::span<char> out)> read;
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the body is this instead of `body`.
  std::shared_ptr<const StreamedBody> stream;
  // When set, the body is this text, sent from where it is kept rather than copied (an answer a
  // cache holds for other requests too).
  std::shared_ptr<const KeptText> shared_body;
};

// What a handler may use besides the request: the store, the clock and the random source, all
// injectable so the fakes run the same code on a test clock.
struct Context {
  Store& store;
  const Clock& clock;
  RandomSource& random;
  // Where the server's own notes go (why a storage call failed), a line each; standard error when
  // empty.
  std::function<void(std::string_view line)> log = {};
};

using Handler = std::function<Response(const Request&, Context&)>;

struct Route {
  std::string method;
  // A template such as "/sync/api/v1/vaults/{vault_id}"; a parameter matches one segment.
  std::string pattern;
  Handler handler;
  // The largest body this route reads; larger ones are refused before the handler runs.
  std::size_t body_cap = 64 * 1024;
};

}  // namespace tessaryn::server
