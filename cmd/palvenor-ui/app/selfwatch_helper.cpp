// Watches its own executable with short intervals and restarts into a
// replacement, as the desktop program does; answers "build" like it.
#include <string>
#include <vector>

#include "cmd/palvenor-ui/app/self_watch.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() > 1 && args[1] == "build") {
    std::puts("selfwatch-helper");
    return 0;
  }
  palvenor::ui::WatchSelf(std::stop_token{}, {.argv = args, .poll = 100ms, .settle = 50ms},
                          palvenor::ui::RealWatchDeps());
  return 1;
}
