// Os: the only place where replicas are listed and where objects are created, renamed
// or removed; temporary names; the program's own directory; the local host name;
// fingerprints of files that may be changing.
//
// Contract:
// - Paths are an Fspath root plus a relative Path, reached through Dirfd: directories
//   below the replica root are opened with O_NOFOLLOW (except where `follow` selects
//   them), objects are created, changed and removed with the *at calls, so that a link
//   planted in a replica is never followed out of it. System errors become Util::Transient
//   errors "Error in <operation>:\n..." (operations "scanning directory", "deleting",
//   "renaming", "creating directory", "reading symbolic link", "writing symbolic link");
//   the one fatal case is failing to create the program directory.
// - listChildren never shows this program's temporary files (".#" ... ".duplia.tmp"),
//   removes those of an earlier run with the tag it is given, hides "._" companions when
//   resource forks are synchronized, and gives the empty list for a missing directory.
// - Temporary names carry the tag of the root they are made in; the caller passes it.
// - Every removal and move calls the transfer hooks first, and moves or removes the
//   AppleDouble companion along with the file when resource forks are synchronized.
// - programDir and localHostName are computed once, on first use.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fs/Fd.h"
#include "fs/Fileinfo.h"
#include "fs/Fingerprint.h"
#include "fs/Props.h"
#include "paths/Fspath.h"
#include "paths/Name.h"
#include "paths/Path.h"
#include "startup/Util.h"

namespace Os {

using FullFingerprint = Fingerprint::FullFingerprint;

// ---------------------------------------------------------------- program directory

// The program's own directory: $DUPLIA (made canonical) when set, else ".duplia" in
// the home directory. Computed on first use and kept.
const Fspath::Fspath& programDir();
// The same rule evaluated now against the current environment (no caching).
Fspath::Fspath computeProgramDir();
// Creates programDir with mode 0700 when its status cannot be read; a failure is the
// fatal "Error in creating duplia directory <dir>:\n...".
void createProgramDir();
// The same for a given directory.
void createProgramDir(const Fspath::Fspath& dir);
// programDir joined with name; a name that is not a single valid file name is the
// Transient "Ill-formed name of file in DUPLIA directory: " + name.
Fspath::Fspath fileInProgramDir(const std::string& name);

// $DUPLIALOCALHOSTNAME when set, else the system's host name. Computed on first use.
const std::string& localHostName();
std::string computeLocalHostName();

// ---------------------------------------------------------------- directories and links

// True unless the object (links not followed) is ABSENT.
bool exists(const Fspath::Fspath& fspath, const Path::Path& path);
// The names in a directory, filtered, in the reverse of the reading order. Temporary
// files carrying `leftoverTag` (the tag of the root being listed) are leftovers of an
// earlier run and are removed; one that cannot be removed is a warning naming it, and
// the listing goes on without it.
std::vector<Name::Name> listChildren(const Fspath::Fspath& fspath, const Path::Path& path,
                                     const std::optional<std::string>& leftoverTag = std::nullopt);
// The same in two steps, for a scan that keeps the directory open to look at its
// entries: the directory fspath+path opened for listing (nothing when it is absent),
// relative to `parent` when given (the open directory holding it, `name` being its
// name there), from the replica root down otherwise; then its names.
std::optional<Fd::DirStream> openDirectory(const Fspath::Fspath& fspath, const Path::Path& path,
                                           const Fd::DirStream* parent = nullptr, const Name::Name* name = nullptr);
std::vector<Name::Name> listOpenDirectory(Fd::DirStream& dir, const Fspath::Fspath& fspath, const Path::Path& path,
                                          const std::optional<std::string>& leftoverTag);
std::string readSymlink(const Fspath::Fspath& fspath, const Path::Path& path);
// The same for fspath+path, which is `name` in the open directory dirFd.
std::string readSymlinkIn(int dirFd, const std::string& name, const Fspath::Fspath& fspath, const Path::Path& path);
// Transient "symlink not supported under Win32" on a native Windows host.
void writeSymlink(const Fspath::Fspath& fspath, const Path::Path& path, const std::string& target);
void createDirectory(const Fspath::Fspath& fspath, const Path::Path& path, const Props::Props& props);
// Removes a file, a link (never its target) or a whole tree, read-only parts included.
void deleteRecursively(const Fspath::Fspath& fspath, const Path::Path& path);

// ---------------------------------------------------------------- renaming

void renamePath(const Fspath::Fspath& sourceRoot, const Path::Path& source, const Fspath::Fspath& targetRoot,
                const Path::Path& target);
// Like renamePath, but a failure of the move itself (after which nothing has moved) is
// returned as the Transient error it would have raised instead of thrown; nothing on
// success. A failure after the move (of the companion) is thrown.
std::optional<Util::Transient> renameUnlessRefused(const Fspath::Fspath& sourceRoot, const Path::Path& source,
                                                   const Fspath::Fspath& targetRoot, const Path::Path& target);

using DeleteHook = std::function<void(const Fspath::Fspath&, const Path::Path&)>;
using RenameHook = std::function<void(const Fspath::Fspath&, const Path::Path&, const Fspath::Fspath&,
                                      const Path::Path&)>;
void setTransferHooks(DeleteHook onDelete, RenameHook onRename);
// The transfer hooks as they are now.
Util::Restorer saveHooks();

// ---------------------------------------------------------------- temporary names

inline constexpr const char* tempFilePrefix = ".#";
inline constexpr const char* tempFileSuffixFixed = ".duplia.tmp";
// Whether a name is one of this program's temporary names (any tag).
bool isTempName(std::string_view n);
// The suffix of the temporary names made with a tag: ".duplia.tmp" for an empty tag,
// else "." + tag + ".duplia.tmp".
std::string tempFileSuffix(const std::string& tag);
// The first of .#name<suffix>, .#name..001.<suffix>, ... that does not exist. Where
// that would pass the file system's limit on the length of a name, the part taken from
// `name` is cut short (never inside a UTF-8 sequence): prefix and suffix stay, so the
// temporary is still recognised as one. After tempPathAttempts names in use, the
// Transient "Could not find an unused temporary name ...".
Path::Path makeTempPath(const Fspath::Fspath& fspath, const Path::Path& path, const std::string& tag);
inline constexpr int tempPathAttempts = 1000;

// ---------------------------------------------------------------- fingerprints

// Data and resource-fork digests of the file described by info, read once; or, for a
// file whose digest was noted when it was written and whose information is still
// exactly info, the noted digest (once: the note is then forgotten).
FullFingerprint fingerprintFile(const Fspath::Fspath& fspath, const Path::Path& path, const Fileinfo::Fileinfo& info);
// Notes the digest of a file this process has just written, taken from the bytes it
// wrote (a copy), so that checking it needs no second reading. Files with a resource
// fork are not noted.
void noteWrittenDigest(const Fspath::Fspath& fspath, const Path::Path& path, const Fileinfo::Fileinfo& info,
                       const FullFingerprint& fingerprint);
// The same for a file read whole while it provably did not change (the version a
// transfer replaces, read while the new one arrived), so that the check that it is
// still as the archive has it needs no second reading. The caller vouches that the
// digest is that of the file as info describes it.
void noteReadDigest(const Fspath::Fspath& fspath, const Path::Path& path, const Fileinfo::Fileinfo& info,
                    const FullFingerprint& fingerprint);
// Forgets the note of one file (removed, or never to be checked).
void forgetWrittenDigest(const Fspath::Fspath& fspath, const Path::Path& path);
// Whether a note would be used for the file as info describes it (nothing is taken).
bool hasNotedDigest(const Fspath::Fspath& fspath, const Path::Path& path, const Fileinfo::Fileinfo& info);
// How many notes this process has used in place of reading a file.
long notedDigestsUsed();
// Fingerprints a file that may be changing while it is read: up to ten attempts, each
// checked with Fileinfo::checkUnchanged; the parts of `known`, or else a digest noted
// for the file while its information is still exactly info, are trusted on the first
// attempt. Transient "Failed to fingerprint file \"<path>\": the file keeps on changing".
std::pair<Fileinfo::Fileinfo, FullFingerprint> fingerprintStable(const Fspath::Fspath& fspath,
                                                                 const Path::Path& path,
                                                                 const Fileinfo::Fileinfo& info,
                                                                 const std::optional<FullFingerprint>& known);
inline constexpr int fingerprintAttempts = 10;
// Test seam: runs before each attempt of fingerprintStable reads the file, so a test can
// change the file between attempts without racing them. Empty to remove.
void setBeforeFingerprintAttemptHook(std::function<void()> hook);
// "(%s,%s)" with the two hexadecimal digests.
std::string fullFingerprintToString(const FullFingerprint& ffp);

// ---------------------------------------------------------------- sockets

// accept(), repeated while a signal interrupts it; other failures throw
// Util::SystemError.
int acceptRetrying(int socket, struct sockaddr* address = nullptr, socklen_t* length = nullptr);

}  // namespace Os
