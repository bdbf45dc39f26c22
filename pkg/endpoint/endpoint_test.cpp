/*
 * Checks the address ranges that make an endpoint undialable and the extraction of the address
 * itself, over texts with and without a port, brackets or a zone.
 */
#include <gtest/gtest.h>

#include "pkg/endpoint/endpoint.h"

namespace palvenor::endpoint {
namespace {

TEST(Endpoint, IsUndialable) {
  struct Case {
    const char* endpoint;
    bool undialable;
  } cases[] = {
      {"192.168.1.5:51820", true},
      {"10.1.2.3", true},
      {"[fe80::1]:51820", true},
      {"127.0.0.1:9", true},
      {"100.100.0.1:51820", true},
      {"172.31.255.255:1", true},
      {"169.254.3.4:1", true},
      {"224.0.0.251:5353", true},
      {"[ff02::1]:5353", true},
      {"[fd00::5]:1", true},
      {"[::1]:1", true},
      {"[::ffff:192.168.0.1]:1", true},
      {"fe80::1", true},
      {"[fe80::1%eth0]:51820", true},
      {"100.128.0.1:51820", false},
      {"8.8.8.8:53", false},
      {"172.32.0.1:1", false},
      {"198.51.100.7:51820", false},
      {"224.0.1.1:1", false},
      {"[ff0e::1]:1", false},
      {"[2001:db8::1]:51820", false},
      {"0.0.0.0:1", false},
      {"hub.example.com:443", false},
      {"hub.example.com", false},
      {"", false},
      {"[fe80::1]", false},  // brackets without a port are not an address
  };
  for (const auto& c : cases) EXPECT_EQ(IsUndialable(c.endpoint), c.undialable) << c.endpoint;
}

TEST(Endpoint, HostIP) {
  EXPECT_EQ(HostIP("198.51.100.1:80"), IPAddr::V4(198, 51, 100, 1));
  EXPECT_EQ(HostIP("[::ffff:10.0.0.1]:80"), IPAddr::V4(10, 0, 0, 1));
  // The text splits into host and port, but the host is no literal address. IsUndialable reads
  // this nullopt as dialable.
  EXPECT_FALSE(HostIP("name:80"));
  EXPECT_FALSE(HostIP(""));
}

}  // namespace
}  // namespace palvenor::endpoint
