// What a host API handler answers: the status, the content type and the
// body. The server adds Content-Length, Connection "close" and the agent's
// User-Agent to every answer.
#pragma once

#include <string>

namespace palvenor::apiserver {

struct Answer {
  unsigned status = 200;
  std::string content_type = "text/plain";
  std::string body;

  friend bool operator==(const Answer&, const Answer&) = default;
};

}  // namespace palvenor::apiserver
