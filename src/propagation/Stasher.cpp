#include "propagation/Stasher.h"

#include "fs/Os.h"
#include "startup/Util.h"

namespace Stasher {

bool shouldBackup(const Path::Path&) { return false; }

bool shouldBackupCurrent(const Path::Path&) { return false; }

void removeAndBackupAsAppropriate(const Fspath::Fspath& fspath, const Path::Path& path,
                                  const Fspath::Fspath& rootFspath, const Path::Path& rootPath) {
  Util::convertErrorsToTransient("removeAndBackupAsAppropriate", [&] {
    Util::debug("stasher", [&] {
      Util::printMessage("removeAndBackupAsAppropriate: (%s,%s), for real path (%s,%s)\n", fspath.str().c_str(),
                         path.str().c_str(), rootFspath.str().c_str(), rootPath.str().c_str());
    });
    if (!Os::exists(fspath, path)) {
      Util::debug("stasher", [&] {
        Util::printMessage("File %s in %s does not exist, no need to back up\n", path.str().c_str(),
                           fspath.str().c_str());
      });
      return;
    }
    // Keeping versions comes with the backup preferences; until then every object
    // handed over is one that shouldBackup declines.
    Util::debug("stasher", [&] {
      Util::printMessage("File %s in %s will not be backed up.\n", path.str().c_str(), fspath.str().c_str());
    });
    Os::deleteRecursively(fspath, path);
  });
}

// Nothing is selected for stashing until the backupcurrent preferences exist.
void stashCurrentVersion(bool, const Fspath::Fspath&, const Path::Path&) {}

}  // namespace Stasher
