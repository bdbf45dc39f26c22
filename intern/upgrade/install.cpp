/*
 * Upgrades the installed package as root: picks the package for this host, downloads it, checks it
 * against its manifest and hands a shell script to bash to install it. runUpgrade drives the steps
 * in order, and a failed one returns before anything later runs, so the script never sees an
 * unverified file. The host is probed by running package and systemd tools, where a tool that is
 * absent or fails counts as no answer. A file lock in the cache folder covers the download and the
 * install.
 */
#include "intern/upgrade/install.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <vector>

#include <fmt/format.h>

#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/system/runner.h"

namespace palvenor::upgrade {
namespace {

constexpr std::string_view kArea = "upgrade";

bool Found(const std::string& tool) { return system::LookPath(tool).has_value(); }

// Runs a tool and answers its output, or nullopt when it cannot start or
// fails.
std::optional<std::string> Output(std::vector<std::string> argv) {
  auto r = system::GetRunner().Run({.argv = std::move(argv), .timeout = std::chrono::seconds(60)});
  if (!r || !r->ok()) return std::nullopt;
  return r->out;
}

bool Succeeds(std::vector<std::string> argv) { return Output(std::move(argv)).has_value(); }

std::string Trimmed(std::string_view s) { return paths::TrimSpace(s); }

// Closes the lock file (releasing the lock) and removes the download
// directory on every way out.
struct RunCleanup {
  int lock_fd = -1;
  std::string work_dir;
  // The folder goes first, while the lock is still held, so the next upgrade cannot start until it
  // has been dealt with.
  ~RunCleanup() {
    if (!work_dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(work_dir, ec);
    }
    if (lock_fd >= 0) ::close(lock_fd);
  }
};

}  // namespace

UpgradeEnv UpgradeEnv::Default() {
  UpgradeEnv env;
  env.base_url = DownloadBaseURL();
  env.out = &std::cout;
  env.cache_dir = paths::GetPaths().UpgradeCacheDir;
  env.display_manager_unit = paths::GetPaths().Under("/etc/systemd/system/display-manager.service");
  env.kestrova = paths::NodeType() == "Kestrova";
  env.is_root = [] { return ::geteuid() == 0; };
  env.getenv = [](const char* name) {
    const char* v = std::getenv(name);
    // An unset variable becomes an empty string, as a std::string must not be built from a null
    // pointer.
    return std::string(v ? v : "");
  };
  return env;
}

bool isPackageInstalled(const std::string& name) {
  if (Succeeds({"dpkg", "-s", name})) return true;
  return Succeeds({"rpm", "-q", name});
}

// A package database alone is not enough, a front end that can install must be there too: a host
// with rpm but neither dnf nor yum gets "tgz". The deb tools are asked first and win where both
// sets exist.
std::string detectPackageKind() {
  if (Found("dpkg") && Found("apt-get")) return "deb";
  if (Found("rpm") && (Found("dnf") || Found("yum"))) return "rpm";
  return "tgz";
}

// Any one sign is enough, and the checks that need no child process come first. A systemctl that
// fails gives empty text, which matches nothing, so a host without it counts as a server unless an
// earlier sign was found.
bool isDesktop(const UpgradeEnv& env) {
  if (env.getenv && !env.getenv("XDG_CURRENT_DESKTOP").empty()) return true;
  std::error_code ec;
  if (!env.display_manager_unit.empty() && std::filesystem::exists(env.display_manager_unit, ec)) return true;
  if (Trimmed(Output({"systemctl", "get-default"}).value_or("")) == "graphical.target") return true;
  const std::string units = Output({"systemctl", "list-unit-files", "--no-legend", "--type=service"}).value_or("");
  for (const char* dm : {"gdm.service", "gdm3.service", "sddm.service", "lightdm.service", "lxdm.service"}) {
    if (units.find(dm) != std::string::npos) return true;
  }
  return false;
}

// True only when palvenor-client is installed and its file list has no "/palvenor-ui"; if dpkg
// cannot list it, the answer is false.
bool debInstalledHeadless() {
  auto files = Output({"dpkg", "-L", "palvenor-client"});
  return files && files->find("/palvenor-ui") == std::string::npos;
}

// Also true when the query fails, as it does when palvenor-client is not installed and there is
// nothing to swap.
bool rpmSwapSafe() {
  auto scripts = Output({"rpm", "-q", "--scripts", "palvenor-client"});
  return !scripts || scripts->find("rpm -q palvenor-cli") != std::string::npos;
}

// Picks the package manager's verb by comparing the file with what is installed. The first
// installed name decides, palvenor-client before palvenor-cli.
RpmState rpmState(const std::string& package_file) {
  auto name = Output({"rpm", "-qp", "--queryformat", "%{NAME}", package_file});
  auto evr = Output({"rpm", "-qp", "--queryformat", "%{VERSION}-%{RELEASE}", package_file});
  if (!name || !evr) return {};
  for (const char* installed : {"palvenor-client", "palvenor-cli"}) {
    auto have = Output({"rpm", "-q", "--queryformat", "%{VERSION}-%{RELEASE}", installed});
    if (!have) continue;
    // The other package is installed, for example palvenor-client while the file holds
    // palvenor-cli. The swap flag later adds --allowerasing so that the old one can be removed.
    if (Trimmed(*name) != installed) return {"install", true};
    const std::string have_evr = Trimmed(*have);
    if (!have_evr.empty()) {
      int c = compareEVR(*evr, have_evr);
      if (c < 0) return {"downgrade", false};
      if (c == 0) return {"reinstall", false};
    }
    return {"install", false};
  }
  return {};
}

// Compares field by field as numbers, split at "." and "-": "0.9.10-1" becomes 0, 9, 10, 1 and is
// newer than "0.9.9-2", since 10 > 9, where a text comparison would say the opposite. A field with
// any non-digit counts as 0.
int compareEVR(std::string_view a, std::string_view b) {
  auto fields = [](std::string_view s) {
    std::vector<long long> out;
    size_t i = 0;
    while (i < s.size()) {
      if (s[i] == '-' || s[i] == '.') {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < s.size() && s[j] != '-' && s[j] != '.') ++j;
      std::string_view f = s.substr(i, j - i);
      long long n = 0;
      bool numeric = true;
      for (char c : f) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
          numeric = false;
          break;
        }
        // Keeps a long digit run from overflowing: n is below 2^58 before each step, so ten times
        // it plus a digit still fits in 63 bits. Further digits are ignored.
        if (n < (1LL << 58)) n = n * 10 + (c - '0');
      }
      out.push_back(numeric ? n : 0);
      i = j;
    }
    return out;
  };
  auto fa = fields(a), fb = fields(b);
  for (size_t i = 0; i < fa.size() && i < fb.size(); ++i) {
    if (fa[i] != fb[i]) return fa[i] < fb[i] ? -1 : 1;
  }
  // With equal leading fields the longer one is newer, so "1.2" sorts before "1.2.0".
  if (fa.size() != fb.size()) return fa.size() < fb.size() ? -1 : 1;
  return 0;
}

// Nothing is special to the shell inside single quotes except the quote itself, which is written
// by closing, adding an escaped quote and reopening: it's becomes 'it'\''s'.
std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The script deletes the folder that holds package_file, so the package must lie in a folder of
// its own. The verb, dnf_present and swap matter only for "rpm".
std::string installCommand(std::string_view kind, const std::string& package_file, std::string_view verb,
                           bool dnf_present, bool swap) {
  const std::string path = ShellQuote(package_file);
  const std::string dir = ShellQuote(std::filesystem::path(package_file).parent_path().string());
  std::string cmd;
  if (kind == "deb") {
    cmd = fmt::format(
        "DEBIAN_FRONTEND=noninteractive apt-get install -y --reinstall --allow-downgrades --no-install-recommends -o "
        "DPkg::Lock::Timeout=300 {}",
        path);
  } else if (kind == "rpm") {
    cmd = fmt::format("{} {} -y{} {}", dnf_present ? "dnf" : "yum", verb, swap ? " --allowerasing" : "", path);
  } else {
    // Restarts only after a successful unpack; if the restart fails, for instance because no
    // service exists yet, the new binary installs it.
    cmd = fmt::format("tar -xzf {} -C /usr/local/bin && (systemctl restart palvenor 2>/dev/null || "
                      "/usr/local/bin/palvenor install)",
                      path);
  }
  // Ignoring HUP is inherited by the commands, so a closed terminal does not stop a half-done
  // install. The status is kept in s because rm would otherwise replace it.
  return fmt::format("trap '' HUP; {}; s=$?; rm -rf {}; exit $s", cmd, dir);
}

// A request for the CLI package or an installed palvenor-cli settles the choice. Otherwise an rpm
// host without a desktop moves to it if rpmSwapSafe agrees, and a deb host if its installed client
// has no UI file.
packageTarget resolveTarget(bool cli_requested, const UpgradeEnv& env) {
  bool cli = cli_requested || isPackageInstalled("palvenor-cli");
  const std::string kind = detectPackageKind();
  if (kind == "rpm" && !cli && !isDesktop(env) && rpmSwapSafe()) cli = true;
  if (kind == "deb" && !cli && debInstalledHeadless()) cli = true;
  packageTarget t;
  t.OS = "linux";
  t.Kind = kind;
  t.Arch = "amd64";
  t.CLI = cli;
  t.KestrovaNode = env.kestrova;
  return t;
}

Status runUpgrade(const std::string& channel, bool cli_requested, const UpgradeEnv& env) {
  std::ostream& out = env.out ? *env.out : std::cout;
  if (!env.is_root || !env.is_root()) return Fail("upgrade needs root: sudo palvenor upgrade");
  // The channel becomes part of a file name in the install script: only
  // plain name characters (the command hands over latest, daily, beta or
  // a version X.Y.Z).
  if (channel.empty() || channel.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") !=
                             std::string::npos ||
      channel.starts_with(".")) {
    return Failf("upgrade: invalid channel {:?}", channel);
  }

  packageTarget target = resolveTarget(cli_requested, env);
  // Tells the user only when detection made the choice, not a request or an installed CLI package.
  if (target.CLI && !cli_requested && !isPackageInstalled("palvenor-cli")) {
    out << "No desktop detected (server/headless) -> CLI package." << std::endl;
  }
  auto url = packageURL(env.base_url, target, channel);
  if (!url) return Fail(url.error());
  auto manifest = fetchManifest(*url + ".ver", env.http);
  if (!manifest) return Fail(Wrap("upgrade", manifest.error()));
  // A manifest that names no architecture is accepted.
  if (!manifest->Arch.empty() && manifest->Arch != target.Arch) {
    return Failf("upgrade: {} is published for {}, this node is {}", *url, manifest->Arch, target.Arch);
  }
  // A manifest without a digest lets nothing be checked but the length,
  // and a length alone would let root run code nobody checked.
  if (manifest->SHA256.empty()) {
    std::string why = fmt::format("{}.ver carries no {}SHA256; the download cannot be checked", *url,
                                  manifest->Size < 1 ? "Size or " : "");
    logging::Warnf(kArea, "{}", why);
    return Fail(Wrap("upgrade", Error(why)));
  }

  std::error_code ec;
  std::filesystem::create_directories(env.cache_dir, ec);
  if (ec) return Fail(Wrap("upgrade", PathError("mkdir", env.cache_dir, ec.value())));
  ::chmod(env.cache_dir.c_str(), 0755);

  RunCleanup cleanup;
  const std::string lock_path = env.cache_dir + "/lock";
  // The lock belongs to the open file, so a child that inherited the descriptor could hold it
  // after this run ends; O_CLOEXEC prevents that.
  cleanup.lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (cleanup.lock_fd < 0) return Fail(Wrap("upgrade", PathError("open", lock_path, errno)));
  if (::flock(cleanup.lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Fail("upgrade: another upgrade is running");
    return Fail(Wrap("upgrade", PathError("flock", lock_path, errno)));
  }

  out << fmt::format("Upgrading to {}{}...\n", channel, target.CLI ? " (CLI mode)" : "");
  out << fmt::format("Downloading {}...\n", *url);
  std::string tmpl = env.cache_dir + "/pkg-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(Wrap("upgrade", PathError("mkdtemp", tmpl, errno)));
  // Set right after the folder is made, so that each later return removes it.
  cleanup.work_dir = tmpl;
  ::chmod(tmpl.c_str(), 0755);
  // The part of the URL after the last "/" becomes the file name inside the new folder.
  const std::string dest = tmpl + "/" + url->substr(url->rfind('/') + 1);

  if (auto d = downloadVerified(*url, dest, *manifest, env.http); !d) {
    logging::Warnf(kArea, "{}", d.error().text());
    return Fail(Wrap("upgrade", d.error()));
  }
  out << fmt::format("Verified {} bytes, SHA256 ok (build {})\n", std::filesystem::file_size(dest, ec),
                     manifest->Build);

  const bool dnf = Found("dnf");
  RpmState state{"", false};
  if (target.Kind == "rpm") {
    state = rpmState(dest);
    // Stops here because a swap needs --allowerasing, which installCommand would otherwise hand to
    // yum.
    if (state.swap && !dnf) return Fail("upgrade: switching between palvenor-client and palvenor-cli needs dnf");
  }
  const std::string script = installCommand(target.Kind, dest, state.verb, dnf, state.swap);
  out << fmt::format("Installing ({})...\n", target.Kind);
  out.flush();
  logging::Debugf(kArea, "install: {}", script);

  std::vector<std::string> argv;
  // Tries a harmless command first to learn whether scopes work here. A scope has its own control
  // group, so stopping the service that an upgrade was started from does not kill the installer
  // with it.
  if (Succeeds({"systemd-run", "--scope", "--quiet", "--", "true"})) {
    argv = {"systemd-run", "--scope", "--quiet", "--", "bash", "-c", script};
  } else {
    argv = {"bash", "-c", script};
  }
  auto run = system::GetRunner().Run(
      {.argv = argv, .timeout = std::chrono::hours(1), .inherit_stdio = true});
  if (!run) return Fail(Wrap("upgrade failed", run.error()));
  // run is set once bash has started; a failing install shows up only in its exit status, which
  // the script passes on.
  if (auto st = run->status(); !st) return Fail(Wrap("upgrade failed", st.error()));
  out << "\nUpgrade complete! Run 'palvenor version' to verify." << std::endl;
  return {};
}

}  // namespace palvenor::upgrade
