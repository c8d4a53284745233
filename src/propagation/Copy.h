// Copy: produces one regular file under a temporary name next to its target, with the
// contents of a source file and the properties asked for.
//
// Contract:
// - The new data fork is created exclusively (mode 0600 until the properties are
//   applied); a name that already exists is an error, never overwritten. The resource
//   fork follows when its length is positive. Properties are applied last, on the
//   open temporary file, and read back (Fileinfo::applyPropsOpen): from the platform
//   defaults for a new file, from the version being replaced for an update.
// - copyLocal leaves whatever it wrote when it fails; removing the temporary file is
//   the caller's business. tryCopyMovedFile removes its own partial copy.
// - Errors are Util::Transient; local copies report "copying locally". With an item,
//   every progress report is preceded by Abort::check, so an aborted item stops within
//   one step of the copy (a megabyte on the calling thread, eight on a worker).
// - Copies digest the bytes they write. copyFile between two local roots makes the
//   copy on the worker threads (Workers.h): opening both files, the data, the
//   properties set on the new file and its status read back; small files go in
//   batches, one task for several, which keeps their bytes and digests them side by
//   side once all are written (Md5Lanes.h). The loop's thread finds the two directories before
//   and checks the properties and the digest against the fingerprint given after (as
//   copyLocal with `expected`). A resource fork, Finder information or a host that is
//   not Unix keep the whole copy on the calling thread. Between hosts the file travels
//   over the connection (CopyRemote.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include "archive/Common.h"
#include "fs/Fd.h"
#include "fs/Fileinfo.h"
#include "fs/Fingerprint.h"
#include "fs/Osx.h"
#include "fs/Props.h"
#include "fs/Uutil.h"
#include "paths/Fspath.h"
#include "paths/Path.h"
#include "remote/Lwt.h"
#include "remote/Marshal.h"
#include "startup/Prefs.h"

namespace Copy {

// How the target looked when the item was reconciled.
struct Copy {  // nothing there: a new file
  friend bool operator==(const Copy&, const Copy&) = default;
};
struct Update {  // a previous version with these fork lengths
  Uutil::FileSize dataLength;
  Uutil::FileSize resourceLength;
  auto fields() { return std::tie(dataLength, resourceLength); }
  auto fields() const { return std::tie(dataLength, resourceLength); }
  friend bool operator==(const Update&, const Update&) = default;
};
struct TargetState : std::variant<Copy, Update> {
  using Base = std::variant<Copy, Update>;
  using Base::Base;
  TargetState() = default;
  const Base& base() const { return *this; }
  friend bool operator==(const TargetState& a, const TargetState& b) { return a.base() == b.base(); }
};
// Between local roots small files are copied by the workers in batches of this many
// (fewer when a batch reaches its bytes first).
inline constexpr std::size_t batchFiles = 16;

// Travelling codes of the two forms.
inline constexpr std::int32_t copyCode = 748546005;
inline constexpr std::int32_t updateCode = 999946793;

enum class ForkKind : std::int32_t { DATA = 757341738, RESS = 912794387 };
constexpr auto marshalValues(ForkKind) { return std::array{ForkKind::DATA, ForkKind::RESS}; }

extern Prefs::Pref<bool> rsync;  // "rsync"

// Registers "rsync".
void init();

// Makes workingDir+tempPath a copy of rootFrom+pathFrom with the properties props.
// finalPath names the version being replaced, relative to workingDir.
Lwt::Promise<void> copyFile(Common::Root rootFrom, Path::Path pathFrom, Common::Root rootTo, Fspath::Fspath workingDir,
                            Path::Path tempPath, Path::Path finalPath, TargetState targetState, Props::Props props,
                            Fingerprint::FullFingerprint fingerprint, Osx::ResourceStamp resourceStamp,
                            Uutil::ItemId itemId);

// copyFile for a caller that then checks the source against what the scan saw: also
// gives the source's status (what Fileinfo::query(false, ...) gives), read by the worker
// right after the copy's last byte, when a worker made the copy and the source was
// still a regular file then; none otherwise, and the caller looks at the source itself.
Lwt::Promise<std::optional<Fileinfo::Fileinfo>> copyFileSeen(Common::Root rootFrom, Path::Path pathFrom,
                                                             Common::Root rootTo, Fspath::Fspath workingDir,
                                                             Path::Path tempPath, Path::Path finalPath,
                                                             TargetState targetState, Props::Props props,
                                                             Fingerprint::FullFingerprint fingerprint,
                                                             Osx::ResourceStamp resourceStamp, Uutil::ItemId itemId);

// Test seam: runs on the thread that makes a local copy, once the data fork's last byte
// is copied and before anything looks at the source again, with the source's full
// path; a test changes the source there without racing the copy. Set it while no copy
// is under way; empty to remove.
void setAfterDataCopiedHook(std::function<void(const std::string&)> hook);

// A copy between two places of this host, on the calling thread; gives the digests of
// the bytes it copied. With `expected` (the fingerprint the archive will record for
// the copy), digests that differ are the Transient "The file <source>\nhas been
// modified during synchronization: transfer aborted", and the temporary's digest is
// noted (Os::noteWrittenDigest) so that its check does not read it again.
Fingerprint::FullFingerprint copyLocal(const Fspath::Fspath& fspathFrom, const Path::Path& pathFrom,
                                       const Fspath::Fspath& fspathTo, const Path::Path& tempPath,
                                       const Path::Path& finalPath, const TargetState& targetState,
                                       const Props::Props& props, Uutil::FileSize resourceLength,
                                       std::optional<Uutil::ItemId> itemId,
                                       const Fingerprint::FullFingerprint* expected = nullptr);

// Produces the file from a file of this host known (Xferhint) to have the expected
// fingerprint; true when the copy was made and verified. A candidate that fails is
// forgotten and its partial copy removed. Requires "xferbycopying".
bool tryCopyMovedFile(const Fspath::Fspath& fspathTo, const Path::Path& tempPath, const Path::Path& finalPath,
                      const TargetState& targetState, const Props::Props& props,
                      const Fingerprint::FullFingerprint& fingerprint, Uutil::FileSize resourceLength,
                      Uutil::ItemId itemId);

// The pieces both halves of a copy share (the local one here, the one between hosts
// in CopyRemote.cpp).
// The source opened for reading; Transient when it is no longer a regular file. Its
// length then goes to *size when asked for.
Fd::Fd openSource(const Fspath::Fspath& fspath, const Path::Path& path, Uutil::FileSize* size = nullptr);
// The same in a directory the caller located (Dirfd::locate); any thread may call it.
// noFollow: loc.dir && !loc.followed().
Fd::Fd openSourceIn(int dirFd, const std::string& name, const std::string& full, bool noFollow,
                    Uutil::FileSize* size = nullptr);
// The temporary file created exclusively, mode 0600.
Fd::Fd openNewDataFork(const Fspath::Fspath& fspath, const Path::Path& path);
// The same in a directory the caller located (Dirfd::locate); any thread may call it.
// unixHost: Util::osType() is Unix.
Fd::Fd openNewDataForkIn(int dirFd, const std::string& name, const std::string& full, bool unixHost);
// The properties of a new file (from the defaults) or of an update (from finalPath),
// set on the temporary file open as fd and checked; its information as set.
Fileinfo::Fileinfo applyTargetPropsOpen(int fd, const Fspath::Fspath& fspathTo, const Path::Path& tempPath,
                                        const Path::Path& finalPath, const TargetState& targetState,
                                        const Props::Props& props);
// The same properties as calls a worker thread can make on the open temporary file
// (Props::makeOpenCalls), and what Fileinfo::checkPropsOpen checks after them.
Fileinfo::PropsPlan planTargetPropsOpen(const Fspath::Fspath& fspathTo, const Path::Path& tempPath,
                                        const Path::Path& finalPath, const TargetState& targetState,
                                        const Props::Props& props);

}  // namespace Copy

namespace Marshal {

// Copy travels as its code; Update as a block of its code and the pair of lengths.
template <>
struct Traits<Copy::TargetState> {
  static void write(Writer& w, const Copy::TargetState& t) {
    if (const auto* u = std::get_if<Copy::Update>(&t)) {
      w.writeBlockHeader(0, 2);
      w.writeInt(Copy::updateCode);
      writeValue(w, std::pair<Uutil::FileSize, Uutil::FileSize>(u->dataLength, u->resourceLength));
    } else {
      w.writeInt(Copy::copyCode);
    }
  }
  static void read(Reader& r, Copy::TargetState& t) {
    Item it = r.next();
    if (it.kind == Item::Int && it.integer == Copy::copyCode) {
      t = Copy::Copy{};
      return;
    }
    if (it.kind != Item::Block || it.tag != 0 || it.size != 2) Reader::wrongShape("a target state", it);
    Item code = r.next();
    if (code.kind != Item::Int || code.integer != Copy::updateCode) Reader::wrongShape("the Update code", code);
    std::pair<Uutil::FileSize, Uutil::FileSize> lengths;
    readValue(r, lengths);
    t = Copy::Update{lengths.first, lengths.second};
  }
};

}  // namespace Marshal
