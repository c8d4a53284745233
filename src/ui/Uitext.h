// Uitext: the text user interface.
#pragma once

#include "startup/Main.h"

namespace Uitext {

// Runs a whole synchronization run with the text interface; ends the process.
[[noreturn]] void start(Main::InterfaceKind kind);

extern const Main::InterfaceModule textInterface;

}  // namespace Uitext
