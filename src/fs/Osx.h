// Osx: the Macintosh metadata of a file or directory (its resource fork and its Finder
// information) seen the same way on every host.
//
// Contract:
// - Everything is switched by the hidden preference "rsrc-aux" (derived from "rsrc" by
//   init(bool)). When it is off, no object has a resource fork, the Finder information
//   is only the kind letter ("F", "D" or ""), and "._" companions are ordinary files.
// - When it is on, the system's native calls are tried first. Every host but Mac OS X
//   lacks them (they answer ENOSYS), and the metadata lives in an AppleDouble
//   companion "._" + name beside the object (beside the link target where links are
//   followed).
// - A damaged companion is a Util::Transient error naming that companion; it never
//   affects another path. A companion that cannot be opened, or that is not a regular
//   file (a pipe, a directory, a symbolic link), means "no metadata", not an error.
// - Fork channels are file descriptors positioned where the fork's bytes start; they
//   are closed when the Channel is destroyed unless released.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include "fs/Fd.h"
#include "fs/FileKind.h"
#include "fs/Fingerprint.h"
#include "fs/Uutil.h"
#include "paths/Fspath.h"
#include "paths/Path.h"
#include "remote/Marshal.h"

namespace Osx {

// ---------------------------------------------------------------- preferences

// Registers "rsrc" and "rsrc-aux"; run once in the module order.
void init();
// Derives "rsrc-aux" from "rsrc": "yes"/"true" -> true, "default" -> someHostIsMac,
// anything else -> false. Called at start-up once both hosts are known.
void init(bool someHostIsMac);
// The resource-fork setting every operation reads ("rsrc-aux").
bool rsrcEnabled();
// Sets "rsrc-aux" directly (start-up code and tests).
void setRsrcEnabled(bool on);

// True when this program runs on Mac OS X; reported by the "architecture" command.
bool isMacOSX();

// ---------------------------------------------------------------- types

// Where a resource fork is; alternatives in their stored order.
struct NoRess {
  friend bool operator==(const NoRess&, const NoRess&) = default;
};
struct HfsRess {
  Uutil::FileSize length;
  auto fields() { return std::tie(length); }
  auto fields() const { return std::tie(length); }
  friend bool operator==(const HfsRess&, const HfsRess&) = default;
};
// Path of the AppleDouble file and the offset at which the fork starts in it.
struct AppleDoubleLocation {
  std::string path;
  Uutil::FileSize offset;
  auto fields() { return std::tie(path, offset); }
  auto fields() const { return std::tie(path, offset); }
  friend bool operator==(const AppleDoubleLocation&, const AppleDoubleLocation&) = default;
};
// inode, modTime and changeTime are those of the companion itself: inode only on a
// Unix host (0 elsewhere), changeTime only on a Windows host (0.0 elsewhere).
struct AppleDoubleRess {
  std::int64_t inode;
  double modTime;
  double changeTime;
  Uutil::FileSize length;
  AppleDoubleLocation location;
  auto fields() { return Marshal::fieldsOf(Marshal::native(inode), modTime, changeTime, length, location); }
  auto fields() const {
    return Marshal::fieldsOf(Marshal::native(inode), modTime, changeTime, length, location);
  }
  friend bool operator==(const AppleDoubleRess&, const AppleDoubleRess&) = default;
};
using ResourceInfo = std::variant<NoRess, HfsRess, AppleDoubleRess>;

// What the archive keeps: AppleDoubleRess with its location replaced by a unit value.
struct AppleDoubleStamp {
  std::int64_t inode;
  double modTime;
  double changeTime;
  Uutil::FileSize length;
  std::monostate location;
  auto fields() { return Marshal::fieldsOf(Marshal::native(inode), modTime, changeTime, length, location); }
  auto fields() const {
    return Marshal::fieldsOf(Marshal::native(inode), modTime, changeTime, length, location);
  }
  friend bool operator==(const AppleDoubleStamp&, const AppleDoubleStamp&) = default;
};
// NoRess is the empty stamp.
using ResourceStamp = std::variant<NoRess, HfsRess, AppleDoubleStamp>;

struct OsxInfo {
  ResourceInfo resource;
  std::string finderInfo;  // compact form; "" for objects that are neither files nor directories
  auto fields() { return std::tie(resource, finderInfo); }
  auto fields() const { return std::tie(resource, finderInfo); }
  friend bool operator==(const OsxInfo&, const OsxInfo&) = default;
};

// ---------------------------------------------------------------- metadata

// "NoRess", "Hfs(%s)" or "Hfs(%d,%f,%f,%s)".
std::string resourceInfoToString(const ResourceInfo& r);

// The information of the object at fspath+path, absent objects included.
OsxInfo getFileInfos(const Fspath::Fspath& fspath, const Path::Path& path, Fileinfo::FileKind kind);

// Writes compact Finder information (never ""; "F..." for a file, "D..." for a directory).
void setFileInfos(const Fspath::Fspath& fspath, const Path::Path& path, const std::string& finderInfo);

// Whether the fork is unchanged between two readings; startTime is the whole second at
// which the re-reading began (a companion modified in that second is not trusted, after
// a one-second pause).
bool resourceUnchanged(const ResourceInfo& oldInfo, const ResourceInfo& newInfo,
                       const std::optional<double>& startTime, bool dataUnchanged);

ResourceStamp resourceStamp(const OsxInfo& info);
ResourceStamp resourceStamp(const ResourceInfo& r);
Uutil::FileSize resourceLength(const ResourceInfo& r);
Uutil::FileSize resourceLength(const ResourceStamp& r);

Fingerprint::Fingerprint resourceFingerprint(const Fspath::Fspath& fspath, const Path::Path& path,
                                             const OsxInfo& info);

// The 32-byte Finder record as the system or an AppleDouble file keeps it.
using FinderRecord = std::array<std::uint8_t, 32>;
// The compact form of a record: the kind letter, then the type, creator and flags that
// matter (the "inited" flag and invalid extended flags dropped), trailing zeros removed.
std::string finderInfoOfRecord(const FinderRecord& record, Fileinfo::FileKind kind);
// The record with compact information written over its type, creator and flags.
FinderRecord mergeFinderInfo(const FinderRecord& record, const std::string& finderInfo);

// ---------------------------------------------------------------- fork channels

using Channel = Fd::Fd;

// Positioned at the first byte of the resource fork; the caller reads the length it
// knows. Errors: Transient "reading resource fork" / "No resource fork found".
Channel openResourceIn(const Fspath::Fspath& fspath, const Path::Path& path);
// Positioned where the fork's bytes go; the companion must not exist yet.
// Errors: Transient "writing resource fork".
Channel openResourceOut(const Fspath::Fspath& fspath, const Path::Path& path, Uutil::FileSize length);

// The full path of fspath+path with "._" inserted after its last '/'.
std::string appleDoublePath(const Fspath::Fspath& fspath, const Path::Path& path);
// The same on a full path string.
std::string appleDoublePath(const std::string& fullPath);

}  // namespace Osx
