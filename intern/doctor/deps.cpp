/*
 * Answers each question from PATH, the file system or a tool's output, and keeps no state between
 * calls. The error member of a tool run tests true when the run ended cleanly, so !error is the
 * failed case throughout.
 */
#include "intern/doctor/deps.h"

#include <sys/stat.h>

#include <string_view>
#include <vector>

#include "intern/hostnet/hostargs.h"
#include "intern/system/runner.h"

namespace palvenor::doctor {
namespace {

bool OnPath(const std::string& name) { return system::LookPath(name).has_value(); }

// An existing file that is not a directory.
bool IsProgramFile(const char* path) {
  // stat follows symbolic links, so a link to a program counts. The execute bit is not looked at.
  struct stat st {};
  return ::stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

bool Contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

}  // namespace

bool checkWireguardKernelPlatform() {
  auto run = hostnet::RunTool({"lsmod"});
  if (run.error && Contains(run.result.out, "wireguard")) return true;
  return OnPath("wireguard-go");
}

bool checkWireguardToolsPlatform() { return OnPath("wg"); }

bool checkNftablesPlatform() {
  if (OnPath("nft")) return true;
  for (const char* p : kNftFixedPaths) {
    if (IsProgramFile(p)) return true;
  }
  return false;
}

bool checkNmapPlatform() { return hostnet::RunTool({"nmap", "-V"}).error.has_value(); }

TegraVerdict CheckTegraModules() {
  auto uname = hostnet::RunTool({"uname", "-r"});
  if (!uname.error) return {false, "Unable to check kernel version"};
  // A release name with tegra in it goes on to the module test; any other passes here with the
  // default verdict.
  if (!Contains(uname.result.combined(), "tegra")) return {};
  auto lsmod = hostnet::RunTool({"lsmod"});
  if (!lsmod.error) return {false, "Unable to check kernel modules"};
  const std::string mods = lsmod.result.combined();
  // These are substring tests over the whole listing, so a single module such as xt_conntrack is
  // enough to count as legacy.
  const bool legacy = Contains(mods, "xt_") || Contains(mods, "x_tables");
  const bool nft_missing = !Contains(mods, "nf_tables");
  if (legacy && nft_missing) return {false, "Legacy iptables modules loaded - nftables recommended for Tegra devices"};
  if (legacy) {
    if (!Contains(mods, "xt_MASQUERADE") && !Contains(mods, "xt_conntrack")) {
      return {false, "Both iptables and nftables modules loaded - may cause conflicts on Tegra"};
    }
    return {false, "Conflicting kernel modules detected - investigate nftables/iptables compatibility"};
  }
  if (nft_missing) return {false, "nftables kernel modules not loaded - may need to load nf_tables module"};
  return {};
}

std::string NftPathIn(std::span<const char* const> fixed) {
  if (auto found = system::LookPath("nft")) return *found;
  for (const char* p : fixed) {
    if (IsProgramFile(p)) return p;
  }
  // Not known to exist: when nft is missing, the caller finds out because running this name fails.
  return "nft";
}

std::string nftPath() { return NftPathIn(kNftFixedPaths); }

}  // namespace palvenor::doctor
