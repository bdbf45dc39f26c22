// What the host must have for the agent to work, as plain verdicts for the
// doctor screen: WireGuard (kernel module or wireguard-go), the wg tool,
// nftables, nmap and, on Tegra kernels, a workable set of netfilter modules.
// Also the lookup of the nft program that the firewall diagnosis and repair
// run.
//
// Every check runs host tools through the process runner or looks at the
// file system; none changes the host. A tool that cannot be started or
// fails counts as the negative verdict.
#pragma once

#include <span>
#include <string>
#include <utility>

namespace palvenor::doctor {

// The places looked at for nft when it is not on PATH, in order.
inline constexpr const char* kNftFixedPaths[] = {"/usr/sbin/nft", "/sbin/nft", "/usr/local/sbin/nft"};

// `lsmod` lists "wireguard", or else wireguard-go is on PATH.
bool checkWireguardKernelPlatform();
// "wg" is on PATH.
bool checkWireguardToolsPlatform();
// "nft" is on PATH or at one of kNftFixedPaths (a directory does not count).
bool checkNftablesPlatform();
// `nmap -V` runs cleanly.
bool checkNmapPlatform();

struct TegraVerdict {
  bool ok = true;
  std::string advice;  // empty when ok
};
// On a Tegra kernel, whether the netfilter modules loaded suit nftables, with
// the advice text when they do not. Other kernels pass without `lsmod`.
TegraVerdict CheckTegraModules();

// The nft program: the match on PATH, else the first of kNftFixedPaths that
// exists and is not a directory, else the bare name "nft".
std::string nftPath();
// The same lookup over other fixed places (for tests).
std::string NftPathIn(std::span<const char* const> fixed);

}  // namespace palvenor::doctor
