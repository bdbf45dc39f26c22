#include "cmd/palvenor-ui/camera/onvif_parse.h"

#include <curl/curl.h>

#include <memory>

#include "cmd/palvenor-ui/launch/target_rules.h"

namespace palvenor::camera {
namespace {

constexpr size_t npos = std::string_view::npos;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A cursor over an answer that moves forward only. Every step is anchored at
// the cursor and looks no further than the next ">" or "<", so a failed
// step costs at most the length of the tag or text it looked at.
class Cursor {
 public:
  Cursor(std::string_view text, size_t pos) : t_(text), pos_(pos) {}

  size_t pos() const { return pos_; }

  void SkipSpace() {
    while (pos_ < t_.size() && IsSpace(t_[pos_])) ++pos_;
  }

  // White space, then a tag starting here whose text ends in name; with
  // closing, the tag must begin with "</". Moves past its ">".
  bool Tag(std::string_view name, bool closing = false) {
    SkipSpace();
    if (pos_ >= t_.size() || t_[pos_] != '<') return false;
    if (closing && (pos_ + 1 >= t_.size() || t_[pos_ + 1] != '/')) return false;
    size_t close = t_.find('>', pos_ + 1);
    if (close == npos) return false;
    std::string_view inner = t_.substr(pos_ + 1, close - pos_ - 1);
    if (!inner.ends_with(name)) return false;
    pos_ = close + 1;
    return true;
  }

  // A run of digits directly at the cursor, read as a number of at most nine
  // digits (a longer run fails).
  bool Number(int& out) {
    size_t start = pos_;
    long value = 0;
    while (pos_ < t_.size() && IsDigit(t_[pos_])) {
      if (pos_ - start >= 9) return false;
      value = value * 10 + (t_[pos_] - '0');
      ++pos_;
    }
    if (pos_ == start) return false;
    out = static_cast<int>(value);
    return true;
  }

  // Non-empty text up to the next "<", which must exist; the cursor stays on
  // that "<".
  bool TextToTag(std::string_view& out) {
    size_t lt = t_.find('<', pos_);
    if (lt == npos || lt == pos_) return false;
    out = t_.substr(pos_, lt - pos_);
    pos_ = lt;
    return true;
  }

  // <...name>digits</...name>
  bool Value(std::string_view name, int& out) {
    return Tag(name) && Number(out) && Tag(name, /*closing=*/true);
  }

 private:
  std::string_view t_;
  size_t pos_;
};

// The tags of a text, each found by its ">" and the first "<" since the
// previous ">": the text "<[^>]*>" matches there and nowhere earlier. A
// Segment is that tag; tags are visited in document order.
struct Segment {
  size_t start;  // the "<"
  size_t close;  // the ">" (or the text's end for the unclosed tail)
  std::string_view inner(std::string_view t) const { return t.substr(start + 1, close - start - 1); }
};

template <typename Fn>
void ForEachTag(std::string_view t, size_t from, size_t to, bool include_tail, Fn&& fn) {
  size_t seg_begin = from;
  while (seg_begin < to) {
    size_t close = t.substr(0, to).find('>', seg_begin);
    bool tail = close == npos;
    if (tail) {
      if (!include_tail) return;
      close = to;
    }
    size_t lt = t.substr(0, close).find('<', seg_begin);
    if (lt != npos) {
      if (!fn(Segment{lt, close})) return;
    }
    if (tail) return;
    seg_begin = close + 1;
  }
}

void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// One reference at text[0] == '&': its characters and length, or 0 when it
// is not one that is decoded.
size_t DecodeOne(std::string_view text, std::string& out) {
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&apos;", '\''}, {"&quot;", '"'}};
  for (const auto& [name, ch] : kNamed) {
    if (text.starts_with(name)) {
      out.push_back(ch);
      return name.size();
    }
  }
  if (!text.starts_with("&#")) return 0;
  size_t i = 2;
  bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
  if (hex) ++i;
  size_t digits_at = i;
  uint32_t cp = 0;
  while (i < text.size() && i - digits_at < 8) {
    char c = text[i];
    int d = -1;
    if (IsDigit(c)) d = c - '0';
    else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) break;
    cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
    ++i;
  }
  if (i == digits_at || i >= text.size() || text[i] != ';') return 0;
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  AppendUTF8(out, cp);
  return i + 1;
}

bool ValidCivil(int year, int month, int day, int hour, int minute, int second) {
  return year > 2000 && month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 && minute <= 59 &&
         second <= 60;
}

struct CurlUrl {
  CURLU* u = curl_url();
  ~CurlUrl() { curl_url_cleanup(u); }
  std::optional<std::string> Get(CURLUPart part, unsigned flags = 0) const {
    char* v = nullptr;
    if (curl_url_get(u, part, &v, flags) != CURLUE_OK || v == nullptr) return std::nullopt;
    std::string s(v);
    curl_free(v);
    return s;
  }
};

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && (IsSpace(s.back()) || s.back() == '\v')) s.remove_suffix(1);
  return s;
}

bool ParseURL(CurlUrl& url, std::string_view address) {
  if (url.u == nullptr) return false;
  std::string text(TrimSpace(address));
  if (text.find('\0') != std::string::npos) return false;
  return curl_url_set(url.u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) == CURLUE_OK;
}

}  // namespace

std::string DecodeEntities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '&') {
      size_t n = DecodeOne(text.substr(i), out);
      if (n > 0) {
        i += n;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}

std::optional<Time> onvifParseUTC(std::string_view text) {
  std::optional<Time> found;
  ForEachTag(text, 0, text.size(), false, [&](const Segment& s) {
    if (!s.inner(text).ends_with("UTCDateTime")) return true;
    Cursor c(text, s.close + 1);
    int hour = 0, minute = 0, second = 0, year = 0, month = 0, day = 0;
    if (c.Tag("Time") && c.Value("Hour", hour) && c.Value("Minute", minute) && c.Value("Second", second) &&
        c.Tag("Time", true) && c.Tag("Date") && c.Value("Year", year) && c.Value("Month", month) &&
        c.Value("Day", day)) {
      if (ValidCivil(year, month, day, hour, minute, second)) {
        found = Time::FromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day),
                                static_cast<unsigned>(hour), static_cast<unsigned>(minute),
                                static_cast<unsigned>(second));
      }
      return false;  // the first complete match decides
    }
    return true;
  });
  return found;
}

std::optional<std::string> onvifMediaXAddr(std::string_view text) {
  std::optional<std::string> found;
  ForEachTag(text, 0, text.size(), false, [&](const Segment& s) {
    if (!s.inner(text).ends_with("Media")) return true;
    Cursor c(text, s.close + 1);
    std::string_view addr;
    if (c.Tag("XAddr") && c.TextToTag(addr)) {
      found = DecodeEntities(addr);
      return false;
    }
    return true;
  });
  return found;
}

std::vector<onvifProfile> onvifParseProfiles(std::string_view text) {
  struct Match {
    size_t start;
    onvifProfile profile;
  };
  std::vector<Match> matches;
  size_t resume = 0;  // matches do not overlap
  ForEachTag(text, 0, text.size(), false, [&](const Segment& s) {
    if (s.start < resume) return true;
    std::string_view inner = s.inner(text);
    size_t at = inner.find("Profiles");
    if (at == npos) return true;
    // A token="..." attribute after the name: a non-empty value without
    // double quotes, with the attribute standing on its own.
    std::string_view token;
    for (size_t k = inner.find("token=\"", at + 8); k != npos; k = inner.find("token=\"", k + 1)) {
      if (k == 0 || !IsSpace(inner[k - 1])) continue;
      size_t v = k + 7;
      size_t q = inner.find('"', v);
      if (q == npos) break;
      if (q > v) {
        token = inner.substr(v, q - v);
        break;
      }
    }
    if (token.empty()) return true;
    Cursor c(text, s.close + 1);
    std::string_view name;
    if (!c.Tag("Name") || !c.TextToTag(name)) return true;
    matches.push_back({s.start, onvifProfile{DecodeEntities(token), DecodeEntities(name), 0, 0}});
    resume = c.pos();
    return true;
  });

  std::vector<onvifProfile> out;
  out.reserve(matches.size());
  for (size_t i = 0; i < matches.size(); ++i) {
    onvifProfile p = std::move(matches[i].profile);
    size_t from = matches[i].start;
    size_t to = i + 1 < matches.size() ? matches[i + 1].start : text.size();
    std::string_view range = text.substr(0, to);
    // The first tag naming the video encoder configuration, then the first
    // Width with digits after it, then the first Height with digits after
    // that; all three or nothing.
    size_t vec = npos;
    ForEachTag(range, from, to, true, [&](const Segment& s) {
      if (s.inner(range).find("VideoEncoderConfiguration") == npos) return true;
      vec = s.close;
      return false;
    });
    if (vec != npos) {
      auto number_after = [&](size_t start, std::string_view name, int& value, size_t& end) {
        bool ok = false;
        ForEachTag(range, start, to, false, [&](const Segment& s) {
          if (!s.inner(range).ends_with(name)) return true;
          Cursor c(range, s.close + 1);
          std::string_view rest;
          size_t before = c.pos();
          if (c.Number(value) && c.pos() < range.size() && range[c.pos()] == '<') {
            end = c.pos();
            ok = true;
            return false;
          }
          (void)before;
          (void)rest;
          return true;
        });
        return ok;
      };
      int w = 0, h = 0;
      size_t after_w = 0, after_h = 0;
      if (vec < to && number_after(vec, "Width", w, after_w) && number_after(after_w, "Height", h, after_h)) {
        p.Width = w;
        p.Height = h;
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::string onvifParseURI(std::string_view text) {
  auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '_' || c == '-';
  };
  for (size_t lt = text.find('<'); lt != npos; lt = text.find('<', lt + 1)) {
    size_t j = lt + 1;
    size_t run = j;
    while (run < text.size() && word(text[run])) ++run;
    if (run > j && run < text.size() && text[run] == ':') j = run + 1;
    if (text.substr(j, 4) != "Uri>") continue;
    Cursor c(text, j + 4);
    std::string_view uri;
    if (c.TextToTag(uri)) return DecodeEntities(uri);
  }
  return "";
}

std::string rehost(std::string_view address, std::string_view host) {
  CurlUrl url;
  if (!ParseURL(url, address)) return std::string(address);
  auto old_host = url.Get(CURLUPART_HOST);
  if (!old_host || old_host->empty()) return std::string(address);
  std::string new_host = host.find(':') != npos ? "[" + std::string(host) + "]" : std::string(host);
  // The port stays in its own part of the parsed address, so replacing the
  // host keeps it (and leaves none when there was none).
  if (curl_url_set(url.u, CURLUPART_HOST, new_host.c_str(), 0) != CURLUE_OK) return std::string(address);
  auto rebuilt = url.Get(CURLUPART_URL);
  return rebuilt ? *rebuilt : std::string(address);
}

std::optional<StreamPortPath> streamPortPath(std::string_view address) {
  CurlUrl url;
  if (!ParseURL(url, address)) return std::nullopt;
  auto scheme = url.Get(CURLUPART_SCHEME);
  if (!scheme) return std::nullopt;
  for (char& ch : *scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (*scheme != "rtsp") return std::nullopt;
  StreamPortPath out;
  out.port = 554;
  if (auto port = url.Get(CURLUPART_PORT)) {
    int value = 0;
    Cursor c(*port, 0);
    if (c.Number(value) && c.pos() == port->size() && value >= 1 && value <= 65535) out.port = value;
  }
  out.path = url.Get(CURLUPART_PATH).value_or("");
  if (out.path.empty()) out.path = "/";
  if (auto query = url.Get(CURLUPART_QUERY); query && !query->empty()) out.path += "?" + *query;
  if (!uilaunch::ValidStreamPath(out.path)) return std::nullopt;
  return out;
}

}  // namespace palvenor::camera
