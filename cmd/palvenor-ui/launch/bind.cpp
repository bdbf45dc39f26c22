/*
 * Turns calls from the page, which arrive as JSON argument lists, into calls of the launch and
 * chosen-application functions. Each binding gives the bridge a name, an argument count and a
 * handler; the handler checks the type of its arguments, calls one function and converts the
 * outcome back to JSON or to an error. Small helpers hold the shared steps: reading a text or an
 * integer, and turning a Status into a result. The handlers keep no state apart from the file
 * picker and function pointers they capture.
 */
#include "cmd/palvenor-ui/launch/bind.h"

#include "cmd/palvenor-ui/launch/launchers.h"
#include "cmd/palvenor-ui/webview/bridge.h"

namespace palvenor::uilaunch {
namespace {

using webview::BoundMethod;
using webview::Json;

// Reads argument i as a text without converting other types. i must lie within args, as indexing a
// const JSON array is not bounds-checked. The message counts from 1, so index 0 is reported as
// "argument 1".
Result<std::string> Text(const Json& args, size_t i) {
  if (!args[i].is_string()) return std::unexpected(Error("argument " + std::to_string(i + 1) + " must be a text"));
  return args[i].get<std::string>();
}

Result<int64_t> Integer(const Json& args, size_t i) {
  // Accepts JSON integers alone: 22 passes, while 22.0 and "22" are refused instead of being
  // rounded or parsed.
  if (!args[i].is_number_integer())
    return std::unexpected(Error("argument " + std::to_string(i + 1) + " must be an integer"));
  return args[i].get<int64_t>();
}

// Success without a value becomes JSON null; an error is passed on unchanged.
Result<Json> Done(const Status& st) {
  if (!st) return std::unexpected(st.error());
  return Json();
}

// host, user, port
BoundMethod UserLauncher(Status (*fn)(const std::string&, const std::string&, int64_t)) {
  // Shared by the launchers that take the same three arguments in the same order. All of them are
  // read first and then checked in order, so with several bad arguments the first one is reported,
  // and fn runs only when all are good.
  return {3, [fn](const Json& a) -> Result<Json> {
            auto host = Text(a, 0);
            auto user = Text(a, 1);
            auto port = Integer(a, 2);
            if (!host) return std::unexpected(host.error());
            if (!user) return std::unexpected(user.error());
            if (!port) return std::unexpected(port.error());
            return Done(fn(*host, *user, *port));
          }};
}

// For questions without arguments that are answered with true or false and cannot fail.
BoundMethod Flag(bool (*fn)()) {
  return {0, [fn](const Json&) -> Result<Json> { return Json(fn()); }};
}

}  // namespace

void BindLaunchMethods(webview::Bridge& bridge, FilePicker pick) {
  // The handler keeps its own copy of pick, so the caller's object need not outlive this function.
  // A cancelled dialog is a success with an empty text, not an error.
  bridge.Bind("ChooseApp", {1, [pick](const Json& a) -> Result<Json> {
                              auto scheme = Text(a, 0);
                              if (!scheme) return std::unexpected(scheme.error());
                              auto name = ChooseApp(*scheme, pick);
                              if (!name) return std::unexpected(name.error());
                              return Json(*name);
                            }});
  bridge.Bind("GetServiceApps", {0, [](const Json&) -> Result<Json> {
                                   // Starts as an array, since a default JSON value would reach
                                   // the page as null if there were no rows.
                                   Json rows = Json::array();
                                   for (const auto& r : GetServiceApps())
                                     rows.push_back(
                                         {{"Scheme", r.Scheme}, {"Name", r.Name}, {"Path", r.Path}, {"Source", r.Source}});
                                   return rows;
                                 }});
  // The scheme is just checked to be a text here; an unknown one is no error, because forgetting a
  // choice that does not exist succeeds.
  bridge.Bind("ResetChosenApp", {1, [](const Json& a) -> Result<Json> {
                                   auto scheme = Text(a, 0);
                                   if (!scheme) return std::unexpected(scheme.error());
                                   return Done(ResetChosenApp(*scheme));
                                 }});
  // The port is the second argument here but the third in UserLauncher, so the two handlers cannot
  // be exchanged.
  bridge.Bind("LaunchService", {3, [](const Json& a) -> Result<Json> {
                                  auto host = Text(a, 0);
                                  auto port = Integer(a, 1);
                                  auto proto = Text(a, 2);
                                  if (!host) return std::unexpected(host.error());
                                  if (!port) return std::unexpected(port.error());
                                  if (!proto) return std::unexpected(proto.error());
                                  return Done(LaunchService(*host, *port, *proto));
                                }});
  bridge.Bind("LaunchSSH", UserLauncher(&LaunchSSH));
  bridge.Bind("LaunchSFTP", UserLauncher(&LaunchSFTP));
  bridge.Bind("LaunchFTP", UserLauncher(&LaunchFTP));
  // The order is host, port, path, user, password. User and password must be texts even when there
  // are none, so the page has to pass "" and not null.
  bridge.Bind("LaunchRTSP", {5, [](const Json& a) -> Result<Json> {
                               auto host = Text(a, 0);
                               auto port = Integer(a, 1);
                               auto path = Text(a, 2);
                               auto user = Text(a, 3);
                               auto password = Text(a, 4);
                               if (!host) return std::unexpected(host.error());
                               if (!port) return std::unexpected(port.error());
                               if (!path) return std::unexpected(path.error());
                               if (!user) return std::unexpected(user.error());
                               if (!password) return std::unexpected(password.error());
                               return Done(LaunchRTSP(*host, *port, *path, *user, *password));
                             }});
  // These four wrap functions that take nothing, so Flag() needs only their addresses.
  bridge.Bind("RTSPAvailable", Flag(&RTSPAvailable));
  bridge.Bind("VNCAvailable", Flag(&VNCAvailable));
  bridge.Bind("RDPAvailable", Flag(&RDPAvailable));
  bridge.Bind("SFTPAvailable", Flag(&SFTPAvailable));
  bridge.Bind("OpenPorts", {2, [](const Json& a) -> Result<Json> {
                              auto host = Text(a, 0);
                              if (!host) return std::unexpected(host.error());
                              std::vector<int64_t> ports;
                              if (a[1].is_array()) {
                                // Entries that are not integers are skipped without an error: [80,
                                // "x", 22] gives 80 and 22.
                                for (const auto& p : a[1])
                                  if (p.is_number_integer()) ports.push_back(p.get<int64_t>());
                              } else if (!a[1].is_null()) {
                                // Null is let through as an empty list, but a single number or a
                                // text is refused, so a lone port has to be wrapped in a list.
                                return std::unexpected(Error("argument 2 must be a list of ports"));
                              }
                              return Json(OpenPorts(*host, ports));
                            }});
}

}  // namespace palvenor::uilaunch
