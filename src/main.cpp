// The duplia executable: initialise every module, then hand over to the entry
// sequence with the text interface.
#include <csignal>

#include "startup/Main.h"
#include "ui/Uitext.h"

int main(int argc, char** argv) {
  // A peer or pager that goes away must be a write error we report, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  Main::runGuarded([] { Main::initModules(); });
  Main::run(argc, argv, Uitext::textInterface);
}
