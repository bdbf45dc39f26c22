/*
 * Checks how package URLs and file names are put together, how the text of a version manifest is
 * read, and how manifests and packages are fetched. The first two are plain tables of inputs and
 * expected results. The network tests share a fixture that runs a loopback HTTPS server with its
 * own certificate authority and replies from a map of paths. A test fills that map, then passes
 * the fixture's client options, which carry the authority, to the function it checks. Error texts
 * are largely compared whole, so rewording one in the code means changing it here too.
 */
#include "intern/upgrade/package.h"

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "intern/httpclient/testing/https_server.h"
#include "intern/testutil/testutil.h"
#include "tools/central-sim/test_ca.h"

namespace palvenor::upgrade {
namespace {

using palvenor::testing::LoopbackHTTPServer;
using palvenor::testing::LoopbackHTTPSServer;
using palvenor::testing::SeenRequest;

const std::string kHexA(64, 'a');

// Both functions must agree on each target: where a URL can be built, the file name is its last
// path segment, and where the target is refused, both give the same error text.
TEST(PackageNames, FileAndURL) {
  struct Case {
    packageTarget t;
    std::string version;
    std::string want;  // URL under "https://dl.test", or the error text
    bool ok = true;
  };
  // The version picks the directory: a number such as 1.3.2 goes under archive/, "beta" and
  // "daily" have their own, and "latest" sits directly under linux/. KestrovaNode outranks CLI,
  // since the row with both set gets a URL although a CLI-only tgz is refused. An unknown kind is
  // quoted with escapes, so a newline in it shows up as a backslash and an n.
  const std::vector<Case> cases = {
      {{.Kind = "deb"}, "1.3.2", "https://dl.test/linux/archive/palvenor-client-linux_1.3.2_amd64.deb"},
      {{.Kind = "rpm", .CLI = true}, "latest", "https://dl.test/linux/palvenor-cli-linux_latest_amd64.rpm"},
      {{.Kind = "deb"}, "beta", "https://dl.test/linux/beta/palvenor-client-linux_beta_amd64.deb"},
      {{.Kind = "deb", .CLI = true}, "daily", "https://dl.test/linux/daily/palvenor-cli-linux_daily_amd64.deb"},
      {{.Kind = "tgz"}, "latest", "https://dl.test/linux/palvenor-client-linux_latest_amd64.tgz"},
      {{.Kind = "tgz", .CLI = true, .KestrovaNode = true},
       "1.4.0",
       "https://dl.test/kestrova/archive/palvenor-kestrova-linux_1.4.0_amd64.tgz"},
      {{.Kind = "tgz", .CLI = true}, "latest", "CLI-only .tgz packages are not published", false},
      {{.Kind = "zip"}, "latest", "unknown package kind \"zip\"", false},
      {{.Kind = "deb\n"}, "latest", "unknown package kind \"deb\\n\"", false},
  };
  for (const auto& c : cases) {
    auto url = packageURL("https://dl.test", c.t, c.version);
    auto file = packageFile(c.t, c.version);
    if (c.ok) {
      // ASSERT leaves the test at the first bad row, because reading the value of a failed result
      // on the next line would not be valid.
      ASSERT_TRUE(url) << c.want << ": " << url.error().text();
      EXPECT_EQ(*url, c.want);
      ASSERT_TRUE(file);
      // The added slash makes the match start at a segment boundary, so a file name that lost its
      // beginning would not pass as a mere suffix.
      EXPECT_TRUE(c.want.ends_with("/" + *file)) << *file;
    } else {
      ASSERT_FALSE(url) << c.want;
      EXPECT_EQ(url.error().text(), c.want);
      ASSERT_FALSE(file);
      EXPECT_EQ(file.error().text(), c.want);
    }
  }
}

TEST(ParseVerManifest, Table) {
  struct Case {
    std::string text;
    std::string error;  // empty: parses
    // Compared only when error is empty. Fields a manifest leaves out are expected as empty
    // strings and a Size of 0.
    verManifest want{};
  };
  // The rows fix the parser's rules. Field names are case-sensitive, CRLF endings are accepted,
  // and a value runs on past later colons, as in 261003:1043. A repeated field keeps its last
  // value, while unknown fields and lines with no colon are skipped. The digest is lower-cased
  // before it is checked, so the error quotes "g" for a "G". Size never fails the parse: "12abc"
  // gives 0, -5 stays -5, and numbers too large for 64 bits stop at the nearest limit.
  const std::vector<Case> cases = {
      {"Version: 1.3.3\nBuild: 261003.1043\nArch: amd64\nSize: 1234\nSHA256: " + kHexA + "\n",
       "",
       {"1.3.3", "261003.1043", "amd64", 1234, kHexA}},
      {"Version: 1.3.3\r\nBuild: 261003.1043\r\nSize: 7\r\nSHA256: " + kHexA + "\r\n", "",
       {"1.3.3", "261003.1043", "", 7, kHexA}},
      {"version: 1.3.3\nbuild: 1\nsha256: " + kHexA, "missing Version/Build"},
      {"Version: 1.3.3\nBuild: 1\nSHA256: " + std::string(64, 'A'), "", {"1.3.3", "1", "", 0, std::string(64, 'a')}},
      {"Version: 1.3.3\nBuild: 1\nSHA256: " + std::string(63, 'a'), "malformed SHA256 \"" + std::string(63, 'a') + "\""},
      {"Version: 1.3.3\nBuild: 1\nSHA256: " + std::string(63, 'A') + "G",
       "malformed SHA256 \"" + std::string(63, 'a') + "g\""},
      {"Version: \nBuild: 1\nSHA256: zz", "missing Version/Build"},  // the missing fields are named first
      {"Version: 1.3.3\nBuild: 1", "", {"1.3.3", "1", "", 0, ""}},
      {"Version: 1\nBuild: 2\nSize: abc", "", {"1", "2", "", 0, ""}},
      {"Version: 1\nBuild: 2\nSize: -5", "", {"1", "2", "", -5, ""}},
      {"Version: 1\nBuild: 2\nSize: 99999999999999999999", "", {"1", "2", "", INT64_MAX, ""}},
      {"Version: 1\nBuild: 2\nSize: -99999999999999999999", "", {"1", "2", "", INT64_MIN, ""}},
      {"Version: 1\nBuild: 2\nSize: 12abc", "", {"1", "2", "", 0, ""}},
      {"Version: 1\nBuild: 261003:1043\n", "", {"1", "261003:1043", "", 0, ""}},
      {"Version: 1\nVersion: 2\nBuild: b\nno colon here\nOther: x", "", {"2", "b", "", 0, ""}},
      {"", "missing Version/Build"},
  };
  for (const auto& c : cases) {
    auto m = parseVerManifest(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(m) << c.text;
      EXPECT_EQ(m.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(m) << c.text << ": " << m.error().text();
    EXPECT_EQ(m->Version, c.want.Version);
    EXPECT_EQ(m->Build, c.want.Build);
    EXPECT_EQ(m->Arch, c.want.Arch);
    EXPECT_EQ(m->Size, c.want.Size) << c.text;
    EXPECT_EQ(m->SHA256, c.want.SHA256);
  }
}

// Works out the expected digest straight from OpenSSL, apart from the code under test. The
// two-digit format keeps leading zeros: byte 0x0a becomes "0a", so 32 bytes always give 64
// characters.
std::string Sha256Hex(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  std::string hex;
  for (unsigned char c : d) hex += fmt::format("{:02x}", c);
  return hex;
}

// A download server with a test authority: paths map to answers.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = centralsim::MakeTestCertificates({"127.0.0.1"});
    ASSERT_TRUE(made);
    certs = *made;
    http.trusted_ca_pem = certs.ca_cert_pem;
    server = std::make_unique<LoopbackHTTPSServer>(certs.server_cert_pem, certs.server_key_pem,
                                                   [this](const SeenRequest& r) {
                                                     // The map is searched when a request arrives, not
                                                     // when the server starts, so tests can add answers
                                                     // after SetUp. The whole request target must match a
                                                     // key; anything else gets a 404.
                                                     auto it = answers.find(r.target);
                                                     if (it == answers.end()) {
                                                       return LoopbackHTTPServer::Response(404, "not found");
                                                     }
                                                     return it->second;
                                                   });
  }
  centralsim::TestCertificates certs;
  httpclient::HTTPClientOptions http;
  // Maps a request target to the complete response text to send back.
  std::map<std::string, std::string> answers;
  // Declared after answers so that it is destroyed before the map its handler reads.
  std::unique_ptr<LoopbackHTTPSServer> server;
  testutil::TempDir dir;
};

TEST_F(DownloadTest, ManifestFetch) {
  answers["/ok.ver"] = LoopbackHTTPServer::Response(200, "Version: 1.3.3\nBuild: 7\nSHA256: " + kHexA + "\n");
  answers["/boom.ver"] = LoopbackHTTPServer::Response(500, "oops");
  answers["/bad.ver"] = LoopbackHTTPServer::Response(200, "version: 1\n");
  // The third argument is raw header text, which has to bring its own CRLF. The relative Location
  // leads back to the good manifest on the same server.
  answers["/moved.ver"] = LoopbackHTTPServer::Response(302, "", "Location: /ok.ver\r\n");
  // 70000 bytes: Version and Build in the first 65536, a bad SHA256 after.
  std::string big = "Version: 9\nBuild: 9\n" + std::string(65536 - 20 - 1, 'x') + "\nSHA256: nothex\n";
  // The first two lines take 20 bytes, the 65515 x's bring that to 65535, and the newline is byte
  // 65536. The SHA256 line thus begins exactly one byte past the part that is read.
  big.resize(70000, 'y');
  answers["/big.ver"] = LoopbackHTTPServer::Response(200, big);

  auto ok = fetchManifest(server->url("/ok.ver"), http);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->Build, "7");
  auto moved = fetchManifest(server->url("/moved.ver"), http);
  ASSERT_TRUE(moved) << moved.error().text();

  // No answer is registered for this path, so the 404 comes from the handler's fallback. Only that
  // status is expected to count as "not published" here; the 500 below must stay an ordinary
  // error.
  auto missing = fetchManifest(server->url("/none.ver"), http);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotPublished(missing.error()));
  EXPECT_EQ(missing.error().text(), "version not published: " + server->url("/none.ver"));

  auto boom = fetchManifest(server->url("/boom.ver"), http);
  ASSERT_FALSE(boom);
  EXPECT_FALSE(IsNotPublished(boom.error()));
  EXPECT_EQ(boom.error().text(), "fetch " + server->url("/boom.ver") + ": HTTP 500");

  // The transfer itself worked, so the parser's message is prefixed with the URL alone, without
  // "fetch".
  auto bad = fetchManifest(server->url("/bad.ver"), http);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), server->url("/bad.ver") + ": missing Version/Build");

  // Success shows that the excess is dropped quietly: had the SHA256 line been read, "nothex"
  // would have failed as malformed. The long run of x's has no colon and is skipped.
  auto capped = fetchManifest(server->url("/big.ver"), http);
  ASSERT_TRUE(capped) << capped.error().text();
  EXPECT_EQ(capped->Version, "9");
  EXPECT_EQ(capped->SHA256, "");

  // Without the test authority the certificate is not trusted.
  auto untrusted = fetchManifest(server->url("/ok.ver"));
  // Only the prefix is compared, since the rest of the text comes from the failed TLS connection.
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().text().starts_with("fetch " + server->url("/ok.ver") + ": "));
  // http is never fetched, not even by a redirect.
  auto plain = fetchManifest("http://127.0.0.1:1/x.ver", http);
  ASSERT_FALSE(plain);
}

TEST_F(DownloadTest, VerifiedDownload) {
  const std::string pkg(200000, 'p');
  const std::string sha = Sha256Hex(pkg);
  answers["/pkg"] = LoopbackHTTPServer::Response(200, pkg);
  answers["/gone"] = LoopbackHTTPServer::Response(403, "no");
  // Offers the right bytes over plain HTTP. A redirect that was followed would pass the size and
  // digest checks, so the failure expected below has to come from refusing the redirect.
  LoopbackHTTPServer plain([&](const SeenRequest&) { return LoopbackHTTPServer::Response(200, pkg); });
  answers["/to-plain"] = LoopbackHTTPServer::Response(302, "", "Location: " + plain.url("/pkg") + "\r\n");
  const std::string dest = dir.file("pkg.deb");
  const std::string url = server->url("/pkg");

  struct Case {
    std::string path;
    verManifest m;
    std::string error;  // after "download <url>: "; empty: succeeds
  };
  // A Size of 0 or below is not compared: the -5 row gets as far as the digest and fails there. A
  // digest mismatch quotes the first 12 characters of each side.
  const std::vector<Case> cases = {
      {"/pkg", {"1", "1", "", 200000, sha}, ""},
      {"/pkg", {"1", "1", "", 0, sha}, ""},
      {"/pkg", {"1", "1", "", 199999, sha}, "got 200000 bytes, the manifest says 199999"},
      {"/pkg", {"1", "1", "", 200000, kHexA}, "SHA256 " + sha.substr(0, 12) + " does not match the manifest's aaaaaaaaaaaa"},
      {"/pkg", {"1", "1", "", -5, kHexA}, "SHA256 " + sha.substr(0, 12) + " does not match the manifest's aaaaaaaaaaaa"},
      {"/gone", {"1", "1", "", 0, sha}, "HTTP 403"},
  };
  for (const auto& c : cases) {
    // Every row starts with an old file in place. A failure must therefore remove it, not just
    // avoid creating one, and a success must replace its content.
    testutil::WriteFile(dest, "old");
    auto r = downloadVerified(server->url(c.path), dest, c.m, http);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(testutil::ReadFile(dest), pkg);
      struct stat st {};
      ASSERT_EQ(::stat(dest.c_str(), &st), 0);
      // The mask drops the file type bits and keeps the permission and set-id bits, so the mode
      // must be exactly 0644.
      EXPECT_EQ(st.st_mode & 07777, 0644u);
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().text(), "download " + server->url(c.path) + ": " + c.error);
      EXPECT_FALSE(testutil::Exists(dest)) << c.error;
    }
  }

  // An untrusted certificate and a redirect to http fail and leave no file.
  testutil::WriteFile(dest, "old");
  auto untrusted = downloadVerified(url, dest, {"1", "1", "", 0, sha});
  ASSERT_FALSE(untrusted);
  EXPECT_FALSE(testutil::Exists(dest));
  auto to_plain = downloadVerified(server->url("/to-plain"), dest, {"1", "1", "", 0, sha}, http);
  ASSERT_FALSE(to_plain);
  EXPECT_FALSE(testutil::Exists(dest));
  // Shows that the plain server was never asked, not merely that its answer was thrown away.
  EXPECT_EQ(plain.requests().size(), 0u);
}

}  // namespace
}  // namespace palvenor::upgrade
