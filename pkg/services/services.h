// The service port table: which TCP services a node or virtual device may
// offer, with the kind of client that opens each and a short label.
//
// A built-in table of well-known ports can be extended or relabelled by the
// account's own definitions (the configuration's PortDefs). The merged table
// drives device port scans, the choice of a device's default service, the
// command line's port list and the desktop program's launchers.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/jsonfields/jsonfields.h"

namespace palvenor::services {

// One service port definition.
struct Def {
  int64_t Port = 0;   // TCP port, 1..65535
  std::string Proto;  // ftp, rdp, smb, ssh, vnc, http, none, rtsp, https ("none": no launcher)
  std::string Label;  // shown to users, 1..24 characters

  friend bool operator==(const Def&, const Def&) = default;
};

// JSON keys "Port", "Proto", "Label".
const jsonfields::Table<Def>& JsonFields(const Def*);

// The most definitions a merged table holds.
inline constexpr size_t kMaxDefs = 64;

// The 23 built-in definitions, in table order (ascending ports).
const std::vector<Def>& BuiltinDefs();

// A definition an account may give: port 1..65535, one of the nine
// protocols (case matters), a label of 1..24 code points once surrounding
// white space is removed (an invalid UTF-8 byte counts as one).
bool Valid(int64_t port, std::string_view proto, std::string_view label);
inline bool Valid(const Def& d) { return Valid(d.Port, d.Proto, d.Label); }

// The built-in definitions (taken as they are) with the valid account
// definitions over them: an account definition replaces the one of the same
// port; new ports are added while fewer than 64 are held. Sorted by port,
// never two with one port.
std::vector<Def> Merge(const std::vector<Def>& builtin, const std::vector<Def>& account);

// The ports of defs, ascending (duplicates kept).
std::vector<int64_t> Ports(const std::vector<Def>& defs);

// The service through which a device with the given comma-separated ports is
// opened by default: (port as decimal text, protocol). The first https port,
// else the first http port (ascending, by the first definition of each
// port), else the lowest port with its protocol ("" when it has no
// definition or its protocol is "none"). Two empty texts when the list holds
// no positive number.
std::pair<std::string, std::string> DefaultPortService(std::string_view ports, const std::vector<Def>& defs);

}  // namespace palvenor::services
