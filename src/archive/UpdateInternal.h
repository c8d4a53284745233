// What the files of module Update share among themselves (not part of its contract).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "paths/Path.h"
#include "remote/Remote.h"
#include "startup/Globals.h"
#include "archive/Common.h"
#include "archive/Update.h"


namespace Update {

void initStoragePrefs();
void initDetectionPrefs();
void initWarmupPrefs();

// Ends the warm-up of the root fspath, if one runs there, and notes the digests it kept
// that still describe their files. `needed` says whether the scan will read the file at
// a path (the one being read, when the walk is stopped). On the loop's thread.
void takeWarmup(const Fspath::Fspath& fspath, const std::function<bool(const Path::Path&)>& needed);
// Forgets the notes of the root's warm-up that its scan did not use.
void dropWarmupNotes(const Fspath::Fspath& fspath);
void initCommands();

using LoadResult = std::optional<std::pair<int, std::string>>;
using Unit = std::monostate;

extern ::Remote::RootCmd<bool, LoadResult> loadArchiveCmd;
extern ::Remote::RootCmd<Unit, void> dumpArchiveCmd;
extern ::Remote::RootCmd<Unit, std::optional<std::string>> lockArchiveCmd;
extern ::Remote::RootCmd<Unit, void> unlockArchiveCmd;
extern ::Remote::RootCmd<Unit, std::pair<bool, bool>> archivesExistCmd;
extern ::Remote::RootCmd<Unit, std::tuple<std::string, std::string, bool>> archiveNameCmd;
extern ::Remote::RootCmd<std::string, std::optional<int>> prepareCommitCmd;
extern ::Remote::RootCmd<Unit, void> commitArchiveCmd;
extern ::Remote::RootCmd<Unit, void> postCommitArchiveCmd;
extern ::Remote::RootCmd<ArchiveKind, void> removeArchiveCmd;
extern ::Remote::RootCmd<int, void> softCommitCmd;
extern ::Remote::RootCmd<int, void> rollBackCmd;
extern ::Remote::RootCmd<std::vector<Path::Path>, std::vector<UpdateItem>> findCmd;
extern ::Remote::RootCmd<Path::Path, Path::Path> translatePathCmd;
extern ::Remote::RootCmd<Unit, bool> archiveRefreshedCmd;
inline constexpr const char* archiveRefreshedName = "archiveRefreshed";

// Runs second on a thread of its own, started with every signal blocked (signals are
// for the loop's thread), while first runs on this one; one after the other when no
// thread can be had. Neither may throw.
void sideBySide(const std::function<void()>& first, const std::function<void()>& second);

}  // namespace Update
