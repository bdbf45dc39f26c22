/*
 * Turns a wanted package into a file name and URL, reads the small text manifest published beside
 * it, and streams the package to disk while hashing it. packageURL builds on packageFile, and
 * fetchManifest passes the body it collects to parseVerManifest. The resulting verManifest is what
 * downloadVerified holds the received byte count and digest against, so the manifest has to be
 * fetched first. Both requests take their options from DownloadOptions.
 */
#include "intern/upgrade/package.h"
#include "intern/common/strings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <limits>
#include <memory>

#include <fmt/format.h>

namespace palvenor::upgrade {
namespace {

// A decimal signed 64-bit number; not a number gives 0, out of range the
// nearest limit.
int64_t ParseSize(std::string_view v) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // from_chars stores nothing on overflow, so the sign picks the limit: twenty nines give the
  // largest int64_t.
  if (ec == std::errc::result_out_of_range) {
    return v.starts_with("-") ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  if (ec != std::errc() || end != v.data() + v.size()) {
    // A leading "+" is a number too.
    if (v.starts_with("+") && v.size() > 1 && !v.substr(1).starts_with("-") && !v.substr(1).starts_with("+")) {
      // from_chars accepts no plus sign, so "+5" is parsed again as "5", while "+-5" and "++5"
      // stay 0.
      return ParseSize(v.substr(1));
    }
    return 0;
  }
  return n;
}

bool IsHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    // isxdigit is undefined for negative values, which a plain char can hold.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

const std::string& DownloadBaseURL() {
  static const std::string base = PALVENOR_DOWNLOAD_BASE;
  return base;
}

bool IsNotPublished(const Error& e) { return e.Is(kNotPublished); }

// KestrovaNode is tested before CLI, so a Kestrova target ignores the CLI flag and can be a tgz.
Result<std::string> packageFile(const packageTarget& target, std::string_view version) {
  if (target.Kind != "deb" && target.Kind != "rpm" && target.Kind != "tgz") {
    return Failf("unknown package kind {:?}", target.Kind);
  }
  std::string name;
  if (target.KestrovaNode) {
    name = "palvenor-kestrova-linux";
  } else if (target.CLI) {
    if (target.Kind == "tgz") return Fail("CLI-only .tgz packages are not published");
    name = "palvenor-cli-linux";
  } else {
    name = "palvenor-client-linux";
  }
  return fmt::format("{}_{}_{}.{}", name, version, target.Arch, target.Kind);
}

// A version other than the three channel names lives under archive/: 1.3.2 gives
// base/linux/archive/palvenor-client-linux_1.3.2_amd64.deb. The version is inserted unescaped, so
// callers must check it first.
Result<std::string> packageURL(std::string_view base, const packageTarget& target, std::string_view version) {
  auto file = packageFile(target, version);
  if (!file) return Fail(file.error());
  const std::string platform = target.KestrovaNode ? "kestrova" : target.OS;
  std::string channel;
  if (version == "latest") {
    channel = "";
  } else if (version == "beta" || version == "daily") {
    channel = std::string(version) + "/";
  } else {
    channel = "archive/";
  }
  return fmt::format("{}/{}/{}{}", base, platform, channel, *file);
}

// Lines without a colon and unknown keys are skipped, and a repeated key takes its last value. The
// split is at the first colon, so a value may contain more.
Result<verManifest> parseVerManifest(std::string_view text) {
  verManifest m;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = Trim(line.substr(0, colon));
    std::string_view value = Trim(line.substr(colon + 1));
    if (key == "Version") {
      m.Version = value;
    } else if (key == "Build") {
      m.Build = value;
    } else if (key == "Arch") {
      m.Arch = value;
    } else if (key == "Size") {
      m.Size = ParseSize(value);
    } else if (key == "SHA256") {
      // Lower case is needed because downloadVerified compares this text with lower-case digits.
      m.SHA256 = Lower(value);
    }
  }
  if (m.Version.empty() || m.Build.empty()) return Fail("missing Version/Build");
  // A missing digest passes here; a caller that insists on one must check for it.
  if (!m.SHA256.empty() && !IsHex64(m.SHA256)) return Failf("malformed SHA256 {:?}", m.SHA256);
  return m;
}

httpclient::HTTPClientOptions DownloadOptions(httpclient::HTTPClientOptions base) {
  base.https_only = true;
  base.follow_redirects = true;
  return base;
}

Result<verManifest> fetchManifest(std::string_view url, const httpclient::HTTPClientOptions& http) {
  httpclient::HTTPClient client(kManifestTimeout, DownloadOptions(http));
  std::string body;
  bool overflow = false;
  auto status = client.Stream({.url = std::string(url)}, [&](long st, std::string_view data) {
    if (st != 200) return true;  // an error page: not kept
    // body stays within the cap, so this cannot wrap. With 65000 bytes held and 1000 arriving, 536
    // are kept and the transfer stops.
    const size_t room = kManifestMaxBytes - body.size();
    body.append(data.substr(0, room));
    if (data.size() > room) {
      overflow = true;
      return false;  // the rest is not read
    }
    return true;
  });
  if (!status) {
    // A body cut short at the cap is not an error.
    if (!overflow) {
      if (status.error().text().starts_with("reading response body: ")) {
        return Failf("read {}: {}", url, status.error().cause() ? status.error().cause()->text() : "");
      }
      return Failf("fetch {}: {}", url, status.error().text());
    }
    // overflow is set only after a 200 answer, so the kept part can go on to the parser.
    status = 200;
  }
  if (*status == 404) return Fail(Wrap(std::string(kNotPublished), Error(std::string(url))));
  if (*status != 200) return Failf("fetch {}: HTTP {}", url, *status);
  auto m = parseVerManifest(body);
  if (!m) return Failf("{}: {}", url, m.error().text());
  return m;
}

Status downloadVerified(std::string_view url, const std::string& dest, const verManifest& manifest,
                        const httpclient::HTTPClientOptions& http) {
  httpclient::HTTPClient client(kPackageTimeout, DownloadOptions(http));
  int fd = -1;
  Error file_error;
  bool file_failed = false;
  bool write_failed = false;
  int64_t received = 0;
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return Fail("sha256: cannot start digest");
  // Setting fd to -1 makes a second call harmless, and the unlink also removes a file left at dest
  // from earlier.
  auto drop = [&] {
    if (fd >= 0) ::close(fd);
    fd = -1;
    ::unlink(dest.c_str());
  };
  // The file is made when the first byte of a 200 answer arrives (or after
  // an empty 200 answer), so a refused download never creates it.
  auto open_file = [&]() -> bool {
    if (fd >= 0) return true;
    // The umask can narrow this mode, 077 giving 0600, so fchmod sets it again.
    fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      file_error = PathError("open", dest, errno);
      file_failed = true;
      return false;
    }
    ::fchmod(fd, 0644);
    return true;
  };
  auto status = client.Stream({.url = std::string(url)}, [&](long st, std::string_view data) {
    if (st != 200) return true;
    if (!open_file()) return false;
    // Must come before the write loop, which shrinks data as it goes.
    EVP_DigestUpdate(md.get(), data.data(), data.size());
    // write may take part of the block, so the loop continues with the rest.
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        file_error = PathError("write", dest, errno);
        write_failed = true;
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
      received += n;
    }
    return true;
  });
  // Local file errors are examined before status, because stopping the transfer from the callback
  // may also show up there as a failure.
  if (file_failed) {
    drop();
    return Fail(file_error);
  }
  if (write_failed) {
    drop();
    return Failf("download {}: {}", url, file_error.text());
  }
  if (!status) {
    bool in_body = status.error().text().starts_with("reading response body: ");
    drop();
    return Failf("download {}: {}", url, in_body && status.error().cause() ? status.error().cause()->text()
                                                                          : status.error().text());
  }
  if (*status != 200) {
    drop();
    return Failf("download {}: HTTP {}", url, *status);
  }
  // An empty 200 answer may not have reached the callback, so the file is created here.
  if (!open_file()) return Fail(file_error);
  if (::close(fd) != 0) {
    // The descriptor is not closed again after a failed close, since its number may already be in
    // use elsewhere.
    fd = -1;
    Error e = PathError("close", dest, errno);
    drop();
    return Failf("download {}: {}", url, e.text());
  }
  fd = -1;
  // A Size of 0 or less, including one that could not be parsed, turns this check off.
  if (manifest.Size >= 1 && manifest.Size != received) {
    drop();
    return Failf("download {}: got {} bytes, the manifest says {}", url, received, manifest.Size);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  if (!manifest.SHA256.empty() && manifest.SHA256 != hex) {
    drop();
    return Failf("download {}: SHA256 {} does not match the manifest's {}", url, hex.substr(0, 12),
                 manifest.SHA256.substr(0, 12));
  }
  return {};
}

}  // namespace palvenor::upgrade
