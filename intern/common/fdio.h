// Small descriptor helpers.
#pragma once

#include <string>
#include <string_view>

#include "intern/common/error.h"

namespace palvenor {

// Writes all of data to fd, retrying on EINTR and short writes.
Status WriteAll(int fd, std::string_view data);

// The whole content of the file at path; "open <path>: ..." or
// "read <path>: ..." errors carry the errno.
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace palvenor
