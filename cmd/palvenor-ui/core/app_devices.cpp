// The agent actions for this node's virtual devices and the network scan,
// the host preferences kept by the daemon, and the service port
// definitions the pages label tiles with.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "cmd/palvenor-ui/core/app.h"
#include "cmd/palvenor-ui/core/page_values.h"
#include "cmd/palvenor-ui/launch/target_rules.h"
#include "intern/common/log_text.h"
#include "intern/common/strings.h"
#include "intern/logging/logging.h"
#include "pkg/jsonfields/jsonfields.h"
#include "pkg/services/services.h"

namespace palvenor::uicore {
namespace {

using Json = nlohmann::ordered_json;
constexpr std::string_view kUI = "ui";

// A missing key and a value of another kind both read as an empty text, so callers that must tell
// them apart need their own Find.
std::string Text(const rpc::Map& m, std::string_view key) {
  const rpc::Value* v = rpc::Find(m, key);
  return v && v->AsString() ? *v->AsString() : "";
}

// Missing or not a boolean reads as false.
bool Flag(const rpc::Map& m, std::string_view key) {
  const rpc::Value* v = rpc::Find(m, key);
  return v && v->AsBool() ? *v->AsBool() : false;
}

// The maps of a reply list: a list of maps, or a list of values whose map
// elements are taken and others skipped. nullopt for anything else.
std::optional<std::vector<rpc::Map>> Maps(const rpc::Value* v) {
  // nullopt means that the reply had no usable list, while an empty vector means a list without
  // maps. GetLocalVDevs logs the two cases differently.
  if (v == nullptr) return std::nullopt;
  if (const auto* maps = v->As<std::vector<rpc::Map>>()) return *maps;
  if (const auto* list = v->AsList()) {
    std::vector<rpc::Map> out;
    // For example, a list of a map, the number 5 and another map yields two maps and no error.
    for (const auto& item : *list)
      if (const auto* m = item.AsMap()) out.push_back(*m);
    return out;
  }
  return std::nullopt;
}

// Names a value's kind for log lines. It accepts a null pointer, so the result of a failed Find
// can be passed straight in.
std::string KindName(const rpc::Value* v) {
  if (v == nullptr) return "<nil>";
  switch (v->kind()) {
    case rpc::Value::Kind::Null: return "<nil>";
    case rpc::Value::Kind::Record: return v->RecordType() ? v->RecordType()->name : "record";
    default: return std::string(rpc::KindName(v->kind()));
  }
}

// Carries the same keys as AddVDev's success answer, so the page can read any of them without a
// check. The error code is worked out from the raw text, not from the ForWindow form.
Json VDevFailure(const std::string& text) {
  return Json{{"Success", false}, {"Name", ""},  {"SecureIP", ""}, {"FQDN", ""},
              {"MAC", ""},        {"Error", ForWindow(text)}, {"ErrorCode", VDevErrorCode(text)}, {"Warning", ""}};
}

// The host preferences record, every key written, in table order.
struct HostPrefs {
  std::string SSHUser, SSHMode, FTPUser, CameraUser;
  int64_t StreamPort = 0;
  std::string StreamPath;
  // Null says that no list was given, which stays distinct from a given but empty list.
  Json Streams;  // null, or a list of {"Name", "Port", "Path"}

  Json ToJson() const {
    return Json{{"SSHUser", SSHUser},       {"SSHMode", SSHMode},       {"FTPUser", FTPUser},
                {"CameraUser", CameraUser}, {"StreamPort", StreamPort}, {"StreamPath", StreamPath},
                {"Streams", Streams}};
  }
};

// Reads a record as the page or the daemon gives it; keys of the wrong kind
// fail.
// Keys are matched without regard to case.
Result<HostPrefs> ParsePrefs(const Json& given) {
  // Starts from the defaults, so a null input and an empty object both give an empty record with
  // StreamPort 0 and Streams null.
  HostPrefs p;
  if (given.is_null()) return p;
  if (!given.is_object()) return std::unexpected(Error("host preferences must be an object"));
  // Built on the first call and then shared. It holds one sample stream so that the shape also
  // names the keys inside the list, which a default record with its null Streams would not.
  static const Json shape = [] {
    HostPrefs s;
    s.Streams = Json::array({Json{{"Name", ""}, {"Port", 0}, {"Path", ""}}});
    return s.ToJson();
  }();
  const Json j = MatchKeys(given, shape);
  // An absent or null key leaves the default in place; any other kind than text fails with the
  // key's name.
  auto text = [&](const char* key, std::string& out) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return std::unexpected(Error(fmt::format("{} must be a text", key)));
    out = it->get<std::string>();
    return {};
  };
  for (auto [key, field] : {std::pair{"SSHUser", &p.SSHUser}, std::pair{"SSHMode", &p.SSHMode},
                            std::pair{"FTPUser", &p.FTPUser}, std::pair{"CameraUser", &p.CameraUser},
                            std::pair{"StreamPath", &p.StreamPath}})
    if (auto st = text(key, *field); !st) return std::unexpected(st.error());
  if (auto it = j.find("StreamPort"); it != j.end() && !it->is_null()) {
    // 554 passes, but 554.0 is parsed as a floating-point number and is refused.
    if (!it->is_number_integer()) return std::unexpected(Error("StreamPort must be an integer"));
    p.StreamPort = it->get<int64_t>();
  }
  if (auto it = j.find("Streams"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected(Error("Streams must be a list"));
    // Set before the loop so that a given empty list stays [] and does not fall back to null.
    p.Streams = Json::array();
    for (const auto& s : *it) {
      if (!s.is_object()) return std::unexpected(Error("a stream must be an object"));
      Json one{{"Name", ""}, {"Port", 0}, {"Path", ""}};
      // Inside a stream a missing or wrongly typed key keeps its default instead of failing the
      // record: {"Name": "a", "Port": "80"} becomes Name "a", Port 0 and Path "".
      if (auto n = s.find("Name"); n != s.end() && n->is_string()) one["Name"] = *n;
      if (auto n = s.find("Port"); n != s.end() && n->is_number_integer()) one["Port"] = *n;
      if (auto n = s.find("Path"); n != s.end() && n->is_string()) one["Path"] = *n;
      p.Streams.push_back(std::move(one));
    }
  }
  return p;
}

}  // namespace

// ---- virtual devices ----

Json App::GetLocalVDevs() {
  // The page can get three answers: [] when the call fails, null when the reply holds no device
  // maps, and otherwise a list with one object per map.
  auto r = CallAgent(client::DesktopMethod::VDevList);
  if (!r) {
    logging::Debugf(kUI, "GetLocalVDevs RPC failed: {}", r.text());
    return Json::array();
  }
  // Only the key names are logged, not the device values.
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.reply) keys.push_back(k);
  logging::Debugf(kUI, "GetLocalVDevs RPC result keys: [{}]", EscapeLogText(fmt::format("{}", fmt::join(keys, " "))));
  const rpc::Value* devices = rpc::Find(r.reply, "Devices");
  auto maps = Maps(devices);
  Json out;  // null when nothing was converted
  if (!maps) {
    logging::Debugf(kUI, "GetLocalVDevs: Devices field is unexpected type {}", KindName(devices));
  } else {
    logging::Debugf(kUI, "GetLocalVDevs: got {} devices", maps->size());
    for (const auto& m : *maps) {
      // The first push_back turns the null into an array.
      out.push_back(Json{{"SecureIP", Text(m, "SecureIP")},
                         {"TargetIP", Text(m, "TargetIP")},
                         {"Name", Text(m, "Name")},
                         {"Description", Text(m, "Description")},
                         {"MAC", Text(m, "MAC")},
                         {"PreviewPorts", Text(m, "PreviewPorts")},
                         {"CreatedAt", Text(m, "CreatedAt")},
                         {"NotResponding", Flag(m, "NotResponding")}});
    }
  }
  logging::Debugf(kUI, "GetLocalVDevs: returning {} vdevs", out.is_array() ? out.size() : 0);
  return out;
}

Json App::AddVDev(const std::string& target, const std::string& name, const std::string& description,
                  const std::string& mac) {
  // The name is sent in lower case, so "Cam1" goes out as "cam1". On success the page is shown the
  // name from the reply, not the one it typed.
  auto r = CallAgent(client::DesktopMethod::VDevAdd,
                     {{"TargetIP", target}, {"Name", Lower(name)}, {"Description", description}, {"MAC", mac}});
  if (!r) {
    logging::Debugf(kUI, "AddVDev failed: {}", r.text());
    return VDevFailure(r.text());
  }
  return Json{{"Success", true},
              {"Name", Text(r.reply, "Name")},
              {"SecureIP", Text(r.reply, "SecureIP")},
              {"FQDN", Text(r.reply, "FQDN")},
              {"MAC", Text(r.reply, "MAC")},
              {"Error", ""},
              {"ErrorCode", ""},
              {"Warning", Text(r.reply, "Warning")}};
}

Json App::UpdateVDev(const std::string&, const std::string& target, const std::string& name,
                     const std::string& description, const std::string& mac) {
  // The daemon finds the device by its hardware or target address.
  return AddVDev(target, name, description, mac);
}

Status App::RemoveVDev(const std::string& name) {
  // Lowered just as in AddVDev, so a device added as "Cam1" can be removed under either spelling.
  auto r = CallAgent(client::DesktopMethod::VDevRemove, {{"Name", Lower(name)}});
  if (!r) {
    logging::Debugf(kUI, "RemoveVDev failed: {}", r.text());
    // The log line above keeps the raw text; the page gets the form made by ForWindow.
    return std::unexpected(Error(ForWindow(r.text())));
  }
  return {};
}

Json App::ScanNetwork(const std::string& subnet) {
  rpc::Map args;
  // With no subnet given the key is left out altogether, rather than sent as an empty text.
  if (!subnet.empty()) args["Subnet"] = subnet;
  auto r = CallAgent(client::DesktopMethod::ScanNetwork, args);
  auto failure = [](const std::string& text) {
    return Json{{"Success", false}, {"Devices", nullptr}, {"Count", 0}, {"Subnet", ""}, {"Error", text}};
  };
  if (!r) {
    logging::Debugf(kUI, "ScanNetwork failed: {}", r.text());
    // A timeout is shown as the agent not running, while other failures keep their own text.
    return failure(r.timed_out() ? std::string(kAgentNotRunning) : r.text());
  }
  // A call that went through can still report a failed scan in its Error key, so this is checked
  // before any device is read.
  if (std::string e = Text(r.reply, "Error"); !e.empty()) return failure(e);
  Json devices;
  if (auto maps = Maps(rpc::Find(r.reply, "Devices"))) {
    for (const auto& m : *maps)
      devices.push_back(Json{{"IP", Text(m, "IP")},
                             {"MAC", Text(m, "MAC")},
                             {"Vendor", Text(m, "Vendor")},
                             {"Hostname", Text(m, "Hostname")},
                             {"IsOnvif", Flag(m, "IsOnvif")}});
  }
  // The count comes from the reply and not from the list built above, so the two can differ when
  // elements were skipped. A missing count reads as 0.
  const rpc::Value* count = rpc::Find(r.reply, "Count");
  return Json{{"Success", true},
              {"Devices", devices},
              {"Count", count && count->AsInt64() ? *count->AsInt64() : 0},
              {"Subnet", Text(r.reply, "Subnet")},
              {"Error", ""}};
}

// ---- host preferences ----

Json App::GetHostPrefs(const std::string& host) {
  // The answer to every failure below, so the page always receives a full record and cannot tell a
  // failure from a host without preferences.
  const Json empty = HostPrefs{}.ToJson();
  if (!uilaunch::ValidHost(host)) return empty;
  auto r = CallAgent(client::DesktopMethod::GetHostPrefs, {{"Host", host}});
  if (!r) {
    logging::Debugf(kUI, "GetHostPrefs {}: {}", host, r.text());
    return empty;
  }
  const rpc::Value* v = rpc::Find(r.reply, "Prefs");
  // The record travels as JSON text inside a string value, the form SetHostPrefs writes with
  // dump().
  if (!v || !v->AsString()) return empty;
  // With exceptions off, malformed text gives a discarded value. That is neither null nor an
  // object, so ParsePrefs refuses it and the empty record is returned.
  auto j = Json::parse(*v->AsString(), nullptr, false);
  auto prefs = ParsePrefs(j);
  return prefs ? prefs->ToJson() : empty;
}

Status App::SetHostPrefs(const std::string& host, const Json& prefs_json) {
  // All checks come before the call, so a refused record never reaches the daemon: first the host,
  // then the kinds of the fields, then the users and the stream path.
  if (!uilaunch::ValidHost(host)) return std::unexpected(Error("invalid host " + uilaunch::Quote(host)));
  auto prefs = ParsePrefs(prefs_json);
  if (!prefs) return std::unexpected(prefs.error());
  // An empty user skips the check, which lets the page save a record with that field unset.
  for (const std::string* user : {&prefs->SSHUser, &prefs->FTPUser, &prefs->CameraUser})
    if (!user->empty() && !uilaunch::ValidUser(*user))
      return std::unexpected(Error("invalid user " + uilaunch::Quote(*user)));
  if (!prefs->StreamPath.empty() && !uilaunch::ValidStreamPath(prefs->StreamPath))
    return std::unexpected(Error("invalid stream path " + uilaunch::Quote(prefs->StreamPath)));
  // What is sent is the parsed record, not the page's own object, so unknown keys are dropped and
  // every known key is written.
  auto r = CallAgent(client::DesktopMethod::SetHostPrefs, {{"Host", host}, {"Prefs", prefs->ToJson().dump()}});
  if (!r) {
    logging::Errorf(kUI, "SetHostPrefs {}: {}", host, r.text());
    return std::unexpected(Error(r.text()));
  }
  return {};
}

// ---- service port definitions ----

Json App::GetServicePorts() {
  // The built-in definitions are the starting answer, and each part of the reply replaces only its
  // own entry. A failed call therefore still gives the page labels to work with.
  Json defs = Json::array();
  for (const auto& d : services::BuiltinDefs()) defs.push_back(jsonfields::ToJson(d));
  Json out{{"Defs", defs}, {"Account", Json::array()}, {"PortalURL", ""}};
  auto r = CallAgent(client::DesktopMethod::GetServicePorts);
  if (!r) {
    logging::Debugf(kUI, "GetServicePorts RPC failed: {}", r.text());
    return out;
  }
  if (const rpc::Value* v = rpc::Find(r.reply, "Defs")) {
    Json j = PlainValue(*v);
    std::vector<services::Def> parsed;
    // An empty list, or one that does not parse as definitions, leaves the built-in ones in place.
    if (j.is_array() && !j.empty() && jsonfields::FromJson(j, parsed)) {
      Json list = Json::array();
      // Writing the parsed definitions out again gives both sources the same JSON form.
      for (const auto& d : parsed) list.push_back(jsonfields::ToJson(d));
      out["Defs"] = std::move(list);
    }
  }
  if (const rpc::Value* v = rpc::Find(r.reply, "Account")) {
    Json j = PlainValue(*v);
    // One element of another kind rejects the whole list: [80, "x"] leaves Account at []. An empty
    // list passes and gives the same result.
    if (j.is_array() && std::ranges::all_of(j, [](const Json& x) { return x.is_number_integer(); })) out["Account"] = j;
  }
  if (std::string url = Text(r.reply, "PortalURL"); !url.empty() || rpc::Find(r.reply, "PortalURL"))
    out["PortalURL"] = url;
  return out;
}

}  // namespace palvenor::uicore
