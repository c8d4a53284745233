/*
 * Bundles the separate state snapshots into one restorer, and runs the three module initialisers
 * in turn.
 */
#include <vector>

#include "remote/Remote.h"

#include "remote/Connect.h"
#include "remote/Message.h"
#include "remote/Wire.h"

namespace Remote {

Util::Restorer saveState() {
  // The save functions run now; calling the restorer only puts their snapshots back.
  return [restorers = std::vector<Util::Restorer>{saveTags(), saveCommands(), saveConnections(), saveServedRoots(),
                                                  saveMessageIds()}] {
    for (const Util::Restorer& restore : restorers) restore();
  };
}

void init() {
  initMessage();
  initWire();
  initConnect();
}

}  // namespace Remote
