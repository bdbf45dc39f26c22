// Binds the launch methods (chosen applications, service launchers) to the
// page bridge, under the names the pages call.
#pragma once

#include "cmd/palvenor-ui/launch/chosen_apps.h"

namespace palvenor::webview {
class Bridge;
}

namespace palvenor::uilaunch {

void BindLaunchMethods(webview::Bridge& bridge, FilePicker pick);

}  // namespace palvenor::uilaunch
