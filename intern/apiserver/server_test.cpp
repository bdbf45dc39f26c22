/*
 * Runs a live HostAPI on loopback sockets, sends it hand-written request bytes and checks the raw
 * answers, the captured log lines and the connection-test stores. Most tests call the fixture's
 * Start, which hands over a listener already open on a port the kernel picked, then talk to that
 * port through Exchange or through sockets they hold open themselves. The last two tests run the
 * process-wide server instead and build their own options. Configuration, stores and log lines
 * live in the fixture and are used by the server's tasks, so the server has to go before them.
 */
#include "intern/apiserver/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "intern/apiserver/host_greeting.h"
#include "intern/common/clock.h"
#include "intern/logging/logging.h"
#include "intern/httpclient/http.h"
#include "intern/testutil/testutil.h"

namespace palvenor::apiserver {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

constexpr char kSelfGUID[] = "11111111-2222-3333-4444-555555555555";
constexpr char kPeerGUID[] = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

// A listening socket on 127.0.0.1 and an ephemeral port.
int LoopbackListener() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address stays 0, so the kernel picks a free one. As the socket already listens
  // here, a client can connect before the server accepts; it waits in the backlog.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes (or 5 s pass).
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    // The 5 s cover one silence and start anew after each read. A timeout ends the loop like a
    // close does, so a caller who must tell them apart has to measure the time, as
    // SlowHeaderIsCutOff does.
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Sends raw request bytes and returns the raw answer.
std::string Exchange(uint16_t port, const std::string& request) {
  int fd = Connect(port);
  // A failed connect gives the same empty string as a connection closed without an answer; the
  // start-up loop in ProcessServerStartsAndShutsDown retries on either.
  if (fd < 0) return "";
  size_t sent = 0;
  while (sent < request.size()) {
    // One send may take only part of the request, hence the loop. MSG_NOSIGNAL turns a connection
    // the server has closed into an error return instead of a SIGPIPE that would end the test
    // process.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    // A failed send still goes on to ReadAll, since the server may have answered before it took
    // the whole request.
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string out = ReadAll(fd);
  ::close(fd);
  return out;
}

std::string BodyOf(const std::string& raw) {
  auto p = raw.find("\r\n\r\n");
  // The 4 skips the blank line's own bytes. An answer without a header end yields "", the same as
  // an empty body.
  return p == std::string::npos ? "" : raw.substr(p + 4);
}

class HostAPITest : public ::testing::Test {
 protected:
  HostAPITest() : states_(tmp_.path() + "/peer-state.json") {
    // The server logs from its own tasks while the test reads, so the sink and lines() share mu_.
    logging::SetSink([this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    });
    cfg_.GUID = kSelfGUID;
    cfg_.NodeID = "self.grp.acct";
    models::Peer p;
    p.NodeID = "alpha.grp.acct";
    p.Name = "alpha";
    p.GUID = kPeerGUID;
    p.SecureIP = "127.0.0.1";  // the loopback stands in for its tunnel address
    p.PublicKey = "alpha-key";
    cfg_.Wireguard.Peers = std::vector<models::Peer>{p};
  }
  ~HostAPITest() override {
    // The order matters: the server goes first because its callbacks capture this fixture and its
    // options point to states_ and modes_. The states are flushed while tmp_ still exists, and the
    // sink goes last so that lines logged on the way down still find mu_ and lines_.
    server_.reset();
    states_.Flush();
    logging::SetSink(nullptr);
  }

  // Keeps the limits and timeouts the caller set, but overwrites the listener, the configuration
  // source and the connection-test parts set below. It returns void because the ASSERT macros need
  // that; a failure in here leaves Start, not the calling test.
  void Start(ServerOptions o = {}) {
    o.listen_fd = LoopbackListener();
    ASSERT_GE(o.listen_fd, 0);
    // Each call copies cfg_ as it is at that moment, without a lock, so tests change cfg_ before
    // Start.
    o.config = [this] { return cfg_; };
    o.conntest.states = &states_;
    o.conntest.modes = &modes_;
    o.conntest.step_wait = 1ms;
    // These callbacks report a running tunnel and succeed without doing anything, so an accepted
    // connection test needs no real tunnel.
    o.conntest.ops.tunnel_running = [] { return true; };
    o.conntest.ops.set_allowed_ips = [](const models::Peer&, const std::vector<IPPrefix>&) { return Status{}; };
    o.conntest.ops.update_endpoint = [](const models::Peer&) { return Status{}; };
    o.conntest.ops.notify_success = [](const models::Peer&, const std::string&, const std::string&, const std::string&) {};
    o.conntest.ops.committed = [](const std::string&, stores::ConnectionState) {};
    server_ = std::make_unique<HostAPI>(std::move(o));
    ASSERT_TRUE(server_->Start());
    port_ = server_->port();
  }

  std::vector<std::string> lines() {
    // Returns a copy, so callers can loop over it while the server goes on logging.
    std::lock_guard lock(mu_);
    return lines_;
  }

  // Declared before states_, whose path is built from it; members are destroyed in reverse, so the
  // directory also outlives the store.
  testutil::TempDir tmp_;
  stores::PeerStateManager states_;
  stores::TestModeManager modes_;
  models::Config cfg_;
  std::unique_ptr<HostAPI> server_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The answer expected on every path but "/conntest": 36 characters of GUID, a space, the 15 of the
// greeting and a newline, 53 bytes in all.
std::string Identity() { return std::string(kSelfGUID) + " " + std::string(kHostGreeting) + "\n"; }

TEST_F(HostAPITest, GetAnswersTheIdentity) {
  Start();
  std::string raw = Exchange(port_, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(raw, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(raw, HasSubstr("Content-Type: text/plain\r\n"));
  EXPECT_THAT(raw, HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(raw, HasSubstr("Content-Length: " + std::to_string(Identity().size()) + "\r\n"));
  EXPECT_THAT(raw, HasSubstr("User-Agent: " + httpclient::UserAgent() + "\r\n"));
  EXPECT_EQ(BodyOf(raw), Identity());
  // Identity() is built from the same constant and would follow a change to it unnoticed; this
  // fixed length would not.
  EXPECT_EQ(kHostGreeting.size(), 15u);

  // Any other path answers the same; so does a real client.
  EXPECT_EQ(BodyOf(Exchange(port_, "GET /some/where?x=1 HTTP/1.1\r\nHost: x\r\n\r\n")), Identity());
  auto got = httpclient::HTTPGetWithTimeout("http://127.0.0.1:" + std::to_string(port_) + "/", 2s);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, Identity());
}

TEST_F(HostAPITest, PostAnswersTheIdentityAndChecksTheBody) {
  Start();
  // Ten bytes that are no JSON object draw no warning, nor does an empty body, while the eleven
  // bytes in the next test do. Keep these lengths when editing either test.
  std::string raw = Exchange(port_, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789");
  EXPECT_THAT(raw, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(BodyOf(raw), Identity());
  raw = Exchange(port_, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(BodyOf(raw), Identity());
  // Has to come before the 2000-byte request, because lines_ keeps everything logged since the
  // fixture was built.
  for (const auto& l : lines()) EXPECT_THAT(l, ::testing::Not(HasSubstr("received invalid data")));

  // 2000 bytes: the first 1024 are read, they do not decode, a warning.
  raw = Exchange(port_, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'z'));
  EXPECT_THAT(raw, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(BodyOf(raw), Identity());
  // Both fields are empty because nothing could be decoded from the cut body; the client still got
  // its 200.
  EXPECT_THAT(lines(), Contains(HasSubstr("[W] api - received invalid data: NodeID=, GUID=")));

  // A valid announcement changes nothing and logs nothing.
  size_t before = lines().size();
  std::string body = R"({"NodeID":"alpha.grp.acct","GUID":"g"})";
  raw = Exchange(port_, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(BodyOf(raw), Identity());
  EXPECT_EQ(lines().size(), before);
}

TEST_F(HostAPITest, InvalidDataWarningsAreLimitedPerMinute) {
  auto clock = std::make_shared<FakeClock>(Time::FromUnix(4'000'000'000));
  // Installed before Start so that the server runs on the fake time from its first request.
  SetClock(clock);
  Start();
  auto count = [&](std::string_view part) {
    int n = 0;
    // Counts lines, not occurrences. The summary line continues with a number where a plain
    // warning has "NodeID=", so the two searches below never count the same line.
    for (const auto& l : lines()) n += l.find(part) != std::string::npos;
    return n;
  };
  const std::string bad = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nnot-json!!!";
  for (int i = 0; i < 25; ++i) EXPECT_EQ(BodyOf(Exchange(port_, bad)), Identity());
  // Of 25 bad bodies 10 are logged and 15 held back, which is the number the summary line must
  // give after the clock moves on. Every request is answered all the same.
  EXPECT_EQ(count("received invalid data: NodeID=, GUID="), 10);
  // A minute later: one line for the held-back ones, then the next warning.
  clock->Advance(std::chrono::seconds(61));
  EXPECT_EQ(BodyOf(Exchange(port_, bad)), Identity());
  EXPECT_EQ(count("received invalid data: 15 more such warnings held back in the last minute"), 1);
  EXPECT_EQ(count("received invalid data: NodeID=, GUID="), 11);
  // Later tests in this process would otherwise inherit the fake clock.
  SetClock(nullptr);
}

// A connection from a source address on the loopback.
int ConnectFrom(const char* source, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The server closed the connection unanswered within a short wait (an
// accepted one waits for its request).
bool ClosedUnanswered(int fd) {
  pollfd p{fd, POLLIN, 0};
  // Silence for 300 ms counts as still open. Poll also wakes for data, so the read decides: a byte
  // means an answer, 0 or an error means closed.
  if (::poll(&p, 1, 300) <= 0) return false;
  char c;
  return ::read(fd, &c, 1) <= 0;
}

TEST_F(HostAPITest, ConnectionsAreCappedInAllAndPerSource) {
  // Each served step below spends the full 300 ms in ClosedUnanswered. The long timeouts keep the
  // server from cutting these silent connections for lateness, which would look like an eviction.
  Start({.header_timeout = 10s, .read_timeout = 10s, .max_sessions = 4, .max_sessions_per_source = 2});
  struct Step {
    const char* source;
    bool served;
  } steps[] = {
      {"127.0.0.1", true}, {"127.0.0.1", true}, {"127.0.0.1", false},  // per source
      {"127.0.0.2", true}, {"127.0.0.2", true},                         // four in all now
      {"127.0.0.3", true},  // in all: served in place of the oldest that sent nothing
  };
  std::vector<int> held;
  for (const auto& st : steps) {
    SCOPED_TRACE(st.source);
    int fd = ConnectFrom(st.source, port_);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ClosedUnanswered(fd), !st.served);
    if (st.served) {
      // Kept open on purpose, as closing it would free the slot the next steps count on.
      held.push_back(fd);
    } else {
      ::close(fd);
    }
  }
  EXPECT_THAT(lines(), Contains(HasSubstr("[W] api - too many connections, refused one from 127.0.0.1")));
  EXPECT_TRUE(ClosedUnanswered(held.front())) << "the oldest connection without a request made room";
  ::close(held.front());
  held.erase(held.begin());
  // One connection ends: a newcomer is served in full.
  ::close(held.front());
  held.erase(held.begin());
  std::string body;
  // The server notices the closed connection in its own time, so an unanswered newcomer tries
  // again, up to 20 times.
  for (int attempt = 0; attempt < 20 && body.empty(); ++attempt) {
    int fd = ConnectFrom("127.0.0.3", port_);
    ASSERT_GE(fd, 0);
    const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    (void)::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
    body = BodyOf(ReadAll(fd));
    ::close(fd);
    if (body.empty()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(body, Identity());
  for (int fd : held) ::close(fd);
}

TEST_F(HostAPITest, OtherMethodsAre405) {
  Start();
  for (const char* m : {"PUT", "DELETE", "HEAD"}) {
    SCOPED_TRACE(m);
    std::string raw = Exchange(port_, std::string(m) + " / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    EXPECT_THAT(raw, ::testing::StartsWith("HTTP/1.1 405 Method Not Allowed\r\n"));
    // "Method not allowed" has 18 characters, and the newline makes 19.
    EXPECT_THAT(raw, HasSubstr("Content-Length: 19\r\n"));
    EXPECT_THAT(raw, HasSubstr("Connection: close\r\n"));
    EXPECT_EQ(BodyOf(raw), "Method not allowed\n");
  }
}

TEST_F(HostAPITest, OversizedHeaderIsRefused) {
  Start();
  std::string raw = Exchange(port_, "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(1100, 'a') + "\r\n\r\n");
  EXPECT_THAT(raw, ::testing::StartsWith("HTTP/1.1 431 "));
  // A refused request must not reveal the host's identity.
  EXPECT_THAT(raw, ::testing::Not(HasSubstr(kSelfGUID)));
  // A header just within the limit is served.
  raw = Exchange(port_, "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(900, 'a') + "\r\n\r\n");
  EXPECT_EQ(BodyOf(raw), Identity());
}

TEST_F(HostAPITest, SlowHeaderIsCutOff) {
  ServerOptions o;
  o.header_timeout = 200ms;
  Start(std::move(o));
  int fd = Connect(port_);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, "GET / HT", 8, MSG_NOSIGNAL), 8);
  auto start = std::chrono::steady_clock::now();
  std::string raw = ReadAll(fd);  // ends when the server closes
  // The bound lies below the 5 s after which ReadAll gives up and below the default read timeout,
  // so passing shows that the header timeout closed the connection.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(raw, "");
  ::close(fd);
  // The server still serves others.
  EXPECT_EQ(BodyOf(Exchange(port_, "GET / HTTP/1.1\r\nHost: x\r\n\r\n")), Identity());
}

TEST_F(HostAPITest, ConnTestRoute) {
  Start();
  std::string raw = Exchange(port_, "GET /conntest HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(raw, ::testing::StartsWith("HTTP/1.1 405 "));
  // The route answers errors in JSON, unlike the plain text 405 of the other paths.
  EXPECT_THAT(raw, HasSubstr("Content-Type: application/json\r\n"));
  EXPECT_EQ(BodyOf(raw), std::string(R"({"GUID":")") + kSelfGUID +
                             R"(","Status":"error","Message":"Method not allowed","Error":"Only POST method is supported"})");

  std::string body = std::string(R"({"NodeID":"alpha.grp.acct","GUID":")") + kPeerGUID +
                     R"(","TestType":"bandwidth","Enable":true,"Duration":0})";
  raw = Exchange(port_, "POST /conntest HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_THAT(raw, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(BodyOf(raw), std::string(R"({"GUID":")") + kSelfGUID +
                             R"(","Status":"accepted","Message":"Test mode enabled for 10 seconds"})");
  EXPECT_TRUE(modes_.IsInTestMode("alpha.grp.acct"));

  // 3000 bytes of valid JSON: cut at 2048, refused.
  std::string big = std::string(R"({"NodeID":"alpha.grp.acct","GUID":")") + kPeerGUID +
                    R"(","TestType":"relay","Enable":true,"Params":{"pad":")";
  // The 3 leaves room for the closing quote and two braces, so the whole comes to exactly 3000
  // bytes. Since the full text is valid JSON, the 400 can only come from the cut.
  big += std::string(3000 - big.size() - 3, 'x') + "\"}}";
  ASSERT_EQ(big.size(), 3000u);
  raw = Exchange(port_, "POST /conntest HTTP/1.1\r\nHost: x\r\nContent-Length: 3000\r\n\r\n" + big);
  EXPECT_THAT(raw, ::testing::StartsWith("HTTP/1.1 400 "));
  EXPECT_THAT(BodyOf(raw), HasSubstr(R"("Message":"Invalid JSON request")"));
}

TEST_F(HostAPITest, ConnTestFromAnotherAddressIsDenied) {
  // Changed before Start because the server's tasks read cfg_ unlocked. NodeID and GUID in the
  // request stay right, so the address alone causes the denial.
  cfg_.Wireguard.Peers->at(0).SecureIP = "100.64.0.2";  // not where the request comes from
  Start();
  std::string body = std::string(R"({"NodeID":"alpha.grp.acct","GUID":")") + kPeerGUID +
                     R"(","TestType":"direct","Enable":true})";
  std::string raw = Exchange(port_, "POST /conntest HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_THAT(BodyOf(raw), HasSubstr(R"("Status":"denied")"));
  // A denied request must leave no trace in either store.
  EXPECT_FALSE(modes_.IsInTestMode("alpha.grp.acct"));
  EXPECT_FALSE(states_.GetPeerState("alpha.grp.acct").second);
}

TEST_F(HostAPITest, ShutdownWaitsForRequestsInFlightWithinTheGrace) {
  ServerOptions o;
  o.shutdown_grace = 200ms;
  Start(std::move(o));
  int fd = Connect(port_);  // a client that never finishes its request
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, "GET / HT", 8, MSG_NOSIGNAL), 8);
  // Gives the server time to accept the connection and read the partial header, so that Shutdown
  // finds a request in flight.
  std::this_thread::sleep_for(50ms);
  auto start = std::chrono::steady_clock::now();
  auto st = server_->Shutdown();
  // The default header timeout is 2 s, so finishing sooner shows that the 200 ms grace ended the
  // wait and not the client being cut off.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "context deadline exceeded");
  ::close(fd);
  EXPECT_LT(Connect(port_), 0);  // no longer accepting
  // The second call succeeds although the first reported the missed deadline.
  EXPECT_TRUE(server_->Shutdown());  // again: nothing
}

TEST_F(HostAPITest, ProcessServerStartsAndShutsDown) {
  // The startup line checked at the end is logged at debug level.
  logging::UpdateSettings("debug", {"api"});
  ShutdownAPIServer();  // none yet: nothing happens
  EXPECT_THAT(lines(), ::testing::Not(Contains(HasSubstr("Server shutdown"))));
  ServerOptions o;
  o.listen_fd = LoopbackListener();
  o.config = [this] { return cfg_; };
  o.conntest.states = &states_;
  o.conntest.modes = &modes_;
  // The port is looked up before the thread starts, because o is moved from over there and the
  // server then owns the socket.
  int fd = o.listen_fd;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread serving([&] { HostAPIServer(std::move(o)); });
  uint16_t port = ntohs(a.sin_port);
  std::string raw;
  // Waiting for an answer also proves the server is registered. ShutdownAPIServer does nothing
  // when none was started, and the join below would then never return.
  for (int i = 0; i < 100 && raw.empty(); ++i) {
    raw = Exchange(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    if (raw.empty()) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(BodyOf(raw), Identity());
  ShutdownAPIServer();
  // Joined before the lines are read, so that whatever HostAPIServer logs on its way out is
  // included.
  serving.join();
  auto l = lines();
  EXPECT_THAT(l, Contains(HasSubstr("[D] api - startup - listening on tcp4 0.0.0.0:" + std::to_string(port))));
  EXPECT_THAT(l, Contains(HasSubstr("[I] api - Server shutdown successfully")));
  EXPECT_THAT(l, Contains(HasSubstr("[I] api - API Server shutdown gracefully")));
}

TEST_F(HostAPITest, TakenPortIsLoggedAndReturned) {
  int holder = LoopbackListener();
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  ServerOptions o;
  o.port = ntohs(a.sin_port);
  o.config = [this] { return cfg_; };
  o.conntest.states = &states_;
  o.conntest.modes = &modes_;
  // Runs on the test's own thread: if a failed start did not return, the test would hang here.
  HostAPIServer(std::move(o));  // returns at once
  EXPECT_THAT(lines(), Contains(HasSubstr("[E] api - Failed to create TCP4 listener on port " +
                                          std::to_string(ntohs(a.sin_port)) + ": ")));
  ::close(holder);
}

}  // namespace
}  // namespace palvenor::apiserver
