/*
 * Converts between instants, civil fields and text, and formats durations. Instants are kept as
 * Unix seconds plus nanoseconds, with an offset that affects display but not the instant. The
 * factories and Add end in FromUnix, which brings the nanoseconds into range; printing goes
 * through Fields, which applies the offset, and parsing through FromCivil, which takes it off
 * again. LocalOffset stands apart and keeps a small per-thread memory.
 */
#include "intern/common/time.h"

#include <algorithm>
#include <charconv>
#include <ctime>

namespace palvenor {
namespace {

using std::chrono::days;
using std::chrono::sys_days;

constexpr int64_t kNanos = 1'000'000'000;

// Rounds toward negative infinity where C++ division rounds toward zero. For a = -1 and b =
// kNanos, / gives 0 but this gives -1, leaving a remainder of 999,999,999 instead of a negative
// one.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Reads exactly n digits and leaves out untouched on failure.
bool ParseDigits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

// Carries nsec into 0 to 999,999,999, so sec 5 with nsec -1 becomes 4 and 999,999,999. Equality
// and ordering compare the two fields directly and rely on each instant having this single form.
Time Time::FromUnix(int64_t sec, int32_t nsec, int32_t offset_sec) {
  Time t;
  sec += FloorDiv(nsec, kNanos);
  nsec = static_cast<int32_t>(nsec - FloorDiv(nsec, kNanos) * kNanos);
  t.sec_ = sec;
  t.nsec_ = nsec;
  t.offset_ = offset_sec;
  return t;
}

Time Time::FromUnixNanos(int64_t nanos) {
  return FromUnix(FloorDiv(nanos, kNanos), static_cast<int32_t>(nanos - FloorDiv(nanos, kNanos) * kNanos));
}

Time Time::FromSys(std::chrono::system_clock::time_point tp) {
  return FromUnixNanos(std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count());
}

// Takes local fields and subtracts the offset: 10:03:07 at 3600 is stored as 09:03:07 UTC. The
// fields are not checked here; ParseRFC3339 does so before it calls.
Time Time::FromCivil(int year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second,
                     int32_t nsec, int32_t offset_sec) {
  auto ymd = std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day};
  int64_t d = sys_days(ymd).time_since_epoch().count();
  int64_t sec = d * 86400 + hour * 3600 + minute * 60 + second - offset_sec;
  return FromUnix(sec, nsec, offset_sec);
}

std::chrono::system_clock::time_point Time::Sys() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(sec_) +
                                                                      std::chrono::nanoseconds(nsec_)));
}

Time Time::In(int32_t offset_sec) const {
  Time t = *this;
  t.offset_ = offset_sec;
  return t;
}

// Both sub-second parts are below one second, so their sum fits an int32_t and FromUnix carries
// it. 100.9 s plus 200 ms passes 1,100,000,000 ns and yields 101.1 s.
Time Time::Add(Duration d) const {
  int64_t n = d.count();
  return FromUnix(sec_ + FloorDiv(n, kNanos), static_cast<int32_t>(nsec_ + (n - FloorDiv(n, kNanos) * kNanos)),
                  offset_);
}

Duration Time::Sub(Time other) const {
  // Saturates like a duration that cannot hold the span (e.g. now less the
  // zero time), instead of overflowing.
  int64_t secs = sec_ - other.sec_;
  int64_t nanos = 0;
  // Overflow takes a span of about 292 years, so secs is far from zero here and its sign picks the
  // end.
  if (__builtin_mul_overflow(secs, kNanos, &nanos) ||
      __builtin_add_overflow(nanos, static_cast<int64_t>(nsec_ - other.nsec_), &nanos)) {
    return secs > 0 ? Duration::max() : Duration::min();
  }
  return Duration(nanos);
}

Time::Civil Time::Fields() const {
  // Shifting by the offset first makes the day change at local midnight. Floor division keeps rem
  // in 0 to 86399 before 1970 too: local -1 gives day -1 and rem 86399, which is 23:59:59.
  int64_t local = sec_ + offset_;
  int64_t d = FloorDiv(local, 86400);
  int64_t rem = local - d * 86400;
  std::chrono::year_month_day ymd{sys_days(days(d))};
  return Civil{static_cast<int>(ymd.year()),
               static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()),
               static_cast<unsigned>(rem / 3600),
               static_cast<unsigned>((rem % 3600) / 60),
               static_cast<unsigned>(rem % 60),
               nsec_};
}

std::string Time::RFC3339() const {
  std::string out;
  AppendRFC3339(out);
  return out;
}

namespace {

// Writes v in decimal, zero-padded to width characters with the sign counted
// in the width (what the format "{:0Nd}" writes for N = width); returns the
// end.
char* PutPadded(char* p, int64_t v, int width) {
  uint64_t mag = static_cast<uint64_t>(v);
  if (v < 0) {
    *p++ = '-';
    // Unsigned negation also gives the magnitude of the most negative value.
    mag = 0 - mag;
    --width;
  }
  // UINT64_MAX has 20 digits.
  char digits[20];
  char* end = std::to_chars(digits, digits + sizeof digits, mag).ptr;
  for (int pad = width - static_cast<int>(end - digits); pad > 0; --pad) *p++ = '0';
  return std::copy(digits, end, p);
}

}  // namespace

// Written by hand rather than with a format string: stored records hold
// thousands of times, and this is most of the cost of writing them.
void Time::AppendRFC3339(std::string& out) const {
  Civil c = Fields();
  // An eleven-character year, nine fraction digits and six-digit offset hours come to 46
  // characters, so the unchecked writes below fit.
  char buf[96];
  char* p = PutPadded(buf, c.year, 4);
  *p++ = '-';
  p = PutPadded(p, c.month, 2);
  *p++ = '-';
  p = PutPadded(p, c.day, 2);
  *p++ = 'T';
  p = PutPadded(p, c.hour, 2);
  *p++ = ':';
  p = PutPadded(p, c.minute, 2);
  *p++ = ':';
  p = PutPadded(p, c.second, 2);
  if (c.nsec != 0) {
    *p++ = '.';
    // Nine digits keep the leading zeros: 45,000,000 becomes 045000000, then 045. As nsec is not
    // zero, the trimming stops at a digit before it reaches the point.
    p = PutPadded(p, c.nsec, 9);
    while (p[-1] == '0') --p;
  }
  if (offset_ == 0) {
    *p++ = 'Z';
  } else {
    // The sign is written apart because -1800 / 3600 is 0 and would lose it. Widening first lets
    // the smallest int32_t be negated. Odd seconds of the offset are dropped.
    int64_t off = offset_ < 0 ? -static_cast<int64_t>(offset_) : offset_;
    *p++ = offset_ < 0 ? '-' : '+';
    p = PutPadded(p, off / 3600, 2);
    *p++ = ':';
    p = PutPadded(p, (off % 3600) / 60, 2);
  }
  out.append(buf, p);
}

std::string Time::Date() const {
  Civil c = Fields();
  return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}

Result<Time> Time::ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Failf("parsing time {:?} as RFC 3339: bad format", std::string(s)); };
  int year, month, day, hour, minute, second;
  // The shortest valid text, with a bare Z, has 20 characters; the size test must stay ahead of
  // the direct indexing that follows.
  if (!ParseDigits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !ParseDigits(s, 5, 2, month) ||
      s[7] != '-' || !ParseDigits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !ParseDigits(s, 11, 2, hour) || s[13] != ':' || !ParseDigits(s, 14, 2, minute) || s[16] != ':' ||
      !ParseDigits(s, 17, 2, second)) {
    return bad();
  }
  size_t pos = 19;
  int32_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t frac = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but dropped, so the fraction is cut, not rounded.
      if (pos - start < 9) frac = frac * 10 + (s[pos] - '0');
      ++pos;
    }
    size_t digits = pos - start;
    if (digits == 0) return bad();
    // Scales a short fraction to nanoseconds: .5 becomes 500,000,000.
    for (size_t i = digits; i < 9; ++i) frac *= 10;
    nsec = static_cast<int32_t>(frac);
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // The length test guards the colon's index, and oh and om are compared after both have been
    // filled.
    if (!ParseDigits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !ParseDigits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    // -04:30 gives -(14400 + 1800) = -16200.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // Second 60 is refused, so leap seconds do not parse.
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) {
    return Failf("parsing time {:?}: field out of range", std::string(s));
  }
  auto ymd = std::chrono::year{year} / std::chrono::month{static_cast<unsigned>(month)} /
             std::chrono::day{static_cast<unsigned>(day)};
  // Catches days that depend on month and year, such as 30 February, before FromCivil would turn
  // them into another date.
  if (!ymd.ok()) return Failf("parsing time {:?}: day out of range", std::string(s));
  return FromCivil(year, month, day, hour, minute, second, nsec, offset);
}

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Work in unsigned so that the most negative value has a magnitude.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  // Padding r to the full digit count keeps its place value: 1050 with 3 digits gives 1 and 050,
  // then 1.05.
  auto frac = [](uint64_t v, int digits) {
    // v / 10^digits with trailing zeros of the fraction dropped.
    uint64_t p = 1;
    for (int i = 0; i < digits; ++i) p *= 10;
    std::string s = std::to_string(v / p);
    uint64_t r = v % p;
    if (r != 0) {
      std::string f = fmt::format("{:0{}d}", r, digits);
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      out = frac(u, 3) + "\u00b5s";
    } else {
      out = frac(u, 6) + "ms";
    }
  } else {
    // 3,723,400,000,000 ns splits into 62 minutes and 3.4 s, then 1h2m3.4s. Minutes are printed
    // even when zero once there are hours, hence 2h0m0s.
    uint64_t secs_n = u % 60'000'000'000ULL;  // seconds part in ns
    uint64_t mins = u / 60'000'000'000ULL;
    std::string secs = frac(secs_n, 9) + "s";
    if (mins == 0) {
      out = secs;
    } else {
      uint64_t hours = mins / 60;
      mins %= 60;
      out = (hours > 0 ? std::to_string(hours) + "h" : "") + std::to_string(mins) + "m" + secs;
    }
  }
  return neg ? "-" + out : out;
}

int32_t LocalOffset(int64_t unix_sec) {
  // The offset of one second never changes, and localtime_r takes the zone's
  // lock and walks its transitions on every call: a pass that stamps a
  // thousand peers asks for the same second a thousand times. So each thread
  // keeps the last second it asked for.
  struct Last {
    int64_t sec = 0;
    int32_t offset = 0;
    bool set = false;
  };
  thread_local Last last;
  // set tells an empty memory from a remembered second 0.
  if (last.set && last.sec == unix_sec) return last.offset;
  time_t t = static_cast<time_t>(unix_sec);
  struct tm tm {};
  // A failed conversion reports UTC and is not remembered.
  if (localtime_r(&t, &tm) == nullptr) return 0;
  last = {unix_sec, static_cast<int32_t>(tm.tm_gmtoff), true};
  return last.offset;
}

}  // namespace palvenor
