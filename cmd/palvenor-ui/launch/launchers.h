// Opening a peer's services in local applications: web pages in the
// browser, ssh in a terminal, SMB/FTP/SFTP shares in the file manager, VNC
// and RDP viewers, camera streams in a media player; and the TCP probe of a
// tile's ports. Every launcher checks its target first (target_rules.h)
// and starts programs from argument vectors only, never through a shell.
// No log line or error holds a camera password.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "intern/common/error.h"

namespace palvenor::uilaunch {

// scheme://[user@]host[:port], the port left out when it equals def_port;
// the user percent-encoded as URL user information.
std::string SchemeURL(const std::string& scheme, const std::string& user, const std::string& host, int64_t port,
                      int64_t def_port);
// rtsp://[user:password@]host[:port]path, the port left out when 554.
std::string RTSPURL(const std::string& host, int64_t port, const std::string& path, const std::string& user,
                    const std::string& password);
// http(s)://host[:port] for proto "http" or "https", else "".
std::string ServiceURL(int64_t port, const std::string& proto, const std::string& host);

// Percent-encodings of a text: as URL user information, as a path segment,
// as a query component.
std::string EscapeUserInfo(std::string_view s);
std::string EscapePathSegment(std::string_view s);
std::string EscapeQuery(std::string_view s);

// The error's text with the URL shown with "xxxxx" for its password and
// every encoding of the password replaced by "xxxxx".
Error RedactURL(const Error& err, const std::string& url, const std::string& password);

// Unchecked launch actions (the launch check uses them after its checks).
Status LaunchServiceUnchecked(const std::string& host, int64_t port, const std::string& proto);
Status LaunchSSHUnchecked(const std::string& host, const std::string& user, int64_t port);
Status LaunchSFTPUnchecked(const std::string& host, const std::string& user, int64_t port);
Status LaunchFTPURL(const std::string& url);
Status OpenInFileManager(const std::string& url);
// The desktop's default file manager program, else "".
std::string DefaultFileManager();

// The page methods.
Status LaunchService(const std::string& host, int64_t port, const std::string& proto);
Status LaunchSSH(const std::string& host, const std::string& user, int64_t port);
Status LaunchSFTP(const std::string& host, const std::string& user, int64_t port);
Status LaunchFTP(const std::string& host, const std::string& user, int64_t port);
Status LaunchRTSP(const std::string& host, int64_t port, const std::string& path, const std::string& user,
                  const std::string& password);
bool RTSPAvailable();
bool VNCAvailable();
bool RDPAvailable();
bool SFTPAvailable();
// The ports among ports that accept a TCP connection within 1.5 s, in the
// order they answered; empty for an invalid host or more than 64 ports.
std::vector<int64_t> OpenPorts(const std::string& host, const std::vector<int64_t>& ports);

// Where LaunchRTSP remembers the camera password for the host (an empty
// password forgets it). The camera password store sets it; none by default.
using RememberPassword = std::function<void(const std::string& host, const std::string& password)>;
void SetRememberCameraPassword(RememberPassword fn);

}  // namespace palvenor::uilaunch
