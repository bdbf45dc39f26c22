// palvenor-e2e-mesh: the mesh of scripts/demo. Starts the stand-in central
// service with its hub and three agents (up to 24) in network namespaces, waits until
// every node's pwg0 has the other nodes and the hub as peers, prints a table
// per node, pings every other node's tunnel address from each node's own
// tunnel address (one line per pair), and tears everything down on Ctrl-C
// (or at once with --once).
//
//   palvenor-e2e-mesh [--once] [--nodes N] [--timeout SECONDS] [--tag TAG]
//                     [--palvenor PATH] [--central-sim PATH] [--keep-logs]
//   palvenor-e2e-mesh --clean [--tag TAG | --all]
//                     remove the namespaces a killed run of one tag left
//                     (the default tag unless given), or with --all those of
//                     every tag, other live runs' included
//
// Exit status: 0 when every node completed a handshake with the hub and every
// pair answered pings across the tunnel (and, without --once, the run ended
// cleanly); 1 otherwise; 2 for bad usage.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/e2e/harness.h"

using namespace palvenor;
using namespace palvenor::e2e;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kUsage =
    "usage: palvenor-e2e-mesh [--once] [--nodes N] [--timeout SECONDS] [--tag TAG]\n"
    "                         [--palvenor PATH] [--central-sim PATH] [--keep-logs]\n"
    "       palvenor-e2e-mesh --clean [--tag TAG | --all]\n"
    "\n"
    "  --once         bring the mesh up, print the table, ping every pair of nodes\n"
    "                 across the tunnel, tear it down; exit 0 only when every node\n"
    "                 completed a handshake with the hub and every pair answered\n"
    "  --nodes N      number of agents (1 to 24, default 3)\n"
    "  --timeout S    how long to wait for the mesh (default 90)\n"
    "  --tag TAG      name part of the namespaces (default demo)\n"
    "  --keep-logs    keep the run's logs (the directory is printed)\n"
    "  --clean        remove the namespaces a killed run of the tag left\n"
    "                 (default demo, or the one given with --tag)\n"
    "  --all          with --clean: the namespaces of every tag, including\n"
    "                 those of runs still going\n";

const char* const kNames[] = {"alpha",  "bravo",   "charlie", "delta",    "echo",  "foxtrot", "golf",   "hotel",
                              "india",  "juliett", "kilo",    "lima",     "mike",  "november", "oscar", "papa",
                              "quebec", "romeo",   "sierra",  "tango",    "uniform", "victor", "whiskey", "xray"};
constexpr int kMaxNodes = static_cast<int>(std::size(kNames));

volatile sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

std::string Ago(int64_t when) {
  if (when == 0) return "never";
  int64_t secs = static_cast<int64_t>(std::time(nullptr)) - when;
  if (secs < 0) secs = 0;
  return fmt::format("{}s ago", secs);
}

std::string ShortKey(const std::string& key) { return key.size() > 10 ? key.substr(0, 10) + ".." : key; }

void PrintTable(const Mesh& mesh) {
  for (const auto& n : mesh.nodes()) {
    WgView v = mesh.Inspect(*n);
    std::string tunnel = v.addresses.empty() ? "-" : fmt::format("{}", fmt::join(v.addresses, ","));
    std::printf("\n%s  tunnel %s  underlay %s  pwg0 %s\n", n->name.c_str(), tunnel.c_str(), n->box->address().c_str(),
                !v.exists ? "missing" : (v.up ? "up" : "down"));
    std::printf("  %-9s %-12s %-22s %s\n", "PEER", "KEY", "ENDPOINT", "LATEST HANDSHAKE");
    for (const auto& p : v.peers) {
      std::string name = mesh.NameOfKey(p.public_key);
      std::printf("  %-9s %-12s %-22s %s\n", name.empty() ? "?" : name.c_str(), ShortKey(p.public_key).c_str(),
                  p.endpoint.c_str(), Ago(p.latest_handshake).c_str());
    }
  }
  std::printf("\n");
  std::fflush(stdout);
}

// The node's tunnel address on pwg0 without its prefix length ("" when none).
std::string TunnelAddress(const Mesh& mesh, const Node& node) {
  for (const auto& a : mesh.Inspect(node).addresses) {
    if (a.starts_with("10.77.0.")) return a.substr(0, a.find('/'));
  }
  return "";
}

// "3 received" and "rtt min/avg/max/mdev = 0.3/0.4/0.6/0.1 ms" of ping's
// summary.
struct PingSummary {
  int received = 0;
  std::string avg_ms;
};
PingSummary ParsePing(const std::string& out) {
  PingSummary s;
  if (auto at = out.find(" received"); at != std::string::npos && at > 0) {
    size_t start = out.rfind(' ', at - 1);
    s.received = std::atoi(out.c_str() + (start == std::string::npos ? 0 : start + 1));
  }
  auto rtt = out.find("rtt ");
  auto eq = rtt == std::string::npos ? rtt : out.find("= ", rtt);
  auto first = eq == std::string::npos ? eq : out.find('/', eq);
  auto second = first == std::string::npos ? first : out.find('/', first + 1);
  if (second != std::string::npos) s.avg_ms = out.substr(first + 1, second - first - 1);
  return s;
}

// Pings every other node's tunnel address from each node's namespace, with
// its own tunnel address as source, and prints one line per pair. A pair
// gets until the deadline to answer a first ping (peers may still be
// settling on a path), then three pings count. Returns the number of pairs
// that did not answer.
int PingPairs(const Mesh& mesh, std::chrono::steady_clock::time_point deadline) {
  constexpr int kCount = 3;
  int failed = 0;
  std::printf("pings across the tunnel (%d per pair, from each node's tunnel address):\n", kCount);
  std::fflush(stdout);
  for (const auto& from : mesh.nodes()) {
    for (const auto& to : mesh.nodes()) {
      if (from == to || g_stop) continue;
      const std::string src = TunnelAddress(mesh, *from), dst = TunnelAddress(mesh, *to);
      std::string line = fmt::format("  {:<8} {:<15} -> {:<8} {:<15} ", from->name, src.empty() ? "-" : src,
                                     to->name, dst.empty() ? "-" : dst);
      if (src.empty() || dst.empty()) {
        std::printf("%sFAILED: no tunnel address\n", line.c_str());
        ++failed;
        continue;
      }
      auto once = [&] {
        auto r = from->box->Run({"ping", "-n", "-q", "-c", "1", "-W", "1", "-I", src, dst}, 10s);
        return g_stop || (r && r->ok());
      };
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      bool first = Mesh::WaitFor(once, std::max(left, std::chrono::milliseconds(0)));
      PingSummary sum;
      std::string why = "no answer";
      if (first && !g_stop) {
        auto r = from->box->Run(
            {"ping", "-n", "-q", "-c", std::to_string(kCount), "-i", "0.2", "-W", "2", "-I", src, dst}, 20s);
        if (r) {
          sum = ParsePing(r->out);
        } else {
          why = r.error().text();
        }
      }
      if (sum.received > 0) {
        std::printf("%sok: %d/%d answered, avg %s ms\n", line.c_str(), sum.received, kCount,
                    sum.avg_ms.empty() ? "?" : sum.avg_ms.c_str());
      } else {
        std::printf("%sFAILED: %s\n", line.c_str(), why.c_str());
        ++failed;
      }
      std::fflush(stdout);
    }
  }
  return failed;
}

int Usage(const std::string& error) {
  std::fprintf(stderr, "Error: %s\n\n%.*s", error.c_str(), static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

// tag "" means every tag.
int Clean(const std::string& tag) {
  auto names = LeftoverNamespaces(tag);
  const std::string which = tag.empty() ? std::string("every tag") : "tag " + tag;
  if (names.empty()) {
    std::printf("nothing to clean (%s)\n", which.c_str());
    return 0;
  }
  std::printf("removing (%s): %s\n", which.c_str(), fmt::format("{}", fmt::join(names, " ")).c_str());
  if (auto st = RemoveNamespaces(names); !st) {
    std::fprintf(stderr, "Error: %s\n", st.error().text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  HarnessOptions options{.tag = "demo", .palvenor_exe = PALVENOR_EXE, .central_sim_exe = CENTRAL_SIM_EXE,
                         .sync_interval = 10, .verbose = true};
  bool once = false, clean = false, all = false, tag_given = false;
  int count = 3;
  int timeout = 90;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--once") {
      once = true;
    } else if (arg == "--clean") {
      clean = true;
    } else if (arg == "--all") {
      all = true;
    } else if (arg == "--keep-logs") {
      options.keep_work_dir = true;
    } else if (arg == "--nodes" || arg == "--timeout") {
      const char* v = value();
      if (v == nullptr) return Usage(fmt::format("{} needs a value", arg));
      int n = std::atoi(v);
      if (arg == "--nodes") {
        if (n < 1 || n > kMaxNodes) return Usage(fmt::format("--nodes takes 1 to {}", kMaxNodes));
        count = n;
      } else {
        if (n < 1) return Usage("--timeout takes a number of seconds");
        timeout = n;
      }
    } else if (arg == "--tag" || arg == "--palvenor" || arg == "--central-sim") {
      const char* v = value();
      if (v == nullptr) return Usage(fmt::format("{} needs a value", arg));
      tag_given = tag_given || arg == "--tag";
      (arg == "--tag" ? options.tag : arg == "--palvenor" ? options.palvenor_exe : options.central_sim_exe) = v;
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(std::string(kUsage).c_str(), stdout);
      return 0;
    } else {
      return Usage(fmt::format("unknown argument {}", arg));
    }
  }

  if (all && !clean) return Usage("--all goes with --clean");
  if (all && tag_given) return Usage("--clean takes --tag or --all, not both");
  // Only the namespaces of this tag: another run's live mesh stays.
  if (clean) return Clean(all ? "" : options.tag);

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);

  auto started = Mesh::Start(options);
  if (!started) {
    std::fprintf(stderr, "Error: %s\n", started.error().text().c_str());
    return 1;
  }
  Mesh& mesh = **started;
  int code = 0;
  auto fail = [&](const std::string& why) {
    std::fprintf(stderr, "Error: %s\n", why.c_str());
    code = 1;
  };
  // The time to a full mesh counts from the first agent's start.
  std::chrono::steady_clock::time_point first_agent{};
  for (int i = 0; i < count && code == 0 && !g_stop; ++i) {
    auto node = mesh.AddNode(kNames[i]);
    if (!node) {
      fail(node.error().text());
    } else if (auto st = mesh.StartAgent(**node); !st) {
      fail(st.error().text());
    } else if (i == 0) {
      first_agent = std::chrono::steady_clock::now();
    }
  }

  std::vector<std::string> gaps;
  if (code == 0 && !g_stop) {
    std::fprintf(stderr, "e2e: waiting up to %ds for the mesh (Ctrl-C stops)\n", timeout);
    bool ready = Mesh::WaitFor(
        [&] {
          if (g_stop) return true;
          gaps.clear();
          for (const auto& n : mesh.nodes()) {
            for (const auto& g : mesh.Missing(*n, mesh.Inspect(*n))) gaps.push_back(n->name + ": " + g);
          }
          return gaps.empty();
        },
        std::chrono::seconds(timeout));
    const double up_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - first_agent).count();
    if (!g_stop) {
      PrintTable(mesh);
      if (!ready) {
        fail(fmt::format("the mesh did not come up within {}s: {}", timeout, fmt::join(gaps, "; ")));
        for (const auto& n : mesh.nodes()) std::fprintf(stderr, "%s", mesh.LogTail(*n, 20).c_str());
      } else {
        std::printf("mesh up: %d nodes, each with the hub and the other nodes as peers and a hub handshake, "
                    "%.1fs after the first agent started\n",
                    count, up_after);
        std::fflush(stdout);
        const int failed = PingPairs(mesh, std::chrono::steady_clock::now() + std::chrono::seconds(timeout));
        const int pairs = count * (count - 1);
        if (g_stop) {
          // Interrupted: the teardown below says so.
        } else if (failed > 0) {
          fail(fmt::format("{} of {} pairs did not answer pings across the tunnel", failed, pairs));
          for (const auto& n : mesh.nodes()) std::fprintf(stderr, "%s", mesh.LogTail(*n, 20).c_str());
        } else {
          std::printf("pings: all %d pairs answered across the tunnel\n", pairs);
          std::fflush(stdout);
        }
      }
    }
  }
  if (g_stop) code = once ? 1 : code;

  if (!once && code == 0 && !g_stop) {
    std::printf("Ctrl-C tears the mesh down (logs in %s)\n", mesh.work_dir().c_str());
    std::fflush(stdout);
    while (!g_stop) std::this_thread::sleep_for(200ms);
  }
  std::fprintf(stderr, "e2e: tearing down\n");
  if (options.keep_work_dir) std::fprintf(stderr, "e2e: logs kept in %s\n", mesh.work_dir().c_str());
  if (auto st = mesh.Stop(); !st) fail("teardown: " + st.error().text());
  return code;
}
