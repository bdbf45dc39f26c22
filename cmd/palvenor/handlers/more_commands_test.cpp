/*
 * Routes word lists through RouteCommand and compares the exact text or error that comes back,
 * mostly against a test daemon with canned replies. That daemon records the arguments of each call
 * in a map shared with the test body under one mutex, so a case can check both what the user sees
 * and what was sent, or that nothing was. A command run before the daemon is started meets a
 * failed dial, which several cases rely on. The HTTP server and probe are exercised over real
 * loopback sockets, with small fixed-reply servers for the outcomes the real one does not produce.
 */
#include "cmd/palvenor/handlers/more_commands.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/palvenor/handlers/commands.h"
#include "cmd/palvenor/handlers/parts.h"
#include "cmd/palvenor/handlers/screen_commands.h"
#include "cmd/palvenor/screens/test_support.h"
#include "intern/stores/alerts.h"

namespace palvenor::handlers {
namespace {

using screens::testing::Answer;
using ::testing::HasSubstr;

// gtest builds a new object of this class for each test, so the recorded calls, the node type and
// the parts start fresh, while the install call in the constructor runs again for every test in
// the process.
class MoreCommandsTest : public ::testing::Test, public screens::testing::ScreenFixture {
 protected:
  // The command line's parts, with this test's stand-ins.
  CommandParts parts;
  MoreCommandsTest() {
    InstallMoreCommands();
    parts.screen_env = [this] {
      // The environment is built on each call and reads node_type at that moment, so a test can
      // switch the edition in its body although the parts were set up in the constructor.
      auto env = MakeEnv();
      env.build.node_type = node_type;
      return env;
    };
  }

  // The daemon records the arguments of each call by method.
  void Daemon(std::map<std::string, rpc::Map> replies) {
    std::map<std::string, rpc::Method> methods;
    for (auto& [name, reply] : replies) {
      // The reply is captured by value because the handlers outlive the replies parameter. The
      // captured this pointer means the handlers must not run after the test object is gone.
      methods[name] = [this, name, reply](const rpc::Map& args, rpc::Map& out) -> Status {
        std::lock_guard lock(mu);
        // Only the latest call of a method is kept: a second call overwrites the arguments of the
        // first.
        sent[name] = args;
        out = reply;
        return {};
      };
    }
    StartDaemon(std::move(methods));
  }
  // Returns a copy taken under the lock. The lookup inserts an empty map for a method that was not
  // called, so an empty result means either no call or a call without arguments, and after it the
  // sent map is no longer empty. Tests that need the difference use contains, or clear the map
  // first and check it whole.
  rpc::Map Sent(const std::string& method) {
    std::lock_guard lock(mu);
    return sent[method];
  }

  std::string node_type = "Client";
  std::mutex mu;
  std::map<std::string, rpc::Map> sent;
};

// Builds n connection entries whose source ports run 40000, 40001 and so on, so a test can tell
// from the port which positions were printed. With n = 21 the last one carries 40020.
rpc::Value Entries(int n) {
  std::vector<rpc::Map> list;
  for (int i = 0; i < n; ++i) {
    rpc::Map m = {{"protocol", "TCP"}, {"src_ip", "10.0.0.1"}, {"dst_ip", "10.0.0.2"},
                  {"src_port", std::to_string(40000 + i)}, {"dst_port", "443"}};
    // The first entry has no ports, which shows that the printed form follows the keys present
    // rather than a fixed set of columns.
    if (i == 0) m = {{"protocol", "ICMP"}, {"src_ip", "10.0.0.1"}, {"dst_ip", "10.0.0.9"}};
    list.push_back(m);
  }
  return rpc::Value::Of(list);
}

TEST_F(MoreCommandsTest, NatCountsAndDetails) {
  // The daemon's handler reads n by reference, so changing it between commands changes the next
  // reply without restarting the daemon.
  int n = 20;
  StartDaemon({{"GetNATStats", [&](const rpc::Map& args, rpc::Map& reply) -> Status {
                  // The total of 25 is deliberately not 19 + 0: the command must print the
                  // daemon's figure, not a sum. The ICMP count is left out, so no line for it may
                  // appear, while the UDP count of 0 must still be printed.
                  reply = {{"tcp_entries", int64_t{19}}, {"udp_entries", int64_t{0}}, {"total_entries", int64_t{25}},
                           {"Success", true}};
                  if (const auto* d = rpc::Find(args, "Detailed"); d != nullptr && d->AsBool().value_or(false)) {
                    reply["entries"] = Entries(n);
                  }
                  return {};
                }}});
  ASSERT_TRUE(RouteCommand(parts, {"nat", "-D"}, true));  // the switch is case-sensitive
  EXPECT_EQ(Take(),
            "NAT Table Statistics:\n\n  TCP entries:  19\n  UDP entries:  0\n  Total entries: 25\n\n"
            "Use 'palvenor nat -d' for detailed NAT table entries\n");

  ASSERT_TRUE(RouteCommand(parts, {"nat", "detailed"}, true));
  std::string text = Take();
  EXPECT_THAT(text, HasSubstr("\nDetailed NAT Entries:\n\nFound 20 connection tracking entries\n"
                              "map[dst_ip:10.0.0.9 protocol:ICMP src_ip:10.0.0.1]\n"
                              "map[dst_ip:10.0.0.2 dst_port:443 protocol:TCP src_ip:10.0.0.1 src_port:40001]\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("showing first")));
  // Each printed entry opens with one bracket and nothing else in the text has one, so counting
  // brackets counts entries. Exactly 20 is the limit and brings no note about a cut.
  EXPECT_EQ(std::count(text.begin(), text.end(), '['), 20);

  n = 21;
  ASSERT_TRUE(RouteCommand(parts, {"nat", "--detailed"}, true));
  text = Take();
  EXPECT_THAT(text, HasSubstr("Found 21 connection tracking entries\n(showing first 20 of 21 entries)\n"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '['), 20);
  // With 21 entries the one at index 20, source port 40020, is the first beyond the limit and must
  // be missing, although the count above still says 21.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("src_port:40020")));

  n = 0;
  ASSERT_TRUE(RouteCommand(parts, {"nat", "-d"}, true));
  // With no entries the heading stays but the "Found" line goes. The three line breaks are the two
  // after the heading and the one that opens the closing hint.
  EXPECT_THAT(Take(), HasSubstr("\nDetailed NAT Entries:\n\n\nUse 'palvenor nat -d'"));
}

TEST_F(MoreCommandsTest, NatWithoutCountsAndWithoutDaemon) {
  // This runs before any daemon is started, so the dial itself fails and the command adds its own
  // prefix to that error.
  auto r = RouteCommand(parts, {"nat"}, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("getting NAT stats: dial unix ")) << r.error().text();
  // A successful reply without counts leaves only the heading and the hint; absent counts are not
  // shown as zero.
  Daemon({{"GetNATStats", {{"Success", true}}}});
  ASSERT_TRUE(RouteCommand(parts, {"nat"}, true));
  EXPECT_EQ(Take(), "NAT Table Statistics:\n\n\nUse 'palvenor nat -d' for detailed NAT table entries\n");
}

TEST_F(MoreCommandsTest, KestrovaWordsRefuseInThisEdition) {
  // The daemon is up and would answer, so the refusal can only come from the command's own edition
  // check. The node type here is the default "Client".
  Daemon({{"GetUIPort", {{"UIPort", "8080"}}}});
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"uiport"}, {"uiport", "8080"}, {"netconfig"}, {"netconfig", "dhcp"}}) {
    auto r = RouteCommand(parts, words, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "this command is only available on Kestrova devices");
  }
  EXPECT_EQ(Take(), "");
  EXPECT_TRUE(Sent("GetUIPort").empty());
}

// No agent serves the Kestrova edition's UI port and network settings:
// that build says so without sending anything (a stand-in that would
// answer is never asked).
TEST_F(MoreCommandsTest, KestrovaSettingsAreNotSentToThisAgent) {
  node_type = "Kestrova";
  // Each method has a canned reply, so a command that did send something would get an answer and
  // leave its mark in the record checked below.
  Daemon({{"GetUIPort", {{"UIPort", ""}}}, {"SetUIPort", {{"UIPort", "88"}, {"Success", true}}},
          {"GetNetConfig", {{"PlatformType", "rpi"}}}, {"SetNetConfig", {{"Success", true}}},
          {"SetNetConfigPermission", {}}});
  const std::string unserved = "this agent does not serve the Kestrova edition's settings";
  struct Case {
    std::vector<std::string> words;
    std::string error;
  } cases[] = {
      {{"uiport"}, "getting Kestrova HTTP UI port: " + unserved},
      {{"uiport", " AUTO"}, "setting Kestrova HTTP UI port: " + unserved},
      {{"netconfig"}, unserved},
      {{"netconfig", "allow", "yes"}, unserved},
      {{"netconfig", "dhcp"}, unserved},
  };
  for (const auto& c : cases) {
    auto r = RouteCommand(parts, c.words, true);
    ASSERT_FALSE(r) << c.words[0];
    EXPECT_THAT(r.error().text(), HasSubstr(unserved)) << c.words.back();
  }
  for (const char* method : {"GetUIPort", "SetUIPort", "GetNetConfig", "SetNetConfig", "SetNetConfigPermission"}) {
    EXPECT_TRUE(Sent(method).empty()) << method;
  }
  // Their usage errors still come first.
  struct Usage {
    // Argument checks run before the edition's refusal to serve. A static address without a
    // gateway gets the usage text, while one with a gateway but no prefix length gets past the
    // word count and fails on its format.
    std::vector<std::string> words;
    const char* error;
  } errors[] = {
      {{"netconfig", "allow"}, "usage: palvenor netconfig allow <on|off>"},
      {{"netconfig", "static", "10.0.0.5/24"}, "usage: palvenor netconfig static <ip>/<prefix> <gateway> [dns]"},
      {{"netconfig", "static", "10.0.0.5", "10.0.0.1"},
       "invalid IP/prefix format: 10.0.0.5 (use format: 192.168.1.100/24)"},
  };
  for (const auto& c : errors) {
    auto r = RouteCommand(parts, c.words, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
  auto r = RouteCommand(parts, {"netconfig", "Status"}, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("unknown subcommand: Status\nUsage:\n")) << r.error().text();
  EXPECT_EQ(Take(), "");
}

TEST_F(MoreCommandsTest, SignalChecksBeforeSendingAndReports) {
  Daemon({{"SignalEcho", {{"Status", "sent"}}},
          {"SignalSend", {{"Status", "sent"}}},
          {"SignalSendJSON", {{"Status", "sent"}}},
          {"SignalStatus", {{"Connected", true}}}});

  // The sub-command is matched without regard to case, and the words after the destination are
  // joined with single spaces: "hi" and "there" travel as "hi there".
  ASSERT_TRUE(RouteCommand(parts, {"signal", "ECHO", "hub", "hi", "there"}, true));
  EXPECT_EQ(Take(), "Echo sent to hub: hi there\n");
  rpc::Map echo = Sent("SignalEcho");
  EXPECT_EQ(*rpc::Find(echo, "Dest")->AsString(), "hub");
  EXPECT_EQ(*rpc::Find(echo, "Data")->AsString(), "hi there");

  // The JSON comes in two words, as a shell would split it, and parses only after they are joined
  // with a space. The destination has no dot, which brings the broadcast note before the
  // confirmation.
  ASSERT_TRUE(RouteCommand(parts, {"signal", "send", "team1", "{\"type\":", "\"ready\",\"n\":2}"}, true));
  EXPECT_EQ(Take(), "Note: 'team1' has no dot, will broadcast to all nodes in account\n"
                    "Sent to team1: {\"type\": \"ready\",\"n\":2}\n");
  const rpc::Map* payload = rpc::Find(Sent("SignalSend"), "Payload")->AsMap();
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(*rpc::Find(*payload, "type")->AsString(), "ready");
  EXPECT_EQ(rpc::Find(*payload, "n")->AsInt64(), 2);

  // The envelope is taken apart: its "to" and "from" become separate arguments and the inner
  // payload is sent on as JSON text, not as a map.
  ASSERT_TRUE(RouteCommand(parts, {"signal", "json", R"({"from":"me.acme","to":"vm11.acme","payload":{"cmd":"x"}})"}, true));
  rpc::Map json = Sent("SignalSendJSON");
  EXPECT_EQ(*rpc::Find(json, "To")->AsString(), "vm11.acme");
  EXPECT_EQ(*rpc::Find(json, "From")->AsString(), "me.acme");
  EXPECT_EQ(*rpc::Find(json, "PayloadJSON")->AsString(), R"({"cmd":"x"})");
  EXPECT_THAT(Take(), ::testing::StartsWith("Sent: {\"from\""));

  ASSERT_TRUE(RouteCommand(parts, {"signal", "status"}, true));
  EXPECT_EQ(Take(), "Signal channel: connected\n");
  ASSERT_TRUE(RouteCommand(parts, {"signal"}, true));
  EXPECT_THAT(Take(), ::testing::StartsWith("Usage: palvenor signal <subcommand> [args]\n\nSubcommands:\n"));

  {
    // The successful calls above left their records, so the map is emptied here for the check
    // after the loop to cover the failing cases alone.
    std::lock_guard lock(mu);
    sent.clear();
  }
  // These pin down the checks made before sending. "stat" is not taken as short for "status";
  // "[1,2]" is valid JSON but no object, so it is refused as a payload; an empty "to" counts as a
  // missing one.
  struct Case {
    std::vector<std::string> words;
    std::string error_prefix;
  } errors[] = {
      {{"signal", "stat"}, "unknown signal subcommand: stat"},
      {{"signal", "echo", "hub"}, "usage: palvenor signal echo <dest> <message>"},
      {{"signal", "send", "a.b", "[1,2]"}, "invalid JSON payload: "},
      {{"signal", "send", "a.b", "{nope"}, "invalid JSON payload: "},
      {{"signal", "json", R"({"to":"x.y"})"}, "missing 'payload' field in JSON"},
      {{"signal", "json", R"({"to":"","payload":{}})"}, "missing 'to' field in JSON"},
      {{"signal", "json", "nope"}, "invalid JSON: "},
  };
  for (const auto& c : errors) {
    auto r = RouteCommand(parts, c.words, true);
    ASSERT_FALSE(r) << c.words.back();
    EXPECT_TRUE(r.error().text().starts_with(c.error_prefix)) << r.error().text();
  }
  std::lock_guard lock(mu);
  EXPECT_TRUE(sent.empty()) << "nothing is sent when a check fails";
  EXPECT_EQ(Take(), "");
}

TEST_F(MoreCommandsTest, SignalDaemonFailuresAreWrapped) {
  StartDaemon({{"SignalEcho", [](const rpc::Map&, rpc::Map&) -> Status {
                  return Fail("failed to send echo: signal channel not connected");
                }}});
  auto r = RouteCommand(parts, {"signal", "echo", "hub", "x"}, true);
  ASSERT_FALSE(r);
  // The phrase appears twice on purpose: the command puts its prefix before the daemon's text
  // unchanged, even when that text starts with the same words.
  EXPECT_EQ(r.error().text(), "failed to send echo: failed to send echo: signal channel not connected");
  r = RouteCommand(parts, {"signal", "status"}, true);
  ASSERT_FALSE(r);
  // The daemon was started with SignalEcho alone, so the status call reaches it and comes back as
  // an unknown method, wrapped like any other failure.
  EXPECT_EQ(r.error().text(), "failed to get status: rpc: can't find method Daemon.SignalStatus");
}

}  // namespace
}  // namespace palvenor::handlers

namespace palvenor::handlers {
namespace {

// A free loopback TCP port (bound and released).
int FreePort() {
  // The address is left with port 0, which asks the kernel to pick a free port at the bind.
  // getsockname then reads the choice back in network byte order, hence the ntohs on return.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A one-shot server that answers every connection with a fixed reply.
class FixedServer {
 public:
  // Binding, listening and reading the port all happen before the thread starts, so once the
  // constructor returns, port is valid and a client can connect at once: the kernel queues it
  // until the thread accepts.
  explicit FixedServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        // The wait is cut into 50 ms slices so that the loop sees a stop request soon even when
        // nobody connects.
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // The request is read before the answer because closing a socket with unread input can
        // make the kernel reset the connection, and the client could then lose the reply.
        char buf[1024];
        (void)::recv(c, buf, sizeof buf, 0);
        // MSG_NOSIGNAL keeps a client that has already hung up from ending the whole test process
        // with SIGPIPE.
        if (!reply_.empty()) (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        else ::usleep(600'000);  // says nothing: the probe times out
        ::close(c);
      }
    });
  }
  ~FixedServer() {
    // The thread must be finished before the socket is closed; otherwise it could still poll or
    // accept on a descriptor number that is closed or already reused.
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  int port = 0;

 private:
  std::string reply_;
  int fd_ = -1;
  std::jthread thread_;
};

// "host:port <what> (Nms)" without the varying time.
std::string WithoutTime(std::string line) {
  // Cuts at the last " (" only when the line ends in "ms)": "h:80 OK (3ms)" becomes "h:80 OK".
  // Lines without a time, such as a refusal or a timeout, come back unchanged and can be compared
  // through the same helper.
  auto p = line.rfind(" (");
  if (p != std::string::npos && line.ends_with("ms)\n")) line = line.substr(0, p) + "\n";
  return line;
}

TEST_F(MoreCommandsTest, HTTPTestServerAndProbeOverLoopback) {
  const int port = FreePort();
  std::ostringstream server_out;
  std::stop_source stop;
  Status served;
  // The thread writes served and server_out, so the test reads neither until it has joined the
  // thread.
  std::jthread server([&] { served = RunHTTPTestServer(port, server_out, stop.get_token()); });
  // The server thread may not be listening yet, so the probe is repeated until one succeeds. Each
  // try gets its own stream, which keeps the text of earlier refusals out of the search.
  ASSERT_TRUE(testutil::WaitUntil(
      [&] {
        std::ostringstream probe;
        HTTPTestProbe("127.0.0.1", port, probe, std::chrono::seconds(1));
        return probe.str().find(" OK (") != std::string::npos;
      },
      std::chrono::seconds(5)));

  // Through the command: host and port.
  ASSERT_TRUE(RouteCommand(parts, {"httptest", "127.0.0.1", std::to_string(port)}, true));
  std::string line = Take();
  EXPECT_EQ(WithoutTime(line), fmt::format("127.0.0.1:{} OK\n", port)) << line;
  // Stop comes first, since the server runs until its token is set and the join would otherwise
  // wait for good.
  stop.request_stop();
  server.join();
  EXPECT_TRUE(served);
  EXPECT_TRUE(server_out.str().starts_with(fmt::format("Listening on :{}\n", port))) << server_out.str();
  EXPECT_NE(server_out.str().find("127.0.0.1:"), std::string::npos);
  EXPECT_NE(server_out.str().find(" -> OK\n"), std::string::npos);

  // Nobody listens now.
  ASSERT_TRUE(RouteCommand(parts, {"httptest", "127.0.0.1", std::to_string(port)}, true));
  // A refused connection is a finding of the probe, not a failure of the command: the route
  // succeeds and the line carries no time.
  EXPECT_EQ(Take(), fmt::format("127.0.0.1:{} connection refused\n", port));
}

TEST_F(MoreCommandsTest, HTTPTestProbeOutcomes) {
  // A 200 reply with an HTML page is not reported as the bare "OK" the test server earns. It
  // prints the number followed by the status text, which itself begins with the number, hence "200
  // 200 OK".
  FixedServer html("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html>hi</html>");
  FixedServer missing("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  FixedServer quiet("");
  std::ostringstream out;
  HTTPTestProbe("127.0.0.1", html.port, out, std::chrono::seconds(5));
  EXPECT_EQ(WithoutTime(out.str()), fmt::format("127.0.0.1:{} 200 200 OK\n", html.port));
  // The probe appends to the stream it is given, so the text is reset between probes.
  out.str("");
  HTTPTestProbe("127.0.0.1", missing.port, out, std::chrono::seconds(5));
  EXPECT_EQ(WithoutTime(out.str()), fmt::format("127.0.0.1:{} 404 404 Not Found\n", missing.port));
  out.str("");
  // The server holds the connection silently for 600 ms, twice the limit given here, so the probe
  // runs into its own timeout rather than a closed connection.
  HTTPTestProbe("127.0.0.1", quiet.port, out, std::chrono::milliseconds(300));
  EXPECT_EQ(out.str(), fmt::format("127.0.0.1:{} timeout\n", quiet.port));
}

TEST_F(MoreCommandsTest, HTTPTestArguments) {
  ASSERT_TRUE(RouteCommand(parts, {"httptest"}, true));
  EXPECT_EQ(Take(), "Usage: httptest <port>        # server\n       httptest <host> [port] # client\n");
  // A single numeric word is taken as the server's port, so 70000 fails on its range and is not
  // tried as a host name. Port 0 is refused for the probe as well.
  struct Case {
    std::vector<std::string> words;
    const char* error;
  } cases[] = {
      {{"httptest", "70000"}, "invalid port: 70000"},
      {{"httptest", "myhost", "abc"}, "invalid port: abc"},
      {{"httptest", "myhost", "0"}, "invalid port: 0"},
      {{"httptest", "a", "1", "b"}, "too many arguments"},
  };
  for (const auto& c : cases) {
    auto r = RouteCommand(parts, c.words, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
  // A port in use ends the server with the reason.
  FixedServer busy("x");
  std::ostringstream out;
  std::stop_source stop;
  // The other server already listens on this port on loopback, which clashes with a bind on all
  // addresses. The call must return by itself, as no stop is requested.
  auto st = RunHTTPTestServer(busy.port, out, stop.get_token());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), fmt::format("server error: listen tcp :{}: bind: address already in use", busy.port));
}

}  // namespace
}  // namespace palvenor::handlers

namespace palvenor::handlers {
namespace {

stores::Alert MakeAlert(std::string text, Duration ago) {
  stores::Alert a;
  a.Short = std::move(text);
  // The age counts back from the fixed clock, which stands at noon: an alert 30 minutes old prints
  // as 11:30:00.
  a.Created = screens::testing::FixedNow().Add(-ago);
  return a;
}

TEST_F(MoreCommandsTest, AlertsListSearchAndClear) {
  using namespace std::chrono_literals;
  // The list is not in time order, so the newest-first order expected below has to come from the
  // command.
  std::vector<stores::Alert> alerts = {MakeAlert("peer1 went offline", 2h), MakeAlert("peer2 connected", 1h),
                                       MakeAlert("peer1 connected", 30min), MakeAlert("Clear skies", 3h)};
  Daemon({{"GetAlerts", {{"Alerts", rpc::Value::Of(alerts)}, {"RecentCount", int64_t{4}}}}, {"ClearAlerts", {{"Success", true}}}});
  // Only the first word is the search text; the second has no effect. Two alerts match, and the
  // one from 30 minutes ago comes before the one from two hours ago.
  ASSERT_TRUE(RouteCommand(parts, {"alerts", "peer1", "ignored"}, true));
  EXPECT_EQ(Take(), fmt::format("{:<60} 2026-03-14 11:30:00\n{:<60} 2026-03-14 10:00:00\n", "peer1 connected",
                                "peer1 went offline"));
  ASSERT_TRUE(RouteCommand(parts, {"alerts", "Clear"}, true));  // a search, not the clear word
  EXPECT_EQ(Take(), fmt::format("{:<60} 2026-03-14 09:00:00\n", "Clear skies"));
  {
    std::lock_guard lock(mu);
    // This asks contains and not Sent, because a clear call without arguments would look the same
    // there as no call.
    EXPECT_FALSE(sent.contains("ClearAlerts"));
  }
  ASSERT_TRUE(RouteCommand(parts, {"alerts", "clear"}, true));
  EXPECT_EQ(Take(), "Alerts cleared\n");
}

TEST_F(MoreCommandsTest, AlertsWithoutDaemon) {
  // Nothing to show: the command says the agent is not running.
  auto list = RouteCommand(parts, {"alerts"}, true);
  ASSERT_FALSE(list);
  // With neither a daemon nor alerts to list, the command fails with the not-running text instead
  // of printing an empty list.
  EXPECT_EQ(list.error().text(), AgentNotRunningText(parts));
  EXPECT_EQ(Take(), "");
  // The refusal once, through the entry point ("Error: could not clear
  // alerts" on standard error), and the line after it.
  auto r = RouteCommand(parts, {"alerts", "clear"}, true);
  ASSERT_FALSE(r);
  // The error has two lines: what could not be done, then the same not-running text that the
  // listing gives.
  EXPECT_EQ(r.error().text(), "could not clear alerts\n" + AgentNotRunningText(parts));
  EXPECT_EQ(Take(), "");
}

TEST_F(MoreCommandsTest, AlertsWebhookEdits) {
  models::Config cfg;
  cfg.Alerts.Enabled = false;
  cfg.Alerts.Webhooks = std::vector<models::Webhook>{{.URL = "https://a.example/hook", .NodeTypes = "Client"},
                                                     {.URL = "https://b.example/hook", .NodeTypes = "kevo", .APIKey = "sekrit"},
                                                     {.URL = "https://c.example/hook", .NodeTypes = "client,server"}};
  testutil::WriteFile(dir.path() + "/etc/palvenor/config.json", models::EncodeConfigFile(cfg));
  // The commands read the list from the configuration file written above and send the whole edited
  // alerts block to the daemon. This daemon only records it and leaves the file alone, so each
  // edit below starts again from the same three webhooks.
  Daemon({{"UpdateAlerts", {}}});
  auto sent_alerts = [&]() -> models::Alerts {
    std::lock_guard lock(mu);
    // Gives a copy of the last alerts block sent, or a default one when nothing was sent or the
    // argument has another type.
    const rpc::Value* v = rpc::Find(sent["UpdateAlerts"], "Alerts");
    const auto* a = v != nullptr ? v->As<models::Alerts>() : nullptr;
    return a != nullptr ? *a : models::Alerts{};
  };

  ASSERT_TRUE(RouteCommand(parts, {"alerts-webhook"}, true));
  std::string text = Take();
  EXPECT_EQ(text, fmt::format("Alerts Webhook Config\n  Enabled : false\n  Webhooks:\n"
                              "     1  {:<40} {:<20} \n     2  {:<40} {:<20} ********\n     3  {:<40} {:<20} \n",
                              "https://a.example/hook", "Client", "https://b.example/hook", "kevo",
                              "https://c.example/hook", "client,server"));
  // The listing shows eight stars for a stored key; the key itself must not appear anywhere in the
  // text.
  EXPECT_EQ(text.find("sekrit"), std::string::npos);

  // Positions count from 1 as in the listing, so this drops the first webhook and the rest move
  // up. The other fields, the disabled switch among them, must go back as they were read.
  ASSERT_TRUE(RouteCommand(parts, {"alerts-webhook", "remove", "1"}, true));
  auto a = sent_alerts();
  ASSERT_EQ(a.Webhooks->size(), 2u);
  EXPECT_EQ((*a.Webhooks)[0].URL, "https://b.example/hook");  // 2 and 3 became 1 and 2
  EXPECT_EQ((*a.Webhooks)[0].APIKey, "sekrit");                // kept as stored
  EXPECT_FALSE(a.Enabled);

  ASSERT_TRUE(RouteCommand(parts, {"alerts-webhook", "ENABLE"}, true));
  EXPECT_TRUE(sent_alerts().Enabled);
  // Three and not two: the removal above went to the recording daemon and did not reach the file.
  EXPECT_EQ(sent_alerts().Webhooks->size(), 3u);

  ASSERT_TRUE(RouteCommand(parts, {"alerts-webhook", "add", "https://D.example/Hook", "Client,Mobile", "k1"}, true));
  a = sent_alerts();
  ASSERT_EQ(a.Webhooks->size(), 4u);
  // The address keeps its capitals, and the node types go through as one text without being split
  // at the comma.
  EXPECT_EQ(a.Webhooks->back().URL, "https://D.example/Hook");
  EXPECT_EQ(a.Webhooks->back().NodeTypes, "Client,Mobile");
  EXPECT_EQ(a.Webhooks->back().APIKey, "k1");
  // Covers the three edits since the last Take: a successful change prints nothing.
  EXPECT_EQ(Take(), "");

  {
    std::lock_guard lock(mu);
    sent.clear();
  }
  // 4 is past the three stored entries, 0 is below the first position and "x" is no number. All
  // get the same message, the route still succeeds, and "delete" is accepted like "remove".
  for (const char* bad : {"4", "0", "x"}) {
    ASSERT_TRUE(RouteCommand(parts, {"alerts-webhook", "delete", bad}, true));
    EXPECT_EQ(Take(), fmt::format("No such webhook: {}. Run 'palvenor alerts-webhook' for the list.\n", bad));
  }
  // An add without node types is incomplete; the command shows the current list instead and sends
  // nothing.
  ASSERT_TRUE(RouteCommand(parts, {"alerts-webhook", "add", "https://only-url.example"}, true));
  EXPECT_TRUE(Take().starts_with("Alerts Webhook Config\n"));
  ASSERT_TRUE(RouteCommand(parts, {"alerts-webhook", "help"}, true));
  EXPECT_EQ(Take(), "");  // the help goes to standard error
  std::lock_guard lock(mu);
  EXPECT_TRUE(sent.empty());
}

TEST_F(MoreCommandsTest, AlertsWebhookRefusedChangeExitsOne) {
  testutil::WriteFile(dir.path() + "/etc/palvenor/config.json", models::EncodeConfigFile(models::Config{}));
  // No daemon is started here, so the update cannot be delivered. The reason goes to the command's
  // output while the returned status still reports failure.
  auto r = RouteCommand(parts, {"alerts-webhook", "enable"}, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Take().starts_with("calling Agent.RunUpdateAlerts: dial unix "));
}

}  // namespace
}  // namespace palvenor::handlers
