// Packages on the download server: how a package and its manifest (".ver"
// file) are named and located, the manifest's text, its fetch, and the
// download of a package checked against it.
//
// Every request is https only (redirects included) with certificates and
// host names verified; nothing here retries or logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "intern/common/error.h"
#include "intern/httpclient/http.h"

namespace palvenor::upgrade {

// The download server of this build: an absolute https URL without a
// trailing "/".
const std::string& DownloadBaseURL();

// The package an upgrade wants.
struct packageTarget {
  std::string OS = "linux";
  std::string Kind;  // "deb", "rpm" or "tgz"
  std::string Arch = "amd64";
  bool CLI = false;           // the command-line-only package
  bool KestrovaNode = false;  // this build is the Kestrova edition
};

// The parsed ".ver" file.
struct verManifest {
  std::string Version;
  std::string Build;
  std::string Arch;
  int64_t Size = 0;    // 0 when absent
  std::string SHA256;  // 64 lower-case hexadecimal digits, or empty
};

// "version not published": the message of the error a manifest fetch
// answers on HTTP 404 (wrapped as "version not published: <url>").
inline constexpr std::string_view kNotPublished = "version not published";
bool IsNotPublished(const Error& e);

inline constexpr std::chrono::seconds kManifestTimeout{30};
inline constexpr std::chrono::minutes kPackageTimeout{15};
inline constexpr std::size_t kManifestMaxBytes = 65536;

// "palvenor-client-linux_1.3.2_amd64.deb" and its kin; fails with
// "unknown package kind %q" or "CLI-only .tgz packages are not published".
Result<std::string> packageFile(const packageTarget& target, std::string_view version);
// base/<linux|kestrova>/[beta/|daily/|archive/]<file>.
Result<std::string> packageURL(std::string_view base, const packageTarget& target, std::string_view version);

// "Key: value" lines; see the .cpp for the rules. Fails with "missing
// Version/Build" or "malformed SHA256 %q".
Result<verManifest> parseVerManifest(std::string_view text);

// The client options every request here uses: https only, redirects
// followed, plus the trusted authority the caller set (tests).
httpclient::HTTPClientOptions DownloadOptions(httpclient::HTTPClientOptions base);

// GET of url (30 s); 404 gives "version not published: <url>".
Result<verManifest> fetchManifest(std::string_view url, const httpclient::HTTPClientOptions& http = {});

// GET of url (15 min) streamed into dest (mode 0644) and a SHA-256 digest,
// then checked against the manifest's Size (when 1 or more) and SHA256
// (when set). On any error dest does not remain.
Status downloadVerified(std::string_view url, const std::string& dest, const verManifest& manifest,
                        const httpclient::HTTPClientOptions& http = {});

}  // namespace palvenor::upgrade
