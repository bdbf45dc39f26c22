// The installation of a published package over the running agent: which
// package fits the host, the host-wide upgrade lock, the verified download
// and the package tool's run in a script of its own that survives a
// restart of the agent's service.
//
// Host tools run through the process runner with argument vectors; the one
// shell script (`bash -c`) is built only from the package kind, the verb
// and single-quoted paths that this code made itself.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "intern/common/error.h"
#include "intern/httpclient/http.h"
#include "intern/upgrade/package.h"

namespace palvenor::upgrade {

// What an upgrade reads from outside its arguments. Default() is the
// running program's; tests replace parts.
struct UpgradeEnv {
  std::string base_url;              // the download server
  httpclient::HTTPClientOptions http;     // tests set a trusted authority
  std::ostream* out = nullptr;       // the run's messages
  std::string cache_dir;             // /var/cache/palvenor/upgrade
  std::string display_manager_unit;  // /etc/systemd/system/display-manager.service
  bool kestrova = false;             // this build's node type is Kestrova
  std::function<bool()> is_root;
  std::function<std::string(const char*)> getenv;

  static UpgradeEnv Default();
};

// "palvenor-client" or "palvenor-cli" is installed (`dpkg -s`, else `rpm -q`).
bool isPackageInstalled(const std::string& name);
// "deb" (dpkg and apt-get on PATH), "rpm" (rpm and dnf or yum) or "tgz".
std::string detectPackageKind();
bool isDesktop(const UpgradeEnv& env);
// `dpkg -L palvenor-client` succeeds without "/palvenor-ui".
bool debInstalledHeadless();
// palvenor-client is not installed, or its scripts know palvenor-cli.
bool rpmSwapSafe();

struct RpmState {
  std::string verb = "install";  // "install", "downgrade" or "reinstall"
  bool swap = false;             // the file is the other package than the installed one
};
RpmState rpmState(const std::string& package_file);

// -1, 0 or 1: version-release texts compared field by field as numbers.
int compareEVR(std::string_view a, std::string_view b);

// The text inside single quotes, every "'" written as '\''.
std::string ShellQuote(std::string_view s);
// The command for the package tool, wrapped so that it ignores hang-ups,
// removes the download directory and exits with the tool's status.
std::string installCommand(std::string_view kind, const std::string& package_file, std::string_view verb,
                           bool dnf_present, bool swap);

packageTarget resolveTarget(bool cli_requested, const UpgradeEnv& env);

// Downloads, verifies and installs the package of channel.
Status runUpgrade(const std::string& channel, bool cli_requested, const UpgradeEnv& env);

}  // namespace palvenor::upgrade
