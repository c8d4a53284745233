// The duplia executable: initialise every module, then hand over to the entry
// sequence with the text interface.
#include <sys/resource.h>

#include <csignal>

#include "startup/Main.h"
#include "ui/Uitext.h"

int main(int argc, char** argv) {
  // A peer or pager that goes away must be a write error we report, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  // A scan holds one directory open per level of the tree; take every descriptor the
  // system allows, so that a deep tree is not cut short by a low default soft limit.
  struct rlimit files {};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);  // keeping the old limit is harmless
  }
  Main::runGuarded([] { Main::initModules(); });
  Main::run(argc, argv, Uitext::textInterface);
}
