#include "intern/apiserver/log_text.h"

#include <fmt/format.h>

#include "intern/common/clock.h"

namespace palvenor::apiserver {

std::string EscapeLogText(std::string_view text, std::size_t max) {
  bool cut = text.size() > max;
  if (cut) text = text.substr(0, max);
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += fmt::format("\\x{:02x}", u);
        } else {
          out += c;
        }
    }
  }
  if (cut) out += "...";
  return out;
}

bool LogBudget::Allow(int64_t& held_back) {
  held_back = 0;
  Time now = Now();
  std::lock_guard lock(mu_);
  if (window_start_.IsZero() || now.Sub(window_start_) >= window_ || now.Before(window_start_)) {
    held_back = refused_;
    window_start_ = now;
    used_ = 0;
    refused_ = 0;
  }
  if (used_ < per_window_) {
    ++used_;
    return true;
  }
  ++refused_;
  return false;
}

}  // namespace palvenor::apiserver
