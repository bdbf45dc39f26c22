// Small descriptor helpers.
#pragma once

#include <string_view>

#include "intern/common/error.h"

namespace palvenor {

// Writes all of data to fd, retrying on EINTR and short writes.
Status WriteAll(int fd, std::string_view data);

}  // namespace palvenor
