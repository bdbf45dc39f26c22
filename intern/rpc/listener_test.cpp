#include "intern/rpc/listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "intern/rpc/codec.h"
#include "intern/rpc/frame.h"
#include "intern/testutil/testutil.h"
#include "intern/testutil/thread_count.h"

namespace palvenor::rpc {
namespace {

int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A connection reaches the owner's function with the caller's credentials
// as the kernel reports them; the socket file has the asked mode; Stop
// removes it and nobody can connect after.
TEST(UnixListenerTest, ListensWithTheModeHandsOutCallersAndStopRemovesTheSocket) {
  testutil::TempDir dir;
  const std::string path = dir.file("s.sock");
  for (mode_t mode : {mode_t{0666}, mode_t{0600}}) {
    SCOPED_TRACE(mode);
    UnixListener listener;
    ASSERT_TRUE(listener.Listen(path, {.mode = mode}));
    EXPECT_EQ(ModeOf(path), mode);
    std::mutex mu;
    std::vector<Caller> callers;
    listener.Serve([&](int fd, Caller caller) {
      std::lock_guard lock(mu);
      callers.push_back(caller);
      ::close(fd);
    });
    int c = Connect(path);
    ASSERT_GE(c, 0);
    ASSERT_TRUE(testutil::WaitUntil(
        [&] {
          std::lock_guard lock(mu);
          return !callers.empty();
        },
        std::chrono::seconds(5)));
    {
      std::lock_guard lock(mu);
      EXPECT_TRUE(callers[0].known);
      EXPECT_EQ(callers[0].uid, ::getuid());
      EXPECT_EQ(callers[0].pid, ::getpid());
    }
    ::close(c);
    listener.Stop();
    EXPECT_FALSE(testutil::Exists(path));
    EXPECT_LT(Connect(path), 0);
  }
}

// Each failing step is named, so every server keeps its own texts, and
// nothing of this listener is left behind.
TEST(UnixListenerTest, FailuresNameTheirStep) {
  testutil::TempDir dir;
  {
    UnixListener listener;
    auto st = listener.Listen(dir.path() + "/" + std::string(120, 'x'));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().step, ListenStep::Path);
    EXPECT_EQ(st.error().text, "socket path too long");
  }
  {
    // Something already at the path: the bind fails and it stays.
    const std::string taken = dir.file("taken");
    testutil::WriteFile(taken, "keep");
    UnixListener listener;
    auto st = listener.Listen(taken);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().step, ListenStep::Bind);
    EXPECT_EQ(st.error().text, std::strerror(EADDRINUSE));
    EXPECT_EQ(testutil::ReadFile(taken), "keep");
  }
  {
    UnixListener listener;
    auto st = listener.Listen(dir.file("no-such-dir/s.sock"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().step, ListenStep::Bind);
  }
}

// The mode step changes only a socket of this account: a link put at the
// path in its place (to a file of someone else's, say) is refused, and
// the file it points to keeps its mode; so is a socket of another account
// and a plain file. A change by the path name, which follows the link,
// would make the target 0666.
TEST(UnixListenerTest, ModeStepTouchesOnlyASocketOfThisAccount) {
  testutil::TempDir dir;
  const std::string target = dir.file("target");
  testutil::WriteFile(target, "secret");
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  const std::string link = dir.file("link.sock");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

  auto st = SetSocketMode(link, 0666);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().step, ListenStep::Mode);
  EXPECT_EQ(ModeOf(target), 0600u);

  st = SetSocketMode(target, 0666);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text.find("is not a socket owned by uid"), std::string::npos) << st.error().text;
  EXPECT_EQ(ModeOf(target), 0600u);

  if (::geteuid() == 0) {
    // A socket that belongs to another account.
    UnixListener other;
    const std::string sock = dir.file("other.sock");
    ASSERT_TRUE(other.Listen(sock, {.mode = 0600}));
    ASSERT_EQ(::lchown(sock.c_str(), 65534, 65534), 0);
    st = SetSocketMode(sock, 0666);
    ASSERT_FALSE(st);
    EXPECT_EQ(ModeOf(sock), 0600u);
  }
}

// The gate holds the accept thread; a gate that answers false ends it, and
// Stop still cleans up.
TEST(UnixListenerTest, GateEndsTheAcceptThread) {
  testutil::TempDir dir;
  const std::string path = dir.file("g.sock");
  UnixListener listener;
  ASSERT_TRUE(listener.Listen(path));
  std::atomic<int> asked{0};
  std::atomic<int> accepted{0};
  listener.Serve(
      [&](int fd, Caller) {
        ++accepted;
        ::close(fd);
      },
      [&] { return ++asked == 1; });
  int c = Connect(path);  // queued in the backlog, accepted once
  ASSERT_GE(c, 0);
  ASSERT_TRUE(testutil::WaitUntil([&] { return asked.load() >= 2; }, std::chrono::seconds(5)));
  int d = Connect(path);  // queued, never accepted
  ::close(c);
  if (d >= 0) ::close(d);
  listener.Stop();
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_FALSE(testutil::Exists(path));
}

// Workers accept: while the gate is shut a connection waits in the listen
// queue; once reopened, the worker that takes it reads and answers its
// call itself (no other thread is woken for it), the caller is the
// kernel's, and calls on fresh connections start no thread.
TEST(UnixListenerTest, WorkersAcceptWhenTheGateOpensAndServeTheCallThemselves) {
  testutil::TempDir dir;
  const std::string path = dir.file("w.sock");
  Server server;
  std::mutex mu;
  std::vector<std::thread::id> ran_on;
  ASSERT_TRUE(server.Register("Daemon", {{"Where", [&](const Map&, Map& reply) -> Status {
                                            std::lock_guard lock(mu);
                                            ran_on.push_back(std::this_thread::get_id());
                                            reply["Uid"] = static_cast<int64_t>(CurrentCaller().uid);
                                            return {};
                                          }}}));
  UnixListener listener;
  ASSERT_TRUE(listener.Listen(path));
  std::atomic<bool> open{false};
  std::vector<std::thread::id> accepted_on;
  ASSERT_TRUE(listener.ServeOn(
      server,
      [&](int fd, Caller caller) {
        {
          std::lock_guard lock(mu);
          accepted_on.push_back(std::this_thread::get_id());
        }
        server.Attach(fd, ConnOptions{.caller = std::move(caller)});
      },
      [&] { return open.load(); }));
  auto reopen = listener.Reopener();

  auto call = [&](int fd) -> Response {
    auto body = EncodeRequest(Request{1, "Daemon.Where", {}});
    EXPECT_TRUE(body && WriteFrame(fd, *body));
    auto f = ReadFrame(fd, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    EXPECT_TRUE(f) << (f ? "" : f.error().text());
    if (!f) return {};
    auto r = DecodeResponse(*f);
    return r ? *r : Response{};
  };
  auto send_only = [&](int fd) {
    auto body = EncodeRequest(Request{1, "Daemon.Where", {}});
    ASSERT_TRUE(body && WriteFrame(fd, *body));
  };

  // Shut: the request waits with its connection in the queue.
  int c = Connect(path);
  ASSERT_GE(c, 0);
  send_only(c);
  pollfd p{c, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 150), 0) << "served while the gate was shut";
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(accepted_on.empty());
  }
  open = true;
  reopen();
  auto f = ReadFrame(c, std::chrono::steady_clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(f) << f.error().text();
  auto r = DecodeResponse(*f);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->error.empty()) << r->error;
  EXPECT_EQ(r->reply.at("Uid"), Value(static_cast<int64_t>(::getuid())));
  ::close(c);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(accepted_on.size(), 1u);
    ASSERT_EQ(ran_on.size(), 1u);
    EXPECT_EQ(ran_on[0], accepted_on[0]) << "the call was handed to another thread";
  }

  if (testutil::ThreadCountingWorks()) {
    const uint64_t before = testutil::ThreadCreations();
    for (int i = 0; i < 20; ++i) {
      int d = Connect(path);
      ASSERT_GE(d, 0);
      EXPECT_TRUE(call(d).error.empty());
      ::close(d);
    }
    EXPECT_EQ(testutil::ThreadCreations(), before);
  }
  listener.Stop();
  EXPECT_FALSE(testutil::Exists(path));
  reopen();  // harmless once stopped
}

// Stop returns only once no worker is inside the owner's accept function,
// so the owner's state may go right after it.
TEST(UnixListenerTest, StopWaitsForAWorkerTakingAConnection) {
  testutil::TempDir dir;
  const std::string path = dir.file("s.sock");
  Server server;
  UnixListener listener;
  ASSERT_TRUE(listener.Listen(path));
  std::atomic<bool> inside{false};
  std::atomic<bool> finished{false};
  ASSERT_TRUE(listener.ServeOn(server, [&](int fd, Caller) {
    inside = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::close(fd);
    finished = true;
  }));
  int c = Connect(path);
  ASSERT_GE(c, 0);
  ASSERT_TRUE(testutil::WaitUntil([&] { return inside.load(); }, std::chrono::seconds(5)));
  listener.Stop();
  EXPECT_TRUE(finished.load());
  EXPECT_FALSE(testutil::Exists(path));
  ::close(c);
}

}  // namespace
}  // namespace palvenor::rpc
