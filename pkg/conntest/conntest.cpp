/*
 * Maps the connection-test record to its JSON keys and searches comma-separated lists. The key
 * strings are the wire format, so renaming one breaks exchange with a peer that still uses the old
 * name.
 */
#include "pkg/conntest/conntest.h"

#include "intern/common/strings.h"

namespace palvenor::conntest {

using jsonfields::Field;
using jsonfields::Omit;

const jsonfields::Table<Signal>& JsonFields(const Signal*) {
  static const jsonfields::FieldDesc<Signal> fields[] = {
      Field<&Signal::Type>("type"),
      Field<&Signal::TestType>("testType"),
      Field<&Signal::GUID>("guid"),
      Field<&Signal::ListenPort, Omit::Empty>("listenPort"),
      Field<&Signal::Endpoint, Omit::Empty>("endpoint"),
      Field<&Signal::Reason, Omit::Empty>("reason"),
      Field<&Signal::VDevIPs, Omit::Empty>("vdevIPs"),
  };
  static const jsonfields::Table<Signal> table{"Signal", fields};
  return table;
}

bool Has(std::string_view list, std::string_view item) {
  size_t start = 0;
  while (true) {
    // The last item has no comma after it, so it is compared before the loop gives up. In "a,,b"
    // the second pass starts at 2 and finds the comma at 2, which makes an empty item.
    size_t comma = list.find(',', start);
    std::string_view part = list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (Trim(part) == item) return true;
    if (comma == std::string_view::npos) return false;
    // After a trailing comma start equals list.size(), which substr accepts, giving one last empty
    // item.
    start = comma + 1;
  }
}

}  // namespace palvenor::conntest
