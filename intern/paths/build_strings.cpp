// The build strings come from the build system as compile definitions; they
// are trimmed once, so a value configured with stray blanks or a line end
// still prints cleanly.
#include "intern/paths/paths.h"

#ifndef PALVENOR_VERSION
#define PALVENOR_VERSION "0.0.0"
#endif
#ifndef PALVENOR_BUILD
#define PALVENOR_BUILD "000000.0000"
#endif
#ifndef PALVENOR_NODE_TYPE
#define PALVENOR_NODE_TYPE "Client"
#endif

namespace palvenor::paths {

const std::string& Version() {
  static const std::string* v = new std::string(TrimSpace(PALVENOR_VERSION));
  return *v;
}

const std::string& Build() {
  static const std::string* v = new std::string(TrimSpace(PALVENOR_BUILD));
  return *v;
}

const std::string& NodeType() {
  static const std::string* v = new std::string(TrimSpace(PALVENOR_NODE_TYPE));
  return *v;
}

bool IsKestrova() { return NodeType() == "Kestrova"; }

}  // namespace palvenor::paths
