/*
 * Answers questions about resource forks and Finder information by trying a native stub first and,
 * when that answers "not supported", by parsing or writing the "._" companion. Reading goes from
 * companionPath to readAppleDouble, whose parsed table and open descriptor serve getFileInfos,
 * setFileInfos and openResourceIn. Two preferences and a flag are the shared state: init() has to
 * run before init(bool) or setRsrcEnabled. When a companion is to hold both kinds of metadata,
 * openResourceOut comes first, the caller writes the whole fork, and setFileInfos then patches the
 * zero Finder record; the other order fails because the companion would already exist.
 */
#include "fs/Osx.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "fs/Dirfd.h"
#include "startup/Prefs.h"
#include "startup/Util.h"

namespace Osx {

namespace {

// The textual setting and the boolean derived from it. Operations read the boolean through
// rsrcEnabled(), so changing the text has no effect until init(bool) runs again.
Prefs::Pref<std::string> rsrcPref;
Prefs::Pref<bool> rsrcAuxPref;
// False until init() has finished, so that rsrcEnabled() can answer before the preferences exist.
bool registered = false;

constexpr std::uint32_t appleDoubleMagic = 0x00051607;
constexpr std::uint32_t appleDoubleVersion = 0x00020000;
constexpr std::size_t headerLength = 26;
constexpr std::size_t entryLength = 12;
constexpr std::uint32_t resourceForkId = 2;
constexpr std::uint32_t finderInfoId = 9;
constexpr std::uint32_t finderInfoLength = 32;

// Layouts written here: Finder information alone, or a zero Finder record followed
// by the resource fork.
constexpr std::uint32_t finderOnlyRecordOffset = headerLength + entryLength;          // 38
// With two table entries the header ends at 26 + 2 * 12 = 50. The Finder record fills bytes 50 to
// 81 and the fork starts at 82.
constexpr std::uint32_t forkFileRecordOffset = headerLength + 2 * entryLength;        // 50
constexpr std::uint32_t forkFileForkOffset = forkFileRecordOffset + finderInfoLength;  // 82

[[noreturn]] void malformed(const std::string& path, const char* what) {
  throw Util::Transient(Util::format("Malformed AppleDouble file '%s' (%s)", path.c_str(), what));
}

// Big-endian whatever the host: the bytes 00 05 16 07 give 0x00051607. Each byte is widened before
// its shift, so a top byte of 0x80 or more does not overflow a signed int.
std::uint32_t getU32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void putU32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void putU16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// Reads up to n bytes at offset, stopping early only at end of file.
std::size_t readAt(int fd, void* buf, std::size_t n, off_t offset, const std::string& path) {
  // pread takes an explicit offset and leaves the descriptor's own position alone. The result is
  // below n when the file ends early, and 0 when offset is already at or past the end.
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, static_cast<char*>(buf) + done, n - done, offset + static_cast<off_t>(done));
    // An interrupted call has transferred nothing, so the same range is asked for again before
    // checkSys can treat it as an error.
    if (r < 0 && errno == EINTR) continue;
    Util::checkSys(r, "read", path);
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  return done;
}

void readExactly(int fd, void* buf, std::size_t n, off_t offset, const std::string& path) {
  if (readAt(fd, buf, n, offset, path) < n) malformed(path, "truncated");
}

// Overwrites n bytes in place. Bytes outside the range keep their value, which lets setFileInfos
// change a Finder record without touching a fork in the same file.
void writeAllAt(int fd, const void* data, std::size_t n, off_t offset, const std::string& path) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::pwrite(fd, static_cast<const char*>(data) + done, n - done, offset + static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    Util::checkSys(r, "write", path);
    done += static_cast<std::size_t>(r);
  }
}

// Companions are opened through the directories of their replica, like the files
// they belong to, and never through a link in their own place.
Channel openChecked(const std::string& path, int flags, mode_t mode = 0) {
  // The path needs a slash to be split into directory and name. For "/._a" the slash is at 0 and
  // the part before it would be empty, hence the explicit "/".
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) throw Util::SystemError(EINVAL, "open", path);
  Fspath::Fspath dir = Fspath::localString2fspath(slash == 0 ? "/" : path.substr(0, slash));
  // O_RDONLY is not a bit that can be tested, so reading is recognised by the absence of the
  // writing flags.
  bool writes = (flags & (O_WRONLY | O_RDWR | O_CREAT)) != 0;
  Dirfd::Location loc = Dirfd::locate(dir, Path::fromString(path.substr(slash + 1)),
                                      writes ? Dirfd::Access::Write : Dirfd::Access::Read);
  // O_NOFOLLOW concerns just the last component, the companion itself; with a link there the open
  // fails.
  return Fd::openAt(loc.at(), loc.name, flags | O_NOFOLLOW, mode, path);
}

// ---------------------------------------------------------------- native calls

// The system's own Finder record and fork calls exist only on Mac OS X. Everywhere
// else they answer like an unimplemented system call, which sends every caller to
// the AppleDouble companion; the fork path "/..namedfork/rsrc" is then never opened,
// since on these hosts it would name an ordinary file inside the replica.
// They answer with an error code rather than an exception: update detection asks
// for every object it sees, and the answer is always the same here.
struct NativeInfo {
  FinderRecord record;
  Uutil::FileSize resourceLength;
};

// Leaves out unset, so callers must look at the returned code before they read any field of it.
int nativeGetInfo(const std::string& fullPath, NativeInfo& out) { return ENOSYS; }

int nativeSetFinderRecord(const std::string& fullPath, const FinderRecord& record) { return ENOSYS; }

// The descriptor, or -1 with the error code in errorCode.
int nativeOpenFork(const std::string& fullPath, int flags, mode_t mode, int& errorCode) {
  errorCode = ENOSYS;
  return -1;
}

// These codes select the companion. Any other nonzero code is a real failure of the native call,
// and callers report it instead of falling back.
bool nativeAbsent(int code) { return code == ENOSYS || code == EOPNOTSUPP; }
// Opening "file/..namedfork/rsrc" on a volume without forks fails with ENOTDIR.
bool nativeForkAbsent(int code) { return nativeAbsent(code) || code == ENOTDIR; }

std::string nativeForkPath(const Fspath::Fspath& fspath, const Path::Path& path) {
  return Fspath::concatToString(fspath, path) + "/..namedfork/rsrc";
}

// ---------------------------------------------------------------- AppleDouble files

struct Entry {
  // Counted from the first byte of the companion, not from the end of the entry table.
  std::uint32_t offset;
  std::uint32_t length;
};

// Owns the open descriptor together with what was parsed through it, so a caller can go on reading
// the very file that was checked, even if the name now leads elsewhere.
struct AppleDoubleFile {
  std::string path;
  Channel channel;
  struct stat status;
  std::optional<Entry> resource;  // the first entry of each id counts
  std::optional<Entry> finder;
};

// The companion of (dir, name) once links are resolved where they are followed.
std::string companionPath(const Fspath::Fspath& fspath, const Path::Path& path) {
  auto [dir, name] = Fspath::findWorkingDir(fspath, path);
  return appleDoublePath(dir, name);
}

// Absent when there is no companion to read: it cannot be opened, or it is not a
// regular file (a pipe or a directory named "._x" is not metadata). A symbolic link is
// not followed: a companion always lives beside its file.
std::optional<AppleDoubleFile> readAppleDouble(const std::string& adPath) {
  return Util::convertErrorsToTransient("opening AppleDouble file", [&]() -> std::optional<AppleDoubleFile> {
    Channel channel;
    // The try covers the opening alone. Once the file is open, a failing fstat or read is an error
    // and not a sign that metadata is absent.
    try {
      channel = openChecked(adPath, O_RDONLY | O_NONBLOCK);
    } catch (const Util::SystemError&) {
      return std::nullopt;
    }
    // Taken before the move below, after which channel no longer holds the descriptor.
    int fd = channel.fd();
    AppleDoubleFile f{adPath, std::move(channel), {}, {}, {}};
    // Asked of the descriptor, not the path: type, size and times belong to the file whose bytes
    // are read next.
    Util::checkSys(::fstat(fd, &f.status), "fstat", adPath);
    if (!S_ISREG(f.status.st_mode)) return std::nullopt;

    std::uint8_t header[headerLength];
    readExactly(fd, header, headerLength, 0, adPath);
    if (getU32(header) != appleDoubleMagic) malformed(adPath, "bad magic number");
    if (getU32(header + 4) != appleDoubleVersion) malformed(adPath, "bad version");
    // Bytes 8 to 23 must be zero; headerBytes writes the same 16 zeros.
    for (std::size_t i = 8; i < 24; ++i)
      if (header[i] != 0) malformed(adPath, "bad filler");
    // Two big-endian bytes, so at most 65535 entries and a table of at most 786420 bytes. A count
    // of 0 is accepted and leaves both optionals empty.
    unsigned count = (unsigned{header[24]} << 8) | header[25];

    // The table is read in one piece, and only once the file is known to hold it.
    std::size_t tableLength = count * entryLength;
    // A file announcing two entries must have at least 26 + 24 = 50 bytes. Checking first avoids
    // allocating a table for entries that a short file cannot contain.
    if (static_cast<std::uint64_t>(f.status.st_size) < headerLength + tableLength) malformed(adPath, "truncated");
    std::vector<std::uint8_t> table(tableLength);
    readExactly(fd, table.data(), tableLength, static_cast<off_t>(headerLength), adPath);
    // An entry is three 32-bit numbers: id, offset, length. Other ids are skipped, so companions
    // carrying further kinds of entries are still readable.
    for (unsigned i = 0; i < count; ++i) {
      const std::uint8_t* e = table.data() + i * entryLength;
      std::uint32_t id = getU32(e);
      Entry entry{getU32(e + 4), getU32(e + 8)};
      if (id == resourceForkId && !f.resource) f.resource = entry;
      if (id == finderInfoId && !f.finder) f.finder = entry;
    }
    // A fork that would run past the end of the companion cannot be read back: the
    // file is as damaged as one whose header stops early.
    if (f.resource && f.resource->length != 0 && std::uint64_t{f.resource->offset} + f.resource->length >
                          static_cast<std::uint64_t>(f.status.st_size))
      malformed(adPath, "truncated");
    return f;
  });
}

// readAppleDouble checks the bounds of the fork but not those of the Finder entry. A record that
// runs past the end is therefore found here, when readExactly comes up short.
FinderRecord readFinderRecord(const AppleDoubleFile& f, const Entry& entry) {
  if (entry.length != finderInfoLength) malformed(f.path, "bad finder info");
  FinderRecord record;
  readExactly(f.channel.fd(), record.data(), record.size(), static_cast<off_t>(entry.offset), f.path);
  return record;
}

// Produces the fixed header and the table, 26 + 12 bytes per entry. The caller computes the
// offsets to match and appends the data in that order; nothing here compares the two.
std::string headerBytes(const std::vector<std::pair<std::uint32_t, Entry>>& entries) {
  std::string out;
  putU32(out, appleDoubleMagic);
  putU32(out, appleDoubleVersion);
  out.append(16, '\0');
  putU16(out, static_cast<std::uint16_t>(entries.size()));
  for (const auto& [id, e] : entries) {
    putU32(out, id);
    putU32(out, e.offset);
    putU32(out, e.length);
  }
  return out;
}

// O_EXCL makes this fail if anything already has the name, so an existing companion is not
// overwritten. The owner alone gets access, at most read and write.
Channel createCompanion(const std::string& adPath) {
  return openChecked(adPath, O_WRONLY | O_CREAT | O_EXCL, 0600);
}

// Gives the same letters that finderInfoOfRecord yields for a zero record, so a file without a
// companion and one whose companion holds zeros compare equal.
OsxInfo defaultInfo(Fileinfo::FileKind kind) {
  return OsxInfo{NoRess{}, kind == Fileinfo::FileKind::FILE        ? "F"
                           : kind == Fileinfo::FileKind::DIRECTORY ? "D"
                                                                   : ""};
}

bool isFileOrDirectory(Fileinfo::FileKind kind) {
  return kind == Fileinfo::FileKind::FILE || kind == Fileinfo::FileKind::DIRECTORY;
}

}  // namespace

// ---------------------------------------------------------------- preferences

void init() {
  rsrcPref = Prefs::createString(
      "rsrc", "default", "synchronize resource forks and HFS meta-data (`true', `false', or `default')",
      "When set to true, resource forks and Finder information (file type, creator and "
      "Finder flags) of files and directories are synchronized. On file systems without native "
      "resource forks they are kept in AppleDouble companion files named ._ followed by the "
      "file's name. When set to false they are not synchronized and companion files are "
      "ordinary files. With the default value, they are synchronized when either host runs "
      "Mac OS X.");
  rsrcAuxPref = Prefs::createBool("rsrc-aux", false, "*synchronize resource forks and HFS meta-data", "");
  // Set last, when both preferences can be read.
  registered = true;
}

void init(bool someHostIsMac) {
  const std::string& v = rsrcPref.get();
  rsrcAuxPref.set(v == "yes" || v == "true" ? true : v == "default" ? someHostIsMac : false);
}

// The flag is tested first, so the preference is not read before init() has created it.
bool rsrcEnabled() { return registered && rsrcAuxPref.get(); }

void setRsrcEnabled(bool on) { rsrcAuxPref.set(on); }

bool isMacOSX() {
#ifdef __APPLE__
  return true;
#else
  return false;
#endif
}

// ---------------------------------------------------------------- Finder information

std::string finderInfoOfRecord(const FinderRecord& record, Fileinfo::FileKind kind) {
  // The mask clears the lowest bit of byte 8: 0x05 becomes 0x04. Two records that differ in that
  // bit alone thus give the same compact form.
  std::uint8_t flags[2] = {static_cast<std::uint8_t>(record[8] & 0xFE), record[9]};
  // Bit 15 of the extended flags says that they are not valid.
  bool extendedValid = (record[24] & 0x80) == 0;
  // With the top bit of byte 24 set, both extended bytes count as zero, so 0x80 0x12 contributes
  // nothing.
  std::uint8_t extended[2] = {extendedValid ? record[24] : std::uint8_t{0}, extendedValid ? record[25] : std::uint8_t{0}};
  // A file yields 1 + 8 + 2 + 2 = 13 bytes before trimming, a directory 5. With "TEXTttxt" in the
  // first eight bytes and no flags the result is "FTEXTttxt"; a zero record leaves just the
  // letter.
  std::string out;
  if (kind == Fileinfo::FileKind::FILE) {
    out = "F";
    out.append(reinterpret_cast<const char*>(record.data()), 8);
  } else {
    out = "D";
  }
  out.append(reinterpret_cast<const char*>(flags), 2);
  out.append(reinterpret_cast<const char*>(extended), 2);
  while (out.size() > 1 && out.back() == '\0') out.pop_back();
  return out;
}

// Padding to 13 bytes restores the zeros that the compact form dropped, so a missing tail means
// zero and not "keep the old value": merging "F" clears type, creator and both flag fields. Bytes
// 10 to 23 and 26 to 31 keep what record had.
FinderRecord mergeFinderInfo(const FinderRecord& record, const std::string& finderInfo) {
  std::string info = finderInfo.substr(0, 13);
  info.resize(13, '\0');
  FinderRecord out = record;
  auto copy = [&](std::size_t from, std::size_t to, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[to + i] = static_cast<std::uint8_t>(info[from + i]);
  };
  if (info[0] == 'F') {
    copy(1, 0, 8);
    copy(9, 8, 2);
    copy(11, 24, 2);
  } else {
    // A directory's compact form has no type or creator, so its flags start at position 1, and
    // bytes 0 to 7 of the record are left as they were.
    copy(1, 8, 2);
    copy(3, 24, 2);
  }
  return out;
}

// ---------------------------------------------------------------- resource information

std::string resourceInfoToString(const ResourceInfo& r) {
  if (std::holds_alternative<NoRess>(r)) return "NoRess";
  if (auto* h = std::get_if<HfsRess>(&r)) return Util::format("Hfs(%s)", Uutil::Filesize::toString(h->length).c_str());
  const auto& a = std::get<AppleDoubleRess>(r);
  return Util::format("Hfs(%lld,%f,%f,%s)", static_cast<long long>(a.inode), a.modTime, a.changeTime,
                      Uutil::Filesize::toString(a.length).c_str());
}

OsxInfo getFileInfos(const Fspath::Fspath& fspath, const Path::Path& path, Fileinfo::FileKind kind) {
  // With the preference off, or for other kinds of objects, the answer comes from the kind alone
  // and the disk is not touched.
  if (!rsrcEnabled() || !isFileOrDirectory(kind)) return defaultInfo(kind);
  return Util::convertErrorsToTransient("getting file informations", [&]() -> OsxInfo {
    std::string fullPath = Fspath::concatToString(fspath, path);
    NativeInfo native;
    // native is uninitialised until the call returns 0, so the code is examined before its fields.
    if (int rc = nativeGetInfo(fullPath, native); !nativeAbsent(rc)) {
      if (rc != 0) throw Util::SystemError(rc, "getattrlist", fullPath);
      return OsxInfo{native.resourceLength == 0 ? ResourceInfo{NoRess{}} : ResourceInfo{HfsRess{native.resourceLength}},
                     finderInfoOfRecord(native.record, kind)};
    }
    std::optional<AppleDoubleFile> f = readAppleDouble(companionPath(fspath, path));
    if (!f) return defaultInfo(kind);
    // A companion without Finder information carries none: read as a zero record.
    FinderRecord record{};
    if (f->finder) record = readFinderRecord(*f, *f->finder);
    // What follows needs just the saved status and table entries, no further reads.
    f->channel.close();
    const struct stat& st = f->status;
    bool unix = Util::osType() == Util::OsType::Unix;
    std::int64_t inode = unix ? static_cast<std::int64_t>(st.st_ino) : 0;
    // Whole seconds, which is what allows resourceUnchanged to compare this for equality with its
    // start time.
    double modTime = static_cast<double>(st.st_mtime);
    double changeTime = unix ? 0.0 : static_cast<double>(st.st_ctime);
    Uutil::FileSize length = f->resource ? f->resource->length : 0;
    // An empty fork is reported like a missing one. Otherwise the location is kept, so
    // resourceFingerprint can find the bytes without parsing the companion again.
    ResourceInfo resource = NoRess{};
    if (length != 0)
      resource = AppleDoubleRess{inode, modTime, changeTime, length, {f->path, f->resource->offset}};
    return OsxInfo{resource, finderInfoOfRecord(record, kind)};
  });
}

void setFileInfos(const Fspath::Fspath& fspath, const Path::Path& path, const std::string& finderInfo) {
  // An empty string would be padded with zeros in mergeFinderInfo and taken for a directory, since
  // its first byte is not 'F'.
  if (finderInfo.empty()) throw Util::Fatal("Osx.setFileInfos: empty Finder information");
  Util::convertErrorsToTransient("setting file informations", [&] {
    std::string fullPath = Fspath::concatToString(fspath, path);
    NativeInfo native;
    if (int rc = nativeGetInfo(fullPath, native); !nativeAbsent(rc)) {
      if (rc != 0) throw Util::SystemError(rc, "getattrlist", fullPath);
      if (int wrc = nativeSetFinderRecord(fullPath, mergeFinderInfo(native.record, finderInfo)); wrc != 0)
        throw Util::SystemError(wrc, "setattrlist", fullPath);
      return;
    }
    std::string adPath = companionPath(fspath, path);
    std::optional<AppleDoubleFile> f = readAppleDouble(adPath);
    if (!f) {
      // A bare letter is what getFileInfos reports without a companion, so there is nothing to
      // store and no file is created.
      if (finderInfo == "F" || finderInfo == "D") return;
      Channel out = createCompanion(adPath);
      FinderRecord record = mergeFinderInfo(FinderRecord{}, finderInfo);
      // One entry, so the record starts at 26 + 12 = 38 and the new companion is 70 bytes long.
      std::string bytes = headerBytes({{finderInfoId, Entry{finderOnlyRecordOffset, finderInfoLength}}});
      bytes.append(reinterpret_cast<const char*>(record.data()), record.size());
      Fd::writeAll(out.fd(), bytes, adPath);
      out.close();
      return;
    }
    // The record is patched in its existing place; without an entry there is no such place, and
    // adding one would shift the data behind the table.
    if (!f->finder)
      throw Util::Transient(Util::format(
          "Unable to set the file type and creator: \nThe AppleDouble file '%s' has no fileinfo entry.",
          f->path.c_str()));
    Entry entry = *f->finder;
    // Read before writing, both to keep the bytes that the compact form does not cover and to be
    // sure that the 32 bytes exist in the file.
    FinderRecord current = readFinderRecord(*f, entry);
    f->channel.close();
    // Neither created nor truncated: the open fails if the companion has gone, and a fork stored
    // in it survives.
    Channel out = openChecked(adPath, O_WRONLY);
    FinderRecord merged = mergeFinderInfo(current, finderInfo);
    writeAllAt(out.fd(), merged.data(), merged.size(), static_cast<off_t>(entry.offset), adPath);
    out.close();
  });
}

bool resourceUnchanged(const ResourceInfo& oldInfo, const ResourceInfo& newInfo,
                       const std::optional<double>& startTime, bool dataUnchanged) {
  if (std::holds_alternative<NoRess>(oldInfo) && std::holds_alternative<NoRess>(newInfo)) return true;
  if (auto* o = std::get_if<AppleDoubleRess>(&oldInfo)) {
    auto* n = std::get_if<AppleDoubleRess>(&newInfo);
    if (!n) return false;
    // The companion's identity and times decide here. Neither the length nor dataUnchanged is
    // consulted, since the companion is a file of its own.
    if (o->inode != n->inode || o->modTime != n->modTime || o->changeTime != n->changeTime) return false;
    // For example, a check begun at second 100 that finds a modification time of 100 reports a
    // change, although inode and times match.
    if (startTime && *startTime == n->modTime) {
      // Changed within the second of the check: a later change might leave the same time.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      return false;
    }
    return true;
  }
  // A native fork has no inode or times of its own in HfsRess, so it counts as unchanged just when
  // the file's data is unchanged and the length is the same.
  if (auto* o = std::get_if<HfsRess>(&oldInfo)) {
    auto* n = std::get_if<HfsRess>(&newInfo);
    return n && dataUnchanged && o->length == n->length;
  }
  // The old reading had no fork and the new one has.
  return false;
}

// Leaves out the path and offset, so a stamp does not depend on where the replica is located.
ResourceStamp resourceStamp(const ResourceInfo& r) {
  if (auto* h = std::get_if<HfsRess>(&r)) return *h;
  if (auto* a = std::get_if<AppleDoubleRess>(&r))
    return AppleDoubleStamp{a->inode, a->modTime, a->changeTime, a->length, {}};
  return NoRess{};
}

ResourceStamp resourceStamp(const OsxInfo& info) { return resourceStamp(info.resource); }

Uutil::FileSize resourceLength(const ResourceInfo& r) {
  if (auto* h = std::get_if<HfsRess>(&r)) return h->length;
  if (auto* a = std::get_if<AppleDoubleRess>(&r)) return a->length;
  return 0;
}

Uutil::FileSize resourceLength(const ResourceStamp& r) {
  if (auto* h = std::get_if<HfsRess>(&r)) return h->length;
  if (auto* a = std::get_if<AppleDoubleStamp>(&r)) return a->length;
  return 0;
}

Fingerprint::Fingerprint resourceFingerprint(const Fspath::Fspath& fspath, const Path::Path& path,
                                             const OsxInfo& info) {
  if (auto* h = std::get_if<HfsRess>(&info.resource)) {
    std::string forkPath = nativeForkPath(fspath, path);
    return Util::convertErrorsToTransient("digesting " + forkPath, [&] {
      int code;
      // Opened to learn whether the fork is reachable and with which error code; the digest itself
      // goes by path.
      Channel fork(nativeOpenFork(Fspath::concatToString(fspath, path), O_RDONLY, 0, code));
      if (!fork.isOpen()) throw Util::SystemError(code, "open", forkPath);
      return Fingerprint::ofSubfile(forkPath, 0, h->length);
    });
  }
  // Relies on the offset and length found by getFileInfos, so info has to describe the companion
  // as it is now.
  if (auto* a = std::get_if<AppleDoubleRess>(&info.resource))
    return Fingerprint::ofSubfile(a->location.path, a->location.offset, a->length);
  return Fingerprint::dummy;
}

// ---------------------------------------------------------------- fork channels

Channel openResourceIn(const Fspath::Fspath& fspath, const Path::Path& path) {
  return Util::convertErrorsToTransient("reading resource fork", [&]() -> Channel {
    int code;
    Channel fork(nativeOpenFork(Fspath::concatToString(fspath, path), O_RDONLY, 0, code));
    if (fork.isOpen()) return fork;
    if (!nativeForkAbsent(code)) throw Util::SystemError(code, "open", nativeForkPath(fspath, path));
    // Parsed afresh, because the caller passes no offset and the companion may have changed since
    // its information was read.
    std::optional<AppleDoubleFile> f = readAppleDouble(companionPath(fspath, path));
    if (!f || !f->resource) throw Util::Transient("No resource fork found");
    int fd = f->channel.fd();
    // Opened without blocking only so that a pipe in the companion's place could not
    // stall the check; the caller reads the fork as an ordinary file.
    Util::checkSys(::fcntl(fd, F_SETFL, Util::checkSys(::fcntl(fd, F_GETFL), "fcntl", f->path) & ~O_NONBLOCK),
                   "fcntl", f->path);
    // The checks used pread, which left the position at 0. The caller must stop after the fork's
    // length, as other data may follow it in the file.
    Util::checkSys(::lseek(fd, static_cast<off_t>(f->resource->offset), SEEK_SET), "lseek", f->path);
    // The channel is a member of a local, which a plain return would try to copy, so the move has
    // to be explicit.
    return std::move(f->channel);
  });
}

Channel openResourceOut(const Fspath::Fspath& fspath, const Path::Path& path, Uutil::FileSize length) {
  return Util::convertErrorsToTransient("writing resource fork", [&]() -> Channel {
    int code;
    Channel fork(nativeOpenFork(Fspath::concatToString(fspath, path), O_WRONLY | O_TRUNC | O_CREAT, 0600, code));
    if (fork.isOpen()) return fork;
    if (!nativeForkAbsent(code)) throw Util::SystemError(code, "open", nativeForkPath(fspath, path));
    // The entry's length field has 32 bits; a longer fork would be cut short silently.
    if (length < 0 || length > Uutil::FileSize{0xFFFFFFFF})
      throw Util::Transient(Util::format("Resource fork too large for an AppleDouble file (%s bytes)",
                                         Uutil::Filesize::toString(length).c_str()));
    std::string adPath = companionPath(fspath, path);
    Channel out = createCompanion(adPath);
    // The length is recorded before the fork is written, so the caller must write that many bytes:
    // for 1000, bytes 82 to 1081. Until then readAppleDouble rejects the companion as truncated.
    std::string bytes = headerBytes({{finderInfoId, Entry{forkFileRecordOffset, finderInfoLength}},
                                     {resourceForkId, Entry{forkFileForkOffset, static_cast<std::uint32_t>(length)}}});
    // Reserves a zero record that setFileInfos can fill in later, since it cannot add an entry to
    // an existing companion.
    bytes.append(finderInfoLength, '\0');
    // These 82 bytes also move the descriptor to where the fork begins, so no seek is needed.
    Fd::writeAll(out.fd(), bytes, adPath);
    return out;
  });
}

std::string appleDoublePath(const std::string& fullPath) {
  // "/a/b" becomes "/a/._b". Without a slash the prefix goes at the front, and "b" becomes "._b".
  std::size_t slash = fullPath.rfind('/');
  std::size_t at = slash == std::string::npos ? 0 : slash + 1;
  return fullPath.substr(0, at) + "._" + fullPath.substr(at);
}

std::string appleDoublePath(const Fspath::Fspath& fspath, const Path::Path& path) {
  return appleDoublePath(Fspath::concatToString(fspath, path));
}

}  // namespace Osx
