/*
 * Builds a small WireGuard mesh on one machine out of Linux namespaces and runs real agents in it.
 * Mesh::Start makes a central box with a bridge, fake internet addresses, a hub and the
 * configuration service; AddNode then joins further boxes to that bridge and writes each a
 * logged-in configuration. A box is kept alive by a sleeping holder process, whose /proc entries
 * are the way in for commands, programs and files. The hub key and the login token pass from one
 * set-up step to the next, so their order is fixed. Stop takes it down again.
 */
#include "tests/e2e/harness.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "intern/common/random.h"
#include "intern/hostnet/testing/netns.h"
#include "intern/uuid/uuid.h"
#include "intern/wgkey/wgkey.h"
#include "tools/central-sim/test_client.h"

extern char** environ;

namespace palvenor::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A prefix to which the last number is added: 1 is the central box's bridge and the nodes'
// gateway, 2 the configuration service, and AddNode takes the nodes' numbers from next_host_.
constexpr const char* kBridgeNet = "198.51.100.";
constexpr const char* kCentralHTTP = "198.51.100.2";
constexpr uint16_t kCentralPort = 8080;
constexpr const char* kNetwork = "10.77.0.0/24";
// The account's network when it has static peers (10.77.1.0 and up).
constexpr const char* kWideNetwork = "10.77.0.0/16";
constexpr const char* kHubTunnelIP = "10.77.0.1";
constexpr const char* kAccountID = "e2e";
constexpr const char* kFstab = "# a test machine: no root file system line, so the agent keeps its own identity\n";

system::ProcessRunner& Runner() {
  static system::ProcessRunner runner;
  return runner;
}

// Runs a command in the harness's own namespaces, not in a box. A non-zero exit becomes an error
// that carries the command and its output, so callers need to check only the Status.
Status RunHost(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 20s) {
  auto r = Runner().Run({.argv = argv, .timeout = timeout});
  if (!r) return Fail(r.error());
  if (!r->ok()) return Failf("{}: {}", system::CommandText(argv), TrimTail(r->combined()));
  return {};
}

// A file that is missing or can't be read gives an empty string, not an error. LogTail and the
// start-up failure messages rely on that, as a log may not exist yet.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The mode is set again with fchmod at the end, because open applies the umask and ignores the
// mode when the file already exists.
Status WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(PathError("open", path, errno));
  size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the text, so the loop goes on from what is done. An interrupted
    // call is repeated and has written nothing.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may change errno.
      int e = errno;
      ::close(fd);
      return Fail(PathError("write", path, e));
    }
    done += static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
  return {};
}

std::string LastLines(const std::string& text, size_t lines) {
  size_t pos = text.size();
  // Goes back over one newline more than the lines wanted, since the first one found ends the last
  // line. With "a\nb\nc\n" and 2 lines it stops at the newline after "a" and returns "b\nc\n". A
  // text with fewer lines comes back whole.
  for (size_t n = 0; n <= lines && pos > 0; ++n) {
    size_t nl = text.rfind('\n', pos - 1);
    if (nl == std::string::npos) return text;
    pos = nl;
  }
  return text.substr(pos == 0 ? 0 : pos + 1);
}

// The tag becomes part of namespace and directory names and of the shell line in CleanHint, so
// only characters that need no quoting pass. A dash is refused too, as it separates the tag from
// the box name.
bool ValidTag(const std::string& tag) {
  if (tag.empty() || tag.size() > 10) return false;
  for (char c : tag) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Steps of the holder's set-up, reported back through the pipe on failure.
enum HolderStep : int {
  // Counting starts at 1 because a 0 in the holder's report means that the set-up succeeded.
  kStepNetns = 1, kStepUnshare, kStepPrivate, kStepHostname, kStepRun, kStepDirs, kStepOverlay, kStepFstab,
  kStepTmp, kStepVarLog, kStepEtcPalvenor, kStepMachineId,
};

const char* HolderStepText(int step) {
  switch (step) {
    case kStepNetns: return "enter the network namespace";
    case kStepUnshare: return "new mount and UTS namespaces";
    case kStepPrivate: return "make / private";
    case kStepHostname: return "set the host name";
    case kStepRun: return "tmpfs on /run";
    case kStepDirs: return "directories under /run";
    case kStepOverlay: return "overlay on /etc";
    case kStepFstab: return "write /etc/fstab";
    case kStepTmp: return "tmpfs on /tmp";
    case kStepVarLog: return "tmpfs on /var/log";
    case kStepEtcPalvenor: return "tmpfs on /etc/palvenor";
    case kStepMachineId: return "remove the host's /etc/system.guid";
    default: return "set-up";
  }
}

// The holder process: sets up the box's mount and UTS namespaces, reports on
// ready_fd and sleeps until it is killed. Runs between fork and nothing else,
// so it calls only async-signal-safe functions.
[[noreturn]] void HolderMain(int net_fd, const char* hostname, int ready_fd, pid_t parent) {
  // Sends the step and its errno as one small record, which a pipe takes whole, then ends the
  // process. _exit skips the exit handlers and stream buffers copied from the parent.
  auto fail = [&](int step) {
    int report[2] = {step, errno};
    (void)!::write(ready_fd, report, sizeof report);
    _exit(3);
  };
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have died before the death signal was armed, and then no signal would ever
  // come. A changed parent pid shows that case, and the holder ends instead of staying behind.
  if (::getppid() != parent) _exit(3);
  ::setpgid(0, 0);
  // The network namespace is joined, not created: MakeBox made it with "ip netns add", so it also
  // has a name that the ip commands and the clean-up can use.
  if (::setns(net_fd, CLONE_NEWNET) != 0) fail(kStepNetns);
  if (::unshare(CLONE_NEWNS | CLONE_NEWUTS) != 0) fail(kStepUnshare);
  // Without this, the mounts below could spread to the host through shared mount points, and the
  // host would lose sight of its own /run, /tmp and /var/log.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(kStepPrivate);
  if (::sethostname(hostname, ::strlen(hostname)) != 0) fail(kStepHostname);
  // Has to come before the overlay on /etc, whose upper and work directories lie on this tmpfs.
  if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) fail(kStepRun);
  if (::mkdir("/run/wireguard", 0755) != 0 || ::mkdir("/run/e2e", 0700) != 0 ||
      ::mkdir("/run/e2e/etc", 0755) != 0 || ::mkdir("/run/e2e/work", 0755) != 0) {
    fail(kStepDirs);
  }
  // From here on, changes under /etc go to the upper directory in the box's own /run. The unlink
  // and the truncating open below would hit the host's files if they ran before this mount.
  if (::mount("overlay", "/etc", "overlay", 0, "lowerdir=/etc,upperdir=/run/e2e/etc,workdir=/run/e2e/work") != 0) {
    fail(kStepOverlay);
  }
  // The node's own, empty /etc/palvenor, whatever the host keeps there, and
  // no machine id of the host's: the harness writes the node's own.
  if ((::mkdir("/etc/palvenor", 0755) != 0 && errno != EEXIST) ||
      ::mount("tmpfs", "/etc/palvenor", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    fail(kStepEtcPalvenor);
  }
  if (::unlink("/etc/system.guid") != 0 && errno != ENOENT) fail(kStepMachineId);
  int fstab = ::open("/etc/fstab", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fstab < 0 || ::write(fstab, kFstab, ::strlen(kFstab)) < 0) fail(kStepFstab);
  ::close(fstab);
  if (::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) fail(kStepTmp);
  if (::mount("tmpfs", "/var/log", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) fail(kStepVarLog);
  // Sent only after the last mount, so a box that MakeBox returns is fully set up.
  int report[2] = {0, 0};
  (void)!::write(ready_fd, report, sizeof report);
  ::close(ready_fd);
  // The process has nothing more to do but must stay: Run, Spawn and HostPath all reach the box
  // through its pid.
  for (;;) ::pause();
}

// Descriptors of a holder's namespaces, opened before a fork.
struct NsFds {
  // -1 means not opened. The destructor closes whatever was opened, so Spawn can return early at
  // any point.
  int net = -1, uts = -1, mnt = -1;
  ~NsFds() {
    for (int fd : {net, uts, mnt}) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool ok() const { return net >= 0 && uts >= 0 && mnt >= 0; }
};

// Keeps empty fields, so a field's position in a line of "wg show dump" stays right even when an
// earlier one is empty. An empty line gives one empty word.
std::vector<std::string> SplitWords(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : line) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// Reads the interface's WireGuard state and addresses inside a box.
WgView ViewInterface(const Box& box, const std::string& dev) {
  WgView v;
  auto link = box.Run({"ip", "-o", "link", "show", "dev", dev});
  // An interface that doesn't exist and a command that fails look the same to callers: a view with
  // exists false and nothing else filled in.
  if (!link || !link->ok()) return v;
  v.exists = true;
  // The flags are listed as in <POINTOPOINT,NOARP,UP,LOWER_UP>. Looking for UP right after a comma
  // or the opening bracket keeps LOWER_UP from counting as up.
  v.up = link->out.find(",UP") != std::string::npos || link->out.find("<UP") != std::string::npos;
  if (auto addr = box.Run({"ip", "-o", "-4", "addr", "show", "dev", dev}); addr && addr->ok()) {
    for (const auto& line : Lines(addr->out)) {
      auto pos = line.find(" inet ");
      if (pos == std::string::npos) continue;
      std::string rest = line.substr(pos + 6);
      v.addresses.push_back(rest.substr(0, rest.find(' ')));
    }
  }
  // The dump's first line holds the interface's private key: it is dropped
  // here and never kept or printed.
  if (auto dump = box.Run({"wg", "show", dev, "dump"}); dump && dump->ok()) {
    auto lines = Lines(dump->out);
    for (size_t i = 0; i < lines.size(); ++i) {
      auto f = SplitWords(lines[i], '\t');
      if (i == 0) {
        if (f.size() >= 2) v.public_key = f[1];
        continue;
      }
      // A peer's line has eight fields: public key, preshared key, endpoint, allowed IPs, latest
      // handshake, bytes received, bytes sent and keepalive. The preshared key in f[1] is left out
      // of the view on purpose of keeping secrets out of logs.
      if (f.size() < 8) continue;
      WgPeer p;
      p.public_key = f[0];
      p.endpoint = f[2];
      p.allowed_ips = f[3];
      p.latest_handshake = std::strtoll(f[4].c_str(), nullptr, 10);
      v.peers.push_back(std::move(p));
    }
  }
  return v;
}

}  // namespace

std::string TrimTail(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r' || s.back() == '\t')) s.pop_back();
  return s;
}

// ---- leftovers ----

std::vector<std::string> LeftoverNamespaces(const std::string& tag) {
  // The dash after the tag keeps tag "run" from matching the boxes of tag "run2". An empty tag
  // matches the namespaces of every tag.
  std::string prefix = std::string(kNamePrefix) + (tag.empty() ? "" : tag + "-");
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code passed in, a missing /run/netns, as on a host that never made a namespace,
  // gives an empty list and no exception.
  for (const auto& entry : fs::directory_iterator("/run/netns", ec)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string CleanHint(const std::vector<std::string>& names) {
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : " ") + n;
  return fmt::format("for ns in {}; do ip netns pids $ns | xargs -r kill -9; ip netns del $ns; done", list);
}

Status RemoveNamespaces(const std::vector<std::string>& names) {
  Status result;
  for (const auto& name : names) {
    // Kill first, so nothing keeps the namespace (or its devices) alive.
    for (int round = 0; round < 3; ++round) {
      auto pids = Runner().Run({.argv = {"ip", "netns", "pids", name}, .timeout = 10s});
      // Repeats because a process can start another between the listing and the kill. An empty
      // list ends the rounds early, and after three the deletion is tried anyway.
      if (!pids || !pids->ok() || TrimTail(pids->out).empty()) break;
      for (const auto& line : Lines(pids->out)) {
        pid_t pid = static_cast<pid_t>(std::strtol(line.c_str(), nullptr, 10));
        // A line that is no number reads as 0, and kill with 0 would hit the harness's own process
        // group. Pid 1 and the harness itself are spared as well.
        if (pid > 1 && pid != ::getpid()) ::kill(pid, SIGKILL);
      }
      std::this_thread::sleep_for(100ms);
    }
    // Goes on after a failure so that one stuck namespace doesn't keep the others; the first error
    // is the one returned.
    if (auto st = RunHost({"ip", "netns", "del", name}); !st && result) result = st;
  }
  return result;
}

// ---- WgView ----

const WgPeer* WgView::Peer(const std::string& key) const {
  for (const auto& p : peers) {
    if (p.public_key == key) return &p;
  }
  return nullptr;
}

// ---- Box ----

Box::~Box() {
  // The holder is a child that nobody else reaps, so its pid can't have passed to another process
  // even when RemoveNamespaces killed it before.
  if (holder_ > 0) {
    ::kill(holder_, SIGKILL);
    int status = 0;
    ::waitpid(holder_, &status, 0);
  }
}

Result<system::CommandResult> Box::Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) const {
  // nsenter takes the namespaces from the holder's /proc entries, so the program is looked up in
  // the box's file system. What the box hides, such as the host's /tmp, can't be run or read this
  // way.
  std::vector<std::string> full = {"nsenter", "--target", std::to_string(holder_), "--net", "--uts", "--mount", "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  return Runner().Run({.argv = full, .timeout = timeout});
}

Status Box::RunOk(const std::vector<std::string>& argv) const {
  auto r = Run(argv);
  if (!r) return Fail(r.error());
  if (!r->ok()) return Failf("{} in {}: {}", system::CommandText(argv), name_, TrimTail(r->combined()));
  return {};
}

std::string Box::HostPath(const std::string& path_in_box) const {
  // The kernel resolves /proc/<pid>/root in that process's mount namespace, so the host sees the
  // box's own tmpfs and overlay. The path given must start with a slash, and the holder must be
  // alive.
  return fmt::format("/proc/{}/root{}", holder_, path_in_box);
}

// Starts a long-running program in the box and returns its pid without waiting. The program is a
// direct child of the harness, so the caller has to reap it, through WaitPid or Exited. There is
// no search in PATH: argv[0] must be a full path that exists in the box.
Result<pid_t> Box::Spawn(const std::vector<std::string>& argv, const std::string& log_file,
                         const std::vector<std::string>& env) const {
  if (argv.empty()) return Fail("nothing to start");
  NsFds ns;
  ns.net = ::open(fmt::format("/proc/{}/ns/net", holder_).c_str(), O_RDONLY | O_CLOEXEC);
  ns.uts = ::open(fmt::format("/proc/{}/ns/uts", holder_).c_str(), O_RDONLY | O_CLOEXEC);
  ns.mnt = ::open(fmt::format("/proc/{}/ns/mnt", holder_).c_str(), O_RDONLY | O_CLOEXEC);
  if (!ns.ok()) return Fail(Wrap(fmt::format("open the namespaces of box {}", name_), ErrnoError(errno)));
  // Opened before the child changes its mount namespace. The path is one on the host, usually in
  // the work directory, which a box with its own /tmp may not see. Appending keeps the output of
  // an agent started earlier.
  int log = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) return Fail(PathError("open", log_file, errno));
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  // Everything the child needs is built before the fork.
  std::vector<std::string> arg_store = argv;
  // execve wants arrays of pointers ending in null, pointing into strings that stay in place.
  // Allocating in the child could hang, as the listener thread may hold the allocator's lock at
  // the moment of the fork.
  std::vector<char*> args;
  for (auto& a : arg_store) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env_store.emplace_back(*e);
  env_store.insert(env_store.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(log);
    ::close(null);
    return Fail(Wrap("fork", ErrnoError(e)));
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Same check as in the holder: if the harness died before the death signal was set, the child
    // ends here. Its own process group then keeps a Ctrl-C at the terminal from reaching it.
    if (::getppid() != parent) _exit(127);
    ::setpgid(0, 0);
    // A fresh signal state: a caller that ignores Ctrl-C must not pass that
    // on to the agents.
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Joining a mount namespace needs a process that shares its file system state with no other
    // thread, which the freshly forked child is. Exit code 126 stands for a failure here, 127 for
    // a program that could not be started.
    if (::setns(ns.net, CLONE_NEWNET) != 0 || ::setns(ns.uts, CLONE_NEWUTS) != 0 ||
        ::setns(ns.mnt, CLONE_NEWNS) != 0 || ::chdir("/") != 0) {
      _exit(126);
    }
    ::dup2(null, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  ::close(log);
  ::close(null);
  return pid;
}

// ---- Mesh ----

Mesh::Mesh(HarnessOptions options) : options_(std::move(options)) {}

Mesh::~Mesh() { (void)Stop(); }

void Mesh::Progress(const std::string& line) const {
  if (options_.verbose) std::fprintf(stderr, "e2e: %s\n", line.c_str());
}

Result<std::unique_ptr<Mesh>> Mesh::Start(HarnessOptions options) {
  if (!ValidTag(options.tag)) return Failf("harness tag {:?}: use 1 to 10 lower-case letters and digits", options.tag);
  if (::geteuid() != 0) return Fail("the end-to-end harness needs root (network namespaces)");
  // Checked before anything is built, since "ip netns add" would fail halfway on a name that is
  // taken. The error carries a command that removes the leftovers.
  if (auto left = LeftoverNamespaces(options.tag); !left.empty()) {
    return Failf(
        "namespaces of an earlier run are still there ({}); remove them with: {} (or run scripts/demo --clean)",
        fmt::join(left, ", "), CleanHint(left));
  }
  std::unique_ptr<Mesh> mesh(new Mesh(std::move(options)));
  if (auto st = mesh->Build(); !st) {
    // A failed Build leaves whatever was made so far, so Stop runs at once and its own error is
    // added to the first. The destructor's later call then finds nothing to do.
    Status stopped = mesh->Stop();
    if (!stopped) return Fail(Wrap(st.error().text() + "; clean-up", stopped.error()));
    return Fail(st.error());
  }
  return mesh;
}

Status Mesh::Build() {
  std::string base = std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp";
  std::string templ = fmt::format("{}/pve-{}-XXXXXX", base, options_.tag);
  // mkdtemp replaces the X characters in place, so it needs a writable buffer with its own
  // terminating zero.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return Fail(PathError("mkdtemp", templ, errno));
  work_dir_ = buf.data();

  Progress("central box: bridge, internet-check addresses");
  auto central = MakeBox("central", fmt::format("{}1", kBridgeNet));
  if (!central) return Fail(central.error());
  central_ = std::move(*central);
  const std::string& c = central_->netns();
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"ip", "-n", c, "link", "add", "br0", "type", "bridge"},
           {"ip", "-n", c, "addr", "add", fmt::format("{}1/24", kBridgeNet), "dev", "br0"},
           {"ip", "-n", c, "addr", "add", fmt::format("{}/24", kCentralHTTP), "dev", "br0"},
           {"ip", "-n", c, "link", "set", "br0", "up"},
           {"ip", "-n", c, "addr", "add", "1.1.1.1/32", "dev", "lo"},
           {"ip", "-n", c, "addr", "add", "8.8.8.8/32", "dev", "lo"},
       }) {
    if (auto st = RunHost(cmd); !st) return st;
  }
  if (auto st = StartInternetListeners(); !st) return st;
  // The hub comes before the central service because the account file written there contains the
  // hub's public key.
  if (auto st = StartHub(); !st) return st;
  if (auto st = StartCentral(); !st) return st;
  return {};
}

// Makes a named network namespace, forks a holder that joins it and adds the other namespaces, and
// returns once the holder has reported. The holder gets SIGKILL when the thread that forked it
// ends, so boxes must be made from a thread that outlives them.
Result<std::unique_ptr<Box>> Mesh::MakeBox(const std::string& name, const std::string& address) {
  std::unique_ptr<Box> box(new Box());
  box->name_ = name;
  box->netns_ = fmt::format("{}{}-{}", kNamePrefix, options_.tag, name);
  box->address_ = address;
  if (auto st = RunHost({"ip", "netns", "add", box->netns_}); !st) return Fail(st.error());
  // Noted as soon as the namespace exists, so Stop deletes it even if a later step fails.
  netns_names_.push_back(box->netns_);
  if (auto st = RunHost({"ip", "-n", box->netns_, "link", "set", "lo", "up"}); !st) return Fail(st.error());

  int net_fd = ::open(("/run/netns/" + box->netns_).c_str(), O_RDONLY | O_CLOEXEC);
  if (net_fd < 0) return Fail(PathError("open", "/run/netns/" + box->netns_, errno));
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ::close(net_fd);
    return Fail(Wrap("pipe", ErrnoError(errno)));
  }
  std::string hostname = name;
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    HolderMain(net_fd, hostname.c_str(), pipe_fds[1], parent);
  }
  // Kept before the two closes, which may overwrite it.
  int fork_errno = errno;
  ::close(net_fd);
  ::close(pipe_fds[1]);
  if (pid < 0) {
    ::close(pipe_fds[0]);
    return Fail(Wrap("fork", ErrnoError(fork_errno)));
  }
  // Set before the result is known: on a failure the Box destructor then kills and reaps the
  // holder.
  box->holder_ = pid;
  int report[2] = {-1, 0};
  ssize_t n;
  do {
    // Blocks until the holder reports or dies. The parent closed its copy of the write end above,
    // so a holder that dies without a report gives end of file and not an endless wait.
    n = ::read(pipe_fds[0], report, sizeof report);
  } while (n < 0 && errno == EINTR);
  ::close(pipe_fds[0]);
  if (n != static_cast<ssize_t>(sizeof report) || report[0] != 0) {
    if (n == static_cast<ssize_t>(sizeof report)) {
      return Failf("box {}: {}: {}", name, HolderStepText(report[0]), std::strerror(report[1]));
    }
    return Failf("box {}: the holder process ended during set-up", name);
  }
  return box;
}

Status Mesh::StartInternetListeners() {
  Progress("internet-check listeners on 1.1.1.1 and 8.8.8.8, ports 53 and 443");
  {
    testing::EnterNetNS inside(central_->netns());
    if (!inside.ok()) return Failf("enter namespace {}", central_->netns());
    for (const char* ip : {"1.1.1.1", "8.8.8.8"}) {
      for (uint16_t port : {53, 443}) {
        // Non-blocking, because the thread accepts until there is nothing left. A blocking accept
        // would hold it there, and Stop would wait for it forever.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return Fail(Wrap("socket", ErrnoError(errno)));
        // Stored before bind and listen, so Stop closes the descriptor if one of them fails.
        listen_fds_.push_back(fd);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        ::inet_pton(AF_INET, ip, &sa.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) {
          return Fail(Wrap(fmt::format("listen on {}:{}", ip, port), ErrnoError(errno)));
        }
      }
    }
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Fail(Wrap("pipe", ErrnoError(errno)));
  // The harness keeps the write end to wake the thread; the read end belongs to the thread, which
  // closes it when it leaves.
  stop_fd_ = pipe_fds[1];
  int wake = pipe_fds[0];
  std::vector<int> fds = listen_fds_;
  // Accepts and closes at once: the agent's check only needs the connection.
  listener_ = std::thread([fds, wake] {
    std::vector<pollfd> pfds;
    for (int fd : fds) pfds.push_back({fd, POLLIN, 0});
    pfds.push_back({wake, POLLIN, 0});
    for (;;) {
      if (::poll(pfds.data(), pfds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // The wake pipe is the last entry, so anything on it ends the thread. The loop below stops
      // one short of the end for the same reason.
      if (pfds.back().revents != 0) break;
      for (size_t i = 0; i + 1 < pfds.size(); ++i) {
        if ((pfds[i].revents & POLLIN) == 0) continue;
        for (;;) {
          int c = ::accept4(pfds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (c < 0) break;
          ::close(c);
        }
      }
    }
    ::close(wake);
  });
  return {};
}

Status Mesh::StartHub() {
  Progress("hub: wireguard-go interface hub0 on " + std::string(kHubEndpoint));
  auto kp = wgkey::GenerateKeyPair();
  if (!kp) return Fail(Wrap("hub key", kp.error()));
  hub_public_key_ = kp->public_key.Base64();
  // Written through the box's /proc root and read by wg under the plain path. The file lies on the
  // box's tmpfs and goes away with it.
  if (auto st = WriteText(central_->HostPath("/run/e2e/hub.key"), kp->private_key.Base64() + "\n", 0600); !st) {
    return st;
  }
  std::string go;
  for (const char* p : {"/usr/local/bin/wireguard-go", "/usr/bin/wireguard-go"}) {
    if (::access(p, X_OK) == 0) {
      go = p;
      break;
    }
  }
  if (go.empty()) return Fail("wireguard-go is not installed (run scripts/setup)");
  // The -f option keeps wireguard-go in the foreground. Otherwise it would go on under another
  // pid, and Stop could neither signal nor reap it.
  auto pid = central_->Spawn({go, "-f", "hub0"}, work_dir_ + "/hub-wireguard-go.log");
  if (!pid) return Fail(pid.error());
  services_.push_back(*pid);
  std::string sock = central_->HostPath("/run/wireguard/hub0.sock");
  // wg talks to wireguard-go through this socket, so the "wg set" below would fail if it ran
  // before the socket is there.
  if (!WaitFor([&] { return ::access(sock.c_str(), F_OK) == 0; }, 10s)) {
    return Failf("the hub's wireguard-go did not start: {}", TrimTail(ReadText(work_dir_ + "/hub-wireguard-go.log")));
  }
  auto ep = SplitWords(kHubEndpoint, ':');
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"wg", "set", "hub0", "listen-port", ep[1], "private-key", "/run/e2e/hub.key"},
           {"ip", "addr", "add", fmt::format("{}/24", kHubTunnelIP), "dev", "hub0"},
           {"ip", "link", "set", "hub0", "up"},
       }) {
    if (auto st = central_->RunOk(cmd); !st) return st;
  }
  return {};
}

// The account's static peers (see HarnessOptions::static_peers).
static Result<Json> StaticPeers(int count) {
  Json peers = Json::array();
  for (int i = 0; i < count; ++i) {
    auto kp = wgkey::GenerateKeyPair();
    if (!kp) return Fail(Wrap("static peer key", kp.error()));
    peers.push_back({{"Name", fmt::format("static{}", i + 1)},
                     {"PublicKey", kp->public_key.Base64()},
                     {"SecureIP", fmt::format("10.77.{}.{}", 1 + i / 250, 1 + i % 250)},
                     {"Endpoint", fmt::format("203.0.113.{}:{}", 1 + i % 250, 51820 + i / 250)},
                     {"Offline", true}});
  }
  return peers;
}

Status Mesh::StartCentral() {
  Progress(fmt::format("central service on {}", kConfigServer));
  if (options_.static_peers < 0 || options_.static_peers > 60000) {
    return Failf("static peers: {} is not from 0 to 60000", options_.static_peers);
  }
  const char* network = options_.static_peers > 0 ? kWideNetwork : kNetwork;
  auto statics = StaticPeers(options_.static_peers);
  if (!statics) return Fail(statics.error());
  Json account = {
      {"AccountID", kAccountID},
      {"Users", Json::array({{{"Username", kUsername},
                              {"Password", fmt::format("{:016x}", GetRandom().Uint64())},
                              {"Token", fmt::format("e2e-{:016x}", GetRandom().Uint64())}}})},
      {"Network", network},
      {"DNSDomain", "e2e.mesh"},
      {"SignalHub", "hub"},
      {"Servers", Json::array({{{"Name", kHubName},
                                {"NodeID", fmt::format("{}.{}", kHubName, kAccountID)},
                                {"PrivateDNS", fmt::format("{}.e2e.mesh", kHubName)},
                                {"Endpoint", kHubEndpoint},
                                {"PublicKey", hub_public_key_},
                                {"SecureIP", kHubTunnelIP},
                                {"AllowedIPs", network},
                                {"RelayHost", true},
                                {"Keepalive", "25"}}})},
      {"Nodes", std::move(*statics)},
  };
  // The account (with the login token) lives in the central box's own /run.
  if (auto st = WriteText(central_->HostPath("/run/e2e/account.json"), account.dump(2) + "\n", 0600); !st) return st;
  // AddNode writes this token into each node's configuration, so nodes can be added only after
  // this step.
  token_ = account["Users"][0]["Token"].get<std::string>();
  auto pid = central_->Spawn({options_.central_sim_exe, "--account", "/run/e2e/account.json", "--listen",
                              fmt::format("{}:{}", kCentralHTTP, kCentralPort), "--control"},
                             work_dir_ + "/central-sim.log");
  if (!pid) return Fail(pid.error());
  services_.push_back(*pid);
  central_sim_ = *pid;
  pid_t sim = *pid;
  // Asking first whether the process ended stops the wait early when the service fails at start.
  // Exited also takes the pid off services_, and asking again below still gives true, as waitpid
  // then finds no such child.
  bool up = WaitFor([&] { return Exited(sim) || Control("GET", "/sim/nodes").has_value(); }, 15s);
  if (!up || Exited(sim)) {
    return Failf("the central service did not start: {}", TrimTail(ReadText(work_dir_ + "/central-sim.log")));
  }
  return {};
}

Result<Json> Mesh::Control(const std::string& method, const std::string& path, const Json& body) const {
  // The service's address exists only on the mesh's own bridge, so the request has to be made from
  // the central box's namespace.
  testing::EnterNetNS inside(central_->netns());
  if (!inside.ok()) return Failf("enter namespace {}", central_->netns());
  auto reply = centralsim::SendRequest(kCentralHTTP, kCentralPort, method, path,
                                       body.is_null() ? std::string() : body.dump(),
                                       {{"Content-Type", "application/json"}});
  if (!reply) return Fail(reply.error());
  if (reply->status != 200) return Failf("{} {}: status {}: {}", method, path, reply->status, TrimTail(reply->body));
  try {
    // An empty reply with status 200 is a success and gives a null value; other text that isn't
    // JSON becomes an error.
    return reply->body.empty() ? Json() : Json::parse(reply->body);
  } catch (const std::exception& e) {
    return Failf("{} {}: {}", method, path, e.what());
  }
}

Result<Node*> Mesh::AddNode(const std::string& name) {
  if (name.empty() || name.size() > 12 || !ValidTag(name.substr(0, std::min<size_t>(name.size(), 10)))) {
    return Failf("node name {:?}: use up to 12 lower-case letters and digits", name);
  }
  if (node(name) != nullptr || name == "central") return Failf("node {} exists", name);
  Progress("node " + name);
  std::string address = fmt::format("{}{}", kBridgeNet, next_host_++);
  auto box = MakeBox(name, address);
  if (!box) return Fail(box.error());
  const std::string& ns = (*box)->netns();
  std::string port = "ve-" + name;
  // Linux allows 15 characters in an interface name. The longest node name, 12 characters, gives
  // exactly 15 with the prefix.
  if (port.size() > 15) port.resize(15);
  // The pair is made with one end in the central box and the other already in the node's namespace
  // as eth0. Joining the first end to br0 puts all nodes and the central box on one network
  // segment.
  for (const auto& cmd : std::vector<std::vector<std::string>>{
           {"ip", "-n", central_->netns(), "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", ns},
           {"ip", "-n", central_->netns(), "link", "set", port, "master", "br0"},
           {"ip", "-n", central_->netns(), "link", "set", port, "up"},
           {"ip", "-n", ns, "addr", "add", address + "/24", "dev", "eth0"},
           {"ip", "-n", ns, "link", "set", "eth0", "up"},
           {"ip", "-n", ns, "route", "add", "default", "via", fmt::format("{}1", kBridgeNet)},
       }) {
    if (auto st = RunHost(cmd); !st) return Fail(st.error());
  }

  auto node = std::make_unique<Node>();
  node->name = name;
  node->guid = uuid::NewV4();
  node->log_file = fmt::format("{}/{}-agent.log", work_dir_, name);
  auto kp = wgkey::GenerateKeyPair();
  if (!kp) return Fail(Wrap("node key", kp.error()));
  node->public_key = kp->public_key.Base64();
  // Logged in from the start: the account's token, this node's identity and
  // key pair, the stand-in as configuration server.
  Json seed = {
      {"Username", kUsername},
      {"AuthToken", token_},
      {"Authenticated", true},
      {"GUID", node->guid},
      {"ConfigServer", kConfigServer},
      {"PortalServer", kConfigServer},
      {"AutoStart", true},
      {"SyncInterval", options_.sync_interval},
      {"LogLevel", options_.log_level},
      {"Wireguard", {{"Interface", "pwg0"},
                     {"PrivateKey", kp->private_key.Base64()},
                     {"PublicKey", node->public_key}}},
  };
  std::string dir = (*box)->HostPath("/etc/palvenor");
  // The holder has already mounted an empty tmpfs here, so EEXIST is the usual answer. The
  // configuration therefore never touches the host's /etc/palvenor.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Fail(PathError("mkdir", dir, errno));
  if (auto st = WriteText(dir + "/config.json", seed.dump(2), 0600); !st) return Fail(st.error());
  // A machine id of its own, as every host has.
  if (auto st = WriteText((*box)->HostPath("/etc/system.guid"), uuid::NewV4() + "\n", 0644); !st) {
    return Fail(st.error());
  }
  // The hub knows every node's key, as the real hub learns it from the
  // central service.
  if (auto st = central_->RunOk({"wg", "set", "hub0", "peer", node->public_key}); !st) {
    return Fail(st.error());
  }
  node->box = std::move(*box);
  // Added only when complete, so the other methods never meet a node without a box. After an
  // earlier failure, Stop still deletes the namespace by its noted name.
  nodes_.push_back(std::move(node));
  // The list holds pointers to the nodes, so this address stays valid when more nodes are added.
  return nodes_.back().get();
}

Node* Mesh::node(const std::string& name) {
  for (auto& n : nodes_) {
    if (n->name == name) return n.get();
  }
  return nullptr;
}

Status Mesh::StartAgent(Node& node, const std::vector<std::string>& args) {
  // AgentRunning clears the pid of an agent that has ended, so a node can be started again after a
  // crash without a StopAgent.
  if (node.agent > 0 && AgentRunning(node)) return Failf("the agent of {} already runs", node.name);
  std::vector<std::string> argv = {options_.palvenor_exe};
  argv.insert(argv.end(), args.begin(), args.end());
  auto pid = node.box->Spawn(argv, node.log_file);
  if (!pid) return Fail(pid.error());
  node.agent = *pid;
  Progress(fmt::format("node {}: palvenor {} (pid {})", node.name, fmt::join(args, " "), *pid));
  return {};
}

// Polls every 20 ms because waitpid has no time limit. Returns the exit code, or 128 plus the
// signal number, such as 143 for SIGTERM. No value means that the limit passed and the process was
// killed, or that it is not a child still to be reaped.
ExitCode Mesh::WaitPid(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (got < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(20ms);
  }
}

bool Mesh::Exited(pid_t pid) {
  int status = 0;
  pid_t got = ::waitpid(pid, &status, WNOHANG);
  if (got == pid) {
    // The pid is free for reuse once it is reaped, so it has to leave the list or Stop might
    // signal a stranger.
    std::erase(services_, pid);
    return true;
  }
  return got < 0 && errno == ECHILD;
}

ExitCode Mesh::StopAgent(Node& node, int sig, std::chrono::seconds limit) {
  if (node.agent <= 0) return std::nullopt;
  ::kill(node.agent, sig);
  ExitCode code = WaitPid(node.agent, limit);
  // WaitPid has reaped the process in either case, killed or not, so the pid must not be used
  // again.
  node.agent = -1;
  return code;
}

ExitCode Mesh::WaitAgent(Node& node, std::chrono::seconds limit) {
  if (node.agent <= 0) return std::nullopt;
  ExitCode code = WaitPid(node.agent, limit);
  node.agent = -1;
  return code;
}

// Not a mere question: if the agent has ended, this reaps it and its exit status is lost. A later
// WaitAgent or StopAgent then returns no value.
bool Mesh::AgentRunning(Node& node) {
  if (node.agent <= 0) return false;
  int status = 0;
  pid_t got = ::waitpid(node.agent, &status, WNOHANG);
  if (got == node.agent) {
    node.agent = -1;
    return false;
  }
  return true;
}

Result<system::CommandResult> Mesh::RunPalvenor(const Node& node, const std::vector<std::string>& args,
                                                std::chrono::milliseconds timeout) const {
  std::vector<std::string> argv = {options_.palvenor_exe};
  argv.insert(argv.end(), args.begin(), args.end());
  return node.box->Run(argv, timeout);
}

WgView Mesh::Inspect(const Node& node) const { return ViewInterface(*node.box, "pwg0"); }

// Lists what the node still lacks, in words for a failure message; an empty list means that it is
// fully meshed. Without the interface the other checks say nothing, so that gap is returned alone.
std::vector<std::string> Mesh::Missing(const Node& node, const WgView& view) const {
  std::vector<std::string> gaps;
  if (!view.exists) return {"no pwg0"};
  if (!view.up) gaps.push_back("pwg0 is down");
  bool tunnel_address = false;
  for (const auto& a : view.addresses) tunnel_address = tunnel_address || a.starts_with("10.77.0.");
  if (!tunnel_address) gaps.push_back("pwg0 has no tunnel address");
  const WgPeer* hub = view.Peer(hub_public_key_);
  if (hub == nullptr) {
    gaps.push_back("the hub is no peer");
  } else if (hub->latest_handshake == 0) {
    gaps.push_back("no handshake with the hub yet");
  }
  for (const auto& other : nodes_) {
    // The node itself and nodes whose agent isn't running are not expected to have a working path,
    // so they are no gap.
    if (other.get() == &node || other->agent <= 0) continue;
    const WgPeer* p = view.Peer(other->public_key);
    if (p == nullptr) {
      gaps.push_back(other->name + " is no peer");
    } else if (p->endpoint.empty() || p->endpoint == "(none)") {
      gaps.push_back(other->name + " has no endpoint yet");
    }
  }
  return gaps;
}

std::string Mesh::NameOfKey(const std::string& key) const {
  if (key == hub_public_key_) return kHubName;
  for (const auto& n : nodes_) {
    if (n->public_key == key) return n->name;
  }
  return "";
}

WgView Mesh::HubView() const { return ViewInterface(*central_, "hub0"); }

std::string Mesh::LogTail(const Node& node, size_t lines) const {
  // Joins two logs: what the agent printed, kept on the host, and its own log file inside the box.
  // The second can be read only while the box's holder is alive.
  std::string out = fmt::format("--- {}: agent output (last {} lines) ---\n{}\n", node.name, lines,
                                LastLines(ReadText(node.log_file), lines));
  if (node.box) {
    out += fmt::format("--- {}: palvenor.log (last {} lines) ---\n{}\n", node.name, lines,
                       LastLines(ReadText(node.box->HostPath("/var/log/palvenor/palvenor.log")), lines));
  }
  return out;
}

bool Mesh::WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The condition is tested at least once, even with a limit of zero. A slow condition can
    // overrun the limit, as the clock is looked at only between tests.
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(250ms);
  }
}

Status Mesh::PauseCentral() {
  if (central_sim_ <= 0) return Fail("the central service does not run");
  // A stopped process keeps its listening socket, so the kernel still accepts connections but no
  // answer comes. The agents see a service that hangs, not one that refuses them.
  if (::kill(central_sim_, SIGSTOP) != 0) return Failf("stop the central service: {}", std::strerror(errno));
  central_paused_ = true;
  Progress("central service paused");
  return {};
}

Status Mesh::ResumeCentral() {
  if (central_sim_ <= 0) return Fail("the central service does not run");
  if (::kill(central_sim_, SIGCONT) != 0) return Failf("continue the central service: {}", std::strerror(errno));
  central_paused_ = false;
  Progress("central service resumed");
  return {};
}

Status Mesh::Stop() {
  // Set before the work begins, so the destructor's call does nothing after an explicit Stop, even
  // one that returned an error.
  if (stopped_) return {};
  stopped_ = true;
  // A paused stand-in would not see its SIGTERM.
  if (central_paused_ && central_sim_ > 0) ::kill(central_sim_, SIGCONT);
  // Agents first, the way a host shuts down: each takes its tunnel down.
  for (auto& n : nodes_) {
    if (n->agent > 0) ::kill(n->agent, SIGTERM);
  }
  for (auto& n : nodes_) {
    if (n->agent > 0) {
      (void)WaitPid(n->agent, 15s);
      n->agent = -1;
    }
  }
  for (pid_t pid : services_) {
    ::kill(pid, SIGTERM);
    ::kill(pid, SIGCONT);  // a test may have stopped it
  }
  for (pid_t pid : services_) (void)WaitPid(pid, 5s);
  services_.clear();
  if (stop_fd_ >= 0) {
    (void)!::write(stop_fd_, "x", 1);
    if (listener_.joinable()) listener_.join();
    ::close(stop_fd_);
    stop_fd_ = -1;
  }
  // Only after the join, so the thread can't poll a number that has been closed and given to
  // something else.
  for (int fd : listen_fds_) ::close(fd);
  listen_fds_.clear();
  // Whatever is left (wireguard-go of the nodes, programs the agents
  // started) dies with the namespaces.
  Status st = RemoveNamespaces(netns_names_);
  // The holders were killed with the namespaces; letting the boxes go reaps them.
  for (auto& n : nodes_) n->box.reset();
  central_.reset();
  netns_names_.clear();
  // keep_work_dir leaves the logs for reading after the run. The result of Stop is that of the
  // namespaces alone, so a directory that can't be removed is no error.
  if (!work_dir_.empty() && !options_.keep_work_dir) {
    std::error_code ec;
    fs::remove_all(work_dir_, ec);
  }
  return st;
}

}  // namespace palvenor::e2e
