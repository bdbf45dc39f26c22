// The desktop program palvenor-ui.
#include <string>
#include <vector>

#include "cmd/palvenor-ui/app/entry.h"

int main(int argc, char** argv) { return palvenor::ui::Main(std::vector<std::string>(argv, argv + argc)); }
