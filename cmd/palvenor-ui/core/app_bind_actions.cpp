// The page names of the agent actions, the virtual-device methods, the host
// preferences and the service port definitions.
#include "cmd/palvenor-ui/core/app.h"
#include "cmd/palvenor-ui/webview/bridge.h"

namespace palvenor::uicore {
namespace {

using webview::BoundMethod;
using Json = nlohmann::ordered_json;

// The index counts from zero and the message from one, so a number at i = 0 gives "argument 1 must
// be a text". The array must hold at least i + 1 elements, since operator[] on a const array does
// not check that.
Result<std::string> TextArg(const Json& a, size_t i) {
  if (!a[i].is_string()) return std::unexpected(Error("argument " + std::to_string(i + 1) + " must be a text"));
  return a[i].get<std::string>();
}

// Takes JSON true and false as they are and converts nothing: 1, "true" and null all come back as
// errors.
Result<bool> FlagArg(const Json& a, size_t i) {
  if (!a[i].is_boolean()) return std::unexpected(Error("argument " + std::to_string(i + 1) + " must be a boolean"));
  return a[i].get<bool>();
}

// Turns a Status into a page answer: success becomes JSON null, which is what a default-built Json
// holds, and a failure passes its error on unchanged.
Result<Json> Answer(const Status& st) {
  if (!st) return std::unexpected(st.error());
  return Json();
}

// A method of n text arguments.
template <size_t N, class F>
BoundMethod Texts(F fn) {
  // N is both the declared argument count and the loop bound, so the two cannot drift apart. fn is
  // captured by value because the stored method outlives the call that built it.
  return {N, [fn](const Json& a) -> Result<Json> {
            std::array<std::string, N> args;
            for (size_t i = 0; i < N; ++i) {
              auto t = TextArg(a, i);
              // The first argument that is not a text ends the call here, so fn runs either with
              // all N texts or not at all.
              if (!t) return std::unexpected(t.error());
              args[i] = *t;
            }
            // Spreads the array into N separate parameters in page order, so a lambda that does
            // not accept exactly N strings fails to compile.
            return std::apply(fn, args);
          }};
}

template <class F>
BoundMethod NoArgs(F fn) {
  // The value of fn is wrapped directly, which leaves no way to report an error. A method that
  // returns a Status needs Answer instead, as StartUpgrade does with its own zero-argument entry.
  return {0, [fn](const Json&) -> Result<Json> { return Json(fn()); }};
}

}  // namespace

// The handlers that capture this keep a bare pointer, so the App must stay alive for as long as
// the bridge can call them.
void App::BindActions(webview::Bridge& bridge) {
  bridge.Bind("GetAlerts", NoArgs([this] { return GetAlerts(); }));
  bridge.Bind("ClearAlerts", NoArgs([this] { return ClearAlerts(); }));
  // The argument goes over as whatever JSON kind the page sent; a failed Status returns through
  // Answer.
  bridge.Bind("UpdateAlerts", {1, [this](const Json& a) -> Result<Json> { return Answer(UpdateAlerts(a[0])); }});
  bridge.Bind("CheckPeerAlive", Texts<1>([this](const std::string& ip) -> Result<Json> { return CheckPeerAlive(ip); }));
  bridge.Bind("GetPeersStateMap", NoArgs([this] { return GetPeersStateMap(); }));
  bridge.Bind("GetPeersList", NoArgs([this] { return GetPeersList(); }));
  bridge.Bind("GetLogLevel", NoArgs([this] { return GetLogLevel(); }));
  bridge.Bind("SetLogLevel", Texts<1>([this](const std::string& l) -> Result<Json> { return SetLogLevel(l); }));
  bridge.Bind("SetConfigServer",
              Texts<1>([this](const std::string& s) -> Result<Json> { return SetConfigServer(s); }));
  bridge.Bind("GoLogin", {1, [this](const Json& a) -> Result<Json> { return GoLogin(a[0]); }});
  bridge.Bind("GoLogout", NoArgs([this] { return GoLogout(); }));
  // GoAction yields a text or an error, so the result is unpacked by hand: neither Answer nor a
  // plain conversion fits.
  bridge.Bind("GoAction", Texts<1>([this](const std::string& w) -> Result<Json> {
                auto word = GoAction(w);
                if (!word) return std::unexpected(word.error());
                return Json(*word);
              }));
  bridge.Bind("SetACL", {1, [this](const Json& a) -> Result<Json> { return Answer(SetACL(a[0])); }});
  // The flag is checked before the App is called, so a value of another kind changes nothing.
  bridge.Bind("SetAccessControl", {1, [this](const Json& a) -> Result<Json> {
                                     auto on = FlagArg(a, 0);
                                     if (!on) return std::unexpected(on.error());
                                     return Answer(SetAccessControl(*on));
                                   }});
  bridge.Bind("SetGateway", {1, [this](const Json& a) -> Result<Json> {
                               auto on = FlagArg(a, 0);
                               if (!on) return std::unexpected(on.error());
                               return SetGateway(*on);
                             }});
  bridge.Bind("GetRoutes", NoArgs([this] { return GetRoutes(); }));
  bridge.Bind("AddRoute", Texts<2>([this](const std::string& d, const std::string& g) -> Result<Json> {
                return AddRoute(d, g);
              }));
  bridge.Bind("RemoveRoute", Texts<1>([this](const std::string& d) -> Result<Json> { return RemoveRoute(d); }));
  bridge.Bind("SetRouteGateway", Texts<2>([this](const std::string& d, const std::string& g) -> Result<Json> {
                return SetRouteGateway(d, g);
              }));
  bridge.Bind("UpdateRoutes", {1, [this](const Json& a) -> Result<Json> { return Answer(UpdateRoutes(a[0])); }});
  bridge.Bind("SetDefaultGateway",
              Texts<1>([this](const std::string& g) -> Result<Json> { return Answer(SetDefaultGateway(g)); }));
  // This answers null and reports no failure of the update to the page.
  bridge.Bind("UpdateRedirects", {1, [this](const Json& a) -> Result<Json> {
                                    UpdateRedirects(a[0]);
                                    return Json();
                                  }});

  bridge.Bind("GetLocalVDevs", NoArgs([this] { return GetLocalVDevs(); }));
  // A refused device is not an error at this level: AddVDev returns an object with Success false,
  // and the page has to look at that field. RemoveVDev, in contrast, fails the call itself.
  bridge.Bind("AddVDev", Texts<4>([this](const std::string& t, const std::string& n, const std::string& d,
                                         const std::string& m) -> Result<Json> { return AddVDev(t, n, d, m); }));
  bridge.Bind("UpdateVDev",
              Texts<5>([this](const std::string& o, const std::string& t, const std::string& n, const std::string& d,
                              const std::string& m) -> Result<Json> { return UpdateVDev(o, t, n, d, m); }));
  bridge.Bind("RemoveVDev", Texts<1>([this](const std::string& n) -> Result<Json> { return Answer(RemoveVDev(n)); }));
  bridge.Bind("ScanNetwork", Texts<1>([this](const std::string& s) -> Result<Json> { return ScanNetwork(s); }));
  bridge.Bind("VDevPublishHoldMs", NoArgs([] { return VDevPublishHoldMs(); }));

  bridge.Bind("GetHostPrefs", Texts<1>([this](const std::string& h) -> Result<Json> { return GetHostPrefs(h); }));
  // The second argument is an object rather than a text, so Texts<2> does not fit. It reaches
  // ParsePrefs as it came, where null stands for all defaults.
  bridge.Bind("SetHostPrefs", {2, [this](const Json& a) -> Result<Json> {
                                 auto host = TextArg(a, 0);
                                 if (!host) return std::unexpected(host.error());
                                 return Answer(SetHostPrefs(*host, a[1]));
                               }});
  bridge.Bind("GetServicePorts", NoArgs([this] { return GetServicePorts(); }));

  bridge.Bind("GetUpgradeInfo", NoArgs([this] { return GetUpgradeInfo(); }));
  bridge.Bind("SetUpgradeChannel",
              Texts<1>([this](const std::string& c) -> Result<Json> { return Answer(SetUpgradeChannel(c)); }));
  bridge.Bind("StartUpgrade", {0, [this](const Json&) -> Result<Json> { return Answer(StartUpgrade()); }});
}

}  // namespace palvenor::uicore
