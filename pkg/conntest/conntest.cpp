#include "pkg/conntest/conntest.h"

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

namespace {
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace

bool Has(std::string_view list, std::string_view item) {
  size_t start = 0;
  while (true) {
    size_t comma = list.find(',', start);
    std::string_view part = list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (Trim(part) == item) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

}  // namespace palvenor::conntest
