/*
 * Runs the configuration download whole and step by step and checks what it sends, stores, logs
 * and returns. DownloadTest drives ConfigDownload against an in-process simulated server, whose
 * answers can be overridden per node, or against RawServer, which keeps the request's exact bytes.
 * LocalFactsTest and ApplyTest call SaveLocalFacts, DecodeAnswer and ApplyAnswer directly, without
 * a network. A case prepares the live record and the host_ callbacks, makes a pass, then reads the
 * record back through Cfg(), the captured log and, where saving matters, the files. The request
 * cancel and configChangedLocally outlive a single test, so the cases put them back.
 */
#include "intern/central/download.h"

#include <arpa/inet.h>
#include <sys/inotify.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <chrono>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "intern/central/flags.h"
#include "intern/central/test_support.h"
#include "intern/central/vdev_reach.h"
#include "intern/httpclient/http.h"
#include "intern/stores/peer_state.h"
#include "intern/stores/conn_test_modes.h"
#include "intern/stores/vdevices.h"
#include "tools/central-sim/sim_testing.h"

namespace palvenor::central {
namespace {

using namespace std::chrono_literals;
using jsonfields::Json;

// Packs the whole input in one deflate call. That works because the output buffer is larger than
// the worst case, so Z_FINISH can end the stream without a second round.
std::string GzipText(std::string_view in) {
  z_stream zs{};
  // Adding 16 to the window bits (15 + 16 = 31) makes zlib write a gzip header and trailer instead
  // of its own; plain MAX_WBITS would give a stream that a gzip reader rejects.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // compressBound allows for zlib's own 6-byte wrapper, while gzip's takes 18 bytes; the extra 64
  // cover the difference.
  std::string out(compressBound(in.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // Cuts the buffer to the bytes really produced. Without it the zero padding would follow the
  // gzip trailer and be sent as part of the body.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// One-shot HTTP server on 127.0.0.1 that records the raw request and sends
// a fixed answer (for the exact headers and odd encodings).
class RawServer {
 public:
  // Binds and listens before the thread starts, so a client may connect as soon as the constructor
  // returns: the kernel queues the connection until accept4 takes it.
  explicit RawServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Value-initialised, so sin_port stays 0 and the kernel picks a free port. Tests running side
    // by side then do not collide.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd_, 4);
    // Reads the bound address back, since the port the kernel chose is known only after bind.
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The thread uses this object's members, so the object must outlive it; the destructor's join
    // sees to that.
    thread_ = std::thread([this] {
      // Takes a single connection. A negative result is the way out when no client came and the
      // destructor shut the socket down.
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (true) {
        // A request may arrive in several reads, so the end of the headers is looked for again
        // after each one.
        auto he = req.find("\r\n\r\n");
        if (he != std::string::npos) {
          auto cl = req.find("Content-Length: ");
          // Skips the 16 characters of "Content-Length: "; stoul then stops at the line's end.
          // With the headers ending at offset 200 and a length of 50, reading stops once 200 + 4 +
          // 50 = 254 bytes are in. Without a length the body counts as empty.
          size_t n = cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16));
          if (req.size() >= he + 4 + n) break;
        }
        ssize_t r = ::read(c, buf, sizeof(buf));
        // A closed connection or a read error ends the loop too; what has arrived so far is kept
        // as the request.
        if (r <= 0) break;
        req.append(buf, static_cast<size_t>(r));
      }
      // Written by the thread and read only after a join, which is why request_ needs no lock.
      request_ = req;
      ::write(c, reply_.data(), reply_.size());
      ::close(c);
    });
  }
  // The order matters: shutdown wakes a thread still blocked in accept4, join waits for it, and
  // only then is the descriptor closed, so the thread never works on a closed or reused number.
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Waits for the exchange to end, then gives the recorded bytes. Call it after a download has
  // connected; before that the join would block on accept4.
  std::string Request() {
    thread_.join();
    // Puts an empty thread in place of the joined one, because the destructor joins
    // unconditionally and joining a finished, already joined thread throws.
    thread_ = std::thread([] {});
    return request_;
  }
  // Builds a full response. Each extra header must bring its own line end, since the text is
  // pasted in as it is; the length comes from the body's size, so binary gzip bodies work as well
  // as text.
  static std::string Reply(std::string body, std::string extra_headers = "") {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + extra_headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string reply_, request_;
  std::thread thread_;
};

// Fixture with a simulated central server per test. The record points at it with a known login,
// and one static peer is registered, so an ordinary answer lists one peer.
class DownloadTest : public testing::CentralTest {
 protected:
  // The base set-up comes first because Edit changes the configuration record that it prepares.
  void SetUp() override {
    CentralTest::SetUp();
    // Port 0 lets the system choose; BaseURL() later tells which port it became.
    auto s = centralsim::Server::Start(centralsim::testing::TestAccount(), {.listen = "127.0.0.1:0"});
    ASSERT_TRUE(s) << s.error().text();
    sim_ = std::move(*s);
    Edit([&](models::Config& c) {
      c.ConfigServer = sim_->BaseURL();
      c.Username = "bob@example.com";
      c.AuthToken = "fixed-token-bob";
    });
    // A static peer that every node gets.
    ASSERT_TRUE(sim_->central().AddNode({.name = "printer", .public_key = "cHJpbnRlcg==",
                                          .endpoint = "198.51.100.20:51820"}));
    // A flag shared by the whole process. Left true by earlier work, it would make the download
    // set its answer aside and apply nothing.
    configChangedLocally = false;
  }
  void TearDown() override {
    // Stops the server before the base class takes down what the tests share.
    sim_.reset();
    CentralTest::TearDown();
  }
  std::string Guid() { return Cfg().GUID; }
  centralsim::Central& C() { return sim_->central(); }

  std::unique_ptr<centralsim::Server> sim_;
};

// Uses RawServer because header spelling and the exact key set can only be checked on the raw
// bytes. The key list is compared as a whole, so a key added to or dropped from the request fails
// here.
TEST_F(DownloadTest, ExactRequestKeysAndHeaders) {
  RawServer raw(RawServer::Reply(R"({"Wireguard.Peers":[]})"));
  Edit([&](models::Config& c) {
    c.ConfigServer = raw.URL();
    c.Wireguard.PublicKey = "pubkey-1";
  });
  // Two devices: one with an open port, one without that does not answer.
  ASSERT_TRUE(devices_->SetDevices(
      {{.SecureIP = "10.77.0.40", .Name = "cam", .TargetIP = "192.168.1.40"},
       {.SecureIP = "10.77.0.41", .Name = "printer", .TargetIP = "192.168.1.41"},
       {.SecureIP = "10.77.0.42", .Name = "no-target"}}));
  // Only the camera's target has open ports. The third device has no TargetIP and should appear in
  // neither of the reported maps.
  host_.scan_ports = [](const std::string& host, const std::vector<int>& ports) {
    EXPECT_FALSE(ports.empty());
    return host == "192.168.1.40" ? std::string("80,554") : std::string();
  };
  // No ping succeeds, so the printer, which has no open port either, ends up marked silent; the
  // camera's open ports are enough to count as an answer.
  host_.ping = [](const std::string&) { return false; };
  host_.proxy_port = [] { return 40000; };
  host_.self_ports = [](std::string_view, const std::vector<int>& candidates) {
    EXPECT_FALSE(candidates.empty());
    return std::string("22,554");
  };

  ASSERT_TRUE(ConfigDownload(host_, Parts()));
  std::string req = raw.Request();
  std::string head = req.substr(0, req.find("\r\n\r\n"));
  EXPECT_TRUE(head.starts_with("POST /api/client/get/config/aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee HTTP/1.1\r\n"))
      << head;
  EXPECT_NE(head.find("\r\nContent-Type: application/json, charset=UTF-8\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nUser-Agent: Palvnor-Client/1.2\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nAccept-Encoding: gzip\r\n"), std::string::npos) << head;
  // The 4 skips the blank line that ends the headers, leaving the JSON body alone.
  auto body = *jsonfields::Parse(req.substr(req.find("\r\n\r\n") + 4));
  std::vector<std::string> keys;
  for (auto& [k, v] : body.items()) {
    keys.push_back(k);
    // The two device keys carry objects keyed by SecureIP; the other values must be strings,
    // including those that look like numbers or lists.
    if (k != "VDevPorts" && k != "VDevTargets") {
      EXPECT_TRUE(v.is_string()) << k;
    }
  }
  // Sorted on this side so that the comparison does not depend on the order of keys in the
  // request.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"AuthToken", "Build", "Capabilities", "Error", "GUID", "Hostname",
                                            "LocalEndpoint", "LocalIP", "NodeType", "Platform", "PreviewPorts",
                                            "PublicKey", "Username", "VDevPorts", "VDevTargets", "Version"}));
  EXPECT_EQ(body["Capabilities"], "cloak,probe,peerid,ports,coprobe");
  EXPECT_EQ(body["Platform"], "linux amd64");
  EXPECT_EQ(body["NodeType"], "Client");
  EXPECT_EQ(body["Hostname"], "testhost");
  EXPECT_EQ(body["LocalIP"], "192.168.1.20");
  // The outbound address joined with the proxy's public port 40000, which wins over WireGuard's
  // own endpoint.
  EXPECT_EQ(body["LocalEndpoint"], "192.168.1.20:40000");
  EXPECT_EQ(body["PublicKey"], "pubkey-1");
  EXPECT_EQ(body["AuthToken"], "fixed-token-bob");
  // Error is sent empty. Because the answer's keys replace those of the request map, an answer
  // without Error leaves this empty text, which reads as no error.
  EXPECT_EQ(body["Error"], "");
  EXPECT_EQ(body["PreviewPorts"], "22,554") << "the host's self-ports answer";
  // A device without an open port is left out here, though its target is still reported in
  // VDevTargets.
  EXPECT_EQ(body["VDevPorts"], Json({{"10.77.0.40", "80,554"}}));
  EXPECT_EQ(body["VDevTargets"], Json({{"10.77.0.40", "192.168.1.40"}, {"10.77.0.41", "192.168.1.41"}}));
  EXPECT_TRUE(vdevIsSilent("10.77.0.41"));
  EXPECT_FALSE(vdevIsSilent("10.77.0.40"));
  // The local facts were stored first.
  auto c = Cfg();
  EXPECT_EQ(c.Wireguard.LocalIP, "192.168.1.20");
  EXPECT_EQ(c.Wireguard.LocalEndpoint, "192.168.1.20:40000");
  EXPECT_FALSE(log_.Has("fixed-token-bob")) << "the token is never logged";
}

// A default-constructed address means that no outbound address is known. It is reported as the
// text "<nil>", not as an empty string or a missing key.
TEST_F(DownloadTest, NoOutboundAddressReportsNil) {
  RawServer raw(RawServer::Reply("{}"));
  Edit([&](models::Config& c) { c.ConfigServer = raw.URL(); });
  host_.outbound_ip = [] { return IPAddr(); };
  host_.wg_local_endpoint = [](const std::string&) { return std::string("10.0.0.1:51820"); };
  ASSERT_TRUE(ConfigDownload(host_, Parts()));
  std::string req = raw.Request();
  auto body = *jsonfields::Parse(req.substr(req.find("\r\n\r\n") + 4));
  EXPECT_EQ(body["LocalIP"], "<nil>");
  EXPECT_EQ(body["LocalEndpoint"], "10.0.0.1:51820") << "without a proxy port, WireGuard's own endpoint";
  // With no virtual devices both keys are absent from the request, not sent as empty objects.
  EXPECT_FALSE(body.contains("VDevPorts"));
  EXPECT_FALSE(body.contains("VDevTargets"));
}

TEST_F(DownloadTest, AppliesTheStandInAnswerGzipped) {
  ASSERT_TRUE(ConfigDownload(host_, Parts()));
  auto reqs = C().Requests("/api/client/get/config/");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].accept_gzip);
  auto c = Cfg();
  ASSERT_TRUE(c.Wireguard.Self);
  EXPECT_EQ(c.Wireguard.Self->SecureIP, c.Wireguard.SecureIP);
  EXPECT_FALSE(c.Wireguard.SecureIP.empty());
  // The gateway comes from this host's callback, not from the answer, and is added to the node's
  // own entry while the answer is applied.
  EXPECT_EQ(c.Wireguard.Self->Gateway, "192.168.1.1");
  EXPECT_EQ(c.AccountID, "Acme");
  EXPECT_EQ(c.Wireguard.Network, "10.77.0.0/24");
  ASSERT_TRUE(c.Wireguard.Servers);
  ASSERT_EQ(c.Wireguard.Servers->size(), 1u);
  EXPECT_EQ((*c.Wireguard.Servers)[0].Name, "hub-1");
  ASSERT_TRUE(c.Wireguard.Peers);
  ASSERT_EQ(c.Wireguard.Peers->size(), 1u);
  EXPECT_EQ((*c.Wireguard.Peers)[0].PublicKey, "cHJpbnRlcg==");
  EXPECT_EQ((*c.Wireguard.Peers)[0].Endpoint, "198.51.100.20:51820");
  // Checks the stamp's length, since its value is the time of the run.
  EXPECT_EQ(c.Updated.size(), 19u);
  EXPECT_EQ(c.AuthToken, "fixed-token-bob");
  // Stored on disk too.
  auto& mgr = *config_;
  // Reads config.json again into the manager, so the next check sees what was saved and not what
  // was still in memory.
  ASSERT_TRUE(mgr.Load());
  EXPECT_EQ(mgr.GetConfigCopyClient().Wireguard.Peers->size(), 1u);
}

// Each case makes one answer fail at a different stage: status, JSON decoding, gzip set-up,
// network. Only the prefix is compared, as the rest may be a library's own text. No peer may reach
// the record in any of them.
TEST_F(DownloadTest, ErrorTable) {
  const std::string guid = Guid();
  const std::string base = sim_->BaseURL();
  struct Case {
    centralsim::Override o;
    std::string want_prefix;
  } cases[] = {
      {{.guid = guid, .status = 500, .times = 1}, "sync - server " + base + " returned status code 500"},
      {{.guid = guid, .body = std::string("[1,2]"), .times = 1}, "sync - failed to decode JSON response: "},
      {{.guid = guid, .body = std::string("{\"a\":"), .times = 1}, "sync - failed to decode JSON response: "},
      {{.guid = guid, .body = std::string("{}"), .gzip_header_only = true, .times = 1},
       "sync - failed to create gzip reader: "},
      {{.guid = guid, .delay = 2s, .times = 1}, "sync - failed to contact the server " + base + ": "},
  };
  for (auto& c : cases) {
    C().AddOverride(c.o);
    // The 500 ms limit is well below the last case's 2 s delay, so that case times out, while the
    // undelayed answers have time to arrive.
    auto st = ConfigDownload(host_, Parts(), 500ms);
    ASSERT_FALSE(st) << c.want_prefix;
    EXPECT_TRUE(st.error().text().starts_with(c.want_prefix)) << st.error().text();
    // The peer list is optional; both an absent and an empty list mean that nothing was applied.
    EXPECT_FALSE(Cfg().Wireguard.Peers && !Cfg().Wireguard.Peers->empty()) << c.want_prefix;
    C().ClearOverrides();
  }
  // The log is not cleared between cases, so the last case's network failure can still be found
  // here.
  EXPECT_TRUE(log_.Has("failed to contact the server: " + base));
  // Nothing of an answer was applied.
  EXPECT_FALSE(Cfg().Wireguard.Peers && !Cfg().Wireguard.Peers->empty());
}

// The daemon's stop cancels a download that hangs: the download ends
// without a warning about the server, since the server did nothing wrong.
TEST_F(DownloadTest, DownloadCancelledByTheStopIsNoFailure) {
  // The delay lies between the stop at 300 ms and the default limit of 15 s, so neither the answer
  // nor the timeout can end the exchange before the cancel does.
  C().AddOverride({.guid = Guid(), .delay = 3s, .times = 1});
  std::thread stop([] {
    // Leaves time for the request to be under way, so that a waiting exchange is what gets
    // cancelled.
    std::this_thread::sleep_for(300ms);
    httpclient::CancelRequests();
  });
  auto st = ConfigDownload(host_, Parts());
  stop.join();
  // Lifts the cancel so that later requests in this process can run. It must follow the join, or a
  // late CancelRequests could undo it.
  httpclient::AllowRequests();
  C().ClearOverrides();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "sync - agent stopping, request cancelled");
  EXPECT_FALSE(log_.Has("[W] sync")) << log_.All();
  EXPECT_FALSE(log_.Has("failed to contact the server")) << log_.All();
}

// A peer the next answer no longer lists is named in the log, once.
TEST_F(DownloadTest, RemovedPeerIsNamed) {
  const std::string scanner_guid = "5c4a77e2-7a1d-4b8e-9f00-0000000000aa";
  ASSERT_TRUE(C().AddNode({.guid = scanner_guid, .name = "scanner", .public_key = "c2Nhbm5lcg==",
                           .endpoint = "198.51.100.21:51820"}));
  ASSERT_TRUE(ConfigDownload(host_, Parts()));
  std::string scanner_id;
  // The log line names the peer by its NodeID, which is read from the applied record because this
  // test did not choose it.
  for (const auto& p : Cfg().Wireguard.Peers.value_or(std::vector<models::Peer>{})) {
    if (p.Name == "scanner") scanner_id = p.NodeID;
  }
  ASSERT_FALSE(scanner_id.empty());
  ASSERT_TRUE(C().RemoveNode(scanner_guid));
  ASSERT_TRUE(ConfigDownload(host_, Parts()));
  const std::string line = "[I] sync - peer scanner (" + scanner_id + ") removed";
  EXPECT_TRUE(log_.Has(line)) << log_.All();
  // By now the record no longer lists the peer, so a third pass has nothing to report; equal first
  // and last positions show that the line occurs once.
  ASSERT_TRUE(ConfigDownload(host_, Parts()));
  const std::string all = log_.All();
  EXPECT_EQ(all.find(line), all.rfind(line)) << all;
}

TEST_F(DownloadTest, ContentEncodingMustBeExactlyGzip) {
  // The same compressed bytes serve all three parts; only the header's spelling or the length sent
  // differs.
  std::string gz = GzipText(R"({"AccountID":"zz"})");
  {
    // "GZIP" in capitals is not recognised, so the compressed bytes go to the JSON parser as they
    // are and fail there.
    RawServer raw(RawServer::Reply(gz, "Content-Encoding: GZIP\r\n"));
    Edit([&](models::Config& c) { c.ConfigServer = raw.URL(); });
    auto st = ConfigDownload(host_, Parts());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("sync - failed to decode JSON response: ")) << st.error().text();
  }
  {
    RawServer raw(RawServer::Reply(gz, "Content-Encoding: gzip\r\n"));
    Edit([&](models::Config& c) { c.ConfigServer = raw.URL(); });
    ASSERT_TRUE(ConfigDownload(host_, Parts()));
    EXPECT_EQ(Cfg().AccountID, "zz");
  }
  {
    // Half the stream still holds the gzip header but not the end, so the error arises while the
    // body is read, not when the reader is opened or the JSON parsed.
    RawServer raw(RawServer::Reply(gz.substr(0, gz.size() / 2), "Content-Encoding: gzip\r\n"));
    Edit([&](models::Config& c) { c.ConfigServer = raw.URL(); });
    auto st = ConfigDownload(host_, Parts());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with("sync - failed to read response body: ")) << st.error().text();
  }
}

TEST_F(DownloadTest, LocalChangeDuringExchangeSetsAnswerAside) {
  // The answer comes after 400 ms and the flag is raised at 150 ms, which places the local change
  // after the request was sent and before the answer can be applied.
  C().AddOverride({.guid = Guid(), .delay = 400ms, .times = 1});
  std::thread t([] {
    std::this_thread::sleep_for(150ms);
    configChangedLocally = true;
  });
  auto st = ConfigDownload(host_, Parts());
  t.join();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(log_.Has("config changed locally during download; skipping apply (will retry next sync)"));
  EXPECT_FALSE(Cfg().Wireguard.Peers && !Cfg().Wireguard.Peers->empty());
  EXPECT_EQ(Cfg().Wireguard.LocalIP, "192.168.1.20") << "the local facts were saved";
  // The override was good for one answer, so this pass gets the server's normal one. It applies
  // the peer and leaves the flag cleared.
  ASSERT_TRUE(ConfigDownload(host_, Parts()));
  EXPECT_FALSE(configChangedLocally.load());
  EXPECT_EQ(Cfg().Wireguard.Peers->size(), 1u);
}

TEST_F(DownloadTest, CommandsWithoutError) {
  // Sent with an answer that has no Error. That decides which commands count: message, new_token
  // and sync_interval are acted on, logout is not. An interval of 10 is below the minimum and is
  // raised to 30.
  C().QueueCommands(Guid(), {{"message", "hello node"}, {"new_token", "tok-2"}, {"sync_interval", 10},
                             {"logout", true}, {"debug_mode", true}});
  ASSERT_TRUE(ConfigDownload(host_, Parts()));
  auto c = Cfg();
  EXPECT_EQ(c.AuthToken, "tok-2") << "the commands' token wins over the answer's";
  EXPECT_TRUE(c.Authenticated) << "logout is not read without an error";
  EXPECT_TRUE(log_.Has("server message: hello node"));
  EXPECT_TRUE(log_.Has("server provided updated token"));
  EXPECT_TRUE(log_.Has("Commands sync_interval 10 too low, clamped to 30s"));
  EXPECT_FALSE(log_.Has("tok-2"));
}

TEST_F(DownloadTest, ErrorWithLogoutKeepsTokenAndReturnsText) {
  // Emptied so that the later check shows the name being filled from the host even when the answer
  // is an error.
  Edit([](models::Config& c) { c.NodeName = ""; });
  C().AddOverride({.guid = Guid(), .body = std::string(R"({"Error":"token expired","Commands":{"logout":true}})"),
                   .times = 1});
  auto st = ConfigDownload(host_, Parts());
  ASSERT_FALSE(st);
  // The server's text is returned as it came, without the "sync - " prefix that the download's own
  // errors carry.
  EXPECT_EQ(st.error().text(), "token expired");
  auto c = Cfg();
  EXPECT_FALSE(c.Authenticated);
  // A logout ends the login but keeps the token, unlike a termination, which clears the token and
  // the user name.
  EXPECT_EQ(c.AuthToken, "fixed-token-bob");
  EXPECT_EQ(c.NodeName, "testhost");
  EXPECT_TRUE(log_.Has("server requested logout: token expired"));

  // A null Error, or one of another type, is no error.
  C().AddOverride({.guid = Guid(), .body = std::string(R"({"Error":null,"AccountID":"n1"})"), .times = 1});
  ASSERT_TRUE(ConfigDownload(host_, Parts()));
  // A number is not read as error text, so the pass succeeds.
  C().AddOverride({.guid = Guid(), .body = std::string(R"({"Error":5})"), .times = 1});
  ASSERT_TRUE(ConfigDownload(host_, Parts()));
  // An error without Commands keeps the login.
  Edit([](models::Config& c) { c.Authenticated = true; });
  // The login was switched on again just before, since the logout above had ended it; otherwise
  // the check that it is kept would prove nothing.
  C().AddOverride({.guid = Guid(), .body = std::string(R"({"Error":"busy"})"), .times = 1});
  EXPECT_EQ(ConfigDownload(host_, Parts()).error().text(), "busy");
  EXPECT_TRUE(Cfg().Authenticated);
  EXPECT_TRUE(log_.Has("server error without Commands object, keeping authentication and retrying: busy"));
}

TEST_F(DownloadTest, TerminationReachesTheStandIn) {
  ASSERT_TRUE(ConfigDownload(host_, Parts()));  // registers the node
  C().Terminate(Guid());
  auto st = ConfigDownload(host_, Parts());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "terminated by server");
  // The node reports its acceptance back to the server, which records the GUID; clearing the local
  // login alone would not show up there.
  EXPECT_TRUE(C().TerminateAccepted().contains(Guid()));
  auto c = Cfg();
  EXPECT_EQ(c.Username, "");
  EXPECT_EQ(c.AuthToken, "");
  EXPECT_FALSE(c.Authenticated);
  EXPECT_TRUE(log_.Has("terminate-accepted: server confirmed termination"));
  EXPECT_TRUE(log_.Has("server requested termination"));
}

// When a termination comes with an Error, that text is returned instead of "terminated by server",
// but the token is cleared all the same.
TEST_F(DownloadTest, TerminationWithErrorStillReturnsError) {
  C().AddOverride({.guid = Guid(), .body = std::string(R"({"Error":"gone","Commands":{"Terminate":true}})"),
                   .times = 1});
  auto st = ConfigDownload(host_, Parts());
  EXPECT_EQ(st.error().text(), "gone");
  EXPECT_EQ(Cfg().AuthToken, "");
  EXPECT_TRUE(log_.Has("server requested termination: gone"));
}

TEST_F(DownloadTest, NewConfigServerIsPingedFirst) {
  // The trailing slash makes the address differ from the stored one, so it counts as a new server
  // although the same simulated server answers the ping.
  std::string good = sim_->BaseURL() + "/";
  C().AddOverride({.guid = Guid(), .body = Json({{"ConfigServer", good}}).dump(), .times = 1});
  ASSERT_TRUE(ConfigDownload(host_, Parts()));
  EXPECT_EQ(Cfg().ConfigServer, good);
  EXPECT_FALSE(C().Requests("/api/ping").empty());

  Edit([&](models::Config& c) { c.ConfigServer = sim_->BaseURL(); });
  // An unusable new address does not fail the pass: the old one stays, the reason is logged and
  // the download still returns success.
  C().AddOverride({.guid = Guid(), .body = std::string(R"({"ConfigServer":"ftp://example.com"})"), .times = 1});
  ASSERT_TRUE(ConfigDownload(host_, Parts()));
  EXPECT_EQ(Cfg().ConfigServer, sim_->BaseURL());
  EXPECT_TRUE(log_.Has("ConfigServer validation failed: ConfigServer must use http or https scheme, got: ftp"));
}

TEST_F(DownloadTest, ConfigServerNeverMovesFromHTTPSToAnotherScheme) {
  // The stand-in answers the ping over http, so today's check alone would
  // accept every candidate below.
  const std::string http_server = sim_->BaseURL() + "/";
  std::string https_server = sim_->BaseURL();
  // Turns the leading "http" into "https" and keeps the rest. Nothing speaks TLS at that address,
  // which does no harm because ApplyAnswer is called directly and no request goes to the current
  // server.
  https_server.replace(0, 4, "https");
  struct Case {
    std::string current;
    bool taken;
  } cases[] = {
      {https_server, false},                     // https -> http: refused
      {"HTTPS://central.example.test", false},   // any letter case
      {sim_->BaseURL(), true},                   // http -> http: allowed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current);
    // The refusal is checked in both directions, so a line left by an earlier case would make the
    // allowed one fail.
    log_.Clear();
    Edit([&](models::Config& cfg) { cfg.ConfigServer = c.current; });
    // AuthToken and Error stand in the map as they would after the request map was merged with an
    // answer.
    Json a = {{"AuthToken", "fixed-token-bob"}, {"Error", ""}, {"ConfigServer", http_server}};
    ASSERT_TRUE(ApplyAnswer(a, host_, Parts()));
    EXPECT_EQ(Cfg().ConfigServer, c.taken ? http_server : c.current);
    EXPECT_EQ(log_.Has("refusing new ConfigServer " + http_server + ": it would move from https to another scheme"),
              !c.taken);
  }
}

// ---- unchanged answers ----

// Counts the files of one directory that are written (closed after writing,
// or moved into place) from its creation on, by name.
class WriteCounter {
 public:
  // Non-blocking, so that Drain can stop when no event is left. Two event kinds are watched
  // because a file may be written in place or written elsewhere and renamed into the directory.
  explicit WriteCounter(const std::string& dir) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ::inotify_add_watch(fd_, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
  }
  ~WriteCounter() { ::close(fd_); }
  // Writes of name since the last call.
  int Take(const std::string& name) {
    // Collects the pending events first, then returns the count and sets it to 0. A name that was
    // not seen yet reads as 0.
    Drain();
    return std::exchange(counts_[name], 0);
  }

 private:
  void Drain() {
    // The buffer is read through inotify_event pointers, so it must have that type's alignment.
    alignas(inotify_event) char buf[8192];
    while (true) {
      ssize_t n = ::read(fd_, buf, sizeof(buf));
      // A negative result here normally means that the queue is empty, which is the usual way out
      // of the loop.
      if (n <= 0) return;
      for (ssize_t off = 0; off < n;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + off);
        // An event about the directory itself carries no name and is not counted.
        if (ev->len > 0) ++counts_[ev->name];
        // Events vary in size: a fixed part, then len bytes of name with padding. Both must be
        // added to reach the next event.
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }
  int fd_ = -1;
  std::map<std::string, int> counts_;
};

// A pass whose answer and record did not change writes no file: neither
// config.json nor the peer states; the third such pass does not even apply
// the answer. Whatever changes (the answer, the file, the live record, the
// gateway) is applied again, and answers that carry commands always are.
TEST_F(DownloadTest, UnchangedAnswerWritesNothing) {
  // Equal arguments give byte-equal bodies, which matters because unchanged answers are recognised
  // by comparing bodies. Only the peer's endpoint and the optional commands vary.
  auto answer = [](const std::string& endpoint, bool commands = false) {
    Json a = {{"AuthToken", "fixed-token-bob"},
              {"AccountID", "Acme"},
              {"Wireguard.Network", "10.77.0.0/24"},
              {"Wireguard.Self", {{"NodeID", "self.acme"}, {"Name", "self"}, {"SecureIP", "10.77.0.5"}}},
              {"Wireguard.Servers", Json::array({{{"Name", "hub"}, {"NodeID", "hub.acme"}, {"RelayHost", true},
                                                  {"Endpoint", "198.51.100.1:51820"}, {"PublicKey", "hubkey"}}})},
              {"Wireguard.Peers",
               Json::array({{{"NodeID", "p.acme"}, {"Name", "p"}, {"PublicKey", "pk"}, {"Endpoint", endpoint},
                             {"AllowedIPs", "10.77.0.9/32"},
                             {"LastHandshake", "2026-01-05 09:03:07.045 +0000 UTC"},
                             {"ConnectedHub", "2026-01-05 09:03:07.045 +0000 UTC"}}})}};
    if (commands) a["Commands"] = {{"message", "hello node"}};
    return a.dump();
  };
  const std::string a1 = answer("198.51.100.9:51820"), a2 = answer("198.51.100.10:51820");
  const auto& paths = paths::GetPaths();
  // Starts watching before the first pass, so the writes of that pass are counted as well.
  WriteCounter writes(paths.ConfigFile.substr(0, paths.ConfigFile.rfind('/')));
  std::string gateway = "192.168.1.1";
  // Reads the variable at each call, so a case can change the gateway between two passes.
  host_.default_gateway = [&] { return gateway; };

  struct Case {
    const char* name;
    std::string body;
    std::function<void()> before;  // a change between passes
    // The first pass writes twice: SaveLocalFacts stores the host's facts, then ApplyAnswer saves
    // the answer. Later passes find the facts stored already, so at most the answer causes a
    // write.
    int config_writes;
    bool applied;  // the answer was decoded and applied
  } cases[] = {
      {"first answer (after the first local facts)", a1, nullptr, 2, true},
      {"the same again", a1, nullptr, 0, true},
      {"the same a third time", a1, nullptr, 0, false},
      {"and a fourth", a1, nullptr, 0, false},
      {"a peer's endpoint changes", a2, nullptr, 1, true},
      {"the same again", a2, nullptr, 0, true},
      {"the same a third time", a2, nullptr, 0, false},
      // Put back as the file holds it: nothing to write, even in a later
      // second than the stamp the file holds.
      {"the live record changed", a2, [&] {
         // The Updated stamp counts whole seconds. Waiting for the next one makes sure that a
         // stamp set needlessly would differ from the stored value and be noticed.
         const std::time_t second = std::time(nullptr);
         while (std::time(nullptr) == second) std::this_thread::sleep_for(std::chrono::milliseconds(10));
         // Changes the live record only. ApplyAnswer reloads the file before it applies, so this
         // value is dropped and the result equals what is on disk: applied, but no write.
         std::unique_lock lock(config_->Mutex());
         (*config_->Instance().Wireguard.Peers)[0].Endpoint = "192.0.2.1:1";
       }, 0, true},
      // That apply left the record the one before left: steady at once.
      {"the same again", a2, nullptr, 0, false},
      {"the file was edited", a2,
       [&] {
         // Changes the first "self" in the saved text; applying the same answer must then put the
         // name back, which takes one write.
         std::string text = testutil::ReadFile(paths.ConfigFile);
         text.replace(text.find("\"self\""), 6, "\"edited\"");
         testutil::WriteFile(paths.ConfigFile, text);
         // Discards the count of the edit just made, so that config_writes covers the download's
         // own writes only.
         writes.Take("config.json");
       },
       1, true},
      {"a new gateway", a2, [&] { gateway = "192.168.1.254"; }, 1, true},
      {"an answer with commands", answer("198.51.100.10:51820", true), nullptr, 0, true},
      {"the same with commands again", answer("198.51.100.10:51820", true), nullptr, 0, true},
      {"the same with commands a third time", answer("198.51.100.10:51820", true), nullptr, 0, true},
  };
  std::string updated;
  // The cases build on each other and must stay in order. A new answer is applied and written, its
  // first repeat is applied without a write, and from the second repeat on it is skipped, since by
  // then two passes in a row have left the same record.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) c.before();
    log_.Clear();
    C().AddOverride({.guid = Guid(), .body = c.body, .gzip = true, .times = 1});
    ASSERT_TRUE(ConfigDownload(host_, Parts()));
    // Forces out any peer-state write still pending; otherwise it could land after the count and
    // be charged to a later case.
    peer_states_->Flush();
    EXPECT_EQ(writes.Take("config.json"), c.config_writes);
    EXPECT_EQ(writes.Take("peer-state.json"), 0);
    EXPECT_EQ(log_.Has("answer unchanged since the last pass, nothing to apply"), !c.applied);
    EXPECT_EQ(log_.Has("server message: hello node"), c.body.find("Commands") != std::string::npos);
    auto cfg = Cfg();
    ASSERT_TRUE(cfg.Wireguard.Peers);
    ASSERT_EQ(cfg.Wireguard.Peers->size(), 1u);
    // Compared with the body just served, so a skipped pass must also leave the record holding
    // that answer's endpoint.
    EXPECT_EQ((*cfg.Wireguard.Peers)[0].Endpoint, Json::parse(c.body)["Wireguard.Peers"][0]["Endpoint"]);
    EXPECT_EQ(cfg.NodeName, "self");
    EXPECT_EQ(cfg.Wireguard.Self->Gateway, gateway);
    ASSERT_TRUE(cfg.Wireguard.Servers);
    EXPECT_TRUE((*cfg.Wireguard.Servers)[0].ConnectedHub.IsZero());
    if (c.config_writes == 0) {
      // Holds against the stamp of the pass before, which is carried over at the end of each
      // round.
      EXPECT_EQ(cfg.Updated, updated) << "kept while nothing changed";
    }
    EXPECT_EQ(cfg.Updated.size(), 19u);
    updated = cfg.Updated;
  }
}

// The download leaves the peer states alone: a new peer gets no state from
// it, a stored state keeps every field.
TEST_F(DownloadTest, PeerStatesAreNotTheDownloads) {
  // Fields are set away from their defaults so that a reset by the download would show.
  stores::PeerState st;
  st.ConnectMethod = stores::ConnectionState::Direct;
  st.IsAliveWGHub = true;
  peer_states_->UpdatePeerState("printer.acme", st);
  // A copy of the whole map, so the comparison afterwards catches added and removed states as well
  // as changed ones.
  const auto before = peer_states_->GetPeersStateMap();
  ASSERT_TRUE(ConfigDownload(host_, Parts()));
  ASSERT_TRUE(Cfg().Wireguard.Peers);
  ASSERT_EQ(Cfg().Wireguard.Peers->size(), 1u);
  EXPECT_EQ(peer_states_->GetPeersStateMap(), before) << "no state added, none changed";
}

// ---- the local facts ----

class LocalFactsTest : public testing::CentralTest {
 protected:
  // The record as config.json holds it, read by a manager of its own.
  models::Config OnDisk() {
    // A separate manager shares no memory with config_, so what it returns can only come from the
    // file.
    auto m = config::ConfigManager::Create({.role = config::ConfigManager::Role::Client, .as_root = true});
    return m->GetConfigCopyClient();
  }
  // A change of the live record that nobody saved.
  void Unsaved(const std::string& name) {
    // Takes the record's lock as any other writer must, and leaves the change in memory, where
    // only a later save can carry it to the file.
    std::unique_lock lock(config_->Mutex());
    config_->Instance().NodeName = name;
  }
};

// Detects a save without watching the file: each case puts a marker into NodeName in memory only.
// Saving writes the whole record, so the marker is on disk exactly when SaveLocalFacts saved.
TEST_F(LocalFactsTest, SavedOnlyWhenAFactChanges) {
  std::string outbound = "192.168.1.20";
  std::string wg_endpoint = "192.168.1.20:51820";
  host_.outbound_ip = [&] { return *IPAddr::Parse(outbound); };
  // Port 0 means no proxy port, so the LAN endpoint comes from wg_local_endpoint, which the cases
  // control.
  host_.proxy_port = [] { return 0; };
  host_.wg_local_endpoint = [&](const std::string&) { return wg_endpoint; };
  struct Case {
    const char* name;
    std::string outbound, wg_endpoint;
    bool saved;
  } cases[] = {
      {"first facts", "192.168.1.20", "192.168.1.20:51820", true},
      {"the same again", "192.168.1.20", "192.168.1.20:51820", false},
      {"new outbound address", "192.168.1.21", "192.168.1.20:51820", true},
      {"new endpoint", "192.168.1.21", "192.168.1.21:51820", true},
      {"no endpoint keeps the stored one", "192.168.1.21", "", false},
      {"the same once more", "192.168.1.21", "192.168.1.21:51820", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    outbound = c.outbound;
    wg_endpoint = c.wg_endpoint;
    // Numbered per case; with one fixed marker, a save from an earlier case would look like a save
    // in this one.
    std::string marker = "unsaved-" + std::to_string(++n);
    Unsaved(marker);
    SaveLocalFacts(host_, *config_);
    auto live = Cfg();
    EXPECT_EQ(live.Wireguard.LocalIP, c.outbound);
    // An unknown endpoint does not erase the stored one: the fifth case reports none and still
    // finds the endpoint saved by the fourth.
    EXPECT_EQ(live.Wireguard.LocalEndpoint, c.wg_endpoint.empty() ? "192.168.1.21:51820" : c.wg_endpoint);
    EXPECT_EQ(live.Version, paths::Version());
    EXPECT_EQ(live.Build, paths::Build());
    auto disk = OnDisk();
    EXPECT_EQ(disk.NodeName == marker, c.saved) << "the record was saved: " << c.saved;
    // True for the unsaved cases as well, because an earlier case already wrote the same facts.
    EXPECT_EQ(disk.Wireguard.LocalIP, c.outbound) << "the file holds the facts";
    EXPECT_EQ(disk.Wireguard.LocalEndpoint, live.Wireguard.LocalEndpoint);
  }
}

// ---- applying answers directly ----

class ApplyTest : public testing::CentralTest {
 protected:
  // Repeats what ConfigDownload does with an answer: starts from a map holding the token sent and
  // an empty Error, lays the decoded keys over it, then applies it. The empty encoding means plain
  // JSON.
  Status Apply(std::string_view answer) {
    Json a = {{"AuthToken", "tok-1"}, {"Error", ""}};
    EXPECT_TRUE(DecodeAnswer(std::string(answer), "", a));
    return ApplyAnswer(a, host_, Parts());
  }
};

TEST_F(ApplyTest, TokenAndSyncIntervalTable) {
  ASSERT_TRUE(Apply("{}"));
  EXPECT_EQ(Cfg().AuthToken, "tok-1") << "an absent token reads as the one sent";
  ASSERT_TRUE(Apply(R"({"AuthToken":"tok-9"})"));
  EXPECT_EQ(Cfg().AuthToken, "tok-9");

  // The value is pasted in as raw JSON, so the quoted 90 is a string and is ignored: the 45 from
  // the case before stays, which makes the order matter. A fraction is dropped, so 45.5 gives 45
  // and 300.7 passes as 300, while 29.9 is too low although its warning prints the rounded 30.
  struct Case {
    const char* value;
    int64_t want;
    const char* warning;
  } cases[] = {{"29.9", 30, "SyncInterval 30 too low, clamped to 30s"},
               {"300.7", 300, nullptr},
               {"10", 30, "SyncInterval 10 too low, clamped to 30s"},
               {"301", 300, "SyncInterval 301 too high, clamped to 300s"},
               {"45.5", 45, nullptr},
               {"\"90\"", 45, nullptr}};
  for (const auto& c : cases) {
    // Cleared so that a warning from the case before cannot satisfy or spoil this one.
    log_.Clear();
    ASSERT_TRUE(Apply(fmt::format(R"({{"SyncInterval":{}}})", c.value)));
    EXPECT_EQ(Cfg().SyncInterval, c.want) << c.value;
    if (c.warning != nullptr) {
      EXPECT_TRUE(log_.Has(c.warning)) << c.value << "\n" << log_.All();
    } else {
      EXPECT_FALSE(log_.Has("clamped")) << c.value;
    }
  }
}

TEST_F(ApplyTest, AccountSwitchClearsStaleState) {
  auto& states = *peer_states_;
  // Fills everything an account switch should clear: a peer state, the routes, access control and
  // the devices.
  auto seed = [&] {
    states.UpdatePeerState("p1", stores::PeerState{});
    Edit([](models::Config& c) {
      c.Routes.Enabled = true;
      c.Routes.Gateway = "gw";
      c.AccessControl = true;
    });
    ASSERT_TRUE(devices_->SetDevices({{.SecureIP = "10.77.0.40", .Name = "cam"}}));
  };
  seed();
  // The record has no account yet, so going from none to an id must keep the seeded state.
  ASSERT_TRUE(Apply(R"({"AccountID":"acme","Wireguard.Self":{"AccessControl":true,"ACL":"x.acme"}})"));
  EXPECT_TRUE(states.GetPeerState("p1").second) << "a first account id is no switch";
  EXPECT_TRUE(Cfg().Routes.Enabled);
  ASSERT_TRUE(Apply(R"({"AccountID":"acme"})"));
  EXPECT_TRUE(Cfg().Routes.Enabled) << "the same id changes nothing";

  // Turns access control on for the node's own entry too, so that finding it off after the switch
  // is due to the switch. The entry is still there although the answer before had no
  // Wireguard.Self.
  Edit([](models::Config& c) {
    c.Wireguard.Self->AccessControl = true;
    c.Wireguard.Self->ACL = models::ParseLegacyACL("x.acme");
  });
  ASSERT_TRUE(Apply(R"({"AccountID":"other"})"));
  auto c = Cfg();
  EXPECT_EQ(c.AccountID, "other");
  // Absent from the store altogether, not merely reset to default values.
  EXPECT_FALSE(states.GetPeerState("p1").second);
  EXPECT_FALSE(c.Routes.Enabled);
  EXPECT_EQ(c.Routes.Gateway, "");
  EXPECT_TRUE(devices_->GetDevices().empty());
  EXPECT_FALSE(c.AccessControl);
  EXPECT_TRUE(log_.Has("Account switch detected: acme -> other, clearing stale state"));
}

TEST_F(ApplyTest, UpgradeComparisonAndFieldResets) {
  struct Case {
    std::string build;  // "" : key absent
    // An upgrade is offered only for a build above the running one; an equal or a lower build is
    // recorded but not offered.
    bool want;
  } cases[] = {{paths::Build(), false}, {"999999.9999", true}, {"000000.0000", false}, {"", false}};
  for (const auto& c : cases) {
    Json a = Json::object();
    // The case without keys comes last, when the record still holds the build and version of the
    // case before, so it shows that absent keys empty both fields.
    if (!c.build.empty()) {
      a["UpgradeBuild"] = c.build;
      a["UpgradeVersion"] = "9.9.9";
    }
    ASSERT_TRUE(Apply(a.dump()));
    auto cfg = Cfg();
    EXPECT_EQ(cfg.UpgradeAvailable, c.want) << c.build;
    EXPECT_EQ(cfg.UpgradeBuild, c.build);
    EXPECT_EQ(cfg.UpgradeVersion, c.build.empty() ? "" : "9.9.9");
  }
}

TEST_F(ApplyTest, AbsentServersOrPeersLeaveNone) {
  ASSERT_TRUE(Apply(R"({"Wireguard.Servers":[{"Name":"h"}],"Wireguard.Peers":[{"NodeID":"a","PublicKey":"k"}],
                        "PortDefs":[{"Port":8443,"Proto":"https","Label":"Admin"}]})"));
  EXPECT_EQ(Cfg().Wireguard.Servers->size(), 1u);
  EXPECT_EQ(Cfg().Wireguard.Peers->size(), 1u);
  EXPECT_EQ(Cfg().PortDefs.size(), 1u);
  // An answer describes the whole configuration, so a list it leaves out is emptied, not kept. The
  // optional lists stay present with no elements, which lets later code read them.
  ASSERT_TRUE(Apply("{}"));
  auto c = Cfg();
  ASSERT_TRUE(c.Wireguard.Servers);
  EXPECT_TRUE(c.Wireguard.Servers->empty());
  ASSERT_TRUE(c.Wireguard.Peers);
  EXPECT_TRUE(c.Wireguard.Peers->empty());
  EXPECT_TRUE(c.PortDefs.empty());
  EXPECT_TRUE(log_.Has("no Wireguard.Servers in response"));
  EXPECT_TRUE(log_.Has("no Wireguard.Peers in response"));
}

TEST_F(ApplyTest, DecodeRejectsNonObjects) {
  Json a = Json::object();
  // Three valid JSON values that are not objects and one broken text must give the same kind of
  // error, since only an object's keys can be merged into the request map.
  for (const char* bad : {"[]", "\"x\"", "null", "{"}) {
    auto st = DecodeAnswer(bad, "", a);
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(st.error().text().starts_with("sync - failed to decode JSON response: ")) << st.error().text();
  }
}

}  // namespace
}  // namespace palvenor::central
