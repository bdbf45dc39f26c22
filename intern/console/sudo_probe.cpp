// Calls Sudo with its own command line, for the sudo re-run test.
#include <fcntl.h>
#include <signal.h>

#include <string>
#include <vector>

#include "intern/console/console.h"

int main(int argc, char** argv) {
  // What a careless library could leave behind: a descriptor without
  // close-on-exec (it lands on 3) and an ignored signal.
  (void)::open("/dev/null", O_RDONLY);
  ::signal(SIGTERM, SIG_IGN);
  palvenor::console::Sudo(std::vector<std::string>(argv, argv + argc));
}
