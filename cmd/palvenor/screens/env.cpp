#include "cmd/palvenor/screens/env.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "cmd/palvenor/screens/fetchers.h"
#include "intern/client/client.h"
#include "intern/common/fdio.h"
#include "intern/config/manager.h"
#include "intern/paths/paths.h"
#include "intern/logging/logging.h"
#include "intern/hostnet/internet.h"

namespace palvenor::screens {
namespace {

// A shared pointer that does not own the client (the process keeps it).
std::shared_ptr<rpcclient::ClientInterface> ProcessRPC() {
  return std::shared_ptr<rpcclient::ClientInterface>(&client::RPC(),
                                                           [](rpcclient::ClientInterface*) {});
}

std::shared_ptr<const Clock> ProcessClock() {
  return std::shared_ptr<const Clock>(&GetClock(), [](const Clock*) {});
}

}  // namespace

Time Env::Now() const { return clock ? clock->Now() : palvenor::Now(); }

void Env::Sleep(Duration d) const {
  if (sleep) {
    sleep(d);
  } else {
    SleepFor(d);
  }
}

Env DefaultEnv(std::string program) {
  Env env;
  env.rpc = ProcessRPC();
  env.out = &std::cout;
  env.clock = ProcessClock();
  env.internet_up = [] { return hostnet::IsInternetUp(); };
  env.config_path = paths::GetPaths().ConfigFile;
  env.vdevices_path = paths::GetPaths().VDevicesFile;
  env.program = std::move(program);
  env.build = BuildInfo{paths::NodeType(), paths::Version(), paths::Build()};
  const char* no_colour = std::getenv("NO_COLOR");
  env.colour = ::isatty(STDOUT_FILENO) == 1 && (no_colour == nullptr || *no_colour == '\0');
  return env;
}

models::Config LocalConfig(const Env& env) {
  models::Config cfg = config::NewConfig();
  auto text = ReadWholeFile(env.config_path);
  if (!text) {
    if (text.error().IsErrno(EACCES) && env.rpc) {
      // config.json is for root only: the daemon's copy has what the
      // screens show, with its secrets blanked.
      if (auto from_daemon = GetConfigFromDaemon(*env.rpc)) return *std::move(from_daemon);
    }
    logging::Debugf("daemon", "Client config load failed (using defaults): {}", text.error());
    return cfg;
  }
  if (auto st = models::DecodeConfig(*text, cfg); !st) {
    logging::Debugf("daemon", "Client config load failed (using defaults): {}", st.error());
  }
  return cfg;
}

std::vector<stores::VirtualDevice> LocalDevices(const Env& env) {
  stores::DevicesManager store(env.vdevices_path);
  if (auto st = store.Load(); !st) return {};
  return store.GetDevices();
}

}  // namespace palvenor::screens
