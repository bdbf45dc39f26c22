#include "intern/firewall/ipv6_blocks.h"

#include <sys/socket.h>

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "intern/common/netaddr.h"
#include "intern/paths/paths.h"
#include "intern/hostnet/route_list.h"
#include "intern/system/runner.h"

namespace palvenor::firewall {
namespace {

// True when the host has no IPv6 stack or has it switched off.
bool IPv6Off(std::string_view disable_file) {
  std::ifstream in{std::string(disable_file)};
  if (!in) return true;
  std::stringstream ss;
  ss << in.rdbuf();
  return paths::TrimSpace(ss.str()) == "1";
}

// An IPv6 prefix in canonical form (masked; a bare address is its /128);
// "" for anything else. Only these texts ever reach a command.
std::string CanonicalBlock(std::string_view text) {
  std::string t = paths::TrimSpace(text);
  if (t.find('/') == std::string::npos) t += "/128";
  auto prefix = IPPrefix::Parse(t);
  if (!prefix || !prefix->addr().Is6()) return "";
  return prefix->Masked().String();
}

Result<system::CommandResult> RunIP(std::vector<std::string> argv) {
  return system::GetRunner().Run(system::Command{.argv = std::move(argv)});
}

// The tool's complaint for a failed change: its output, else the run error.
std::string Complaint(const Result<system::CommandResult>& run) {
  if (!run) return run.error().text();
  std::string out = paths::TrimSpace(run->combined());
  if (out.empty()) out = run->status().error().text();
  return out;
}

bool Failed(const Result<system::CommandResult>& run) { return !run || !run->ok(); }

}  // namespace

Result<std::vector<std::string>> ListIPv6Blocks(const hostnet::RouteLister& lister) {
  // Read over netlink: the sync pass reconciles the blocks every pass, and
  // a child process per pass for a listing that is usually empty is waste.
  auto routes = hostnet::ListMainRoutes(AF_INET6, lister);
  if (!routes) return Fail(Wrap("list IPv6 blocks", routes.error()));
  std::vector<std::string> blocks;
  for (const auto& r : *routes) {
    if (r.protocol != kIPv6BlockProtoNumber || r.type != hostnet::kRouteUnreachable) continue;
    blocks.push_back(r.ListedDest());
  }
  return blocks;
}

Status SetIPv6Blocks(const std::vector<std::string>& prefixes, std::string_view disable_file,
                     const hostnet::RouteLister& routes) {
  if (IPv6Off(disable_file)) return {};
  auto listed = ListIPv6Blocks(routes);
  if (!listed) return Fail(listed.error());

  // The listing prints a /128 as a bare address and the caller may write a
  // prefix with host bits; both sides are compared as networks.
  std::set<std::string> present;
  for (const auto& b : *listed) {
    if (auto c = CanonicalBlock(b); !c.empty()) present.insert(c);
  }
  std::vector<std::string> problems;
  std::set<std::string> wanted;
  for (const auto& p : prefixes) {
    std::string c = CanonicalBlock(p);
    if (c.empty()) {
      problems.push_back(fmt::format("add {}: invalid IPv6 prefix", p));
      continue;
    }
    if (!wanted.insert(c).second || present.contains(c)) continue;
    auto run = RunIP({"ip", "-6", "route", "replace", "unreachable", c, "proto", std::string(kIPv6BlockProto)});
    if (Failed(run)) problems.push_back(fmt::format("add {}: {}", p, Complaint(run)));
  }
  for (const auto& c : present) {
    if (wanted.contains(c)) continue;
    auto run = RunIP({"ip", "-6", "route", "del", "unreachable", c, "proto", std::string(kIPv6BlockProto)});
    if (Failed(run)) problems.push_back(fmt::format("del {}: {}", c, Complaint(run)));
  }
  if (problems.empty()) return {};
  std::string text;
  for (size_t i = 0; i < problems.size(); ++i) {
    if (i > 0) text += "; ";
    text += problems[i];
  }
  return Fail(text);
}

}  // namespace palvenor::firewall
