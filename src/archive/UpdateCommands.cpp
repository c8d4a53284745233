// The root commands of module Update, declared once at start-up; each runs the host
// half of an operation on the host that holds the root.
#include <exception>
#include <type_traits>

#include "archive/Update.h"
#include "archive/UpdateInternal.h"
#include "archive/UpdateMaintenance.h"

namespace Update {

::Remote::RootCmd<bool, LoadResult> loadArchiveCmd;
::Remote::RootCmd<Unit, void> dumpArchiveCmd;
::Remote::RootCmd<Unit, std::optional<std::string>> lockArchiveCmd;
::Remote::RootCmd<Unit, void> unlockArchiveCmd;
::Remote::RootCmd<Unit, std::pair<bool, bool>> archivesExistCmd;
::Remote::RootCmd<Unit, std::tuple<std::string, std::string, bool>> archiveNameCmd;
::Remote::RootCmd<std::string, std::optional<int>> prepareCommitCmd;
::Remote::RootCmd<Unit, void> commitArchiveCmd;
::Remote::RootCmd<Unit, void> postCommitArchiveCmd;
::Remote::RootCmd<ArchiveKind, void> removeArchiveCmd;
::Remote::RootCmd<int, void> softCommitCmd;
::Remote::RootCmd<int, void> rollBackCmd;
::Remote::RootCmd<std::vector<Path::Path>, std::vector<UpdateItem>> findCmd;
::Remote::RootCmd<Path::Path, Path::Path> translatePathCmd;
::Remote::RootCmd<Unit, bool> archiveRefreshedCmd;


namespace {


}  // namespace

// ---------------------------------------------------------------- declarations

void initCommands() {
  // The inner lambda captures fs and optimistic by reference, and both are parameters of the
  // handler, so its body must run before the handler returns. The same holds for each command
  // below.
  loadArchiveCmd = ::Remote::declareRootCmd<bool, LoadResult>(
      "loadArchive", [](Fspath::Fspath fs, bool optimistic) { return Lwt::wrap([&] { return loadArchiveLocal(fs, optimistic); }); });
  // The body has no return because the command is declared with a void result; commands that do
  // answer return the local function's value.
  dumpArchiveCmd = ::Remote::declareRootCmd<Unit, void>(
      "dumpArchive", [](Fspath::Fspath fs, Unit) { return Lwt::wrap([&] { dumpArchiveLocal(fs); }); });
  lockArchiveCmd = ::Remote::declareRootCmd<Unit, std::optional<std::string>>(
      "lockArchive", [](Fspath::Fspath fs, Unit) { return Lwt::wrap([&] { return lockArchiveLocal(fs); }); });
  unlockArchiveCmd = ::Remote::declareRootCmd<Unit, void>(
      "unlockArchive", [](Fspath::Fspath fs, Unit) { return Lwt::wrap([&] { unlockArchiveLocal(fs); }); });
  archivesExistCmd = ::Remote::declareRootCmd<Unit, std::pair<bool, bool>>(
      "archivesExist", [](Fspath::Fspath fs, Unit) { return Lwt::wrap([&] { return archivesExistLocal(fs); }); });
  archiveNameCmd = ::Remote::declareRootCmd<Unit, std::tuple<std::string, std::string, bool>>(
      "archiveName", [](Fspath::Fspath fs, Unit) { return Lwt::wrap([&] { return archiveNameLocal(fs); }); });
  prepareCommitCmd = ::Remote::declareRootCmd<std::string, std::optional<int>>(
      "prepareCommit", [](Fspath::Fspath fs, std::string magic) {
        // The explicit optional makes the body's type the one declared for the command's result.
        return Lwt::wrap([&] { return std::optional<int>(prepareCommitLocal(fs, magic)); });
      });
  commitArchiveCmd = ::Remote::declareRootCmd<Unit, void>(
      "commitArchive", [](Fspath::Fspath fs, Unit) { return Lwt::wrap([&] { commitArchiveLocal(fs); }); });
  postCommitArchiveCmd = ::Remote::declareRootCmd<Unit, void>(
      "postCommitArchive", [](Fspath::Fspath fs, Unit) { return Lwt::wrap([&] { postCommitArchiveLocal(fs); }); });
  removeArchiveCmd = ::Remote::declareRootCmd<ArchiveKind, void>(
      "removeArchive", [](Fspath::Fspath fs, ArchiveKind kind) { return Lwt::wrap([&] { removeArchiveLocal(fs, kind); }); });
  softCommitCmd = ::Remote::declareRootCmd<int, void>(
      "softCommit", [](Fspath::Fspath fs, int id) { return Lwt::wrap([&] { softCommitLocal(fs, id); }); });
  rollBackCmd = ::Remote::declareRootCmd<int, void>(
      "rollBack", [](Fspath::Fspath fs, int id) { return Lwt::wrap([&] { rollBackLocal(fs, id); }); });
  // The answer has one item per path, in the order of the request, although findLocal scans from
  // the last path to the first: for a, b, c with b ignored, c is scanned, then a, and b's item is
  // NoChange. The scanned archive replaces the one in this host's table only if no exception
  // leaves the scan, as an ambiguous directory name along a path would cause.
  findCmd = ::Remote::declareRootCmd<std::vector<Path::Path>, std::vector<UpdateItem>>(
      "find", [](Fspath::Fspath fs, std::vector<Path::Path> paths) { return Lwt::wrap([&] { return findLocal(fs, paths); }); });
  // Reads the archive and not the disk. Names the archive holds come back in its spelling; from
  // the first one it lacks, the rest stay as given.
  translatePathCmd = ::Remote::declareRootCmd<Path::Path, Path::Path>(
      "translatePath", [](Fspath::Fspath fs, Path::Path p) { return Lwt::wrap([&] { return translatePathLocal(fs, p); }); });
  // Asks under the same thisRootName key that finishFind uses to note a refresh, so the answer
  // reflects a find run earlier on this host.
  archiveRefreshedCmd = ::Remote::declareRootCmd<Unit, bool>(
      archiveRefreshedName, [](Fspath::Fspath fs, Unit) { return Lwt::wrap([&] { return wasRefreshed(thisRootName(fs)); }); });
}

void init() {
  // Creates the preferences that the scan reads, such as fastcheck and immutable, so this has to
  // precede any find.
  initDetectionPrefs();
  initWarmupPrefs();
  initStoragePrefs();
  // Until this runs the command objects are only default-constructed, so none may be invoked
  // earlier.
  initCommands();
  initMaintenanceCommands();
}

}  // namespace Update
