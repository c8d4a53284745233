#include "ui/Uitext.h"

#include <cstdlib>

#include "startup/Util.h"
#include "ui/Uicommon.h"

namespace Uitext {

const Main::InterfaceModule textInterface = {&start, Main::InterfaceKind::Text};

// Synchronization runs need update detection, reconciliation and propagation, which
// this version does not have yet: refuse plainly rather than appear to synchronize.
void start(Main::InterfaceKind) {
  Util::printMessageText(
      Uicommon::describeError(std::make_exception_ptr(
          Util::Fatal("synchronization is not available in this version of duplia yet"))) +
      "\n");
  std::exit(3);
}

}  // namespace Uitext
