#pragma once
// The one road from a handler to another service (the Telegram Bot API, the public breach API):
// handlers are given an `Outbound` and never open a connection themselves, so the fakes put a
// stand-in on loopback behind the same handlers and no test reaches the network.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace tessaryn::server {

struct OutboundRequest {
  std::string method = "GET";
  // An absolute http:// or https:// URL; query parameters already escaped by the caller.
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  std::string content_type{};  // sent when the body is not empty
};

struct OutboundAnswer {
  int status = 0;
  std::string body;
  // Names in lower case.
  std::vector<std::pair<std::string, std::string>> headers;

  std::optional<std::string_view> header(std::string_view name) const {
    for (const auto& [key, value] : headers)
      if (key == name) return std::string_view(value);
    return std::nullopt;
  }
};

class Outbound {
 public:
  virtual ~Outbound() = default;
  // The other service's answer, whatever its status; an error only when none came (no
  // connection, a timeout, a refused certificate, an answer over the size cap). Redirects are
  // answered as they are, never followed. Error texts never hold the URL's query or the headers,
  // since those carry the deployment's keys and tokens.
  virtual Result<OutboundAnswer> send(const OutboundRequest& request) = 0;
};

}  // namespace tessaryn::server
