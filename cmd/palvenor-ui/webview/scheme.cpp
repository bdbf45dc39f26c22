/*
 * Turns the path of a page request into a whole answer from the resources linked into the program.
 * ServeAsset gives the path to AssetPath, which decodes and checks it and yields an entry path,
 * then passes that entry to the lookup it was handed, such as the one from EmbeddedAssets. A
 * refused path and a failed lookup end in the same 404. No state is kept between requests.
 */
#include "cmd/palvenor-ui/webview/scheme.h"

#include <gio/gio.h>

#include <array>

extern "C" GResource* palvenor_frontend_get_resource(void);

namespace palvenor::webview {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; nullopt for a malformed escape or a decoded NUL.
std::optional<std::string> PercentDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // Both digits must be there: "%2e" passes with i = 0 and size 3, "%2" fails with size 2.
    if (i + 2 >= in.size()) return std::nullopt;
    int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    char c = static_cast<char>(hi * 16 + lo);
    // EmbeddedAssets looks up by c_str(), so "/index.html%00" would otherwise be served as
    // "/index.html".
    if (c == '\0') return std::nullopt;
    out += c;
    // The decoded text is not decoded again: "%252e" ends as the literal "%2e".
    i += 2;
  }
  return out;
}

AssetResponse WithHeaders(AssetResponse r) {
  r.headers = {{"Content-Security-Policy", std::string(kContentSecurityPolicy)},
               {"X-Content-Type-Options", "nosniff"},
               {"Cache-Control", "no-store"}};
  return r;
}

}  // namespace

std::string ContentTypeFor(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain"},
      {".map", "application/json"},
  }};
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // The dot must follow the last slash: in "/dir.d/file" the dot is at 4 and the slash at 6, so
  // there is no extension.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const auto ext = path.substr(dot);
    for (const auto& [e, type] : kTypes) {
      if (e == ext) return std::string(type);
    }
  }
  return "application/octet-stream";
}

std::optional<std::string> AssetPath(std::string_view path) {
  // Cut before decoding, so an escaped "%3f" stays part of the path instead of starting a query.
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  auto decoded = PercentDecode(path);
  if (!decoded) return std::nullopt;
  std::string p = *decoded;
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  if (p.find('\\') != std::string::npos) return std::nullopt;

  // Every segment is checked, the empty ones of "//" too.
  std::string last;
  size_t start = 1;
  // The <= gives a trailing slash one last empty segment: for "/" start and size are both 1, last
  // becomes "" and the page shell is chosen.
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    std::string_view seg(p.data() + start, end - start);
    if (seg == "." || seg == "..") return std::nullopt;
    last = std::string(seg);
    start = end + 1;
  }
  if (last.find('.') == std::string::npos) return std::string("/index.html");
  return p;
}

AssetResponse ServeAsset(std::string_view path, const AssetLookup& lookup) {
  AssetResponse r;
  if (auto entry = AssetPath(path)) {
    if (auto body = lookup(*entry)) {
      r.status = 200;
      // Typed by the entry, not the request, so "/logs" is answered as text/html.
      r.content_type = ContentTypeFor(*entry);
      r.body = std::move(*body);
      return WithHeaders(std::move(r));
    }
  }
  r.status = 404;
  r.content_type = "text/plain";
  r.body = "not found";
  return WithHeaders(std::move(r));
}

AssetLookup EmbeddedAssets() {
  return [](const std::string& path) -> std::optional<std::string> {
    GResource* res = palvenor_frontend_get_resource();
    if (res == nullptr) return std::nullopt;
    const std::string full = "/app" + path;
    GBytes* bytes = g_resource_lookup_data(res, full.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (bytes == nullptr) return std::nullopt;
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // Copied before the unref below frees the bytes; the data pointer may be null when the entry
    // is empty.
    std::string out(data ? data : "", size);
    g_bytes_unref(bytes);
    return out;
  };
}

}  // namespace palvenor::webview
