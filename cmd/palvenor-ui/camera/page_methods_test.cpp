/*
 * Drives the bound camera methods through a real bridge with JSON messages and checks the answer
 * the page would get. Call sends one message and waits for its result. On success the text is
 * JSON, while on failure it is the plain error message.
 */
#include "cmd/palvenor-ui/camera/page_methods.h"

#include <gtest/gtest.h>

#include "cmd/palvenor-ui/camera/password_store.h"
#include "cmd/palvenor-ui/camera/standin_server_test.h"

namespace palvenor::camera {
namespace {

using namespace std::chrono_literals;

struct Answer {
  bool ok = false;
  std::string text;
};

// Runs one page call through the bridge; the poster runs the answer at once.
Answer Call(webview::Bridge& bridge, const std::string& message) {
  Answer out;
  bridge.Dispatch(message, [&](bool ok, std::string text) {
    out.ok = ok;
    out.text = std::move(text);
  });
  // The callback writes into the local out by reference, so it has to finish before this function
  // returns.
  bridge.WaitIdle();
  return out;
}

TEST(CameraPageMethods, BoundByTheirNames) {
  webview::Bridge bridge([](std::function<void()> fn) { fn(); });
  BindCameraMethods(bridge);
  auto names = bridge.MethodNames();
  for (const char* name : {"ONVIFStreams", "RTSPCheck", "CameraPassword", "ForgetCameraPassword"})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
}

TEST(CameraPageMethods, ArgumentsAndAnswers) {
  webview::Bridge bridge([](std::function<void()> fn) { fn(); });
  RTSPOptions rtsp;
  rtsp.deadline = 2s;
  ONVIFOptions onvif;
  // A closed port makes the one valid ONVIFStreams call below end with "no ONVIF service found",
  // with no camera needed.
  onvif.ports = {testing::StandInServer::ClosedPort()};
  BindCameraMethods(bridge, onvif, rtsp);

  // The quote in the password checks the escaping: pw"1 must come back as the JSON text "pw\"1".
  rememberCameraPassword("page-test.lan", "pw\"1");
  auto got = Call(bridge, R"({"method":"CameraPassword","args":["page-test.lan"]})");
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.text, R"("pw\"1")");
  EXPECT_TRUE(Call(bridge, R"({"method":"ForgetCameraPassword","args":["page-test.lan"]})").ok);
  // A forgotten host answers successfully with an empty JSON string, not with an error.
  EXPECT_EQ(Call(bridge, R"({"method":"CameraPassword","args":["page-test.lan"]})").text, R"("")");

  struct Case {
    std::string message;
    bool ok;
    std::string text;
  } cases[] = {
      {R"({"method":"RTSPCheck","args":["cam.lan","554","/live","",""]})", false, "argument 2 must be an integer"},
      {R"({"method":"RTSPCheck","args":["cam.lan",70000,"/live","",""]})", false, "invalid port 70000"},
      {R"({"method":"RTSPCheck","args":[1,554,"/live","",""]})", false, "argument 1 must be a text"},
      {R"({"method":"ONVIFStreams","args":["127.0.0.1","admin",5]})", false, "argument 3 must be a text"},
      {R"({"method":"ONVIFStreams","args":["127.0.0.1"," ","pw"]})", false, "a username is required"},
      {R"({"method":"ONVIFStreams","args":["127.0.0.1","admin","pw"]})", false, "no ONVIF service found on 127.0.0.1"},
      {R"({"method":"CameraPassword","args":[null]})", false, "argument 1 must be a text"},
  };
  // The cases cover both layers: wrong JSON types are refused by the handlers, while port 70000
  // and the blank username pass those checks and are refused by the camera functions.
  for (const auto& c : cases) {
    auto a = Call(bridge, c.message);
    EXPECT_EQ(a.ok, c.ok) << c.message;
    EXPECT_EQ(a.text, c.text) << c.message;
  }
}

}  // namespace
}  // namespace palvenor::camera
