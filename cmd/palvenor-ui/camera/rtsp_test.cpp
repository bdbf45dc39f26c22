/*
 * Runs RTSPCheck against a scripted server on the local machine and compares the returned text and
 * the requests received. A test gives StandInRTSP its answers, calls the check, which blocks until
 * it has a result, and then looks at requests() or connections(). The server's side runs at the
 * same time as the check, so the recorded requests are guarded by a mutex. The tests of the
 * request text and the Authorization value need no server.
 */
#include "cmd/palvenor-ui/camera/rtsp.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <mutex>

#include "cmd/palvenor-ui/camera/standin_server_test.h"

namespace palvenor::camera {
namespace {

using testing::StandInServer;
using namespace std::chrono_literals;

// A digest of the test's own, so that the expected responses do not come from the code under test.
std::string MD5(const std::string& text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned len = 0;
  EVP_Digest(text.data(), text.size(), md.data(), &len, EVP_md5(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// A stand-in RTSP server: answers each request on a connection with the
// next answer of its script. An answer "" sends nothing and holds the
// connection; "ENDLESS" starts a header line that never ends.
class StandInRTSP {
 public:
  explicit StandInRTSP(std::vector<std::string> script)
      : script_(std::move(script)), server_([this](int fd, const std::atomic<bool>& stopping) { Serve(fd, stopping); }) {}

  int port() const { return server_.port(); }
  int connections() const { return server_.connections(); }
  std::vector<std::string> requests() const {
    // Returns a copy, since Serve may append while the caller looks at the result.
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve(int fd, const std::atomic<bool>& stopping) {
    for (const auto& answer : script_) {
      std::string req = StandInServer::ReadUntil(
          fd, [](const std::string& d) { return d.find("\r\n\r\n") != std::string::npos; }, 2000ms);
      if (req.empty()) return;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      if (answer.empty()) {
        StandInServer::HoldOpen(fd, stopping);
        return;
      }
      if (answer == "ENDLESS") {
        StandInServer::WriteAll(fd, "RTSP/1.0 200 OK\r\nCSeq: 1\r\nX-Endless: ");
        // One chunk of 16384 bytes is already twice the 8192 allowed for a line.
        std::string chunk(16 * 1024, 'a');
        // Ends when a write fails, as it does once the client has closed the connection, or when
        // the server is stopping.
        while (!stopping && StandInServer::WriteAll(fd, chunk)) {
        }
        return;
      }
      if (!StandInServer::WriteAll(fd, answer)) return;
    }
    // Anything the client sends after the script is recorded too.
    std::string rest = StandInServer::ReadUntil(fd, [](const std::string&) { return false; }, 300ms);
    // Recorded as one more entry, so a surplus request makes requests() longer than a test
    // expects.
    if (!rest.empty()) {
      std::lock_guard lock(mu_);
      requests_.push_back(rest);
    }
  }

  std::vector<std::string> script_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  // Declared last, so it is built after and destroyed before the members that Serve uses.
  StandInServer server_;
};

// Content-Length appears only with a body, and CSeq stays 1 even in a second answer, which works
// because RTSPCheck does not compare it.
std::string Answer(int status, const std::string& headers = "", const std::string& body = "") {
  std::string out = fmt::format("RTSP/1.0 {} X\r\nCSeq: 1\r\n{}", status, headers);
  if (!body.empty()) out += fmt::format("Content-Length: {}\r\n", body.size());
  return out + "\r\n" + body;
}

RTSPOptions Fast(std::chrono::milliseconds deadline = 3000ms) {
  RTSPOptions o;
  o.connect_timeout = 2s;
  o.deadline = deadline;
  return o;
}

TEST(RTSPCheck, Defaults) {
  RTSPOptions o;
  EXPECT_EQ(o.connect_timeout, 5s);
  EXPECT_EQ(o.deadline, 8s);
}

TEST(RTSPCheck, DescribeRequestText) {
  EXPECT_EQ(DescribeRequest("rtsp://cam:554/live", 1, ""),
            "DESCRIBE rtsp://cam:554/live RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: Palvenor\r\nAccept: application/sdp\r\n\r\n");
  EXPECT_EQ(DescribeRequest("rtsp://cam:554/live", 2, "Basic eA=="),
            "DESCRIBE rtsp://cam:554/live RTSP/1.0\r\nCSeq: 2\r\nUser-Agent: Palvenor\r\nAccept: application/sdp\r\n"
            "Authorization: Basic eA==\r\n\r\n");
}

// The retry after a Digest challenge: same connection, CSeq 2 and the plain
// RFC 2617 response (no qop, whatever the challenge asked), checked by the
// stand-in with its own digest. The 401's body is skipped first.
TEST(RTSPCheck, DigestRetryWithCSeq2AndExactHeader) {
  // Of the two challenges the later header line wins, so Digest is answered and not Basic. The 12
  // bytes of "unauthorized" would be taken for the next status line if they were not skipped.
  StandInRTSP srv({Answer(401, "WWW-Authenticate: Basic realm=\"old\"\r\nWWW-Authenticate: Digest realm=\"IP Camera\", "
                               "nonce=\"n0nce\", qop=\"auth\", stale=FALSE\r\n",
                          "unauthorized"),
                   Answer(200, "Content-Type: application/sdp\r\n", "v=0\r\n")});
  // The query in the path and the colon in the password must reach the url and the hash unchanged.
  auto st = RTSPCheck("127.0.0.1", srv.port(), "/live?x=1", "admin", "pa:ss", Fast());
  ASSERT_TRUE(st) << st.error().text();
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  std::string url = fmt::format("rtsp://127.0.0.1:{}/live?x=1", srv.port());
  std::string response =
      MD5(MD5("admin:IP Camera:pa:ss") + ":n0nce:" + MD5("DESCRIBE:" + url));
  EXPECT_EQ(reqs[0], DescribeRequest(url, 1, ""));
  EXPECT_EQ(reqs[1], "DESCRIBE " + url +
                         " RTSP/1.0\r\nCSeq: 2\r\nUser-Agent: Palvenor\r\nAccept: application/sdp\r\n"
                         "Authorization: Digest username=\"admin\", realm=\"IP Camera\", nonce=\"n0nce\", uri=\"" +
                         url + "\", response=\"" + response + "\"\r\n\r\n");
  // One connection for two requests shows that the retry did not dial again.
  EXPECT_EQ(srv.connections(), 1);
}

// Each case gives the answers, the user, the expected text and how many requests the server must
// have seen. The count tells a retry from none: a 401 with a usable challenge and a user takes 2,
// while a 403 or an unusable challenge ends after 1.
TEST(RTSPCheck, Outcomes) {
  struct Case {
    std::string name;
    std::vector<std::string> script;
    std::string user;
    std::string want;  // empty: success
    size_t requests;
  } cases[] = {
      {"200 at once sends no credentials", {Answer(200)}, "admin", "", 1},
      {"401 without a user", {Answer(401, "WWW-Authenticate: Basic realm=\"x\"\r\n")}, "", "the camera wants a login", 1},
      {"Basic", {Answer(401, "WWW-Authenticate: Basic realm=\"x\"\r\n"), Answer(200)}, "admin", "", 2},
      {"a camera insisting on qop", {Answer(401, "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\"\r\n"),
                                     Answer(401, "WWW-Authenticate: Digest realm=\"r\", nonce=\"n2\", qop=\"auth\"\r\n")},
       "admin", "the camera rejected the login", 2},
      {"lower-case digest", {Answer(401, "WWW-Authenticate: digest realm=\"r\", nonce=\"n\"\r\n")}, "admin",
       "the camera uses an authentication method this client does not support", 1},
      {"lower-case basic", {Answer(401, "WWW-Authenticate: basic realm=\"r\"\r\n")}, "admin",
       "the camera uses an authentication method this client does not support", 1},
      {"Digest without a nonce", {Answer(401, "WWW-Authenticate: Digest realm=\"r\"\r\n")}, "admin",
       "the camera uses an authentication method this client does not support", 1},
      {"Digest with an unquoted nonce", {Answer(401, "WWW-Authenticate: Digest realm=\"r\", nonce=abc\r\n")}, "admin",
       "the camera uses an authentication method this client does not support", 1},
      {"401 without a challenge", {Answer(401)}, "admin",
       "the camera uses an authentication method this client does not support", 1},
      {"403 at once, no retry", {Answer(403)}, "admin", "the camera rejected the login", 1},
      {"404", {Answer(404)}, "", "the camera has no stream at /live", 1},
      {"500", {Answer(500)}, "", "the camera answered 500", 1},
      {"HTTP server", {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, "", "the camera did not answer RTSP on port {}", 1},
      {"status not a number", {"RTSP/1.0 2OO OK\r\n\r\n"}, "", "the camera did not answer RTSP on port {}", 1},
      {"closed after the request", {"RTSP/1.0 200"}, "", "the camera did not answer RTSP on port {}", 1},
      {"too many header lines", {[] {
         std::string a = "RTSP/1.0 200 OK\r\n";
         // 500 lines are well over the 100 that ReadAnswer accepts, so the 200 in the status line
         // does not help.
         for (int i = 0; i < 500; ++i) a += "X: y\r\n";
         return a + "\r\n";
       }()}, "", "the camera did not answer RTSP on port {}", 1},
  };
  for (const auto& c : cases) {
    StandInRTSP srv(c.script);
    auto st = RTSPCheck("127.0.0.1", srv.port(), "/live", c.user, "pw", Fast());
    // The text may hold {} for the port, known only once the server listens; fmt ignores the
    // argument where there is no {}.
    std::string want = fmt::format(fmt::runtime(c.want), srv.port());
    if (want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().text(), want) << c.name;
    }
    auto reqs = srv.requests();
    EXPECT_EQ(reqs.size(), c.requests) << c.name;
    // The first request carries no credentials, even when a user is given.
    if (!reqs.empty()) EXPECT_EQ(reqs[0].find("Authorization"), std::string::npos) << c.name;
    // The expected value is the Base64 form of "admin:pw", the case's user and the password passed
    // above.
    if (c.name == "Basic" && reqs.size() == 2)
      EXPECT_NE(reqs[1].find("\r\nAuthorization: Basic YWRtaW46cHc=\r\n"), std::string::npos);
  }
}

TEST(RTSPCheck, SilentServerTimesOutAtTheDeadline) {
  // The empty answer keeps the connection open without sending a byte, so the check has to wait
  // for its deadline.
  StandInRTSP srv({""});
  auto start = std::chrono::steady_clock::now();
  auto st = RTSPCheck("127.0.0.1", srv.port(), "/live", "", "", Fast(300ms));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), fmt::format("the camera did not answer RTSP on port {}", srv.port()));
  // The lower bound holds because start is taken before the dial and the deadline begins after it.
  EXPECT_GE(took, 300ms);
}

// An endless header line is cut at its cap, long before the deadline.
TEST(RTSPCheck, EndlessHeaderLineIsCut) {
  StandInRTSP srv({"ENDLESS"});
  auto start = std::chrono::steady_clock::now();
  // With a deadline of 60 s, an end within 30 s shows that the line cap stopped the check and not
  // the clock.
  auto st = RTSPCheck("127.0.0.1", srv.port(), "/live", "", "", Fast(60s));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), fmt::format("the camera did not answer RTSP on port {}", srv.port()));
  EXPECT_LT(took, 30s);
}

// A failed dial has its own text, different from that of a port that accepts the connection but
// speaks no RTSP.
TEST(RTSPCheck, ClosedPort) {
  int port = StandInServer::ClosedPort();
  auto st = RTSPCheck("127.0.0.1", port, "/live", "", "", Fast());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), fmt::format("port {} on the camera does not answer", port));
}

// Each case breaks one argument and leaves the others valid, so the text shows which check refused
// it. The ports 0 and 65536 lie just outside 1 to 65535, and the user of 65 plain letters is
// refused for its length.
TEST(RTSPCheck, ArgumentsRefusedBeforeAnyConnection) {
  StandInRTSP srv({Answer(200)});
  struct Case {
    std::string host;
    long long port;
    std::string path, user, want;
  } cases[] = {
      {"a:b", srv.port(), "/live", "", "invalid host \"a:b\""},
      {"127.0.0.1", 0, "/live", "", "invalid port 0"},
      {"127.0.0.1", 65536, "/live", "", "invalid port 65536"},
      {"127.0.0.1", srv.port(), "live", "", "invalid stream path \"live\""},
      {"127.0.0.1", srv.port(), "/a b", "", "invalid stream path \"/a b\""},
      {"127.0.0.1", srv.port(), "/live", std::string(65, 'u'), "invalid user \"" + std::string(65, 'u') + "\""},
      {"127.0.0.1", srv.port(), "/live", "a@b", "invalid user \"a@b\""},
      {"127.0.0.1", srv.port(), "/live", "a b", "invalid user \"a b\""},
  };
  for (const auto& c : cases) {
    auto st = RTSPCheck(c.host, c.port, c.path, c.user, "pw", Fast());
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().text(), c.want);
  }
  // The server was ready to answer 200, so a count of 0 shows that the refusals came before the
  // dial.
  EXPECT_EQ(srv.connections(), 0);
}

TEST(RTSPAuthHeader, Forms) {
  EXPECT_EQ(rtspAuthHeader("Basic realm=\"x\"", "admin", "pw", "DESCRIBE", "rtsp://h:554/p"), "Basic YWRtaW46cHc=");
  // Without a realm the first hash covers "u::p", with nothing between the colons.
  std::string want = fmt::format(
      "Digest username=\"u\", realm=\"\", nonce=\"N\", uri=\"rtsp://h:554/p\", response=\"{}\"",
      MD5(MD5("u::p") + ":N:" + MD5("DESCRIBE:rtsp://h:554/p")));
  // A missing realm is empty; names are folded; the last of a name wins.
  EXPECT_EQ(rtspAuthHeader("Digest NONCE=\"x\", nonce=\"N\"", "u", "p", "DESCRIBE", "rtsp://h:554/p"), want);
  EXPECT_EQ(rtspAuthHeader("Digest realm=\"r\", nonce=\"\"", "u", "p", "DESCRIBE", "u"), "");
  EXPECT_EQ(rtspAuthHeader("Negotiate abc", "u", "p", "DESCRIBE", "u"), "");
  // Without a space after the scheme name the prefix does not match.
  EXPECT_EQ(rtspAuthHeader("Digest", "u", "p", "DESCRIBE", "u"), "");
}

}  // namespace
}  // namespace palvenor::camera
