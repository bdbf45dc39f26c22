// Hook sets: structs of std::function members that a package calls instead
// of the host, so tests can replace some of them. A caller installs a set
// with only the hooks it cares about; the rest come from the defaults.
#pragma once

namespace palvenor {

// Sets each listed member of hooks that holds no function to the one in
// defaults; members that are set stay as they are.
//   FillUnsetHooks(ops, Defaults(), &Ops::apply, &Ops::lookup);
template <class Hooks, class... Members>
void FillUnsetHooks(Hooks& hooks, const Hooks& defaults, Members Hooks::*... members) {
  ((hooks.*members ? void() : void(hooks.*members = defaults.*members)), ...);
}

}  // namespace palvenor
