/*
 * Holds the built-in port definitions and the rules for checking, merging and querying such lists.
 * Merge passes each account definition through Valid, which measures the trimmed label with
 * CodePoints, and returns one definition per port in port order. DefaultPortService looks up the
 * ports of a comma-separated text in the list it is given and picks the one to open. The built-in
 * table and the JSON table are function-local statics built on first use; the other functions keep
 * no state between calls.
 */
#include "pkg/services/services.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>

#include "intern/common/strings.h"

namespace palvenor::services {

const jsonfields::Table<Def>& JsonFields(const Def*) {
  static const jsonfields::FieldDesc<Def> fields[] = {
      jsonfields::Field<&Def::Port>("Port"),
      jsonfields::Field<&Def::Proto>("Proto"),
      jsonfields::Field<&Def::Label>("Label"),
  };
  static const jsonfields::Table<Def> table{"Def", fields};
  return table;
}

const std::vector<Def>& BuiltinDefs() {
  static const std::vector<Def> defs = {
      {21, "ftp", "FTP"},
      {22, "ssh", "Terminal"},
      {80, "http", "Web"},
      {443, "https", "Web"},
      {445, "smb", "Files"},
      {554, "rtsp", "Camera"},
      {2283, "http", "Immich"},
      {3000, "http", "Web"},
      {3389, "rdp", "Remote Desktop"},
      {5000, "http", "Web"},
      {5001, "https", "Web"},
      {5900, "vnc", "Screen Share"},
      {8000, "http", "Web"},
      {8006, "https", "Proxmox"},
      {8080, "http", "Web"},
      {8096, "http", "Media Server"},
      {8123, "http", "Home Assistant"},
      {8443, "https", "Web"},
      {8888, "http", "Web"},
      {9000, "http", "Web"},
      {9090, "http", "Web"},
      {9443, "https", "Web"},
      {32400, "http", "Plex"},
  };
  return defs;
}

namespace {

// Code points of s; a byte that does not start a valid sequence counts as one.
size_t CodePoints(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The leading bits give the sequence length: 0xC3, the first byte of "é", shifted right by 5
    // is 6, so 2 bytes. A lone continuation byte such as 0xA9 matches no case and gets 0.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // The bound is checked before the loop reads s[i + k], so a sequence cut off by the end of s
    // is counted byte by byte.
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    i += ok ? len : 1;
  }
  return count;
}

}  // namespace

bool Valid(int64_t port, std::string_view proto, std::string_view label) {
  static constexpr std::array<std::string_view, 9> protos = {"ftp",  "rdp",  "smb",  "ssh",  "vnc",
                                                             "http", "none", "rtsp", "https"};
  if (port < 1 || port > 65535) return false;
  if (std::find(protos.begin(), protos.end(), proto) == protos.end()) return false;
  size_t n = CodePoints(Trim(label));
  return n >= 1 && n <= 24;
}

std::vector<Def> Merge(const std::vector<Def>& builtin, const std::vector<Def>& account) {
  std::map<int64_t, Def> by_port;
  std::vector<int64_t> order;
  for (const auto& d : builtin) {
    // A port enters order only when first seen, so order.size() is the number of definitions held.
    if (!by_port.contains(d.Port)) order.push_back(d.Port);
    by_port[d.Port] = d;
  }
  for (const auto& d : account) {
    if (!Valid(d)) continue;
    // Replacement is tried before the limit is checked, so it still works when 64 definitions are
    // held.
    if (by_port.contains(d.Port)) {
      by_port[d.Port] = d;
    } else if (order.size() < kMaxDefs) {
      order.push_back(d.Port);
      by_port[d.Port] = d;
    }
  }
  std::vector<Def> out;
  out.reserve(order.size());
  for (auto p : order) out.push_back(by_port[p]);
  std::sort(out.begin(), out.end(), [](const Def& a, const Def& b) { return a.Port < b.Port; });
  return out;
}

std::vector<int64_t> Ports(const std::vector<Def>& defs) {
  std::vector<int64_t> out;
  out.reserve(defs.size());
  for (const auto& d : defs) out.push_back(d.Port);
  std::sort(out.begin(), out.end());
  return out;
}

std::pair<std::string, std::string> DefaultPortService(std::string_view ports, const std::vector<Def>& defs) {
  std::vector<int64_t> list;
  size_t start = 0;
  // With <=, an empty text or the piece after a trailing comma gets a pass as an empty item, which
  // is then skipped.
  while (start <= ports.size()) {
    size_t comma = ports.find(',', start);
    if (comma == std::string_view::npos) comma = ports.size();
    std::string_view item = Trim(ports.substr(start, comma - start));
    int64_t v = 0;
    auto [p, ec] = std::from_chars(item.data(), item.data() + item.size(), v);
    // The parse must reach the item's end, so "80x" is refused; a number too large for int64_t
    // sets ec.
    if (!item.empty() && ec == std::errc() && p == item.data() + item.size() && v > 0) list.push_back(v);
    start = comma + 1;
  }
  if (list.empty()) return {};
  std::sort(list.begin(), list.end());
  auto find = [&](int64_t port) -> const Def* {
    for (const auto& d : defs) {
      if (d.Port == port) return &d;
    }
    return nullptr;
  };
  // The protocol is the outer loop, so https on a higher port beats http on a lower one: "80,443"
  // gives 443.
  for (std::string_view proto : {"https", "http"}) {
    for (auto port : list) {
      const Def* d = find(port);
      if (d && d->Proto == proto) return {std::to_string(port), std::string(proto)};
    }
  }
  const Def* d = find(list.front());
  if (!d || d->Proto == "none") return {std::to_string(list.front()), ""};
  return {std::to_string(list.front()), d->Proto};
}

}  // namespace palvenor::services
