// Small text helpers shared across the packages.
#pragma once

#include <string>
#include <string_view>

namespace palvenor {

// s with the ASCII letters A-Z in lower case; every other byte as it is.
std::string Lower(std::string_view s);

// s without the blanks, tabs, line ends, vertical tabs and form feeds at
// either end.
std::string_view Trim(std::string_view s);

}  // namespace palvenor
