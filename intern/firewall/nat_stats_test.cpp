// NAT statistics from canned conntrack output.
#include "intern/firewall/nat_stats.h"

#include <gtest/gtest.h>

#include "intern/logging/logging.h"
#include "intern/system/runner.h"

namespace palvenor::firewall {
namespace {

// The first two lines carry a second src/dst pair for the reply direction, which the parser has to
// ignore. The fourth is an ICMP line that mentions udp, and the last is the tool's summary, which
// is no entry.
constexpr std::string_view kListing =
    "tcp      6 431999 ESTABLISHED src=100.64.0.5 dst=192.168.1.10 sport=51000 dport=22 src=192.168.1.10 "
    "dst=192.168.1.2 sport=22 dport=51000 [ASSURED] mark=0 use=1\n"
    "udp      17 29 src=100.64.0.5 dst=192.168.1.20 sport=5353 dport=53 [UNREPLIED] src=192.168.1.20 "
    "dst=192.168.1.2 sport=53 dport=5353 mark=0 use=1\n"
    "icmp     1 29 src=100.64.0.5 dst=192.168.1.30 type=8 code=0 id=7 src=192.168.1.30 dst=192.168.1.2 type=0 "
    "code=0 id=7 mark=0 use=1\n"
    "icmp     1 29 src=100.64.0.5 dst=192.168.1.30 type=3 code=3 [udp error] mark=0 use=1\n"
    "conntrack v1.4.7 (conntrack-tools): 4 flow entries have been shown.\n";

TEST(NATStatsTest, CountsByProtocolAndTotal) {
  auto runner = std::make_shared<system::RecordingRunner>();
  // The blanks and the newline around the number check that the count is trimmed before it is
  // parsed.
  runner->OnOutput({"conntrack", "-C"}, "  42\n");
  // Matched by leading arguments, so this also answers the later run that adds "-o extended".
  runner->OnOutput({"conntrack", "-L", "-n"}, std::string(kListing));
  system::SetRunner(runner);
  NATStats s = GetNATStats();
  EXPECT_EQ(s.total_entries, 42);
  EXPECT_EQ(s.tcp_entries, 1);
  EXPECT_EQ(s.udp_entries, 2) << "an ICMP error about a UDP flow counts as udp";
  EXPECT_EQ(s.icmp_entries, 1);

  auto entries = GetNATEntries();
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 4u) << "the summary line matches no pattern";
  EXPECT_EQ((*entries)[0], (NATEntry{{"protocol", "TCP"},
                                     {"src_ip", "100.64.0.5"},
                                     {"dst_ip", "192.168.1.10"},
                                     {"src_port", "51000"},
                                     {"dst_port", "22"}}));
  // ICMP lines have no sport or dport, and the keys are then absent rather than empty.
  EXPECT_EQ((*entries)[2], (NATEntry{{"protocol", "ICMP"}, {"src_ip", "100.64.0.5"}, {"dst_ip", "192.168.1.30"}}));
  EXPECT_EQ(runner->call_texts().back(), "conntrack -L -n -o extended");
  system::SetRunner(nullptr);
}

TEST(NATStatsTest, MissingToolGivesEmptyResults) {
  auto runner = std::make_shared<system::RecordingRunner>();
  // 127 is the exit status a shell uses for a command it cannot find.
  runner->OnOutput({"conntrack"}, "", 127);
  // This reply carries no failing exit status, but its text is not a number, so the total has to
  // stay empty as well.
  runner->OnOutput({"conntrack", "-C"}, "not a number\n");
  system::SetRunner(runner);
  std::vector<std::string> lines;
  // The failure is logged at debug level, so it reaches the sink only with that level switched on
  // for this area.
  logging::UpdateSettings("debug", {"firewall"});
  logging::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  NATStats s = GetNATStats();
  EXPECT_FALSE(s.total_entries);
  EXPECT_FALSE(s.tcp_entries);
  EXPECT_FALSE(s.udp_entries);
  EXPECT_FALSE(s.icmp_entries);
  EXPECT_FALSE(GetNATEntries());
  // One line for three readings: GetNATEntries logs its failure, GetNATStats just leaves its
  // fields empty.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Failed to get conntrack entries: exit status 127"), std::string::npos) << lines[0];
  // The sink refers to the local vector, so it has to be removed before the test returns.
  logging::SetSink(nullptr);
  logging::UpdateSettings("info", {"none"});
  system::SetRunner(nullptr);
}

}  // namespace
}  // namespace palvenor::firewall
