/*
 * Checks the table parser, the kernel listing and the port selection. The parser and selection
 * tests run on fixed text, a header plus sample rows, given as a string stream or written to files
 * in a temporary directory. The ListeningTCP tests ask the running kernel instead, so they need
 * its socket tables to be readable. There, LoopbackSocket opens real sockets and Lists looks for
 * them in the results of the different sources.
 */
#include "intern/hostnet/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "intern/testutil/testutil.h"

namespace palvenor::hostnet {
namespace {

// ParseListenTable discards the first line unread, so each table here starts with this one;
// otherwise the first sample row would vanish.
constexpr const char* kTcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// 0.0.0.0:22 and 127.0.0.1:631 listening, one established connection whose
// malformed address must not be looked at.
constexpr const char* kTcp =
    "   0: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1 0 100 0 0 10 0\n"
    "   1: 0100007F:0277 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 2 1 0 100 0 0 10 0\n"
    "   2: ZZZZ:XYZ 0200A8C0:D2A4 01 00000000:00000000 02:000A7D4C 00000000     0        0 3 2 0 20 4 30 10 -1\n";

// [::]:22 and [::1]:8080 listening.
constexpr const char* kTcp6 =
    "   0: 00000000000000000000000000000000:0016 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000     0        0 4 1 0 100 0 0 10 0\n"
    "   1: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000     0        0 5 1 0 100 0 0 10 0\n";

TEST(ParseLocalAddress, DecodesHostOrderWords) {
  auto v4 = ParseLocalAddress("0100007F:0016");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->IP.Unmap().String(), "127.0.0.1");
  EXPECT_TRUE(v4->IP.Is4In6());  // stored in the 16-byte form
  EXPECT_EQ(v4->Port, 22);
  auto v6 = ParseLocalAddress("B80D0120000000000000000001000000:FFFF");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->IP.String(), "2001:db8::1");
  EXPECT_EQ(v6->Port, 65535);
}

// Each field has a single fault, so the message shows which check caught it: 01007F decodes to
// three bytes, 10000 is 65536, one above the limit, and 100007F has seven digits.
TEST(ParseLocalAddress, Errors) {
  struct Case {
    const char* field;
    const char* want;
  } cases[] = {
      {"0100007F", "no port"},
      {"01007F:0016", "address length 3"},
      {"0100007F:10000", "value out of range"},
      {"0100007F:", "invalid syntax"},
      {"0100007G:0016", "invalid byte"},
      {"100007F:0016", "odd length"},
  };
  for (const auto& c : cases) {
    auto got = ParseLocalAddress(c.field);
    ASSERT_FALSE(got) << c.field;
    EXPECT_NE(got.error().text().find(c.want), std::string::npos) << c.field << ": " << got.error().text();
  }
}

// Port 0277 is 2 * 256 + 7 * 16 + 7 = 631. The third sample row has state 01, so the parse
// succeeds only if the state is tested before the address.
TEST(ParseListenTable, ListeningRowsOnly) {
  std::istringstream in(std::string(kTcpHeader) + kTcp);
  auto got = ParseListenTable(in);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_TRUE((*got)[0].Wildcard());
  EXPECT_EQ((*got)[0].Port, 22);
  EXPECT_FALSE((*got)[1].Wildcard());
  EXPECT_EQ((*got)[1].Port, 631);
}

// Rows that are no listener must be passed over without an error, so each case expects success and
// only the size of the list differs. The first row separates its fields with tabs, a vertical tab,
// a form feed and a carriage return; 0050 is port 80.
TEST(ParseListenTable, RowFormsTable) {
  struct Case {
    const char* name;
    const char* row;
    int port;  // -1: the row is not a listener
  } cases[] = {
      {"blanks of every kind", "\t0:\t00000000:0050 \v 00000000:0000\f0A\r", 80},
      {"state as the last field", "   0: 00000000:0051 00000000:0000 0A", 81},
      {"three fields", "   0: 00000000:0052 00000000:0000", -1},
      {"a state that only starts like 0A", "   0: 00000000:0053 00000000:0000 0AB 0 0", -1},
      {"empty row", "", -1},
      {"blanks only", "  \t ", -1},
  };
  for (const auto& c : cases) {
    std::istringstream in(std::string(kTcpHeader) + c.row + "\n");
    auto got = ParseListenTable(in);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    if (c.port < 0) {
      EXPECT_TRUE(got->empty()) << c.name;
    } else {
      ASSERT_EQ(got->size(), 1u) << c.name;
      EXPECT_EQ((*got)[0].Port, c.port) << c.name;
    }
  }
}

// With a hyphen in place of the colon there is no port part. The row is in state 0A, so the error
// must surface, with the field quoted in front.
TEST(ParseListenTable, MalformedListeningAddressFails) {
  std::istringstream in(std::string(kTcpHeader) + "   0: 0100007F-0016 00000000:0000 0A 0 0 0 0 0\n");
  auto got = ParseListenTable(in);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "local address \"0100007F-0016\": no port");
}

// Results follow the order of the paths, so index 3 is the second row of tcp6: 1F90 is 4096 + 3840
// + 144 = 8080.
TEST(ListeningTCPFrom, ReadsBothTablesAndToleratesAMissingOne) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.file("tcp"), std::string(kTcpHeader) + kTcp);
  testutil::WriteFile(dir.file("tcp6"), std::string(kTcpHeader) + kTcp6);
  auto both = ListeningTCPFrom({dir.file("tcp"), dir.file("tcp6")});
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 4u);
  EXPECT_EQ((*both)[3].IP.String(), "::1");
  EXPECT_EQ((*both)[3].Port, 8080);

  auto v4only = ListeningTCPFrom({dir.file("tcp"), dir.file("absent")});
  ASSERT_TRUE(v4only);
  EXPECT_EQ(v4only->size(), 2u);

  // When nothing could be opened, the error is that of the first path, not the last.
  auto none = ListeningTCPFrom({dir.file("absent1"), dir.file("absent2")});
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().text().find("absent1"), std::string::npos);

  // The split is at the first colon, which leaves "0016:1" as the port, and a colon is no hex
  // digit. The rfind at position 0 tests that the message starts with the file's path.
  testutil::WriteFile(dir.file("bad"), std::string(kTcpHeader) + "   0: 0100007F:0016:1 0 0A 0\n");
  auto bad = ListeningTCPFrom({dir.file("bad")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().rfind(dir.file("bad") + ": local address ", 0), 0u) << bad.error().text();
}

// Which ports are open depends on the host, so only success is checked.
TEST(ListeningTCP, ReadsTheKernelTables) {
  auto got = ListeningTCP();
  EXPECT_TRUE(got) << got.error().text();
}

// A TCP socket of family bound to the loopback address on a free port,
// listening or not; its port.
struct LoopbackSocket {
  // Stays or becomes -1 when the socket could not be set up; tests read that as "not available",
  // and the destructor then closes nothing.
  int fd = -1;
  uint16_t port = 0;
  // The port in the zeroed address is 0, which lets the kernel choose a free one; getsockname
  // reads it back after the bind.
  LoopbackSocket(int family, bool listen) {
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof(*a);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof(*a);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || (listen && ::listen(fd, 1) != 0)) {
      ::close(fd);
      fd = -1;
      return;
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  ~LoopbackSocket() {
    if (fd >= 0) ::close(fd);
  }
};

bool Lists(const std::vector<Listener>& list, const std::string& ip, uint16_t port) {
  return std::any_of(list.begin(), list.end(), [&](const Listener& l) {
    return l.Port == port && l.IP.Unmap().String() == ip;
  });
}

// The socket diagnostics list what the kernel's tables list: this
// namespace's listening sockets with their addresses, and no socket that is
// only bound.
TEST(ListeningTCP, DiagnosticsAgreeWithTheTables) {
  // The sockets must stay open until the last listing is taken; their destructors close them when
  // the test ends. Only the IPv4 ones are asserted, because a host may have no IPv6.
  LoopbackSocket v4(AF_INET, true), v4_bound(AF_INET, false), v6(AF_INET6, true);
  ASSERT_GE(v4.fd, 0);
  ASSERT_GE(v4_bound.fd, 0);
  auto diag4 = ListeningTCPDiag(AF_INET);
  ASSERT_TRUE(diag4) << diag4.error().text();
  auto tables = ListeningTCPFrom({"/proc/net/tcp", "/proc/net/tcp6"});
  ASSERT_TRUE(tables) << tables.error().text();
  auto all = ListeningTCP();
  ASSERT_TRUE(all) << all.error().text();
  // Other processes may open or close sockets between the three listings, so the lists are not
  // compared as a whole, only searched for this test's own ports.
  for (const auto* list : {&*diag4, &*tables, &*all}) {
    EXPECT_TRUE(Lists(*list, "127.0.0.1", v4.port));
    EXPECT_FALSE(Lists(*list, "127.0.0.1", v4_bound.port)) << "bound, not listening";
  }
  for (const auto& l : *diag4) EXPECT_TRUE(l.IP.Is4In6()) << l.IP.String() << " in its IPv4-mapped form";
  if (v6.fd >= 0) {
    auto diag6 = ListeningTCPDiag(AF_INET6);
    ASSERT_TRUE(diag6) << diag6.error().text();
    for (const auto* list : {&*diag6, &*tables, &*all}) EXPECT_TRUE(Lists(*list, "::1", v6.port));
  }
  // A family other than IPv4 and IPv6 is refused before any socket is opened.
  EXPECT_FALSE(ListeningTCPDiag(AF_UNIX));
}

TEST(ReachablePorts, Cases) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.file("tcp"), std::string(kTcpHeader) + kTcp);
  testutil::WriteFile(dir.file("tcp6"), std::string(kTcpHeader) + kTcp6);
  auto listeners = ListeningTCPFrom({dir.file("tcp"), dir.file("tcp6")});
  ASSERT_TRUE(listeners);
  struct Case {
    const char* ip;
    std::vector<int> wanted;
    std::vector<int> want;
  } cases[] = {
      {"192.168.1.5", {22, 631, 80}, {22}},
      {"127.0.0.1", {22, 631, 80}, {22, 631}},
      {"::ffff:127.0.0.1", {631}, {631}},
      {"::1", {8080, 631, 22}, {22, 8080}},
      {"not an address", {22, 631, 8080}, {22}},
      {"127.0.0.1", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReachablePorts(*listeners, c.ip, c.wanted), c.want) << c.ip;
  }
  // The same port on the IPv4 and IPv6 wildcard is listed once.
  EXPECT_EQ(ReachablePorts(*listeners, "10.0.0.1", {22}), std::vector<int>{22});
}

}  // namespace
}  // namespace palvenor::hostnet
