/*
 * Exercises the service from the outside, over real sockets. Most tests start a Server inside the
 * test process, take its port and send it HTTP, HTTPS or websocket traffic through the clients of
 * test_client.h; the ControlTest case scripts nodes and faults over HTTP and then checks what a
 * download returns. The ProgramTest cases spawn the built binary instead and judge it by its
 * output, its answers and its exit status. Listen ports are picked by the system, so a test has to
 * learn the port before it can send anything.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "intern/testutil/testutil.h"
#include "tools/central-sim/sim_testing.h"
#include "tools/central-sim/test_ca.h"

// POSIX leaves this declaration to the program; posix_spawn gets it so that the child runs with
// the test's own environment.
extern char** environ;

namespace palvenor::centralsim::testing {
namespace {

using namespace std::chrono_literals;

TEST(TLSTest, ServesHTTPSWithCertificateFromTestCA) {
  auto certs = MakeTestCertificates({"127.0.0.1", "localhost"});
  ASSERT_TRUE(certs) << certs.error().text();
  ServerOptions options;
  options.tls_cert_pem = certs->server_cert_pem;
  options.tls_key_pem = certs->server_key_pem;
  auto server = Server::Start(TestAccount(), options);
  ASSERT_TRUE(server) << server.error().text();
  EXPECT_TRUE((*server)->BaseURL().starts_with("https://127.0.0.1:"));

  ClientTLS trust{certs->ca_cert_pem, ""};
  auto ok = SendRequest("127.0.0.1", (*server)->port(), "POST", "/api/ping", "{}", {}, &trust);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(json::parse(ok->body)["service"], "palvenor-config");

  // Another CA, or a name the certificate does not carry, is refused.
  auto other = MakeTestCertificates({"127.0.0.1"});
  ASSERT_TRUE(other);
  // This client has the right name but the wrong CA, the next one the right CA but the wrong name,
  // so each refusal has a single cause.
  ClientTLS wrong_ca{other->ca_cert_pem, ""};
  EXPECT_FALSE(SendRequest("127.0.0.1", (*server)->port(), "POST", "/api/ping", "{}", {}, &wrong_ca));
  ClientTLS wrong_name{certs->ca_cert_pem, "central.example.com"};
  EXPECT_FALSE(SendRequest("127.0.0.1", (*server)->port(), "POST", "/api/ping", "{}", {}, &wrong_name));
  // Plain HTTP to the TLS port gets no answer.
  EXPECT_FALSE(SendRequest("127.0.0.1", (*server)->port(), "POST", "/api/ping", "{}"));
}

TEST(TLSTest, HubOverWSS) {
  auto certs = MakeTestCertificates({"127.0.0.1"});
  ASSERT_TRUE(certs) << certs.error().text();
  ServerOptions options;
  options.tls_cert_pem = certs->server_cert_pem;
  options.tls_key_pem = certs->server_key_pem;
  auto server = Server::Start(TestAccount(), options);
  ASSERT_TRUE(server) << server.error().text();
  // The client below speaks for this node under the address "alpha.acme", the node name joined to
  // the account's name.
  ASSERT_TRUE((*server)->central().AddNode({.guid = "g-1", .name = "alpha"}));

  ClientTLS trust{certs->ca_cert_pem, ""};
  auto client = HubTestClient::Connect("127.0.0.1", (*server)->port(), "/api/client/signal", &trust);
  ASSERT_TRUE(client) << client.error().text();
  // TestAccount gives bob a fixed token, so the hub can be tested without a login request first.
  auto answer = (*client)->Authenticate("alpha.acme", "hub.acme", "bob@example.com", "fixed-token-bob");
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, (json{{"auth", "ok"}}));
  ASSERT_TRUE((*client)->Send({{"from", "alpha.acme"}, {"to", "hub.acme"}, {"payload", {{"cmd", "ping"}}}}));
  auto pong = (*client)->Receive(2s);
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["payload"]["cmd"], "pong");

  auto other = MakeTestCertificates({"127.0.0.1"});
  ASSERT_TRUE(other);
  ClientTLS wrong{other->ca_cert_pem, ""};
  EXPECT_FALSE(HubTestClient::Connect("127.0.0.1", (*server)->port(), "/api/client/signal", &wrong));
}

TEST(ServerTest, RefusesBadListenAddressesAndTLSMaterial) {
  // The cases are a string without a port, a port above 65535 and a host that is not a numeric
  // address. Start has to return an error for each instead of a server.
  for (const char* listen : {"nonsense", "127.0.0.1:99999", "no-such-host:80"}) {
    ServerOptions o;
    o.listen = listen;
    EXPECT_FALSE(Server::Start(TestAccount(), o)) << listen;
  }
  // The listen address keeps its valid default here, so the PEM texts are the only thing that can
  // make Start fail.
  ServerOptions o;
  o.tls_cert_pem = "not a certificate";
  o.tls_key_pem = "not a key";
  EXPECT_FALSE(Server::Start(TestAccount(), o));
}

// The scripting API is off by default, so this fixture replaces SetUp to start the server with
// "/sim/" enabled.
class ControlTest : public SimTest {
 protected:
  void SetUp() override { StartServer({.control_api = true}); }
};

TEST_F(ControlTest, ScriptsTheServiceOverHTTP) {
  const std::string guid = "cccccccc-0000-0000-0000-000000000003";
  Post("/sim/nodes", {{"GUID", guid}, {"Name", "gamma"}, {"SecureIP", "10.77.0.50"}});
  Post("/sim/nodes", {{"GUID", guid}}, 400);  // already there
  // Times 1 lets the override hit one request: the first download below gets 503 and the second
  // one passes.
  Post("/sim/override", {{"GUID", guid}, {"Status", 503}, {"Times", 1}});
  Post("/sim/commands", {{"GUID", guid}, {"Commands", {{"message", "hi"}}}});

  std::string token = Login();
  // Request is used instead of Post because only the status matters here; Post would also insist
  // on a JSON body.
  EXPECT_EQ(Request("POST", std::string(kConfigPathPrefix) + guid, DownloadBody(guid, token, "gamma").dump()).status,
            503);
  json answer = Download(guid, token, "gamma");
  EXPECT_EQ(answer["Wireguard.Self"]["SecureIP"], "10.77.0.50");
  EXPECT_EQ(answer["Wireguard.Self"]["Name"], "gamma");
  EXPECT_EQ(answer["Commands"], (json{{"message", "hi"}}));

  ClientReply nodes = Request("GET", "/sim/nodes", "");
  json list = json::parse(nodes.body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["SignalID"], "gamma.acme");
  EXPECT_EQ(list[0]["Registered"], true);

  // The GET of /sim/nodes came after the download, yet the last entry must be the download: calls
  // to the scripting API stay out of this list.
  json requests = json::parse(Request("GET", "/sim/requests", "").body);
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back()["Path"], std::string(kConfigPathPrefix) + guid);
  EXPECT_EQ(requests.back()["Status"], 200);

  // No hub client is connected, so the push is accepted but reaches nobody.
  EXPECT_EQ(Post("/sim/push", {{"Event", "offline"}, {"GUID", guid}})["Delivered"], 0);
  Post("/sim/push", {{"Event", "nonsense"}}, 400);
  Post("/sim/nodes/remove", {{"GUID", guid}});
  Post("/sim/nodes/remove", {{"GUID", guid}}, 404);
  Post("/sim/override", {{"DelayMs", "soon"}}, 400);
}

// Runs the program as its users do and talks to it.
TEST(ProgramTest, RunsStandaloneUntilSignalled) {
  testutil::TempDir dir;
  std::string account = std::string(CENTRAL_SIM_SOURCE_DIR) + "/example-account.json";
  int out[2];
  // Close-on-exec keeps both pipe ends out of the child. The copy that dup2 makes on descriptor 1
  // does not carry the flag, so it survives as the program's standard output.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> args = {CENTRAL_SIM_BIN, "--account",      account, "--listen",
                                   "127.0.0.1:0",   "--tls-test-ca", dir.path()};
  std::vector<char*> argv;
  // The pointers refer to the strings inside args, so args must stay unchanged until posix_spawn
  // has returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, CENTRAL_SIM_BIN, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  // The first line that names the address; log lines come before it.
  std::string text;
  char buf[512];
  std::string::size_type at = std::string::npos;
  // A read can end in the middle of a line, so the loop goes on until the address and the newline
  // after it have both arrived.
  while ((at = text.find("listening on https://")) == std::string::npos || text.find('\n', at) == std::string::npos) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    // End of file means that the program quit early; the assertion below then fails and prints
    // what it wrote.
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ASSERT_NE(at, std::string::npos) << text;
  std::string url = text.substr(at + 13, text.find('\n', at) - at - 13);
  auto port = ParsePort(url.substr(url.rfind(':') + 1));
  ASSERT_TRUE(port) << url;

  // The program writes ca.pem into the directory given with --tls-test-ca, and it has to be there
  // by the time the address is printed.
  ClientTLS trust{testutil::ReadFile(dir.file("ca.pem")), ""};
  // The doubled slash must still lead to /api/ping.
  auto ping = SendRequest("127.0.0.1", *port, "POST", "//api/ping", "{}", {}, &trust);
  ASSERT_TRUE(ping) << ping.error().text();
  EXPECT_EQ(json::parse(ping->body)["status"], "ok");
  auto login = SendRequest("127.0.0.1", *port, "POST", "/api/client/login",
                           R"({"Username":"demo@example.com","Password":"change-me-demo"})", {}, &trust);
  ASSERT_TRUE(login);
  EXPECT_EQ(json::parse(login->body)["AuthToken"], "demo-token-not-secret");

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A process ended by the signal itself would fail WIFEXITED, so the program has to handle
  // SIGTERM and return 0 on its own.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Read the rest of the output: one line a request, never the password.
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  EXPECT_NE(text.find("POST /api/client/login 200"), std::string::npos) << text;
  EXPECT_EQ(text.find("change-me-demo"), std::string::npos);
  // The token handed out by the login must not show up in the output either.
  EXPECT_EQ(text.find("demo-token-not-secret"), std::string::npos);
}

TEST(ProgramTest, BadArgumentsFailWithUsage) {
  // In turn: no account given, an account file that does not exist, an option without its value,
  // and an unknown option.
  for (std::vector<std::string> args : {std::vector<std::string>{"--listen", "127.0.0.1:0"},
                                        {"--account", "/nonexistent/account.json"},
                                        {"--account"},
                                        {"--bogus"}}) {
    // The loop takes args by value because the program path is inserted as argv[0]; args[1] in the
    // failure message is then the first option.
    args.insert(args.begin(), CENTRAL_SIM_BIN);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the child's error output to /dev/null, as only the exit status is checked.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, CENTRAL_SIM_BIN, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << args[1];
  }
}

}  // namespace
}  // namespace palvenor::centralsim::testing
