/*
 * Connects four camera functions to the page bridge, turning JSON arguments into C++ values and
 * results back into JSON. Each handler checks its arguments, returns the first error found, and
 * otherwise calls the matching function. The stream and RTSP handlers also carry their own copy of
 * the options.
 */
#include "cmd/palvenor-ui/camera/page_methods.h"

#include "cmd/palvenor-ui/camera/password_store.h"

namespace palvenor::camera {
namespace {

using webview::BoundMethod;
using webview::Json;

// Errors count arguments from 1, so index 0 is reported as "argument 1". Numbers and null are
// refused, not converted. It does not check that index i exists, so callers stay below the count
// given to Bind.
Result<std::string> Text(const Json& args, size_t i) {
  if (!args[i].is_string()) return Failf("argument {} must be a text", i + 1);
  return args[i].get<std::string>();
}

}  // namespace

void BindCameraMethods(webview::Bridge& bridge, const ONVIFOptions& onvif, const RTSPOptions& rtsp) {
  // The options are captured by copy because the handler outlives this call, and a default
  // argument is a temporary that is gone by then.
  bridge.Bind("ONVIFStreams", {3, [onvif](const Json& a) -> Result<Json> {
                                 auto host = Text(a, 0), user = Text(a, 1), password = Text(a, 2);
                                 if (!host) return std::unexpected(host.error());
                                 if (!user) return std::unexpected(user.error());
                                 if (!password) return std::unexpected(password.error());
                                 auto streams = ONVIFStreams(*host, *user, *password, onvif);
                                 if (!streams) return std::unexpected(streams.error());
                                 // Starts as an array so that an empty list would reach the page
                                 // as [] and not as null.
                                 Json out = Json::array();
                                 for (const auto& s : *streams) out.push_back(ToJson(s));
                                 return out;
                               }});
  bridge.Bind("RTSPCheck", {5, [rtsp](const Json& a) -> Result<Json> {
                              // Checked ahead of the texts, so a call with both a bad host and a
                              // bad port reports argument 2.
                              if (!a[1].is_number_integer()) return Fail("argument 2 must be an integer");
                              auto host = Text(a, 0), path = Text(a, 2), user = Text(a, 3), password = Text(a, 4);
                              for (const auto* r : {&host, &path, &user, &password})
                                if (!*r) return std::unexpected(r->error());
                              // Read as long long so that a value such as 70000 reaches RTSPCheck
                              // unchanged and is refused there with its real number.
                              auto st = RTSPCheck(*host, a[1].get<long long>(), *path, *user, *password, rtsp);
                              if (!st) return std::unexpected(st.error());
                              // Success has no data to report, so the page receives JSON null.
                              return Json();
                            }});
  bridge.Bind("CameraPassword", {1, [](const Json& a) -> Result<Json> {
                                   auto host = Text(a, 0);
                                   if (!host) return std::unexpected(host.error());
                                   return Json(CameraPassword(*host));
                                 }});
  bridge.Bind("ForgetCameraPassword", {1, [](const Json& a) -> Result<Json> {
                                         auto host = Text(a, 0);
                                         if (!host) return std::unexpected(host.error());
                                         ForgetCameraPassword(*host);
                                         return Json();
                                       }});
}

}  // namespace palvenor::camera
