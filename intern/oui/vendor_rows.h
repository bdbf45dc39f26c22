// The registry rows compiled into the program (generated at build time).
#pragma once

#include <cstddef>

namespace palvenor::oui::internal {

struct VendorRow {
  const char* prefix;  // six lower-case hexadecimal digits
  const char* name;    // organisation name as the registry writes it
};

extern const VendorRow kVendorRows[];
extern const std::size_t kVendorRowCount;

}  // namespace palvenor::oui::internal
