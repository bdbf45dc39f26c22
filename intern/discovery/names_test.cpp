#include "intern/discovery/names.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

namespace palvenor::discovery {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

void Append(Bytes& b, std::initializer_list<uint8_t> more) { b.insert(b.end(), more); }
void Label(Bytes& b, std::string_view s) {
  b.push_back(static_cast<uint8_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}

TEST(IsValidHostname, Cases) {
  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {"a", false},
      {"ab", true},
      {std::string(63, 'x'), true},
      {std::string(64, 'x'), false},
      {"aabbccddeeff", false},      // 12 hexadecimal digits
      {"aa-bb-cc-dd-ee", false},    // hexadecimal and hyphens, 14 characters
      {"deadbeef", true},           // 8 hexadecimal digits
      {"10.0.0.1", false},          // three dots
      {"a.b.c", true},
      {"fe80::1", false},
      {"living room tv", true},     // a blank is allowed
  };
  for (const auto& c : cases) EXPECT_EQ(isValidHostname(c.name), c.want) << c.name;
}

TEST(NetBIOS, RequestIsTheWildcardNodeStatusQuery) {
  Bytes q = buildNetBIOSRequest();
  ASSERT_EQ(q.size(), 50u);
  Bytes head = {0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0x20, 'C', 'K'};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), q.begin()));
  for (int i = 15; i < 45; ++i) EXPECT_EQ(q[i], 'A') << i;
  Bytes tail = {0x00, 0x00, 0x21, 0x00, 0x01};
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), q.begin() + 45));
}

// A node status answer with the given (name, suffix) entries.
Bytes NodeStatus(const std::vector<std::pair<std::string, uint8_t>>& names, int claimed = -1) {
  Bytes b(56, 0);
  b[0] = 0x00;
  b[1] = 0x01;
  b[2] = 0x84;
  b.push_back(static_cast<uint8_t>(claimed >= 0 ? claimed : static_cast<int>(names.size())));
  for (const auto& [name, suffix] : names) {
    std::string padded = name;
    padded.resize(15, ' ');
    b.insert(b.end(), padded.begin(), padded.end());
    b.push_back(suffix);
    Append(b, {0x04, 0x00});
  }
  return b;
}

TEST(NetBIOS, ParseCases) {
  EXPECT_EQ(parseNetBIOSResponse(NodeStatus({{"OFFICE-PC", 0x00}})), "office-pc");
  // A group entry with suffix 0x00 first is taken as well; flags are not read.
  EXPECT_EQ(parseNetBIOSResponse(NodeStatus({{"WORKGROUP", 0x00}, {"NAS-1", 0x20}})), "workgroup");
  // Other suffixes and implausible names are passed over.
  EXPECT_EQ(parseNetBIOSResponse(NodeStatus({{"MSBROWSE", 0x01}, {"X", 0x00}, {"AABBCCDDEEFF", 0x00}, {"PRINTER", 0x20}})),
            "printer");
  // Zero bytes pad the name as well as blanks.
  Bytes zero_padded = NodeStatus({{std::string("CAM\0\0", 5), 0x00}});
  EXPECT_EQ(parseNetBIOSResponse(zero_padded), "cam");
  // Too short, no names, an entry cut off, a count larger than the entries.
  EXPECT_EQ(parseNetBIOSResponse(Bytes(56, 0)), "");
  EXPECT_EQ(parseNetBIOSResponse(NodeStatus({}, 0)), "");
  Bytes cut = NodeStatus({{"OFFICE-PC", 0x00}});
  cut.resize(74);
  EXPECT_EQ(parseNetBIOSResponse(cut), "");
  EXPECT_EQ(parseNetBIOSResponse(NodeStatus({{"X", 0x00}, {"GOOD-NAME", 0x00}}, 200)), "good-name");
  // Control bytes in a name make it unusable.
  EXPECT_EQ(parseNetBIOSResponse(NodeStatus({{"BAD\x01NAME", 0x00}})), "");
}

TEST(MDNS, QueryLayout) {
  Bytes q = buildMDNSQuery("10.1.168.192.in-addr.arpa");
  EXPECT_EQ(q.size(), 43u);
  Bytes want = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  for (const char* l : {"10", "1", "168", "192", "in-addr", "arpa"}) Label(want, l);
  Append(want, {0, 0x00, 0x0c, 0x00, 0x01});
  EXPECT_EQ(q, want);
  EXPECT_EQ(reverseName(IPAddr::V4(192, 168, 1, 10)), "10.1.168.192.in-addr.arpa");
  EXPECT_EQ(buildMDNSQuery("a..b.").size(), 12u + 2 + 2 + 1 + 4);
}

// A response that repeats the question and holds one PTR answer whose data
// is `data`.
Bytes Response(const Bytes& data, uint8_t flags = 0x84, uint8_t answers = 1) {
  Bytes b = {0, 0, flags, 0, 0, 1, 0, answers, 0, 0, 0, 0};
  for (const char* l : {"10", "1", "168", "192", "in-addr", "arpa"}) Label(b, l);
  Append(b, {0, 0, 0x0c, 0, 1});           // end of name, PTR, IN
  Append(b, {0xc0, 0x0c});                 // answer name: pointer to the question
  Append(b, {0, 0x0c, 0, 1, 0, 0, 0, 120}); // PTR, IN, TTL
  Append(b, {0, static_cast<uint8_t>(data.size())});
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

TEST(MDNS, ParseCases) {
  Bytes phone;
  Label(phone, "MyPhone");
  Label(phone, "local");
  phone.push_back(0);
  EXPECT_EQ(mdnsHostname(parseMDNSResponse(Response(phone))), "myphone");

  // Not a response, no answers, too short.
  EXPECT_EQ(parseMDNSResponse(Response(phone, 0x00)), "");
  EXPECT_EQ(parseMDNSResponse(Response(phone, 0x84, 0)), "");
  EXPECT_EQ(parseMDNSResponse(Bytes(11, 0)), "");
  // Cut before the answer's data.
  Bytes cut = Response(phone);
  cut.resize(cut.size() - phone.size() - 3);
  EXPECT_EQ(parseMDNSResponse(cut), "");
}

TEST(MDNS, LabelThenPointerToAnEarlierName) {
  // The question name is "local" here, so that the answer can point at it.
  Bytes b = {0, 0, 0x84, 0, 0, 1, 0, 1, 0, 0, 0, 0};
  Label(b, "local");
  Append(b, {0, 0, 0x0c, 0, 1});
  Append(b, {0xc0, 0x0c, 0, 0x0c, 0, 1, 0, 0, 0, 120, 0, 8});
  Label(b, "mycam");
  Append(b, {0xc0, 0x0c});
  EXPECT_EQ(parseMDNSResponse(b), "mycam.local");
  EXPECT_EQ(mdnsHostname(parseMDNSResponse(b)), "mycam");
}

TEST(ReadDNSName, PointersCannotLoop) {
  // A label, then a pointer to itself.
  Bytes self = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Label(self, "abc");
  Append(self, {0xc0, 16});
  EXPECT_EQ(readDNSName(self, 12), "abc");
  // A pointer back to the start of the labels it follows: it would read
  // them forever.
  Bytes back = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Label(back, "abc");
  Append(back, {0xc0, 12});
  EXPECT_EQ(readDNSName(back, 12), "abc");
  // Two pointers bouncing between each other.
  Bytes pair = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Label(pair, "a");       // 12
  Append(pair, {0xc0, 18}); // 14: forward to 18
  Append(pair, {0, 0});
  Label(pair, "b");       // 18
  Append(pair, {0xc0, 12}); // 20: back to 12
  EXPECT_EQ(readDNSName(pair, 18), "b.a");
  // A pointer forwards is refused.
  Bytes fwd = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Append(fwd, {0xc0, 14});
  Label(fwd, "x");
  EXPECT_EQ(readDNSName(fwd, 12), "");
}

TEST(ReadDNSName, BoundedByTheMessageAndTheNameLimit) {
  Bytes b = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Label(b, "ok");
  Append(b, {10, 'x', 'y'});  // runs past the end
  EXPECT_EQ(readDNSName(b, 12), "ok");
  Bytes p = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Label(p, "ok");
  p.push_back(0xc0);  // pointer without its second byte
  EXPECT_EQ(readDNSName(p, 12), "ok");
  EXPECT_EQ(readDNSName(p, 500), "");

  // Many 63-byte labels: the name stops before 256 bytes.
  Bytes big = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 10; ++i) Label(big, std::string(63, 'a' + i));
  big.push_back(0);
  std::string name = readDNSName(big, 12);
  EXPECT_LE(name.size(), kMaxNameLength);
  EXPECT_EQ(name.size(), 4u * 63 + 3);
}

TEST(MDNSHostname, Cases) {
  EXPECT_EQ(mdnsHostname("Kitchen-Speaker.local"), "kitchen-speaker");
  EXPECT_EQ(mdnsHostname("host.example."), "host.example");
  EXPECT_EQ(mdnsHostname(".local"), "");  // 6 characters: cut to nothing
  EXPECT_EQ(mdnsHostname("local"), "local");
  EXPECT_EQ(mdnsHostname("J\xc3\xb6rg.local"), "j\xc3\xb6rg");
  EXPECT_EQ(mdnsHostname("bad\xff.local"), "");
  EXPECT_EQ(mdnsHostname("tab\there"), "");
}

TEST(ResolveHostnames, TextsThatAreNoAddressGetNoName) {
  std::vector<std::string> addrs;
  for (int i = 1; i <= 30; ++i) addrs.push_back("not-an-address-" + std::to_string(i));
  auto got = ResolveHostnames(addrs);
  EXPECT_TRUE(got.empty());
}

TEST(QueryNetBIOS, ReadsALoopbackResponder) {
  // A responder on 127.0.0.1:137 needs root; use what the test can bind.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(137);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    GTEST_SKIP() << "cannot bind UDP 137 on loopback (needs root, or it is taken)";
  }
  std::thread responder([fd] {
    uint8_t buf[512];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n != 50) return;
    Bytes answer = NodeStatus({{"BACKUP-NAS", 0x00}});
    ::sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  });
  EXPECT_EQ(queryNetBIOS("127.0.0.1"), "backup-nas");
  responder.join();
  ::close(fd);
}

}  // namespace
}  // namespace palvenor::discovery
