// What the application object needs of the window: the operations the
// window offers to any thread (each runs on the window's main loop) and the
// delivery of named events to the page.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace palvenor::uicore {

class WindowContext {
 public:
  virtual ~WindowContext() = default;
  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual void Center() = 0;
  // Asks the window to close: the before-close check decides.
  virtual void Quit() = 0;
  // Delivers window.__pvEmit(name, payload) to the page.
  virtual void Emit(std::string_view name, const nlohmann::ordered_json& payload) = 0;
};

}  // namespace palvenor::uicore
