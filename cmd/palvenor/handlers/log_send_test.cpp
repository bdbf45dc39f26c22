/*
 * Sends log tails through RouteCommand to an HTTPS server on the loopback address and inspects the
 * requests it recorded. The fixture makes the certificates, starts the server and points
 * parts.log_drop at it, trusting the test's own authority. A test chooses the reply by assigning
 * `answer` before a command, and the request list grows through the test, so its length shows
 * whether a command reached the server. The file name rules are tested apart, without a server.
 */
#include <zlib.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/palvenor/handlers/commands.h"
#include "cmd/palvenor/handlers/parts.h"
#include "cmd/palvenor/handlers/log_commands.h"
#include "cmd/palvenor/handlers/screen_commands.h"
#include "cmd/palvenor/screens/test_support.h"
#include "intern/httpclient/testing/https_server.h"
#include "tools/central-sim/test_ca.h"

namespace palvenor::handlers {
namespace {

using palvenor::testing::LoopbackHTTPServer;
using palvenor::testing::LoopbackHTTPSServer;
using palvenor::testing::SeenRequest;

// Unpacks a gzip stream in rounds of up to 64 KiB. The loop ends at the first code other than
// Z_OK, and only Z_STREAM_END passes, so a body cut short fails the test. The checks are EXPECT
// because googletest's ASSERT macros need a function returning void.
std::string Gunzip(const std::string& in) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

class LogSendTest : public ::testing::Test, public screens::testing::ScreenFixture {
 protected:
  // The command line's parts, with this test's stand-ins.
  CommandParts parts;
  // The order matters: the server needs the certificates, and the target needs the server's
  // address and the authority's certificate. No log is written here, so that a test can start
  // without one.
  void SetUp() override {
    InstallLogCommands();
    parts.screen_env = [this] { return MakeEnv(); };
    std::filesystem::create_directories(dir.path() + "/var/log/palvenor");
    models::Config cfg;
    // The blanks and the slash must be cleaned out of the upload's name, and the empty build makes
    // the name fall back to the program's own.
    cfg.NodeID = " node 7/x ";
    cfg.Build = "";
    testutil::WriteFile(dir.path() + "/etc/palvenor/config.json", models::EncodeConfigFile(cfg));
    auto made = centralsim::MakeTestCertificates({"127.0.0.1"});
    ASSERT_TRUE(made);
    certs = *made;
    // The handler reads `answer` at each request, so a later assignment takes effect without a new
    // server.
    server = std::make_unique<LoopbackHTTPSServer>(certs.server_cert_pem, certs.server_key_pem,
                                                   [this](const SeenRequest&) { return answer; });
    parts.log_drop = LogDropTarget{server->url("/drop/"), {.trusted_ca_pem = certs.ca_cert_pem}};
  }
  // Numbers the lines from 1, so a tail shows by its text where it begins. Without the last
  // newline, `lines` must be at least 1, as pop_back needs a character to remove.
  void WriteLog(int lines, bool last_newline = true) {
    std::string log;
    for (int i = 1; i <= lines; ++i) log += fmt::format("line {}\n", i);
    if (!last_newline) log.pop_back();
    testutil::WriteFile(paths::GetPaths().LogFile, log);
  }

  centralsim::TestCertificates certs;
  std::unique_ptr<LoopbackHTTPSServer> server;
  // The blanks and newline around the text let a test see that the reply is trimmed before it is
  // printed.
  std::string answer = LoopbackHTTPServer::Response(200, "  stored as ticket 42 \n");
};

TEST_F(LogSendTest, PutsTheGzippedTail) {
  WriteLog(10, false);
  ASSERT_TRUE(RouteCommand(parts, {"log", "send", "3"}, true));
  auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "PUT");
  // The fixed clock's local time, as the program formats it.
  const Time now = screens::testing::FixedNow();
  const std::string name = logSendName(screens::LocalConfig(MakeEnv()), "261003.1043", now);
  // The expected name comes from the same function as the real one, so this literal prefix is what
  // catches an error they would share.
  EXPECT_TRUE(name.starts_with("node7x-261003.1043-2603")) << name;
  EXPECT_EQ(r.target, "/drop/" + name);
  EXPECT_EQ(r.Header("Content-Type"), "application/gzip");
  EXPECT_EQ(r.Header("User-Agent"), "Palvenor-Client/" + paths::TrimSpace(paths::Version()));
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(Gunzip(r.body), "line 8\nline 9\nline 10\n");
  // Three short lines compress to less than 1024 bytes, and the whole-number division prints that
  // as 0 KB.
  EXPECT_EQ(Take(), fmt::format("Sending 3 lines (0 KB gzipped) as {}\nDrop server: stored as ticket 42\n", name));
}

TEST_F(LogSendTest, CountsAndTheCap) {
  // There is no log yet, so getting the count error and not the "empty or unreadable" one shows
  // that the count is checked first.
  for (std::string bad : {"0", "many", "-3", "5x"}) {
    auto r = RouteCommand(parts, {"log", "send", bad}, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "log send: expected a line count, got \"" + bad + "\"");
  }
  EXPECT_TRUE(server->requests().empty());
  auto empty = RouteCommand(parts, {"log", "send"}, true);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "log send: " + paths::GetPaths().LogFile + " is empty or unreadable");

  WriteLog(200005);
  ASSERT_TRUE(RouteCommand(parts, {"log", "send", "500000"}, true));
  ASSERT_EQ(server->requests().size(), 1u);
  std::string text = Gunzip(server->requests()[0].body);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 200000);
  EXPECT_TRUE(text.starts_with("line 6\n"));
  EXPECT_THAT(Take(), ::testing::StartsWith("Sending 200000 lines ("));
  // Without a word: 5000 lines.
  ASSERT_TRUE(RouteCommand(parts, {"log", "send"}, true));
  // Index 1 because the capped upload above is still in the list.
  text = Gunzip(server->requests()[1].body);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5000);
}

TEST_F(LogSendTest, RefusalsRedirectsAndUntrustedServers) {
  WriteLog(5);
  answer = LoopbackHTTPServer::Response(413, "too big, sorry\n");
  auto refused = RouteCommand(parts, {"log", "send"}, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "log send: 413 Request Entity Too Large: too big, sorry");

  LoopbackHTTPServer elsewhere([](const SeenRequest&) { return LoopbackHTTPServer::Response(200, "took it"); });
  // The redirect leads back to the same server, so following it would show up as a third request.
  answer = LoopbackHTTPServer::Response(307, "", "Location: " + server->url("/other") + "\r\n");
  auto moved = RouteCommand(parts, {"log", "send"}, true);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(), "log send: 307 Temporary Redirect: ");
  EXPECT_EQ(server->requests().size(), 2u);  // the redirect was not followed

  // Without the test authority the certificate cannot be verified. The handshake fails before any
  // request is sent, and the count stays at 2.
  parts.log_drop = LogDropTarget{server->url("/drop/"), {}};
  auto untrusted = RouteCommand(parts, {"log", "send"}, true);
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().text().starts_with("log send: executing request: ")) << untrusted.error().text();
  EXPECT_EQ(server->requests().size(), 2u);
}

TEST(LogSendName, Parts) {
  // The accented letter is two bytes in UTF-8, and both are dropped.
  EXPECT_EQ(sanitizeNamePart("  a b/c\u00e9-d.e_f!  "), "abc-d.e_f");
  models::Config cfg;
  const Time t = Time::FromUnix(1773489600);  // 2026-03-14 12:00:00 UTC
  // Stops after the date because the hour depends on the machine's time zone. Noon UTC keeps the
  // same date for offsets from -12:00 up to just under +12:00.
  EXPECT_TRUE(logSendName(cfg, "", t).starts_with("unknown-nobuild-260314."));
  cfg.NodeID = "n1";
  cfg.Build = " 270101.0900 ";
  EXPECT_TRUE(logSendName(cfg, "own", t).starts_with("n1-270101.0900-")) << logSendName(cfg, "own", t);
  // An empty configured build lets the one passed in take its place, which the set value above had
  // overruled.
  cfg.Build = "";
  EXPECT_TRUE(logSendName(cfg, "own", t).starts_with("n1-own-"));
  EXPECT_TRUE(logSendName(cfg, "own", t).ends_with(".log.gz"));
}

}  // namespace
}  // namespace palvenor::handlers
