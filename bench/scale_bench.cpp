// Scale of one agent: a real `palvenor run` in a namespace of its own against
// the stand-in central service (tests/e2e harness) with an account of N
// static peers, for each N given. Prints one table:
//
//   first pass   wall time from the agent's start to its first finished sync
//                pass, and the agent's CPU time (its CPU clock, all threads) by then
//   idle/pass    the agent's whole CPU time over idle passes (from the end of
//                the third pass on), divided by their number: an upper bound
//                of one idle pass, as it counts every thread of the agent;
//                "+children" is the CPU time of the host commands (nft, ip,
//                ...) it ran meanwhile
//   writes/pass  WireGuard device writes over those passes, divided by their
//                number (from the agent's "device write" debug lines: only
//                at --log-level debug, the default here; the agent's own
//                default is info)
//   file writes/pass
//                how often config.json and the peer-state file were written
//                over those passes, divided by their number: seen from
//                outside the agent by inotify on their directory (a file
//                closed after writing under its own name, or a temporary
//                renamed onto it, as the agent's stores save)
//   RSS, threads of the agent half an interval after the last idle pass
//                (between two passes, after the pass's own clean-up), and
//                the size of its config.json
//
// --smaps adds, after the table, where the agent's resident memory lies
// after the idle passes: its smaps_rollup, one row per mapped file segment
// and kind of anonymous memory, and each thread's resident stack.
//
//   scale_bench [--peers 100,1000,5000] [--idle-passes 8] [--interval 5]
//               [--perf DIR] [--keep-logs] [--smaps] [--log-level debug]
//               [--palvenor PATH] [--central-sim PATH] [--cli "ARGS"]
//
// --cli "ARGS" (may be repeated) runs `palvenor ARGS` in the agent's box
// once the agent has settled, before the idle passes are counted: calls of
// the local RPC, for a profile of what the agent runs (tools/text-order).
//
// --perf DIR records the agent with `perf record -g` (DWARF call graphs)
// during the first pass (DIR/first-N.data) and during the idle passes
// (DIR/idle-N.data); the figures of such a run carry perf's overhead. For
// the first pass the agent is started stopped (this program re-run as
// `scale_bench --exec-stopped PROGRAM ARGS...`, which stops itself before
// it executes the agent), perf is attached, and only then is it continued:
// the profile covers the agent from its first instruction on.
//
// Needs root (network namespaces) and wireguard-go; run from a RelWithDebInfo
// build through bench/scale_bench.sh. Not run by CI.
#include <limits.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "bench/smaps_report.h"
#include "intern/paths/paths.h"
#include "intern/system/runner.h"
#include "tests/e2e/harness.h"

using namespace palvenor;
using namespace palvenor::e2e;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kPassDone = "sync - complete - ";
constexpr std::string_view kDeviceWrite = "device write ";
constexpr size_t kSettledPasses = 3;

struct Options {
  std::vector<int> peers = {100, 1000, 5000};
  size_t idle_passes = 8;
  int interval = 5;
  std::string perf_dir;
  bool keep_logs = false;
  bool smaps = false;
  std::string palvenor_exe = PALVENOR_EXE;
  std::string central_sim_exe = CENTRAL_SIM_EXE;
  std::string self_exe;  // this program, for --exec-stopped
  std::string log_level = "debug";
  std::vector<std::vector<std::string>> cli;  // --cli: command lines run once settled
};

struct Row {
  int peers = 0;
  double first_wall_s = 0;
  double first_cpu_s = 0;
  double idle_cpu_ms = 0;
  double idle_child_ms = 0;
  double writes_per_pass = 0;
  double file_writes_per_pass = 0;
  size_t config_writes = 0;      // over the counted passes
  size_t peer_state_writes = 0;  // likewise
  long rss_kb = 0;
  int threads = 0;
  long config_bytes = 0;
  std::string smaps;  // with --smaps: where the resident memory lies
  std::string error;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// CPU time of the process and its ended threads, and of its children (the
// host commands it ran and waited for), in seconds. The process's own time
// comes from its CPU clock, in nanoseconds: /proc's utime and stime count in
// ticks of 10 ms, which over a few idle passes of a few ms each is too coarse
// to compare two builds. The children's time exists only in ticks.
struct CPU {
  double self = -1;
  double children = -1;
};
CPU ProcessCPU(pid_t pid) {
  std::string stat = ReadAll(fmt::format("/proc/{}/stat", pid));
  auto close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  // Fields from the third (state) on; utime, stime, cutime and cstime are
  // the 14th to the 17th.
  unsigned long long t[4] = {};
  for (int i = 3; i <= 17 && rest >> field; ++i) {
    if (i >= 14) t[i - 14] = std::stoull(field);
  }
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  CPU cpu{static_cast<double>(t[0] + t[1]) / tick, static_cast<double>(t[2] + t[3]) / tick};
  clockid_t clock{};
  timespec ts{};
  if (::clock_getcpuclockid(pid, &clock) == 0 && ::clock_gettime(clock, &ts) == 0) {
    cpu.self = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }
  return cpu;
}

// A "Name:   value" line of /proc/<pid>/status as a number.
long StatusValue(pid_t pid, std::string_view key) {
  std::istringstream in(ReadAll(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::atol(line.c_str() + key.size() + 1);
    }
  }
  return -1;
}

std::vector<size_t> Finds(const std::string& text, std::string_view what, size_t from = 0,
                          size_t to = std::string::npos) {
  std::vector<size_t> out;
  for (size_t at = text.find(what, from); at != std::string::npos && at < to; at = text.find(what, at + 1)) {
    out.push_back(at);
  }
  return out;
}

// The state letter of /proc/<pid>/stat ('T' when stopped), 0 when gone.
char ProcessState(pid_t pid) {
  std::string stat = ReadAll(fmt::format("/proc/{}/stat", pid));
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// `perf record` attached to pid until Stop().
class PerfRecord {
 public:
  PerfRecord() = default;
  PerfRecord(const std::string& dir, const std::string& name, pid_t pid) { Start(dir, name, pid); }
  // attach: how long perf is given to be in place before the caller goes on.
  void Start(const std::string& dir, const std::string& name, pid_t pid,
             std::chrono::milliseconds attach = 300ms) {
    if (dir.empty()) return;
    auto started = system::StartDetached({"perf", "record", "-q", "-F", "999", "--call-graph", "dwarf,16384", "-o",
                                          fmt::format("{}/{}.data", dir, name), "-p", std::to_string(pid)});
    if (!started) {
      std::fprintf(stderr, "scale_bench: perf: %s\n", started.error().text().c_str());
      return;
    }
    pid_ = *started;
    std::this_thread::sleep_for(attach);
  }
  ~PerfRecord() { Stop(); }
  PerfRecord(const PerfRecord&) = delete;
  PerfRecord& operator=(const PerfRecord&) = delete;
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    // perf writes its file on SIGINT; give it the time to finish.
    for (int i = 0; i < 100 && ::kill(pid_, 0) == 0; ++i) std::this_thread::sleep_for(100ms);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Counts, from outside the writer, how often chosen files of one directory
// were written: closed after writing under their own name, or a file renamed
// onto them (the atomic write-and-rename of the agent's stores).
class FileWriteWatch {
 public:
  FileWriteWatch(const std::string& dir, std::vector<std::string> names) : names_(std::move(names)) {
    counts_.assign(names_.size(), 0);
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0 && ::inotify_add_watch(fd_, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~FileWriteWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileWriteWatch(const FileWriteWatch&) = delete;
  FileWriteWatch& operator=(const FileWriteWatch&) = delete;
  bool ok() const { return fd_ >= 0 && !overflow_; }
  // Reads the events queued so far and returns the writes of each name
  // since the last Reset.
  const std::vector<size_t>& Counts() {
    Drain();
    return counts_;
  }
  void Reset() {
    Drain();
    counts_.assign(names_.size(), 0);
    overflow_ = false;
  }

 private:
  void Drain() {
    if (fd_ < 0) return;
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      for (char* at = buf; at < buf + n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(at);
        if (ev->mask & IN_Q_OVERFLOW) overflow_ = true;
        if (ev->len > 0) {
          std::string_view name(ev->name);
          for (size_t i = 0; i < names_.size(); ++i) {
            if (name == names_[i]) ++counts_[i];
          }
        }
        at += sizeof(inotify_event) + ev->len;
      }
    }
  }

  std::vector<std::string> names_;
  std::vector<size_t> counts_;
  int fd_ = -1;
  bool overflow_ = false;
};

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

Row Measure(const Options& o, int peers) {
  Row row{.peers = peers};
  auto fail = [&](std::string why) {
    row.error = std::move(why);
    return row;
  };
  auto started = Mesh::Start({.tag = fmt::format("sb{}", ::getpid() % 100000),
                              .palvenor_exe = o.palvenor_exe,
                              .central_sim_exe = o.central_sim_exe,
                              .sync_interval = o.interval,
                              .keep_work_dir = o.keep_logs,
                              .static_peers = peers,
                              .log_level = o.log_level});
  if (!started) return fail(started.error().text());
  Mesh& mesh = **started;
  auto node = mesh.AddNode("scale");
  if (!node) return fail(node.error().text());
  const std::string log_path = (*node)->box->HostPath("/var/log/palvenor/palvenor.log");
  // The agent in the box runs on the real system's paths.
  const paths::Paths agent_paths = paths::Paths::ForRoot("/");
  const std::string config_file = (*node)->box->HostPath(agent_paths.ConfigFile);
  const std::string state_dir = config_file.substr(0, config_file.rfind('/'));
  FileWriteWatch file_writes(state_dir, {BaseName(agent_paths.ConfigFile), BaseName(agent_paths.PeerStateFile)});
  PerfRecord first_perf;
  auto t0 = Clock::now();
  if (o.perf_dir.empty()) {
    if (auto st = mesh.StartAgent(**node); !st) return fail(st.error().text());
  } else {
    // Stopped before its first instruction, so that perf is in place for
    // the whole first pass; the clock starts when it is continued.
    auto spawned = (*node)->box->Spawn({o.self_exe, "--exec-stopped", o.palvenor_exe, "run"}, (*node)->log_file);
    if (!spawned) return fail(spawned.error().text());
    (*node)->agent = *spawned;
    if (!Mesh::WaitFor([&] { return ProcessState(*spawned) == 'T'; }, 10s)) return fail("the agent did not stop");
    first_perf.Start(o.perf_dir, fmt::format("first-{}", peers), *spawned, 1s);
    t0 = Clock::now();
    ::kill(*spawned, SIGCONT);
  }
  const pid_t pid = (*node)->agent;
  std::fprintf(stderr, "scale_bench: %d peers: agent pid %d\n", peers, static_cast<int>(pid));

  {
    bool first = false;
    while (!first && Clock::now() - t0 < 300s) {
      if (ReadAll(log_path).find(kPassDone) != std::string::npos) {
        row.first_wall_s = std::chrono::duration<double>(Clock::now() - t0).count();
        row.first_cpu_s = ProcessCPU(pid).self;
        first = true;
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    if (!first) return fail("no finished sync pass within 300s:\n" + mesh.LogTail(**node, 30));
    first_perf.Stop();
  }

  auto passes = [&] { return Finds(ReadAll(log_path), kPassDone).size(); };
  auto wait_passes = [&](size_t n) {
    return Mesh::WaitFor([&] { return passes() >= n; }, std::chrono::seconds(o.interval * (n + 4) + 120));
  };
  if (!wait_passes(kSettledPasses)) return fail("the agent did not settle:\n" + mesh.LogTail(**node, 30));
  for (const auto& args : o.cli) {
    auto ran = mesh.RunPalvenor(**node, args, 30s);
    if (!ran) return fail(fmt::format("palvenor {}: {}", fmt::join(args, " "), ran.error().text()));
    if (!ran->ok()) {
      return fail(fmt::format("palvenor {}: exit status {}, signal {}{}:\n{}", fmt::join(args, " "), ran->exit_code,
                              ran->term_signal, ran->timed_out ? " (timed out)" : "", ran->err));
    }
  }
  const CPU cpu_settled = ProcessCPU(pid);
  file_writes.Reset();
  {
    PerfRecord perf(o.perf_dir, fmt::format("idle-{}", peers), pid);
    if (!wait_passes(kSettledPasses + o.idle_passes)) return fail("idle passes missing:\n" + mesh.LogTail(**node, 30));
  }
  const CPU cpu_idle = ProcessCPU(pid);
  const std::vector<size_t> writes = file_writes.Counts();
  if (!file_writes.ok()) return fail("cannot watch " + state_dir + " (inotify)");
  const std::string log = ReadAll(log_path);
  const auto ends = Finds(log, kPassDone);
  // Both CPU samples were taken within 250 ms of a pass's line.
  const size_t counted = ends.size() - kSettledPasses;
  row.idle_cpu_ms = (cpu_idle.self - cpu_settled.self) * 1000.0 / static_cast<double>(counted);
  row.idle_child_ms = (cpu_idle.children - cpu_settled.children) * 1000.0 / static_cast<double>(counted);
  row.writes_per_pass = static_cast<double>(Finds(log, kDeviceWrite, ends[kSettledPasses - 1]).size()) /
                        static_cast<double>(counted);
  row.config_writes = writes[0];
  row.peer_state_writes = writes[1];
  row.file_writes_per_pass = static_cast<double>(writes[0] + writes[1]) / static_cast<double>(counted);
  // Right after a pass's line the pass may still be giving memory back:
  // resident memory is read between two passes.
  std::this_thread::sleep_for(std::chrono::milliseconds(o.interval * 500));
  row.rss_kb = StatusValue(pid, "VmRSS");
  row.threads = static_cast<int>(StatusValue(pid, "Threads"));
  if (o.smaps) row.smaps = bench::SmapsReport(pid, 30);
  struct stat st {};
  if (::stat((*node)->box->HostPath("/etc/palvenor/config.json").c_str(), &st) == 0) row.config_bytes = st.st_size;
  if (o.keep_logs) {
    std::ofstream(mesh.work_dir() + "/scale-palvenor.log") << log;
  }
  if (o.keep_logs) std::fprintf(stderr, "scale_bench: %d peers: logs kept in %s\n", peers, mesh.work_dir().c_str());
  if (auto st = mesh.Stop(); !st) row.error = "teardown: " + st.error().text();
  return row;
}

int Usage(const std::string& why) {
  std::fprintf(stderr,
               "scale_bench: %s\nusage: scale_bench [--peers 100,1000,5000] [--idle-passes 8] [--interval 5]\n"
               "                   [--perf DIR] [--keep-logs] [--smaps] [--log-level debug]\n"
               "                   [--palvenor PATH] [--central-sim PATH] [--cli \"ARGS\"]\n",
               why.c_str());
  return 2;
}

// `scale_bench --exec-stopped PROGRAM ARGS...`: stops itself, and once
// continued runs PROGRAM in its place (same pid).
int ExecStopped(char** argv) {
  ::raise(SIGSTOP);
  ::execv(argv[0], argv);
  std::fprintf(stderr, "scale_bench: cannot run %s: %s\n", argv[0], std::strerror(errno));
  return 127;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "--exec-stopped") return ExecStopped(argv + 2);
  Options o;
  char self[PATH_MAX];
  if (ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1); n > 0) o.self_exe.assign(self, n);
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--keep-logs") {
      o.keep_logs = true;
      continue;
    }
    if (arg == "--smaps") {
      o.smaps = true;
      continue;
    }
    if (i + 1 >= argc) return Usage(fmt::format("{} needs a value", arg));
    std::string v = argv[++i];
    if (arg == "--peers") {
      o.peers.clear();
      std::istringstream in(v);
      for (std::string n; std::getline(in, n, ',');) {
        int count = std::atoi(n.c_str());
        if (count < 1 || count > 60000) return Usage("--peers takes counts from 1 to 60000");
        o.peers.push_back(count);
      }
    } else if (arg == "--idle-passes") {
      o.idle_passes = static_cast<size_t>(std::max(1, std::atoi(v.c_str())));
    } else if (arg == "--interval") {
      o.interval = std::max(1, std::atoi(v.c_str()));
    } else if (arg == "--log-level") {
      o.log_level = v;
    } else if (arg == "--perf") {
      o.perf_dir = v;
    } else if (arg == "--palvenor") {
      // Absolute: the programs start in the boxes' own working directory.
      o.palvenor_exe = std::filesystem::absolute(v).string();
    } else if (arg == "--central-sim") {
      o.central_sim_exe = std::filesystem::absolute(v).string();
    } else if (arg == "--cli") {
      std::vector<std::string> words;
      std::istringstream in(v);
      for (std::string w; in >> w;) words.push_back(w);
      if (words.empty()) return Usage("--cli needs the command line's arguments");
      o.cli.push_back(std::move(words));
    } else {
      return Usage(fmt::format("unknown argument {}", arg));
    }
  }
  if (::geteuid() != 0) return Usage("needs root (network namespaces)");

  std::vector<Row> rows;
  for (int n : o.peers) {
    std::fprintf(stderr, "scale_bench: %d static peers\n", n);
    rows.push_back(Measure(o, n));
    if (!rows.back().error.empty()) std::fprintf(stderr, "scale_bench: %d peers: %s\n", n, rows.back().error.c_str());
  }
  std::printf("agent against the stand-in, sync interval %ds, %zu idle passes after the third, log level %s%s\n",
              o.interval, o.idle_passes, o.log_level.c_str(),
              o.log_level == "debug" || o.log_level == "trace" ? "" : " (device writes not counted: debug lines)");
  std::printf("%7s %11s %10s %14s %12s %12s %17s %9s %8s %12s\n", "peers", "first wall", "first CPU",
              "idle CPU/pass", "+children", "writes/pass", "file writes/pass", "RSS", "threads", "config.json");
  int code = 0;
  for (const Row& r : rows) {
    if (!r.error.empty()) {
      std::printf("%7d  failed: %s\n", r.peers, r.error.substr(0, r.error.find('\n')).c_str());
      code = 1;
      continue;
    }
    std::printf("%7d %10.2fs %9.2fs %12.1fms %10.1fms %12.2f %17.2f %6.1f MB %8d %9.1f kB\n", r.peers,
                r.first_wall_s, r.first_cpu_s, r.idle_cpu_ms, r.idle_child_ms, r.writes_per_pass,
                r.file_writes_per_pass, static_cast<double>(r.rss_kb) / 1024.0, r.threads,
                static_cast<double>(r.config_bytes) / 1024.0);
  }
  for (const Row& r : rows) {
    if (!r.error.empty() || r.config_writes + r.peer_state_writes == 0) continue;
    std::printf("%d peers: file writes over the idle passes: config.json %zu, peer-state file %zu\n", r.peers,
                r.config_writes, r.peer_state_writes);
  }
  for (const Row& r : rows) {
    if (r.smaps.empty()) continue;
    std::printf("\n%d peers, after the idle passes:\n%s", r.peers, r.smaps.c_str());
  }
  return code;
}
