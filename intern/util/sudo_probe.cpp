// Calls Sudo with its own command line, for the sudo re-run test.
#include <string>
#include <vector>

#include "intern/util/console.h"

int main(int argc, char** argv) {
  palvenor::util::Sudo(std::vector<std::string>(argv, argv + argc));
}
