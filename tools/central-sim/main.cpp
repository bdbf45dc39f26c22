// palvenor-central-sim: the stand-in central service as a program, for the
// multi-node tests and the demo.
//
//   palvenor-central-sim --account FILE --listen ADDR:PORT
//                        [--tls-cert FILE --tls-key FILE | --tls-test-ca DIR]
//                        [--control] [--log-level LEVEL]
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "intern/atomic/atomic.h"
#include "intern/logging/logging.h"
#include "tools/central-sim/server.h"
#include "tools/central-sim/test_ca.h"

using namespace palvenor;
using namespace palvenor::centralsim;

namespace {

constexpr std::string_view kUsage =
    "usage: palvenor-central-sim --account FILE --listen ADDR:PORT\n"
    "         [--tls-cert FILE --tls-key FILE | --tls-test-ca DIR] [--control] [--log-level LEVEL]\n"
    "\n"
    "  --account FILE      account file (JSON): users, network, hub servers, nodes\n"
    "  --listen ADDR:PORT  address to serve on (default 127.0.0.1:8080)\n"
    "  --tls-cert FILE     serve HTTPS/WSS with this certificate chain (PEM)...\n"
    "  --tls-key FILE      ...and this private key (PEM)\n"
    "  --tls-test-ca DIR   serve HTTPS/WSS with a throw-away CA made now; writes\n"
    "                      DIR/ca.pem for clients to trust (host names from --listen)\n"
    "  --control           serve the scripting API under /sim/\n"
    "  --log-level LEVEL   info (default), debug, warn or error\n";

// Binary mode keeps the bytes as they are on disk. The error carries the errno left by the failed
// open.
Result<std::string> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(PathError("open", path, errno));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns 2, which main uses as its exit status for a bad command line; failures after parsing
// exit with 1. The explicit lengths are needed because a string_view need not end in a NUL.
int Usage(std::string_view error) {
  std::fprintf(stderr, "Error: %.*s\n\n%.*s", static_cast<int>(error.size()), error.data(),
               static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Block the stop signals before any thread starts (the logger may start
  // one), so every thread inherits the mask and main alone takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::string account_path, cert_path, key_path, test_ca_dir, level = "info";
  ServerOptions options;
  options.listen = "127.0.0.1:8080";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Takes the next argument and moves i past it, so the loop does not read the value as an
    // option: with --listen at index 1, the value is at 2 and the loop goes on at 3. Without a
    // next argument it returns false and leaves out unchanged.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    bool ok = true;
    if (arg == "--account") {
      ok = value(account_path);
    } else if (arg == "--listen") {
      ok = value(options.listen);
    } else if (arg == "--tls-cert") {
      ok = value(cert_path);
    } else if (arg == "--tls-key") {
      ok = value(key_path);
    } else if (arg == "--tls-test-ca") {
      ok = value(test_ca_dir);
    } else if (arg == "--control") {
      options.control_api = true;
    } else if (arg == "--log-level") {
      ok = value(level);
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(std::string(kUsage).c_str(), stdout);
      return 0;
    } else {
      return Usage(fmt::format("unknown argument {:?}", arg));
    }
    if (!ok) return Usage(fmt::format("{} needs a value", arg));
  }
  if (account_path.empty()) return Usage("--account is required");
  // The two differ in emptiness exactly when one was given without the other.
  if (cert_path.empty() != key_path.empty()) return Usage("--tls-cert and --tls-key go together");
  // Testing the certificate alone is enough, since the check above ensures the key comes with it.
  if (!cert_path.empty() && !test_ca_dir.empty()) return Usage("--tls-test-ca excludes --tls-cert");

  logging::EnableLogging("", logging::ParseLevel(level));
  auto account = LoadAccount(account_path);
  if (!account) {
    std::fprintf(stderr, "Error: %s\n", account.error().text().c_str());
    return 1;
  }
  if (!cert_path.empty()) {
    auto cert = ReadAll(cert_path);
    auto key = ReadAll(key_path);
    // Both files are read before the check; if both fail, the certificate's error is the one
    // printed.
    if (!cert || !key) {
      std::fprintf(stderr, "Error: %s\n", (!cert ? cert.error() : key.error()).text().c_str());
      return 1;
    }
    options.tls_cert_pem = *cert;
    options.tls_key_pem = *key;
  } else if (!test_ca_dir.empty()) {
    auto hp = SplitHostPort(options.listen);
    std::vector<std::string> names = {"localhost", "127.0.0.1"};
    if (hp && !hp->first.empty() && hp->first != "0.0.0.0") names.insert(names.begin(), hp->first);
    auto certs = MakeTestCertificates(names);
    if (!certs) {
      std::fprintf(stderr, "Error: %s\n", certs.error().text().c_str());
      return 1;
    }
    std::string ca_path = test_ca_dir + "/ca.pem";
    // Only the CA certificate is written out, as clients need it to verify the server; the
    // server's own certificate and key are handed over in memory.
    if (auto st = atomic::WriteFile(ca_path, certs->ca_cert_pem, 0644); !st) {
      std::fprintf(stderr, "Error: %s\n", st.error().text().c_str());
      return 1;
    }
    options.tls_cert_pem = certs->server_cert_pem;
    options.tls_key_pem = certs->server_key_pem;
    logging::Infof("central-sim", "test CA written to {}", ca_path);
  }

  auto server = Server::Start(std::move(*account), options);
  if (!server) {
    std::fprintf(stderr, "Error: %s\n", server.error().text().c_str());
    return 1;
  }
  std::printf("palvenor-central-sim listening on %s\n", (*server)->BaseURL().c_str());
  // Piped output is buffered, and main now blocks in sigwait, so without the flush a parent
  // process waiting for this line would not see it.
  std::fflush(stdout);

  int sig = 0;
  // sigwait needs the signals blocked, as done at the top. One that arrived during startup has
  // stayed pending and is taken here at once.
  sigwait(&stop, &sig);
  logging::Infof("central-sim", "stopping on signal {}", sig);
  (*server)->Stop();
  return 0;
}
