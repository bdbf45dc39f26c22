/*
 * Checks release comparison, shell quoting and the install command as plain functions, then drives
 * whole upgrades through runUpgrade against a loopback HTTPS server. The fixture swaps PATH for a
 * directory of small scripts that log their arguments, so a test chooses the host by which tools
 * exist and what they print. A test sets up tools and published files first, runs the upgrade,
 * then reads the result, the messages, the call log and the cache directory. RpmHost builds on the
 * same fixture to act as an rpm server.
 */
#include "intern/upgrade/install.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "intern/httpclient/testing/https_server.h"
#include "intern/testutil/testutil.h"
#include "tools/central-sim/test_ca.h"

namespace palvenor::upgrade {
namespace {

using palvenor::testing::LoopbackHTTPServer;
using palvenor::testing::LoopbackHTTPSServer;
using palvenor::testing::SeenRequest;
using ::testing::HasSubstr;

// Each pair is also compared the other way round, so every row checks that swapping the arguments
// flips the sign.
TEST(CompareEVR, Table) {
  struct Case {
    std::string a, b;
    int want;
  };
  // Fields compare as numbers, so 1.3.3 is older than 1.3.10 although "3" sorts after "10" as
  // text. Empty fields are skipped ("1..3--1" equals "1.3.1"), a missing field is older than a
  // present one, even a 0, and the distribution tags el9 and fc40 do not decide the order.
  const std::vector<Case> cases = {
      {"1.3.3-1", "1.3.10-1", -1}, {"1.3.3", "1.3.3-1", -1},      {"1.3.3-1.el9", "1.3.3-1.el9", 0},
      {"1.4.0-1", "1.3.9-7", 1},   {"1..3--1", "1.3.1", 0},        {"", "", 0},
      {"", "0", -1},               {"1.3.3-1.el9", "1.3.3-1.fc40", 0}, {"2", "10", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compareEVR(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(compareEVR(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(InstallCommand, Table) {
  struct Case {
    std::string kind, file, verb;
    bool dnf, swap;
    std::string want;
  };
  // Every expected command saves the tool's status in s before rm runs, since rm would otherwise
  // replace $? and hide a failed install. The directory removed is the parent of the package file.
  // The last row puts a quote, $(x) and backticks in the path to show that both the file and its
  // directory are quoted.
  const std::vector<Case> cases = {
      {"deb", "/c/pkg-1/p.deb", "", false, false,
       "trap '' HUP; DEBIAN_FRONTEND=noninteractive apt-get install -y --reinstall --allow-downgrades "
       "--no-install-recommends -o DPkg::Lock::Timeout=300 '/c/pkg-1/p.deb'; s=$?; rm -rf '/c/pkg-1'; exit $s"},
      {"rpm", "/c/pkg-1/p.rpm", "install", true, true,
       "trap '' HUP; dnf install -y --allowerasing '/c/pkg-1/p.rpm'; s=$?; rm -rf '/c/pkg-1'; exit $s"},
      {"rpm", "/c/pkg-1/p.rpm", "downgrade", false, false,
       "trap '' HUP; yum downgrade -y '/c/pkg-1/p.rpm'; s=$?; rm -rf '/c/pkg-1'; exit $s"},
      {"tgz", "/c/pkg-1/p.tgz", "", false, false,
       "trap '' HUP; tar -xzf '/c/pkg-1/p.tgz' -C /usr/local/bin && (systemctl restart palvenor 2>/dev/null || "
       "/usr/local/bin/palvenor install); s=$?; rm -rf '/c/pkg-1'; exit $s"},
      {"deb", "/c/it's $(x)/p`q`.deb", "", false, false,
       "trap '' HUP; DEBIAN_FRONTEND=noninteractive apt-get install -y --reinstall --allow-downgrades "
       "--no-install-recommends -o DPkg::Lock::Timeout=300 '/c/it'\\''s $(x)/p`q`.deb'; s=$?; rm -rf '/c/it'\\''s "
       "$(x)'; exit $s"},
  };
  for (const auto& c : cases) EXPECT_EQ(installCommand(c.kind, c.file, c.verb, c.dnf, c.swap), c.want);
}

// Runs each text through a real shell and compares what printf wrote, so the quoting is judged by
// the shell's own reading and not by an expected spelling. The texts cover quotes, a newline,
// substitutions, globs and a backslash.
TEST(ShellQuote, TheShellReadsBackTheSameText) {
  for (std::string s : {"plain", "it's", "''", "a b\tc\nd", "$(id) `id` ; | & * ? \\ \""}) {
    testutil::TempDir dir;
    auto r = std::system(("printf %s " + ShellQuote(s) + " > " + dir.file("out")).c_str());
    ASSERT_EQ(r, 0);
    EXPECT_EQ(testutil::ReadFile(dir.file("out")), s);
  }
}

// Hashes with the one-shot SHA256 call, apart from the streaming digest in downloadVerified, so
// the expected value does not come from the code under test.
std::string Sha256Hex(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  std::string hex;
  for (unsigned char c : d) hex += fmt::format("{:02x}", c);
  return hex;
}

// Stand-in package tools on a PATH of their own: each records its argument
// vector in a log, one line per call ("tool [arg] [arg]"), then does what
// the test wrote for it. bash, rm and friends are the real programs.
class UpgradeRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin = dir.file("bin");
    std::filesystem::create_directories(bin);
    // PATH will hold nothing but this directory, so the real programs that the scripts need are
    // linked in by name. A tool that is neither linked nor written by a test is truly absent,
    // which is how tests take dpkg, dnf or systemd-run away.
    for (const char* real : {"bash", "sh", "rm", "cat", "wc", "true", "tar", "printf", "basename"}) {
      auto found = std::string("/usr/bin/") + real;
      if (!testutil::Exists(found)) found = std::string("/bin/") + real;
      std::filesystem::create_symlink(found, bin + "/" + real);
    }
    // The environment belongs to the whole process, so TearDown must put this value back for the
    // tests that follow.
    saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", bin.c_str(), 1);
    log = dir.file("calls.log");
    testutil::WriteFile(log, "");

    auto made = centralsim::MakeTestCertificates({"127.0.0.1"});
    ASSERT_TRUE(made);
    certs = *made;
    server = std::make_unique<LoopbackHTTPSServer>(certs.server_cert_pem, certs.server_key_pem,
                                                   [this](const SeenRequest& r) {
                                                     // The lookup uses the exact request target, so a
                                                     // wrong channel directory or file name shows up as a
                                                     // 404.
                                                     auto it = answers.find(r.target);
                                                     if (it == answers.end()) {
                                                       return LoopbackHTTPServer::Response(404, "not found");
                                                     }
                                                     return it->second;
                                                   });
    env.base_url = server->url("");
    // Trusting the test authority lets certificate checks stay on while the client talks to
    // 127.0.0.1.
    env.http.trusted_ca_pem = certs.ca_cert_pem;
    env.out = &out;
    env.cache_dir = dir.file("cache/upgrade");
    env.display_manager_unit = dir.file("display-manager.service");
    env.is_root = [] { return true; };
    // An empty answer for every variable keeps the desktop session of the machine running the
    // tests from changing the result.
    env.getenv = [](const char*) { return std::string(); };
    Tool("systemd-run", "while [ \"$1\" != \"--\" ]; do shift; done; shift; exec \"$@\"");
  }
  void TearDown() override { ::setenv("PATH", saved_path.c_str(), 1); }

  // Writes a script that logs its name and bracketed arguments before running body, so a tool that
  // exits with an error still leaves its call in the log. Calling it again for the same name
  // replaces the behaviour, which tests use to change the host halfway.
  void Tool(const std::string& name, const std::string& body) {
    const std::string path = bin + "/" + name;
    // Removing the old entry first drops a link of that name, so the new script is not written
    // through it into a real program.
    std::filesystem::remove(path);
    testutil::WriteFile(path, "#!/bin/sh\n{ printf '%s' \"" + name + "\"; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; "
                                  "echo; } >> '" + log + "'\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
  }
  void NoTool(const std::string& name) { std::filesystem::remove(bin + "/" + name); }

  // Publishes a package at path (under the server) with a manifest.
  void Publish(const std::string& path, const std::string& body, const std::string& manifest) {
    answers[path] = LoopbackHTTPServer::Response(200, body);
    answers[path + ".ver"] = LoopbackHTTPServer::Response(200, manifest);
  }
  // Size and SHA256 are computed from body, so this manifest matches the package; tests that need
  // a mismatch write their own text.
  std::string Manifest(const std::string& body) {
    return fmt::format("Version: 1.4.0\nBuild: 270101.1200\nArch: amd64\nSize: {}\nSHA256: {}\n", body.size(),
                       Sha256Hex(body));
  }
  std::vector<std::string> Calls() {
    std::vector<std::string> lines;
    std::istringstream in(testutil::ReadFile(log));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Also picks up lines that a script body adds itself, such as "apt-get saw 3 bytes", so one
  // apt-get run on the deb host counts as two.
  std::vector<std::string> CallsOf(const std::string& tool) {
    std::vector<std::string> out;
    for (auto& l : Calls()) {
      if (l.starts_with(tool + " ") || l == tool) out.push_back(l);
    }
    return out;
  }
  // Entries of the cache directory besides the lock file.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> names;
    // With the error code a missing directory reads as empty, so a run refused before the cache
    // directory exists counts as leaving nothing.
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(env.cache_dir, ec)) {
      if (e.path().filename() != "lock") names.push_back(e.path().filename());
    }
    return names;
  }
  // A deb host with palvenor-client installed without the desktop program.
  void HeadlessDebHost() {
    // Any other query exits 0, so "-s palvenor-client" reports an installed package, while the
    // file list lacks "/palvenor-ui" and marks the host as headless.
    Tool("dpkg", "case \"$1 $2\" in '-s palvenor-cli') exit 1;; '-L palvenor-client') echo /usr/bin/palvenor;; esac");
    // The empty loop leaves f at the last argument, the package path. Logging its size proves that
    // the download is still there when the package tool runs, before the script removes it.
    Tool("apt-get", "for f; do :; done; printf 'apt-get saw %s bytes\\n' $(wc -c < \"$f\") >> '" + log + "'");
  }

  testutil::TempDir dir;
  std::string bin, log, saved_path;
  centralsim::TestCertificates certs;
  std::map<std::string, std::string> answers;
  // Declared after answers, so it is destroyed first and the handler cannot read a map that is
  // already gone.
  std::unique_ptr<LoopbackHTTPSServer> server;
  std::ostringstream out;
  UpgradeEnv env;
};

TEST_F(UpgradeRunTest, DebHeadlessTakesTheCLIPackage) {
  HeadlessDebHost();
  const std::string body(50000, 'd');
  Publish("/linux/palvenor-cli-linux_latest_amd64.deb", body, Manifest(body));
  auto r = runUpgrade("latest", false, env);
  ASSERT_TRUE(r) << r.error().text() << "\n" << out.str();
  // The whole text is compared, so this fixes the order of the messages as well as their wording.
  EXPECT_EQ(out.str(),
            "No desktop detected (server/headless) -> CLI package.\n"
            "Upgrading to latest (CLI mode)...\n"
            "Downloading " + server->url("/linux/palvenor-cli-linux_latest_amd64.deb") + "...\n"
            "Verified 50000 bytes, SHA256 ok (build 270101.1200)\n"
            "Installing (deb)...\n"
            "\nUpgrade complete! Run 'palvenor version' to verify.\n");
  auto apt = CallsOf("apt-get");
  ASSERT_EQ(apt.size(), 2u);
  EXPECT_THAT(apt[0], ::testing::MatchesRegex(
                          "apt-get \\[install\\] \\[-y\\] \\[--reinstall\\] \\[--allow-downgrades\\] "
                          "\\[--no-install-recommends\\] \\[-o\\] \\[DPkg::Lock::Timeout=300\\] \\[.*/cache/upgrade/"
                          "pkg-[A-Za-z0-9]+/palvenor-cli-linux_latest_amd64.deb\\]"));
  EXPECT_EQ(apt[1], "apt-get saw 50000 bytes");
  // The scope test, then the script in a scope of its own.
  auto scope = CallsOf("systemd-run");
  // The first call runs "true" to learn whether a scope can be started; the second carries the
  // install script.
  ASSERT_EQ(scope.size(), 2u);
  EXPECT_EQ(scope[0], "systemd-run [--scope] [--quiet] [--] [true]");
  EXPECT_THAT(scope[1], HasSubstr("systemd-run [--scope] [--quiet] [--] [bash] [-c] [trap '' HUP; "));
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(UpgradeRunTest, WithoutSystemdRunTheScriptRunsUnderBash) {
  HeadlessDebHost();
  NoTool("systemd-run");
  const std::string body = "pkg";
  Publish("/linux/beta/palvenor-client-linux_beta_amd64.deb", body, Manifest(body));
  // Replaces the headless dpkg with one that lists a path containing "/palvenor-ui", so the
  // desktop client package is chosen and fetched from the beta directory.
  Tool("dpkg", "case \"$1 $2\" in '-s palvenor-cli') exit 1;; '-L palvenor-client') echo /opt/palvenor-ui/x;; esac");
  auto r = runUpgrade("beta", false, env);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_THAT(out.str(), ::testing::Not(HasSubstr("No desktop")));
  EXPECT_EQ(CallsOf("apt-get").size(), 2u);
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(UpgradeRunTest, AFailingPackageToolFailsTheRunAndCleansUp) {
  HeadlessDebHost();
  Tool("apt-get", "exit 100");
  const std::string body = "pkg";
  Publish("/linux/palvenor-cli-linux_latest_amd64.deb", body, Manifest(body));
  auto r = runUpgrade("latest", false, env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "upgrade failed: exit status 100");
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(UpgradeRunTest, RefusalsInstallNothingAndLeaveNoFiles) {
  HeadlessDebHost();
  const std::string pkg = "/linux/palvenor-cli-linux_latest_amd64.deb";
  const std::string url = server->url(pkg);
  const std::string body(1000, 'x');
  // downloads tells when the refusal comes: false means that the manifest was enough and the
  // package was not requested.
  struct Case {
    std::string manifest;
    std::string error;
    bool downloads;
  };
  // Each row breaks one thing. The arm64 row has the right digest, so the architecture alone
  // refuses it, and the 999 row also has the right digest, so the size check must catch it. The
  // digest of 64 b's is well formed and passes the parser, failing only once the package has
  // arrived.
  const std::vector<Case> cases = {
      {"Version: 1\nBuild: 2\nSize: 1000\n", "upgrade: " + url + ".ver carries no SHA256; the download cannot be checked",
       false},
      {"Version: 1\nBuild: 2\n", "upgrade: " + url + ".ver carries no Size or SHA256; the download cannot be checked",
       false},
      {"Version: 1\nBuild: 2\nArch: arm64\nSHA256: " + Sha256Hex(body),
       "upgrade: " + url + " is published for arm64, this node is amd64", false},
      {"Version: 1\nBuild: 2\nSHA256: " + std::string(64, 'b'),
       "upgrade: download " + url + ": SHA256 " + Sha256Hex(body).substr(0, 12) +
           " does not match the manifest's bbbbbbbbbbbb",
       true},
      {"Version: 1\nBuild: 2\nSize: 999\nSHA256: " + Sha256Hex(body),
       "upgrade: download " + url + ": got 1000 bytes, the manifest says 999", true},
  };
  for (const auto& c : cases) {
    Publish(pkg, body, c.manifest);
    // The server's request list grows across the loop, so the difference is taken: one request for
    // the manifest, two when the package was fetched as well.
    const size_t before = server->requests().size();
    auto r = runUpgrade("latest", false, env);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(server->requests().size() - before, c.downloads ? 2u : 1u) << c.error;
    EXPECT_TRUE(CallsOf("apt-get").empty());
    EXPECT_TRUE(Leftovers().empty()) << c.error;
  }

  // Nothing is published under archive/ for this version, so the manifest request gets a 404,
  // which callers can tell from other failures.
  auto missing = runUpgrade("1.2.9", false, env);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotPublished(missing.error()));

  // The channel becomes part of a URL and a file name, so empty text, slashes, quotes and shell
  // syntax are refused.
  for (std::string bad : {"", "../x", "a'b", "a/b", "$(id)"}) {
    auto r = runUpgrade(bad, false, env);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().text().starts_with("upgrade: invalid channel ")) << r.error().text();
  }

  env.is_root = [] { return false; };
  auto user = runUpgrade("latest", false, env);
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().text(), "upgrade needs root: sudo palvenor upgrade");
}

TEST_F(UpgradeRunTest, TheLockStopsASecondUpgrade) {
  HeadlessDebHost();
  const std::string body = "pkg";
  Publish("/linux/palvenor-cli-linux_latest_amd64.deb", body, Manifest(body));
  std::filesystem::create_directories(env.cache_dir);
  // flock locks belong to the open file description, so this separate open conflicts with the
  // upgrade's own even inside one process. O_CLOEXEC keeps the tools started meanwhile from
  // inheriting the descriptor and holding the lock after the close below.
  int held = ::open((env.cache_dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  auto r = runUpgrade("latest", false, env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "upgrade: another upgrade is running");
  EXPECT_TRUE(CallsOf("apt-get").empty());
  EXPECT_TRUE(Leftovers().empty());
  ::close(held);
  // Released: the next run goes through.
  auto again = runUpgrade("latest", false, env);
  EXPECT_TRUE(again) << again.error().text();
}

// An rpm server without a desktop whose installed palvenor-client knows the
// swap: the CLI package replaces it through dnf.
class RpmHost : public UpgradeRunTest {
 protected:
  void SetUp() override {
    UpgradeRunTest::SetUp();
    NoTool("dpkg");
    // A default target of multi-user.target marks the host as a server without a desktop.
    Tool("systemctl", "case \"$1\" in get-default) echo multi-user.target;; esac");
    Tool("dnf", "");
    Tool("yum", "");
    rpm_body = "rpm bytes";
    Publish("/linux/palvenor-cli-linux_latest_amd64.rpm", rpm_body, Manifest(rpm_body));
    Publish("/linux/palvenor-client-linux_latest_amd64.rpm", rpm_body, Manifest(rpm_body));
  }
  // installed: "palvenor-client" version-release, file: the downloaded
  // package's name and version-release.
  void Rpm(const std::string& installed_evr, const std::string& file_name, const std::string& file_evr) {
    // "$*" joins the arguments with spaces, so each pattern is a full command line, and the
    // trailing * stands for the path of the downloaded file. The scripts query mentions
    // palvenor-cli, which is what makes the swap acceptable. A query not listed exits 1, as for a
    // package that is not installed.
    Tool("rpm", "case \"$*\" in\n"
                "  '-q palvenor-cli') exit 1;;\n"
                "  '-q --scripts palvenor-client') echo 'preun: rpm -q palvenor-cli >/dev/null || true';;\n"
                "  '-qp --queryformat %{NAME} '*) printf '" + file_name + "';;\n"
                "  '-qp --queryformat %{VERSION}-%{RELEASE} '*) printf '" + file_evr + "';;\n"
                "  '-q --queryformat %{VERSION}-%{RELEASE} palvenor-client') printf '" + installed_evr + "';;\n"
                "  *) exit 1;;\n"
                "esac");
  }
  std::string rpm_body;
};

TEST_F(RpmHost, SwapsToTheCLIPackageWithDnf) {
  Rpm("1.3.3-1", "palvenor-cli", "1.4.0-1");
  auto r = runUpgrade("latest", false, env);
  ASSERT_TRUE(r) << r.error().text() << out.str();
  EXPECT_THAT(out.str(), HasSubstr("No desktop detected (server/headless) -> CLI package.\n"));
  auto dnf = CallsOf("dnf");
  ASSERT_EQ(dnf.size(), 1u);
  // The file's name differs from the installed package, so dnf gets --allowerasing, which lets it
  // remove the old package in the same transaction.
  EXPECT_THAT(dnf[0], ::testing::MatchesRegex("dnf \\[install\\] \\[-y\\] \\[--allowerasing\\] \\[.*/palvenor-cli-linux_latest_amd64.rpm\\]"));
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(RpmHost, ASwapWithoutDnfFailsBeforeRunningAnything) {
  Rpm("1.3.3-1", "palvenor-cli", "1.4.0-1");
  // yum is still present, but it must not be used for a swap; the empty systemd-run log shows that
  // even the scope test was not reached.
  NoTool("dnf");
  auto r = runUpgrade("latest", false, env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "upgrade: switching between palvenor-client and palvenor-cli needs dnf");
  EXPECT_TRUE(CallsOf("yum").empty());
  EXPECT_TRUE(CallsOf("systemd-run").empty());
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(RpmHost, VerbFollowsTheInstalledRelease) {
  // Reporting a desktop session selects palvenor-client, the package already installed, so no swap
  // is involved and only the versions decide the verb.
  env.getenv = [](const char* name) { return std::string(name) == "XDG_CURRENT_DESKTOP" ? "GNOME" : ""; };
  struct Case {
    std::string installed, file, verb;
  };
  // From 1.4.0-1 to 1.3.9-7 the second field decides, 3 against 4, so the larger 9 and 7 do not
  // matter. The last row needs numeric order as well, with 1.3.10 older than 1.4.0.
  for (const auto& c : std::vector<Case>{{"1.4.0-1", "1.3.9-7", "downgrade"},
                                         {"1.4.0-1", "1.4.0-1", "reinstall"},
                                         {"1.3.10-1", "1.4.0-1", "install"}}) {
    Rpm(c.installed, "palvenor-client", c.file);
    // Emptying the log each round keeps the count of one dnf call per case.
    testutil::WriteFile(log, "");
    auto r = runUpgrade("latest", false, env);
    ASSERT_TRUE(r) << r.error().text();
    auto dnf = CallsOf("dnf");
    ASSERT_EQ(dnf.size(), 1u);
    // The path follows directly after [-y], which also shows that --allowerasing is absent.
    EXPECT_THAT(dnf[0], HasSubstr("dnf [" + c.verb + "] [-y] [/")) << c.installed << " -> " << c.file;
  }
}

TEST_F(UpgradeRunTest, NoPackageToolGetsTheArchiveButNoCLIArchive) {
  // With neither dpkg nor rpm on PATH the kind falls back to tgz, and CLI stays false even though
  // the host has no desktop, because there is no CLI archive to fetch.
  auto target = resolveTarget(false, env);
  EXPECT_EQ(target.Kind, "tgz");
  EXPECT_FALSE(target.CLI);
  auto r = runUpgrade("latest", true, env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "CLI-only .tgz packages are not published");
  // The refusal comes while the file name is being built, before any request.
  EXPECT_TRUE(server->requests().empty());
}

// Turns on one sign of a desktop at a time and clears it before the next, so each is shown to be
// enough by itself.
TEST_F(UpgradeRunTest, DesktopTests) {
  NoTool("systemctl");
  EXPECT_FALSE(isDesktop(env));
  testutil::WriteFile(env.display_manager_unit, "");
  EXPECT_TRUE(isDesktop(env));
  std::filesystem::remove(env.display_manager_unit);
  // The spaces around the target name check that the output is trimmed before it is compared.
  Tool("systemctl", "case \"$1\" in get-default) echo ' graphical.target ';; esac");
  EXPECT_TRUE(isDesktop(env));
  // get-default fails here, so the enabled sddm.service has to be what counts as a desktop.
  Tool("systemctl", "case \"$1\" in list-unit-files) echo 'sddm.service enabled';; *) exit 1;; esac");
  EXPECT_TRUE(isDesktop(env));
  Tool("systemctl", "exit 1");
  EXPECT_FALSE(isDesktop(env));
}

}  // namespace
}  // namespace palvenor::upgrade
