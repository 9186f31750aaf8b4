/*
 * Decides which address a request is attributed to, by matching addresses against a table of
 * configured networks. Configuration entries, the socket's peer and header hops all go through
 * parse_address, so both sides of a comparison have the same form. TrustedProxies::parse builds
 * the table; contains and client_address only read it.
 */
#include "server/http/client_address.hpp"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

namespace tessaryn::server::http {
namespace {

struct Address {
  bool v6 = false;
  // In network byte order; IPv4 fills the first four and leaves the rest zero.
  std::array<std::uint8_t, 16> bytes{};
};

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// An IPv4 or IPv6 address; an IPv4-mapped IPv6 address (how a dual-stack socket reports an IPv4
// peer) counts as the IPv4 address it maps.
std::optional<Address> parse_address(std::string_view text) {
  // 45 characters is the longest textual IPv6 form. The copy below gives inet_pton its terminating
  // NUL.
  if (text.empty() || text.size() > 45) return std::nullopt;
  const std::string z(text);
  Address a;
  if (inet_pton(AF_INET, z.c_str(), a.bytes.data()) == 1) return a;
  if (inet_pton(AF_INET6, z.c_str(), a.bytes.data()) != 1) return std::nullopt;
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.bytes.data(), kMapped, 12) == 0) {
    std::memmove(a.bytes.data(), a.bytes.data() + 12, 4);
    std::memset(a.bytes.data() + 4, 0, 12);
    return a;
  }
  a.v6 = true;
  return a;
}

}  // namespace

Result<TrustedProxies> TrustedProxies::parse(std::string_view list) {
  TrustedProxies out;
  std::size_t i = 0;
  while (i < list.size()) {
    const std::size_t end = list.find_first_of(", \t", i);
    const std::string_view entry = list.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    i = end == std::string_view::npos ? list.size() : end + 1;
    if (entry.empty()) continue;
    const std::size_t slash = entry.find('/');
    const std::optional<Address> address = parse_address(entry.substr(0, slash));
    if (!address) return fail(fmt::format("可信代理“{}”不是地址或网段", entry));
    Network n{address->v6, address->bytes, address->v6 ? 128 : 32};
    if (slash != std::string_view::npos) {
      const std::string_view bits = entry.substr(slash + 1);
      int prefix = 0;
      // Three digits at most keep prefix below 1000, so it cannot overflow.
      bool ok = !bits.empty() && bits.size() <= 3;
      for (std::size_t k = 0; ok && k < bits.size(); ++k) {
        ok = bits[k] >= '0' && bits[k] <= '9';
        prefix = prefix * 10 + (bits[k] - '0');
      }
      // n.prefix still holds the family's full width, 32 or 128, as the upper bound.
      if (!ok || prefix > n.prefix) return fail(fmt::format("可信代理“{}”的前缀长度无效", entry));
      n.prefix = prefix;
    }
    out.networks_.push_back(n);
  }
  return out;
}

bool TrustedProxies::contains(std::string_view text) const {
  const std::optional<Address> a = parse_address(text);
  if (!a) return false;
  for (const Network& n : networks_) {
    if (n.v6 != a->v6) continue;
    const int whole = n.prefix / 8, rest = n.prefix % 8;
    if (std::memcmp(n.bytes.data(), a->bytes.data(), whole) != 0) continue;
    // With /12, whole is 1 and the mask 0xf0: 172.31 matches 172.16, 172.32 does not. Without this
    // guard a /128 would index bytes[16], past the end.
    if (rest) {
      const std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - rest));
      if ((n.bytes[whole] & mask) != (a->bytes[whole] & mask)) continue;
    }
    return true;
  }
  return false;
}

std::string client_address(std::string_view peer, const std::vector<std::string_view>& forwarded_for,
                           const TrustedProxies& trusted) {
  if (forwarded_for.empty() || !trusted.contains(peer)) return std::string(peer);
  // The hops, nearest last.
  std::vector<std::string_view> hops;
  for (std::string_view value : forwarded_for) {
    std::size_t i = 0;
    // The <= makes an empty value or a trailing comma yield an empty hop, which later stops the
    // walk.
    while (i <= value.size()) {
      const std::size_t comma = value.find(',', i);
      const std::size_t end = comma == std::string_view::npos ? value.size() : comma;
      hops.push_back(trim(value.substr(i, end - i)));
      i = end + 1;
    }
  }
  // Stays the answer when the nearest hop is no address.
  std::string_view client = peer;
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    // A hop that is no address ends the walk: nothing before it can be told apart from a forgery.
    if (!parse_address(*it)) break;
    client = *it;
    if (!trusted.contains(*it)) break;
  }
  return std::string(client);
}

}  // namespace tessaryn::server::http
