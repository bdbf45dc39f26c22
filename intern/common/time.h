// Wall-clock time values and their text forms.
//
// Time holds an instant to the nanosecond together with the zone offset it is
// shown in, and can hold the zero time (0001-01-01T00:00:00Z), which stored
// records use for "unset". Durations are std::chrono::nanoseconds; their text
// form ("1m5s", "1.5s", "250ms") is what log lines and messages print.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "intern/common/error.h"

namespace palvenor {

using Duration = std::chrono::nanoseconds;

class Time {
 public:
  // The zero time, year 1 UTC.
  Time() = default;

  static Time FromUnix(int64_t sec, int32_t nsec = 0, int32_t offset_sec = 0);
  static Time FromUnixNanos(int64_t nanos);
  static Time FromSys(std::chrono::system_clock::time_point tp);
  // A civil time in the zone given by offset_sec (seconds east of UTC).
  static Time FromCivil(int year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                        unsigned second, int32_t nsec = 0, int32_t offset_sec = 0);

  bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  int64_t Unix() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  int64_t UnixNanos() const { return sec_ * 1'000'000'000 + nsec_; }
  int32_t Offset() const { return offset_; }
  std::chrono::system_clock::time_point Sys() const;

  // The same instant shown in UTC, or in another zone.
  Time UTC() const { return In(0); }
  Time In(int32_t offset_sec) const;

  Time Add(Duration d) const;
  Duration Sub(Time other) const;
  bool Before(Time other) const { return *this < other; }
  bool After(Time other) const { return other < *this; }

  // Civil fields in this time's own zone.
  struct Civil {
    int year;
    unsigned month, day, hour, minute, second;
    int32_t nsec;
  };
  Civil Fields() const;

  // RFC 3339 with as many fraction digits as needed (none for whole seconds)
  // and "Z" or "+hh:mm": 2026-01-05T09:03:07.045Z.
  std::string RFC3339() const;
  // Appends the same text to out, with no allocation beyond out's growth.
  void AppendRFC3339(std::string& out) const;
  // "yyyy-mm-dd" in this time's zone.
  std::string Date() const;
  // Parses RFC 3339 (with an optional fraction of up to nine digits).
  static Result<Time> ParseRFC3339(std::string_view text);

  // Equality and order compare instants, whatever zone they are shown in.
  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

 private:
  static constexpr int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t sec_ = kZeroSec;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// Text of a duration with unit letters: "0s", "1m5s", "2h0m0s", "1.5s",
// "250ms", "3µs", "12ns"; negative values carry a leading "-".
std::string FormatDuration(Duration d);

// The local zone's offset from UTC, in seconds, at the given instant.
int32_t LocalOffset(int64_t unix_sec);

}  // namespace palvenor

template <>
struct fmt::formatter<palvenor::Duration> : fmt::formatter<std::string> {
  auto format(palvenor::Duration d, format_context& ctx) const {
    return fmt::formatter<std::string>::format(palvenor::FormatDuration(d), ctx);
  }
};
