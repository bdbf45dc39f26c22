#include "intern/rpc/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <set>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "intern/rpc/codec.h"
#include "intern/rpc/frame.h"
#include "intern/testutil/thread_count.h"

namespace palvenor::rpc {
namespace {

using namespace std::chrono_literals;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Register(
        "Daemon", {
                      {"Echo",
                       [](const Map& args, Map& reply) -> Status {
                         reply = args;
                         return {};
                       }},
                      {"Slow",
                       [](const Map&, Map& reply) -> Status {
                         std::this_thread::sleep_for(300ms);
                         reply["Done"] = true;
                         return {};
                       }},
                      {"Fails",
                       [](const Map&, Map& reply) -> Status {
                         reply["Partial"] = 1;
                         return Fail("upgrade already running");
                       }},
                  }));
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    serving = std::thread([this] { server.ServeConn(sv[1]); });
  }
  void TearDown() override {
    if (sv[0] >= 0) ::close(sv[0]);
    serving.join();
  }

  void Send(uint64_t seq, const std::string& method, Map args = {}) {
    auto body = EncodeRequest(Request{seq, method, std::move(args)});
    ASSERT_TRUE(body);
    ASSERT_TRUE(WriteFrame(sv[0], *body));
  }
  Response Receive() {
    auto f = ReadFrame(sv[0], std::chrono::steady_clock::now() + 5s);
    EXPECT_TRUE(f) << f.error().text();
    if (!f) return {};
    auto r = DecodeResponse(*f);
    EXPECT_TRUE(r);
    return r ? *r : Response{};
  }

  Server server;
  int sv[2] = {-1, -1};
  std::thread serving;
};

TEST_F(ServerTest, UnknownServiceAndMethodTexts) {
  Send(1, "Daemon.GetUIPort");
  Response r = Receive();
  EXPECT_EQ(r.seq, 1u);
  EXPECT_EQ(r.error, "rpc: can't find method Daemon.GetUIPort");
  Send(2, "App.ConfigChanged");
  EXPECT_EQ(Receive().error, "rpc: can't find service App.ConfigChanged");
}

TEST_F(ServerTest, FailedMethodReturnsOnlyTheError) {
  Send(5, "Daemon.Fails");
  Response r = Receive();
  EXPECT_EQ(r.error, "upgrade already running");
  EXPECT_TRUE(r.reply.empty());
}

TEST_F(ServerTest, SlowCallDoesNotHoldUpFastOne) {
  Send(1, "Daemon.Slow");
  Send(2, "Daemon.Echo", {{"n", Value(5)}});
  Response first = Receive();
  EXPECT_EQ(first.seq, 2u);
  EXPECT_EQ(first.reply.at("n"), Value(5));
  Response second = Receive();
  EXPECT_EQ(second.seq, 1u);
  EXPECT_EQ(second.reply.at("Done"), Value(true));
}

TEST_F(ServerTest, UnknownKindInArgumentsIsAnsweredWithAnError) {
  Json doc = {{"seq", 9}, {"method", "Daemon.Echo"}, {"args", {{"a", Json::array({"t", "no.Such", 1})}}}};
  std::string cbor;
  Json::to_cbor(doc, cbor);
  ASSERT_TRUE(WriteFrame(sv[0], cbor));
  Response r = Receive();
  EXPECT_EQ(r.seq, 9u);
  EXPECT_NE(r.error.find("unknown value kind"), std::string::npos);
  // The connection stays usable.
  Send(10, "Daemon.Echo", {{"x", Value("y")}});
  EXPECT_EQ(Receive().reply.at("x"), Value("y"));
}

TEST_F(ServerTest, BadFrameEndsTheConnection) {
  const unsigned char head[4] = {0x7f, 0xff, 0xff, 0xff};
  ASSERT_EQ(::write(sv[0], head, 4), 4);
  auto f = ReadFrame(sv[0], std::chrono::steady_clock::now() + 5s);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), kEOF);
}

// Requests as the kernel may hand them to the server: several in one read,
// or one in pieces. Every request is answered, none is lost or held back
// behind another's call. The fixture's server (its Echo and Slow) serves
// connections attached to it, as the daemon serves its callers.
TEST_F(ServerTest, RequestsInOneReadOrInPiecesAreAllAnswered) {
  auto request = [](uint64_t seq, const std::string& method, Map args = {}) {
    auto body = EncodeRequest(Request{seq, method, std::move(args)});
    EXPECT_TRUE(body);
    return Framed(body ? *body : std::string());
  };
  const std::string r1 = request(1, "Daemon.Echo", {{"n", Value(1)}});
  const std::string r2 = request(2, "Daemon.Echo", {{"n", Value(2)}});
  const std::string slow = request(3, "Daemon.Slow");
  const std::string big = request(4, "Daemon.Echo", {{"s", Value(std::string(40000, 'b'))}});
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::vector<uint64_t> answers;  // the seqs answered
    bool in_order;                  // and in this order
  };
  const std::vector<Case> cases = {
      {"two requests in one write", {r1 + r2}, {1, 2}, false},
      {"a request split over writes", {r1.substr(0, 10), r1.substr(10)}, {1}, true},
      {"a length prefix split", {r1.substr(0, 2), r1.substr(2) + r2.substr(0, 3), r2.substr(3)}, {1, 2}, false},
      {"a long request behind a short one", {r1 + big.substr(0, 9000), big.substr(9000)}, {1, 4}, false},
      {"a quick call behind a slow one in one write", {slow + r1}, {1, 3}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    std::promise<void> closed;
    server.Attach(pair[1], {}, [&closed] { closed.set_value(); });
    for (const std::string& piece : c.pieces) {
      ASSERT_EQ(::write(pair[0], piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
      std::this_thread::sleep_for(20ms);
    }
    std::vector<uint64_t> got;
    for (size_t i = 0; i < c.answers.size(); ++i) {
      auto f = ReadFrame(pair[0], std::chrono::steady_clock::now() + 5s);
      ASSERT_TRUE(f) << f.error().text();
      auto r = DecodeResponse(*f);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->error, "");
      if (r->seq == 4) {
        EXPECT_EQ(r->reply.at("s"), Value(std::string(40000, 'b')));
      } else if (r->seq == 1 || r->seq == 2) {
        EXPECT_EQ(r->reply.at("n"), Value(static_cast<int>(r->seq)));
      }
      got.push_back(r->seq);
    }
    if (!c.in_order) std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.answers);
    ::close(pair[0]);
    EXPECT_EQ(closed.get_future().wait_for(5s), std::future_status::ready);
  }
}

// A connection served with limits and an admission check, as the daemon
// serves its agent socket.
class LimitedServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Register(
        "Daemon", {
                      {"Echo",
                       [](const Map& args, Map& reply) -> Status {
                         reply = args;
                         reply["Level"] = static_cast<int64_t>(CurrentCaller().level);
                         return {};
                       }},
                      {"Slow",
                       [](const Map&, Map& reply) -> Status {
                         std::this_thread::sleep_for(700ms);
                         reply["Done"] = true;
                         return {};
                       }},
                      {"Guarded", [](const Map&, Map&) -> Status { return {}; }},
                  }));
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ConnOptions opts;
    opts.max_frame = 1u << 20;
    opts.max_elements = 1000;
    opts.idle_limit = 500ms;
    opts.max_in_flight = 1;
    opts.caller = ReadCaller(sv[1]);
    opts.caller.level = 7;
    opts.admit = [](const std::string& method, const Caller&) -> Status {
      if (method == "Daemon.Guarded") return Fail("permission denied");
      return {};
    };
    serving = std::thread([this, opts] { server.ServeConn(sv[1], opts); });
  }
  void TearDown() override {
    if (sv[0] >= 0) ::close(sv[0]);
    serving.join();
  }
  void SendRaw(const Json& doc) {
    std::string cbor;
    Json::to_cbor(doc, cbor);
    ASSERT_TRUE(WriteFrame(sv[0], cbor));
  }
  Result<std::string> Read() { return ReadFrame(sv[0], std::chrono::steady_clock::now() + 5s); }
  Response Receive() {
    auto f = Read();
    EXPECT_TRUE(f) << f.error().text();
    if (!f) return {};
    auto r = DecodeResponse(*f);
    EXPECT_TRUE(r);
    return r ? *r : Response{};
  }
  void ExpectClosed() {
    auto f = Read();
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), kEOF);
  }

  Server server;
  int sv[2] = {-1, -1};
  std::thread serving;
};

TEST_F(LimitedServerTest, CallerOfTheConnectionReachesTheMethod) {
  SendRaw({{"seq", 1}, {"method", "Daemon.Echo"}, {"args", nullptr}});
  Response r = Receive();
  EXPECT_EQ(r.reply.at("Level"), Value(int64_t{7}));
  EXPECT_EQ(ReadCaller(sv[0]).uid, ::getuid());
  EXPECT_TRUE(ReadCaller(sv[0]).known);
}

TEST_F(LimitedServerTest, OversizedFrameClosesTheConnectionUnread) {
  // Announce 64 MiB of nulls; nothing of it is read or allocated.
  const unsigned char head[4] = {0x04, 0x00, 0x00, 0x00};
  ASSERT_EQ(::write(sv[0], head, 4), 4);
  ExpectClosed();
}

TEST_F(LimitedServerTest, TooManyElementsCloseTheConnection) {
  // Under the frame limit, but far more values than the element limit.
  Json nulls = Json::array();
  for (int i = 0; i < 5000; ++i) nulls.push_back(nullptr);
  SendRaw({{"seq", 1}, {"method", "Daemon.Echo"}, {"args", {{"a", Json::array({"list", nulls})}}}});
  ExpectClosed();
}

TEST_F(LimitedServerTest, AdmissionComesBeforeTheArgumentsAreDecoded) {
  // An argument of an unknown kind: the refusal is the answer, not the
  // decoder's complaint.
  SendRaw({{"seq", 3}, {"method", "Daemon.Guarded"}, {"args", {{"a", Json::array({"t", "no.Such", 1})}}}});
  Response r = Receive();
  EXPECT_EQ(r.seq, 3u);
  EXPECT_EQ(r.error, "permission denied");
  EXPECT_TRUE(r.reply.empty());
}

TEST_F(LimitedServerTest, CallsBeyondTheInFlightLimitAreRefused) {
  SendRaw({{"seq", 1}, {"method", "Daemon.Slow"}, {"args", nullptr}});
  SendRaw({{"seq", 2}, {"method", "Daemon.Echo"}, {"args", nullptr}});
  Response first = Receive();
  EXPECT_EQ(first.seq, 2u);
  EXPECT_EQ(first.error, "rpc: too many calls in flight");
  // The slow call outlives the idle limit and is still answered.
  Response second = Receive();
  EXPECT_EQ(second.seq, 1u);
  EXPECT_EQ(second.reply.at("Done"), Value(true));
  // Then the idle connection is closed.
  ExpectClosed();
}

// Many connections, served by a server with a few threads, the way the
// daemon serves its socket (Attach, no thread of the caller's per
// connection).
class PooledServerTest : public ::testing::Test {
 protected:
  static constexpr int kWorkers = 2;
  static constexpr int kHolding = 2;

  void SetUp() override {
    server.SetPool({kWorkers, kHolding});
    ASSERT_TRUE(server.Register(
        "Daemon", {
                      {"Echo",
                       [](const Map& args, Map& reply) -> Status {
                         reply = args;
                         return {};
                       }},
                      {"Hold",
                       [this](const Map&, Map& reply) -> Status {
                         std::unique_lock lk(mu);
                         ++holding;
                         holding_uids.insert(CurrentCaller().uid);
                         cv.notify_all();
                         cv.wait(lk, [&] { return released; });
                         reply["Held"] = true;
                         return {};
                       }},
                      // A quick call (run on a worker) that lasts until
                      // released.
                      {"Stall",
                       [this](const Map&, Map& reply) -> Status {
                         std::unique_lock lk(mu);
                         ++stalling;
                         cv.notify_all();
                         cv.wait(lk, [&] { return released; });
                         reply["Stalled"] = true;
                         return {};
                       }},
                      {"Big",
                       [](const Map&, Map& reply) -> Status {
                         reply["Junk"] = Value(std::string(2u << 20, 'x'));
                         return {};
                       }},
                  }));
  }
  void TearDown() override {
    Release();
    for (int fd : clients) ::close(fd);
    std::unique_lock lk(mu);
    // Every connection is closed once its peer is gone.
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return attached == 0; }));
  }

  // A client end whose other end the server serves.
  // uid: the account the server takes the caller for.
  int Connect(uid_t uid = 0) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ConnOptions opts;
    opts.caller.known = true;
    opts.caller.uid = uid;
    opts.holds = [](const std::string& method) { return method == "Daemon.Hold"; };
    {
      std::lock_guard lk(mu);
      ++attached;
    }
    server.Attach(sv[1], opts, [this] {
      std::lock_guard lk(mu);
      --attached;
      cv.notify_all();
    });
    clients.push_back(sv[0]);
    return sv[0];
  }
  void Send(int fd, uint64_t seq, const std::string& method, Map args = {}) {
    auto body = EncodeRequest(Request{seq, method, std::move(args)});
    ASSERT_TRUE(body);
    ASSERT_TRUE(WriteFrame(fd, *body));
  }
  Response Receive(int fd) {
    auto f = ReadFrame(fd, std::chrono::steady_clock::now() + 10s);
    EXPECT_TRUE(f) << f.error().text();
    if (!f) return {};
    auto r = DecodeResponse(*f);
    EXPECT_TRUE(r);
    return r ? *r : Response{};
  }
  void WaitHolding(int n) {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return holding >= n; }));
  }
  void WaitStalling(int n) {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return stalling >= n; }));
  }
  void Release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }

  Server server;
  std::vector<int> clients;
  std::mutex mu;
  std::condition_variable cv;
  int holding = 0;
  int stalling = 0;
  std::multiset<uid_t> holding_uids;  // of the holding calls begun
  bool released = false;
  int attached = 0;
};

TEST_F(PooledServerTest, ManyCallersStartNoThreadPerConnectionOrCall) {
  if (!testutil::ThreadCountingWorks()) GTEST_SKIP() << "thread creation cannot be counted in this build";
  // The first connection starts the server's threads.
  int first = Connect();
  Send(first, 1, "Daemon.Echo", {{"n", Value(0)}});
  EXPECT_EQ(Receive(first).reply.at("n"), Value(0));
  const uint64_t before = testutil::ThreadCreations();
  // 200 callers at once, each with two calls on its connection.
  std::vector<int> fds;
  for (int i = 0; i < 200; ++i) fds.push_back(Connect());
  for (int i = 0; i < 200; ++i) {
    Send(fds[i], 1, "Daemon.Echo", {{"n", Value(int64_t{i})}});
    Send(fds[i], 2, "Daemon.Echo", {{"n", Value(int64_t{i + 1000})}});
  }
  for (int i = 0; i < 200; ++i) {
    std::set<int64_t> got;
    for (int k = 0; k < 2; ++k) got.insert(Receive(fds[i]).reply.at("n").AsInt64().value_or(-1));
    EXPECT_EQ(got, (std::set<int64_t>{i, i + 1000}));
  }
  EXPECT_EQ(testutil::ThreadCreations(), before);
}

TEST_F(PooledServerTest, QuickCallsAreAnsweredWhileEveryHoldingThreadIsBusy) {
  if (!testutil::ThreadCountingWorks()) GTEST_SKIP() << "thread creation cannot be counted in this build";
  // More holding calls than holding threads and workers together.
  std::vector<int> holders;
  for (int i = 0; i < kHolding + kWorkers + 2; ++i) {
    holders.push_back(Connect());
    Send(holders.back(), 1, "Daemon.Hold");
  }
  WaitHolding(kHolding);
  const uint64_t before = testutil::ThreadCreations();
  // Quick calls, on new connections and on a holder's own, still go through.
  for (int i = 0; i < 10; ++i) {
    int fd = Connect();
    Send(fd, 7, "Daemon.Echo", {{"n", Value(int64_t{i})}});
    Response r = Receive(fd);
    EXPECT_EQ(r.seq, 7u);
    EXPECT_EQ(r.reply.at("n"), Value(int64_t{i}));
  }
  Send(holders[0], 2, "Daemon.Echo", {{"n", Value(42)}});
  EXPECT_EQ(Receive(holders[0]).reply.at("n"), Value(42));
  // The holding calls beyond the holding threads wait their turn; no
  // thread was started for them.
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(holding, kHolding);
  }
  EXPECT_EQ(testutil::ThreadCreations(), before);
  Release();
  for (int fd : holders) {
    Response r = Receive(fd);
    EXPECT_EQ(r.seq, 1u);
    EXPECT_EQ(r.reply.at("Held"), Value(true));
  }
}

TEST_F(PooledServerTest, OneAccountTakesAtMostAShareOfTheHoldingThreads) {
  // With two holding threads an account other than root runs one holding
  // call at a time: another account's call still gets the second thread.
  std::vector<int> fds;
  for (int i = 0; i < 3; ++i) {
    fds.push_back(Connect(1000));
    Send(fds.back(), 1, "Daemon.Hold");
  }
  fds.push_back(Connect(1001));
  Send(fds.back(), 1, "Daemon.Hold");
  WaitHolding(2);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(holding_uids, (std::multiset<uid_t>{1000, 1001}));
  }
  Release();
  for (int fd : fds) EXPECT_EQ(Receive(fd).reply.at("Held"), Value(true));
}

TEST_F(PooledServerTest, SlowOrStuckPeersDoNotHoldAWorker) {
  // A peer that sent half a request and stops, for each worker.
  for (int i = 0; i < kWorkers; ++i) {
    int fd = Connect();
    const unsigned char head[6] = {0x00, 0x00, 0x01, 0x00, 0xa3, 0x63};
    ASSERT_EQ(::write(fd, head, sizeof head), static_cast<ssize_t>(sizeof head));
  }
  // Peers that ask for large replies and never read them, more than the
  // workers.
  for (int i = 0; i < kWorkers + 2; ++i) {
    int fd = Connect();
    Send(fd, 1, "Daemon.Big");
  }
  // Others are still answered.
  for (int i = 0; i < 5; ++i) {
    int fd = Connect();
    Send(fd, 3, "Daemon.Echo", {{"n", Value(int64_t{i})}});
    EXPECT_EQ(Receive(fd).reply.at("n"), Value(int64_t{i}));
  }
  // A big reply read late arrives whole.
  int late = Connect();
  Send(late, 4, "Daemon.Big");
  std::this_thread::sleep_for(100ms);
  Response r = Receive(late);
  EXPECT_EQ(r.seq, 4u);
  ASSERT_NE(r.reply.at("Junk").AsString(), nullptr);
  EXPECT_EQ(r.reply.at("Junk").AsString()->size(), 2u << 20);
}

TEST_F(PooledServerTest, AWorkerBusyWithALongQuickCallLeavesTheRestToAnother) {
  // One worker runs a quick call that does not end; the other serves the
  // calls that come meanwhile, on its connection and on others.
  int stalled = Connect();
  Send(stalled, 1, "Daemon.Stall");
  WaitStalling(1);
  Send(stalled, 2, "Daemon.Echo", {{"n", Value(-1)}});
  EXPECT_EQ(Receive(stalled).reply.at("n"), Value(-1));
  for (int i = 0; i < 5; ++i) {
    int fd = Connect();
    Send(fd, 3, "Daemon.Echo", {{"n", Value(int64_t{i})}});
    EXPECT_EQ(Receive(fd).reply.at("n"), Value(int64_t{i}));
  }
  Release();
  Response r = Receive(stalled);
  EXPECT_EQ(r.seq, 1u);
  EXPECT_EQ(r.reply.at("Stalled"), Value(true));
}

TEST_F(PooledServerTest, AWorkerInsideAWatchedDescriptorsCallbackLeavesTheRestToAnother) {
  // The callback of a watched descriptor (an accept, say) that takes long
  // holds its worker only.
  int first = Connect();
  Send(first, 1, "Daemon.Echo", {{"n", Value(0)}});
  EXPECT_EQ(Receive(first).reply.at("n"), Value(0));
  int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(efd, 0);
  std::promise<void> inside;
  auto watched = server.Watch(efd, [&] {
    inside.set_value();
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return released; });
  });
  ASSERT_NE(watched, nullptr);
  const uint64_t one = 1;
  ASSERT_EQ(::write(efd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  ASSERT_EQ(inside.get_future().wait_for(10s), std::future_status::ready);
  for (int i = 0; i < 5; ++i) {
    Send(first, 2, "Daemon.Echo", {{"n", Value(int64_t{i})}});
    EXPECT_EQ(Receive(first).reply.at("n"), Value(int64_t{i}));
  }
  Release();
  Server::Unwatch(watched);
  ::close(efd);
}

// Stopping owners cut their connections through the server: one it has
// closed already is left alone even when its number is another socket's by
// now, and one still open is shut down.
TEST(ServerCut, CutsOpenConnectionsAndLeavesAReusedNumberAlone) {
  Server server;
  ASSERT_TRUE(server.Register("Daemon", {{"Echo", [](const Map& args, Map& reply) -> Status {
                                            reply = args;
                                            return {};
                                          }}}));
  int a[2], b[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b), 0);
  std::promise<void> a_closed, b_closed, release;
  std::shared_future<void> released = release.get_future().share();
  // a's done callback holds the moment after the server closed a[1].
  server.Attach(a[1], {}, [&a_closed, released] {
    a_closed.set_value();
    released.wait();
  });
  server.Attach(b[1], {}, [&] { b_closed.set_value(); });
  auto body = EncodeRequest(Request{1, "Daemon.Echo", {{"n", Value(7)}}});
  ASSERT_TRUE(body);
  ASSERT_TRUE(WriteFrame(b[0], *body));
  auto answer = ReadFrame(b[0], std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(answer) << answer.error().text();

  ::close(a[0]);
  ASSERT_EQ(a_closed.get_future().wait_for(5s), std::future_status::ready);
  // The number the server closed is taken by another socket, as any file
  // opened in the process meanwhile could take it.
  int c[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, c), 0);
  const int reused = a[1];
  int other = c[1];
  if (c[0] != reused && c[1] != reused) {
    ASSERT_EQ(::dup2(c[0], reused), reused);
    ::close(c[0]);
  } else if (c[1] == reused) {
    other = c[0];
  }

  server.CutConnections(SHUT_RDWR);

  char ch = 0;
  ASSERT_EQ(::send(other, "x", 1, MSG_NOSIGNAL), 1) << "the reused descriptor was shut down";
  EXPECT_EQ(::read(reused, &ch, 1), 1);
  ASSERT_EQ(::send(reused, "y", 1, MSG_NOSIGNAL), 1) << "the reused descriptor was shut down";
  EXPECT_EQ(::read(other, &ch, 1), 1);
  // b was cut: its peer reads the end, and the server closes it.
  pollfd p{b[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1) << "the open connection was not cut";
  EXPECT_EQ(::read(b[0], &ch, 1), 0);
  EXPECT_EQ(b_closed.get_future().wait_for(5s), std::future_status::ready);

  release.set_value();
  ::close(reused);
  ::close(other);
  ::close(b[0]);
}

TEST(ServerRegister, ServiceOnlyOnce) {
  Server s;
  EXPECT_TRUE(s.Register("App", {}));
  EXPECT_FALSE(s.Register("App", {}));
}

}  // namespace
}  // namespace palvenor::rpc
