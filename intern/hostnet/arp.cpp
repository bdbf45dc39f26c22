/*
 * Keeps the parsed ARP table as one immutable list behind a shared pointer, which a refresh builds
 * aside and then swaps in. Lookups take a snapshot under the mutex and scan it after letting go,
 * so a concurrent refresh neither waits for the scan nor changes what it sees.
 */
#include "intern/hostnet/arp.h"

#include <cctype>
#include <cerrno>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

namespace palvenor::hostnet {
namespace {

std::mutex g_mu;
std::shared_ptr<const std::vector<ArpEntry>> g_list = std::make_shared<const std::vector<ArpEntry>>();
std::shared_ptr<const std::vector<ArpEntry>> Snapshot() {
  std::lock_guard lock(g_mu);
  return g_list;
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string f;
  while (in >> f) out.push_back(std::move(f));
  return out;
}

// The snapshot is taken again after the refresh, since the earlier one would still point at the
// old empty list. A failed refresh is ignored and ends as an empty answer.
template <typename Pick, typename Give>
std::string Find(std::string_view key, std::string_view table, Pick pick, Give give) {
  if (Snapshot()->empty()) (void)ArpCacheUpdate(table);
  auto list = Snapshot();
  for (const auto& e : *list) {
    if (pick(e) == key) return give(e);
  }
  return "";
}

}  // namespace

std::vector<ArpEntry> ParseArpTable(std::istream& in) {
  std::vector<ArpEntry> out;
  std::string line;
  while (std::getline(in, line)) {
    for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto f = Fields(line);
    // The field count also drops the kernel's header, which splits into nine words.
    if (f.size() != 6 || f[2] == "0x0") continue;
    out.push_back({f[0], f[3]});
  }
  return out;
}

Status ArpCacheUpdate(std::string_view table) {
  const std::string path(table);
  std::ifstream in(path);
  if (!in) return Fail(PathError("open", path, errno ? errno : ENOENT));
  // The new list is made without the lock and swapped in whole.
  auto fresh = std::make_shared<const std::vector<ArpEntry>>(ParseArpTable(in));
  // Reaching the end sets only the end and fail bits, so bad means a real read error; returning
  // here leaves the old list in place.
  if (in.bad()) return Fail(PathError("read", path, EIO));
  std::lock_guard lock(g_mu);
  g_list = std::move(fresh);
  return {};
}

std::string ArpGetIp(std::string_view mac, std::string_view table) {
  return Find(mac, table, [](const ArpEntry& e) -> const std::string& { return e.mac; },
              [](const ArpEntry& e) { return e.ip; });
}

std::string ArpGetMAC(std::string_view ip, std::string_view table) {
  return Find(ip, table, [](const ArpEntry& e) -> const std::string& { return e.ip; },
              [](const ArpEntry& e) { return e.mac; });
}

std::vector<ArpEntry> ArpEntries() { return *Snapshot(); }

}  // namespace palvenor::hostnet
