// The duplia executable: initialise every module, then hand over to the entry
// sequence with the text interface.
#include "startup/Main.h"
#include "ui/Uitext.h"

int main(int argc, char** argv) {
  Main::runGuarded([] { Main::initModules(); });
  Main::run(argc, argv, Uitext::textInterface);
}
