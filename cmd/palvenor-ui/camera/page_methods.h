// The camera page methods on the page bridge: ONVIFStreams, RTSPCheck,
// CameraPassword and ForgetCameraPassword.
#pragma once

#include "cmd/palvenor-ui/camera/onvif.h"
#include "cmd/palvenor-ui/camera/rtsp.h"
#include "cmd/palvenor-ui/webview/bridge.h"

namespace palvenor::camera {

void BindCameraMethods(webview::Bridge& bridge, const ONVIFOptions& onvif = {}, const RTSPOptions& rtsp = {});

}  // namespace palvenor::camera
