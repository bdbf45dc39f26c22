// The registry rows compiled into the program (generated at build time).
//
// The rows hold numbers only, no pointers: a table of pointers in a
// position-independent program is one relocation per pointer, applied by
// the loader at every start and kept as private memory for the whole run.
// As plain constant data the table stays in the file and only the pages a
// lookup reads are ever loaded.
#pragma once

#include <cstddef>
#include <cstdint>

namespace palvenor::oui::internal {

struct VendorRow {
  std::uint32_t prefix;  // the first three bytes of the address, as a number
  std::uint32_t name;    // offset of the organisation name in kVendorNames
};

// Sorted by prefix, each prefix once.
extern const VendorRow kVendorRows[];
extern const std::size_t kVendorRowCount;

// The organisation names as the registry writes them, each once and each
// followed by a NUL.
extern const char kVendorNames[];

}  // namespace palvenor::oui::internal
