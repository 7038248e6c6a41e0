/*
 * Checks order_addresses against a table. IPv4 endpoints move ahead of IPv6 ones while each family
 * keeps the resolver's order, an IPv6-only list stays as it is, and an empty list stays empty.
 */
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "zarvo_signal/client.hpp"

namespace {

TEST(OrderAddresses, PutsIpv4FirstKeepingTheResolverOrderInEachFamily) {
  using boost::asio::ip::make_address;
  using boost::asio::ip::tcp;
  auto ep = [](const char* a) { return tcp::endpoint{make_address(a), 443}; };
  struct Case {
    std::vector<tcp::endpoint> resolved;
    std::vector<tcp::endpoint> attempts;
  };
  const Case cases[] = {
      {{ep("2001:db8::1"), ep("192.0.2.1"), ep("192.0.2.2")}, {ep("192.0.2.1"), ep("192.0.2.2"), ep("2001:db8::1")}},
      {{ep("2001:db8::2"), ep("192.0.2.9"), ep("2001:db8::1"), ep("192.0.2.3")},
       {ep("192.0.2.9"), ep("192.0.2.3"), ep("2001:db8::2"), ep("2001:db8::1")}},
      {{ep("2001:db8::2"), ep("2001:db8::1")}, {ep("2001:db8::2"), ep("2001:db8::1")}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zarvo_signal::order_addresses(c.resolved), c.attempts);
  }
}

}  // namespace
