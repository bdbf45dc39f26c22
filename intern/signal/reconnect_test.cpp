// The reconnect task and the client's liveness bound against a minimal
// hand-written websocket hub: it may say goodbye with status 1001 (going
// away) on its first connection, and answers pings only when told to.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/signal/signal.h"
#include "intern/testutil/testutil.h"
#include "pkg/signal/client.h"

namespace palvenor::signal {
namespace {

using namespace std::chrono_literals;

class ScriptedHub {
 public:
  struct Behaviour {
    bool going_away_first = true;  // close the first connection with 1001
    bool answer_pings = false;     // a pong for each ping (else: silence)
  };
  ScriptedHub() : ScriptedHub(Behaviour{}) {}
  explicit ScriptedHub(Behaviour behaviour) : behaviour_(behaviour) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::jthread([this](std::stop_token st) { AcceptLoop(st); });
  }
  ~ScriptedHub() {
    accept_.request_stop();
    accept_.join();
    for (auto& t : conns_) t.request_stop();
    conns_.clear();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  void AcceptLoop(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      int n = ++connections_;
      conns_.emplace_back([this, c, n](std::stop_token cst) { Serve(cst, c, n); });
    }
  }

  static bool ReadN(std::stop_token st, int fd, uint8_t* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
      if (st.stop_requested()) return false;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t r = read(fd, buf + got, n - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

  static void WriteAll(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t w = write(fd, data.data() + off, data.size() - off);
      if (w <= 0) return;
      off += static_cast<size_t>(w);
    }
  }

  // One client frame (masked); false at the end of the stream or on a
  // close frame (then the server ends the TCP connection, as a hub does).
  // A ping is answered when the hub answers pings.
  bool ReadFrame(std::stop_token st, int fd) {
    uint8_t h[2];
    if (!ReadN(st, fd, h, 2)) return false;
    uint64_t len = h[1] & 0x7f;
    if (len == 126) {
      uint8_t e[2];
      if (!ReadN(st, fd, e, 2)) return false;
      len = (uint64_t{e[0]} << 8) | e[1];
    } else if (len == 127) {
      return false;
    }
    std::vector<uint8_t> rest(4 + len);
    if (!ReadN(st, fd, rest.data(), rest.size())) return false;
    const int opcode = h[0] & 0x0f;
    if (opcode == 0x9 && behaviour_.answer_pings) WriteAll(fd, std::string("\x8a\x00", 2));
    return opcode != 0x8;
  }

  static std::string TextFrame(const std::string& text) {
    std::string f;
    f += static_cast<char>(0x81);
    if (text.size() < 126) {
      f += static_cast<char>(text.size());
    } else {
      f += static_cast<char>(126);
      f += static_cast<char>(text.size() >> 8);
      f += static_cast<char>(text.size() & 0xff);
    }
    return f + text;
  }

  void Serve(std::stop_token st, int fd, int n) {
    std::string req;
    uint8_t ch;
    while (req.find("\r\n\r\n") == std::string::npos && ReadN(st, fd, &ch, 1)) req += static_cast<char>(ch);
    std::string key;
    if (auto k = req.find("Sec-WebSocket-Key: "); k != std::string::npos) {
      key = req.substr(k + 19, req.find("\r\n", k) - k - 19);
    }
    std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
    unsigned char b64[64] = {};
    EVP_EncodeBlock(b64, digest, SHA_DIGEST_LENGTH);
    WriteAll(fd, std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: ") +
                     reinterpret_cast<char*>(b64) + "\r\n\r\n");
    if (ReadFrame(st, fd)) {
      WriteAll(fd, TextFrame(R"({"from":"hub.acme","to":"alpha.acme","payload":{"auth":"ok"}})"));
      if (n == 1 && behaviour_.going_away_first) {
        std::this_thread::sleep_for(100ms);
        WriteAll(fd, std::string("\x88\x02\x03\xe9", 4));  // close, 1001
      }
      while (ReadFrame(st, fd)) {
      }
    }
    close(fd);
  }

  Behaviour behaviour_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::vector<std::jthread> conns_;  // touched by the accept thread only until it is joined
  std::jthread accept_;
};

TEST(SignalReconnect, GoingAwayReconnectsAfterOneSecondAndSyncsOnce) {
  testutil::TempDir dir;
  paths::SetPathsRoot(dir.path());
  std::mutex mu;
  std::vector<std::string> lines;
  logging::UpdateSettings("debug", {"signal"});
  logging::SetSink([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  auto has = [&](std::string_view part) {
    std::lock_guard lk(mu);
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  };

  ScriptedHub hub;
  auto cfg = config::ConfigManager::Create({.role = config::ConfigManager::Role::Daemon, .as_root = false});
  {
    std::unique_lock lk(cfg->Mutex());
    auto& c = cfg->Instance();
    c.NodeName = "alpha";
    c.AccountID = "acme";
    c.Username = "u";
    c.AuthToken = "t";
    c.SignalHub = "hub.acme";
    c.ConfigServer = "http://user:secret@127.0.0.1:" + std::to_string(hub.port());
  }
  cfg->SyncInstanceCopy();
  ChannelTiming timing;
  timing.sync_delay_max = 300ms;
  std::atomic<int> syncs{0};
  {
    Channel channel(ChannelDeps{.config = cfg.get()}, timing);
    channel.SetHooks(Hooks{.SyncHook = [&] { ++syncs; }});
    channel.StartSignalClient();
    auto wait = [](auto pred, Duration limit) {
      auto end = std::chrono::steady_clock::now() + limit;
      while (!pred() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
      return pred();
    };
    ASSERT_TRUE(wait([&] { return has("WebSocket closed normally"); }, 5s)) << [&] {
      std::lock_guard lk(mu);
      std::string all;
      for (const auto& l : lines) all += l;
      return all;
    }();
    auto closed = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait([&] { return hub.connections() == 2 && channel.IsConnected(); }, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - closed, 900ms);
    ASSERT_TRUE(wait([&] { return syncs.load() == 1; }, 2s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(syncs.load(), 1);
  }
  logging::SetSink(nullptr);
  EXPECT_FALSE(has("secret")) << "the connect line shows no user information";
  EXPECT_TRUE(has("Connecting to ws://127.0.0.1:"));
}

// A hub that stops answering (a stopped process, a dead path: the TCP
// connection stays open) is taken as lost within the silence bound, while
// a hub that answers pings keeps the connection however quiet it is.
TEST(SignalClientLiveness, SilenceBeyondTheBoundLosesTheConnection) {
  struct Case {
    const char* name;
    bool answer_pings;
  } cases[] = {{"silent hub", false}, {"hub that answers pings", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHub hub({.going_away_first = false, .answer_pings = c.answer_pings});
    auto client = Client::NewClient("ws://127.0.0.1:" + std::to_string(hub.port()) + "/ws", "alpha", "acme",
                                    "hub.acme", "u", "t");
    client->timing.ping_interval = 100ms;
    client->timing.silence_limit = 400ms;
    std::mutex mu;
    std::vector<std::string> warnings;
    client->Log = [&](Client::LogLevel level, const std::string& text) {
      std::lock_guard lk(mu);
      if (level == Client::LogLevel::Warning) warnings.push_back(text);
    };
    ASSERT_TRUE(client->Connect());
    auto connected = std::chrono::steady_clock::now();
    bool lost = client->WaitDone(1500ms);
    auto waited = std::chrono::steady_clock::now() - connected;
    if (c.answer_pings) {
      EXPECT_FALSE(lost);
      EXPECT_TRUE(client->IsConnected());
      EXPECT_GE(client->PingsSent(), 5u);
    } else {
      ASSERT_TRUE(lost);
      EXPECT_GE(waited, 300ms);  // the bound counts from the hub's answer to the login
      EXPECT_LT(waited, 1000ms);
      std::lock_guard lk(mu);
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_TRUE(warnings[0].starts_with("Nothing from the hub for ")) << warnings[0];
      EXPECT_TRUE(warnings[0].ends_with(" ms (no pong), connection lost")) << warnings[0];
    }
    (void)client->Close();
    client->WaitStopped();
  }
}

}  // namespace
}  // namespace palvenor::signal
