// The desktop's open-file dialog, for page methods that let the user pick a
// program. Called from a worker thread; the dialog runs on the GTK main
// loop and the caller waits for its answer.
#pragma once

#include <string>

#include "intern/common/error.h"

namespace palvenor::window {

// The chosen file's path, or "" when the dialog was cancelled.
Result<std::string> PickFile(const std::string& title, const std::string& dir);

}  // namespace palvenor::window
