#include "server/http/client_address.hpp"

#include <gtest/gtest.h>

namespace tessaryn::server::http {
namespace {

TEST(ServerClientAddress, TrustedProxyTable) {
  const auto trusted = TrustedProxies::parse("10.0.0.1, 192.168.4.0/24 ::1 fd00::/8");
  ASSERT_TRUE(trusted.has_value()) << trusted.error();
  struct Case {
    const char* peer;
    std::vector<std::string_view> forwarded;
    const char* client;
  } cases[] = {
      // An untrusted peer: its header is not read.
      {"203.0.113.9", {"198.51.100.1"}, "203.0.113.9"},
      {"10.0.0.2", {"198.51.100.1"}, "10.0.0.2"},
      // A trusted peer without the header is the client.
      {"10.0.0.1", {}, "10.0.0.1"},
      // The last hop the trusted proxy added.
      {"10.0.0.1", {"198.51.100.1"}, "198.51.100.1"},
      // What the client wrote at the front is not believed.
      {"10.0.0.1", {"1.2.3.4, 198.51.100.1"}, "198.51.100.1"},
      // Past a chain of trusted proxies, across header lines.
      {"10.0.0.1", {"1.2.3.4, 198.51.100.1", "192.168.4.7"}, "198.51.100.1"},
      {"192.168.4.200", {"198.51.100.1, 10.0.0.1"}, "198.51.100.1"},
      // Only trusted hops: the first of them.
      {"10.0.0.1", {"192.168.4.3, 192.168.4.7"}, "192.168.4.3"},
      // A hop that is no address ends the walk at the last trusted one.
      {"10.0.0.1", {"198.51.100.1, garbage"}, "10.0.0.1"},
      {"10.0.0.1", {"198.51.100.1, , 192.168.4.7"}, "192.168.4.7"},
      {"10.0.0.1", {"unknown"}, "10.0.0.1"},
      // IPv6, and an IPv4 peer seen on a dual-stack socket.
      {"::1", {"2001:db8::5"}, "2001:db8::5"},
      {"fd12::3", {" 2001:db8::5 "}, "2001:db8::5"},
      {"::ffff:10.0.0.1", {"198.51.100.1"}, "198.51.100.1"},
      {"::ffff:10.0.0.3", {"198.51.100.1"}, "::ffff:10.0.0.3"},
      // The network's prefix is honoured.
      {"192.168.5.1", {"198.51.100.1"}, "192.168.5.1"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(client_address(c.peer, c.forwarded, *trusted), c.client) << c.peer;
}

TEST(ServerClientAddress, NoTrustedProxyReadsNoHeader) {
  const auto none = TrustedProxies::parse("");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(client_address("127.0.0.1", {"198.51.100.1"}, *none), "127.0.0.1");
}

TEST(ServerClientAddress, ParsesNetworks) {
  const auto v = TrustedProxies::parse("172.16.0.0/12,2001:db8::/33,0.0.0.0/0");
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->contains("172.31.255.255"));
  EXPECT_TRUE(v->contains("8.8.8.8"));  // 0.0.0.0/0
  EXPECT_TRUE(v->contains("2001:db8:7fff::1"));
  EXPECT_FALSE(v->contains("2001:db8:8000::1"));
  EXPECT_FALSE(v->contains("not-an-address"));
  const auto narrow = TrustedProxies::parse("172.16.0.0/12");
  EXPECT_FALSE(narrow->contains("172.32.0.1"));
  for (const char* bad : {"10.0.0.1/33", "::1/129", "10.0.0.0/", "10.0.0.0/x", "localhost", "10.0.0.256", "[::1]",
                          "10.0.0.0/0008", "10.0.0.0/81270011999", "10.0.0.0/-1", "10.0.0.0/8/8"})
    EXPECT_FALSE(TrustedProxies::parse(bad).has_value()) << bad;
}

}  // namespace
}  // namespace tessaryn::server::http
