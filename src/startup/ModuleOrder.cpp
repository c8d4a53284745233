/*
 * Holds the table of all modules and runs their init functions from top to bottom, once per
 * process. Since preferences are registered by these functions, the table order becomes the order
 * of the printers, dumpers and resetters in Prefs. moduleOrder reads the same table, so the names
 * it gives cannot drift from what initModules runs.
 */
#include "archive/Update.h"
#include "fs/Fileinfo.h"
#include "fs/Osx.h"
#include "fs/Props.h"
#include "paths/Case.h"
#include "paths/Path.h"
#include "propagation/Copy.h"
#include "propagation/Files.h"
#include "propagation/Stasher.h"
#include "propagation/Transport.h"
#include "propagation/Xferhint.h"
#include "recon/Recon.h"
#include "recon/Sortri.h"
#include "remote/Remote.h"
#include "startup/Clroot.h"
#include "startup/Globals.h"
#include "startup/Main.h"
#include "startup/Prefs.h"
#include "startup/Trace.h"
#include "startup/Uarg.h"
#include "startup/Util.h"
#include "ui/Uicommon.h"
#include "ui/Uitext.h"

namespace Main {

namespace {

struct ModuleInit {
  const char* name;
  void (*init)();  // nullptr: the module has nothing to register yet
};

// The fixed initialisation order; client and server run the same one.
const ModuleInit moduleInits[] = {
    {"ProjectInfo", nullptr},
    {"MyMap", nullptr},
    {"Safelist", nullptr},
    {"Uprintf", nullptr},
    {"Util", &Util::init},
    {"Rx", nullptr},
    {"Uarg", nullptr},
    {"Prefs", &Prefs::init},
    {"Trace", &Trace::init},
    {"Pqueue", nullptr},
    {"Lwt", nullptr},
    {"Lwt_util", nullptr},
    {"Lwt_unix", nullptr},
    {"Case", &Case::init},
    {"Pred", nullptr},
    {"Uutil", nullptr},
    {"Fileutil", nullptr},
    {"Name", nullptr},
    {"Path", &Path::init},
    {"Fspath", nullptr},
    {"Fingerprint", nullptr},
    {"Abort", nullptr},
    {"Osx", &Osx::init},
    {"Props", &Props::init},
    {"Fileinfo", &Fileinfo::init},
    {"Os", nullptr},
    {"Lock", nullptr},
    {"Clroot", &Clroot::init},
    {"Common", nullptr},
    {"Tree", nullptr},
    {"Checksum", nullptr},
    {"Terminal", nullptr},
    {"Transfer", nullptr},
    {"Xferhint", &Xferhint::init},
    {"Remote", &Remote::init},
    {"Copy", &Copy::init},
    {"Globals", &Globals::init},
    {"Stasher", &Stasher::init},
    {"Update", &Update::init},
    {"Files", &Files::init},
    {"Sortri", &Sortri::init},
    {"Recon", &Recon::init},
    {"Transport", &Transport::init},
    {"Strings", nullptr},
    {"Uicommon", &Uicommon::init},
    {"Uitext", &Uitext::init},
    {"Main", &Main::init},
};

// Guards against a second pass, in which creating the same preferences again would be fatal.
bool initialized = false;

}  // namespace

void initModules() {
  if (initialized) return;
  // Set before the loop, so a nested call returns at once, and a call after an init has thrown
  // does not start over.
  initialized = true;
  for (const ModuleInit& m : moduleInits)
    if (m.init) m.init();
}

// Needs no earlier initModules, as it reads just the constant table.
std::vector<std::string> moduleOrder() {
  std::vector<std::string> names;
  for (const ModuleInit& m : moduleInits) names.emplace_back(m.name);
  return names;
}

}  // namespace Main
