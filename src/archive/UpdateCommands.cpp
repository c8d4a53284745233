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


namespace {

// A host-side operation as a finished promise; its errors fail the promise.
template <class F>
auto now(F&& f) -> Lwt::Promise<std::invoke_result_t<F&>> {
  using T = std::invoke_result_t<F&>;
  try {
    if constexpr (std::is_void_v<T>) {
      f();
      return Lwt::return_();
    } else {
      return Lwt::return_(f());
    }
  } catch (...) {
    return Lwt::fail<T>(std::current_exception());
  }
}

Fspath::Fspath fspathOf(const std::string& s) { return Fspath::localString2fspath(s); }

}  // namespace

// ---------------------------------------------------------------- declarations

void initCommands() {
  loadArchiveCmd = ::Remote::declareRootCmd<bool, LoadResult>(
      "loadArchive", [](std::string fs, bool optimistic) { return now([&] { return loadArchiveLocal(fspathOf(fs), optimistic); }); });
  dumpArchiveCmd = ::Remote::declareRootCmd<Unit, void>(
      "dumpArchive", [](std::string fs, Unit) { return now([&] { dumpArchiveLocal(fspathOf(fs)); }); });
  lockArchiveCmd = ::Remote::declareRootCmd<Unit, std::optional<std::string>>(
      "lockArchive", [](std::string fs, Unit) { return now([&] { return lockArchiveLocal(fspathOf(fs)); }); });
  unlockArchiveCmd = ::Remote::declareRootCmd<Unit, void>(
      "unlockArchive", [](std::string fs, Unit) { return now([&] { unlockArchiveLocal(fspathOf(fs)); }); });
  archivesExistCmd = ::Remote::declareRootCmd<Unit, std::pair<bool, bool>>(
      "archivesExist", [](std::string fs, Unit) { return now([&] { return archivesExistLocal(fspathOf(fs)); }); });
  archiveNameCmd = ::Remote::declareRootCmd<Unit, std::tuple<std::string, std::string, bool>>(
      "archiveName", [](std::string fs, Unit) { return now([&] { return archiveNameLocal(fspathOf(fs)); }); });
  prepareCommitCmd = ::Remote::declareRootCmd<std::string, std::optional<int>>(
      "prepareCommit", [](std::string fs, std::string magic) {
        return now([&] { return std::optional<int>(prepareCommitLocal(fspathOf(fs), magic)); });
      });
  commitArchiveCmd = ::Remote::declareRootCmd<Unit, void>(
      "commitArchive", [](std::string fs, Unit) { return now([&] { commitArchiveLocal(fspathOf(fs)); }); });
  postCommitArchiveCmd = ::Remote::declareRootCmd<Unit, void>(
      "postCommitArchive", [](std::string fs, Unit) { return now([&] { postCommitArchiveLocal(fspathOf(fs)); }); });
  removeArchiveCmd = ::Remote::declareRootCmd<ArchiveKind, void>(
      "removeArchive", [](std::string fs, ArchiveKind kind) { return now([&] { removeArchiveLocal(fspathOf(fs), kind); }); });
  softCommitCmd = ::Remote::declareRootCmd<int, void>(
      "softCommit", [](std::string fs, int id) { return now([&] { softCommitLocal(fspathOf(fs), id); }); });
  rollBackCmd = ::Remote::declareRootCmd<int, void>(
      "rollBack", [](std::string fs, int id) { return now([&] { rollBackLocal(fspathOf(fs), id); }); });
  findCmd = ::Remote::declareRootCmd<std::vector<Path::Path>, std::vector<UpdateItem>>(
      "find", [](std::string fs, std::vector<Path::Path> paths) { return now([&] { return findLocal(fspathOf(fs), paths); }); });
  translatePathCmd = ::Remote::declareRootCmd<Path::Path, Path::Path>(
      "translatePath", [](std::string fs, Path::Path p) { return now([&] { return translatePathLocal(fspathOf(fs), p); }); });
}

void init() {
  initDetectionPrefs();
  initStoragePrefs();
  initCommands();
  initMaintenanceCommands();
}

}  // namespace Update
