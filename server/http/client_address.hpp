#pragma once
// Who sent a request. The socket's peer, unless the peer is one of the configured trusted proxies:
// then X-Forwarded-For is read from its end, each hop a proxy appended, past the trusted ones, and
// the first address no trusted proxy holds is the client (what a client writes at the front of
// the header itself is never believed over a hop a trusted proxy added).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tessaryn::server::http {

class TrustedProxies {
 public:
  // Addresses and networks ("10.0.0.0/8", "::1", "fd00::/8"), separated by commas or blanks.
  // The error names the entry that is neither.
  static Result<TrustedProxies> parse(std::string_view list);

  bool contains(std::string_view address) const;
  bool empty() const { return networks_.empty(); }

 private:
  struct Network {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};
    int prefix = 0;
  };
  std::vector<Network> networks_;
};

// `forwarded_for` holds every X-Forwarded-For header's value in the order received.
std::string client_address(std::string_view peer, const std::vector<std::string_view>& forwarded_for,
                           const TrustedProxies& trusted);

}  // namespace tessaryn::server::http
