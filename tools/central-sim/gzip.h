// gzip streams for HTTP bodies (Content-Encoding: gzip).
#pragma once

#include <string>
#include <string_view>

#include "intern/common/error.h"

namespace palvenor::centralsim {

std::string GzipCompress(std::string_view data);
Result<std::string> GzipDecompress(std::string_view data);

}  // namespace palvenor::centralsim
