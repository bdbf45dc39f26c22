// The "palvenor" URI scheme that serves the embedded pages to the web view
// (palvenor://app/...). Only entries of the embedded tree are served:
// a path with a "." or ".." segment (also percent-encoded) or a bad escape
// is 404, a path whose last segment has no extension is the page shell
// (index.html, the pages route themselves), anything not embedded is 404.
// Every answer carries the same strict Content-Security-Policy and nosniff.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace palvenor::webview {

inline constexpr std::string_view kScheme = "palvenor";
inline constexpr std::string_view kAppOrigin = "palvenor://app";
inline constexpr std::string_view kStartURL = "palvenor://app/";

// Scripts, styles, images and fonts from the scheme alone; no plugins, no
// frames, no forms, no inline script.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self' data:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'; "
    "frame-ancestors 'none'";

struct AssetResponse {
  int status = 404;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Looks an entry of the embedded tree up by its path ("/index.html").
using AssetLookup = std::function<std::optional<std::string>(const std::string& path)>;

// The embedded front end (the GResource under /app).
AssetLookup EmbeddedAssets();

// The entry path a request path maps to, or nullopt for 404 before any
// lookup. path is the URI's path, still percent-encoded; a query or
// fragment on it is ignored.
std::optional<std::string> AssetPath(std::string_view path);

// The whole answer for a request path.
AssetResponse ServeAsset(std::string_view path, const AssetLookup& lookup);

// The MIME type by file extension; application/octet-stream otherwise.
std::string ContentTypeFor(std::string_view path);

}  // namespace palvenor::webview
