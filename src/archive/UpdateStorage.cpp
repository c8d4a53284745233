// Archive names, files and the in-memory tables of this host; the host halves of
// loading, locking, committing and transactions.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <map>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "archive/Lock.h"
#include "archive/Update.h"
#include "archive/UpdateMaintenance.h"
#include "archive/UpdateInternal.h"
#include "fs/Dirfd.h"
#include "fs/Fd.h"
#include "fs/Fingerprint.h"
#include "fs/Os.h"
#include "fs/Uutil.h"
#include "paths/Fileutil.h"
#include "startup/Trace.h"
#include "startup/Util.h"

namespace Update {

Prefs::Pref<std::string> rootsName;
Prefs::Pref<Prefs::StringList> rootalias;
Prefs::Pref<bool> showarchive;
Prefs::Pref<bool> dumparchives;
Prefs::Pref<bool> ignorelocks;
Prefs::Pref<bool> fsyncPref;

namespace {

// Tables of this host, keyed by thisRootName; created small, as a host holds one or two.
// The archives are never destroyed: freeing every node of two large trees at exit
// would only make the end of a run wait (resetTables still empties them).
std::unordered_map<std::string, Archive>& archiveTable() {
  static auto* table = new std::unordered_map<std::string, Archive>(7);
  return *table;
}
std::unordered_map<std::string, Fileinfo::Fileinfo>& infoCache() {
  static std::unordered_map<std::string, Fileinfo::Fileinfo> table(7);
  return table;
}
std::unordered_set<std::string>& refreshedRoots() {
  static std::unordered_set<std::string> roots(7);
  return roots;
}
std::map<std::pair<std::string, int>, std::function<void()>>& pendingTable() {
  static std::map<std::pair<std::string, int>, std::function<void()>> table;
  return table;
}

bool fileExists(const Fspath::Fspath& f) {
  struct stat st;
  return lstat(f.str().c_str(), &st) == 0;
}

Fileinfo::Fileinfo queryFile(const Fspath::Fspath& f) { return Fileinfo::query(false, f, Path::empty()); }

// The archive in memory is still what the file holds when the file is the same one,
// unchanged since it was read or written.
bool sameFile(const Fileinfo::Fileinfo& a, const Fileinfo::Fileinfo& b) {
  return a.kind == Fileinfo::FileKind::FILE && b.kind == Fileinfo::FileKind::FILE &&
         Props::modTimeValue(a.props) == Props::modTimeValue(b.props) && Fileinfo::stampOf(a) == Fileinfo::stampOf(b);
}

// The whole of a regular file, read no further than the size it has when opened: the
// archive is then bounded by what is on disk, even if someone made it a link to a device
// or keeps appending to it.
std::string readRegularFile(int fd, const std::string& name) {
  struct stat st;
  Util::checkSys(fstat(fd, &st), "fstat", name);
  if (!S_ISREG(st.st_mode))
    throw Util::Fatal(Util::format("Error in loading archive:\n%s is not a regular file: move it away and try again",
                                   name.c_str()));
  return Fd::readUpTo(fd, static_cast<size_t>(st.st_size), name);
}

// Archives and the replicas they describe reach the disk before a later step relies on
// them, unless `fsync` is off.
void flushFile(const Fd::Fd& fd, const std::string& name) {
  if (!fsyncPref.get()) return;
  Util::debug("fsync", [&] { Util::printMessage("fsync %s\n", name.c_str()); });
  Fd::sync(fd.get(), name);
}

void flushDirectoryOf(const std::string& name) {
  if (!fsyncPref.get()) return;
  std::string dir = Fileutil::dirname(name);
  Util::debug("fsync", [&] { Util::printMessage("fsync %s\n", dir.c_str()); });
  Fd::Fd fd = Fd::open(dir, O_RDONLY | O_DIRECTORY);
  Fd::sync(fd.get(), dir);
}


Util::Fatal archiveDamaged(const std::string& why) {
  return Util::Fatal(
      Util::format("Archive file seems damaged (%s): throw away archives on both machines and try again", why.c_str()));
}

std::string secondLine(const std::string& thisRoot) {
  return Util::format("Archive for root %s synchronizing roots %s", thisRoot.c_str(), rootsName.get().c_str());
}

void describeInto(std::string& out, const Archive& a, int depth) {
  auto indent = [&](int d) { out.append(static_cast<size_t>(2 * d), ' '); };
  indent(depth);
  if (std::holds_alternative<Common::NoArchive>(a)) {
    out += "No archive\n";
  } else if (auto* f = std::get_if<Common::ArchiveFile>(&a)) {
    out += Util::format("File, %s   %s\n", Props::describe(f->props).c_str(),
                        Os::fullFingerprintToString(f->fingerprint).c_str());
  } else if (auto* l = std::get_if<Common::ArchiveSymlink>(&a)) {
    out += Util::format("Symbolic link: %s\n", l->target.c_str());
  } else {
    const auto& d = std::get<Common::ArchiveDir>(a);
    out += Util::format("Directory, %s\n", Props::describe(d.props).c_str());
    for (const auto& [name, child] : d.children) {
      indent(depth + 1);
      out += Util::format("%s -> \n", name.str().c_str());
      describeInto(out, child, depth + 2);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------- names

std::string formatHeader() { return Util::format("Duplia archive format %d", archiveFormat); }

const char* kindPrefix(ArchiveKind kind) {
  switch (kind) {
    case ArchiveKind::MainFile: return "ar";
    case ArchiveKind::NewFile: return "tm";
    case ArchiveKind::ScratchFile: return "sc";
    case ArchiveKind::LockFile: return "lk";
  }
  throw std::logic_error("kindPrefix");
}

namespace {

std::string aliasOf(const std::string& name, bool announce) {
  static const std::string separator = " -> ";
  for (const std::string& rule : rootalias.get()) {
    auto at = rule.find(separator);
    if (at == std::string::npos || rule.find(separator, at + separator.size()) != std::string::npos)
      throw Util::Fatal(Util::format("rootalias %s should be two strings separated by ' -> '", rule.c_str()));
    std::string from = Util::trimWhitespace(std::string_view(rule).substr(0, at));
    std::string to = Util::trimWhitespace(std::string_view(rule).substr(at + separator.size()));
    if (from == name) {
      if (to != name && announce)
        Util::debug("rootalias", [&] {
          Util::printMessage("Canonical root name %s is aliased to %s\n", name.c_str(), to.c_str());
        });
      return to;
    }
  }
  return name;
}

std::string rootNameOf(const Fspath::Fspath& fspath) {
  return Common::rootToString(Common::Root{Common::RemoteHost{Os::localHostName()}, fspath});
}

}  // namespace

std::string aliasRootName(const std::string& name) { return aliasOf(name, true); }

std::string thisRootName(const Fspath::Fspath& fspath) { return aliasRootName(rootNameOf(fspath)); }

std::string thisRootNameQuietly(const Fspath::Fspath& fspath) { return aliasOf(rootNameOf(fspath), false); }

std::string rootsNameOf(const std::vector<Common::Root>& roots) {
  std::vector<std::string> names;
  for (const Common::Root& r : roots) {
    Common::Root named = Common::isLocal(r) ? Common::Root{Common::RemoteHost{Os::localHostName()}, r.fspath} : r;
    names.push_back(aliasRootName(Common::rootToString(named)));
  }
  std::sort(names.begin(), names.end());
  return Util::concatMap(", ", [](const std::string& s) { return s; }, names);
}

namespace {

std::string archiveNameText(const Fspath::Fspath& fspath) {
  return Util::format("%s;%s;%d", thisRootName(fspath).c_str(), rootsName.get().c_str(), archiveFormat);
}

std::string forThisHost(const std::string& digest) {
  return Util::osType() == Util::OsType::Win32 ? digest.substr(0, 6) : digest;
}

}  // namespace

std::string archiveHash(const Fspath::Fspath& fspath) {
  std::string text = archiveNameText(fspath);
  std::string digest = Fingerprint::toHex(Fingerprint::ofString(text));
  Util::debug("verbose", [&] { Util::printMessage("Archive name is %s; hashcode is %s\n", text.c_str(), digest.c_str()); });
  if (showarchive.get()) Util::printMessage("Archive name is %s; hashcode is %s\n", text.c_str(), digest.c_str());
  return forThisHost(digest);
}

// Asked for every directory listed and every temporary made: quietly.
std::string tempNameTag(const Fspath::Fspath& root) {
  return forThisHost(Fingerprint::toHex(Fingerprint::ofString(archiveNameText(root))));
}

std::string archiveFileName(const Fspath::Fspath& fspath, ArchiveKind kind) {
  return kindPrefix(kind) + archiveHash(fspath);
}

Fspath::Fspath archivePath(const Fspath::Fspath& fspath, ArchiveKind kind) {
  return Os::fileInProgramDir(archiveFileName(fspath, kind));
}

// ---------------------------------------------------------------- files

namespace {

// An archive file read and its first lines checked, before its value is decoded.
struct ArchiveText {
  std::string data;
  size_t value = 0;      // where the encoded value starts
  std::string mismatch;  // not empty: the warning saying why the file is not used
};

std::optional<ArchiveText> readArchiveText(const Fspath::Fspath& file, const std::string& thisRoot) {
  return Util::convertErrorsToFatal("loading archive", [&]() -> std::optional<ArchiveText> {
    const std::string& name = file.str();
    Util::debug("update", [&] { Util::printMessage("Loading archive from %s\n", name.c_str()); });
    // Non-blocking, so that opening a named pipe planted in its place cannot hang.
    Fd::Fd in(open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!in.isOpen()) {
      if (errno == ENOENT) {
        Util::debug("update", [&] { Util::printMessage("Archive %s not found\n", name.c_str()); });
        return std::nullopt;
      }
      Util::throwSystemError("open", name);
    }
    ArchiveText text{readRegularFile(in.fd(), name), 0, {}};
    in.close(name);
    const std::string& data = text.data;

    size_t pos = 0;
    auto nextLine = [&]() -> std::optional<std::string> {
      size_t nl = data.find('\n', pos);
      if (nl == std::string::npos) return std::nullopt;
      std::string line = data.substr(pos, nl - pos);
      pos = nl + 1;
      return line;
    };
    std::string header = formatHeader();
    std::optional<std::string> line1 = nextLine();
    if (!line1 || *line1 != header) {
      // A file without even one line ending is no archive of ours either.
      std::string found = line1 ? *line1 : data.substr(0, std::min<size_t>(data.size(), 200));
      text.mismatch = Util::format(
          "Archive format mismatch: found\n '%s'\nbut expected\n '%s'.\nI will delete the old archive and start from "
          "scratch.\n",
          found.c_str(), header.c_str());
      return text;
    }
    std::string expected = secondLine(thisRoot);
    std::optional<std::string> line2 = nextLine();
    if (!line2 || *line2 != expected) {
      std::string found = line2 ? *line2 : data.substr(pos, std::min<size_t>(data.size() - pos, 200));
      text.mismatch = Util::format(
          "Archive mismatch: found\n '%s'\nbut expected\n '%s'.\nI will delete the old archive and start from "
          "scratch.\n",
          found.c_str(), expected.c_str());
      return text;
    }
    if (!nextLine()) throw archiveDamaged("the third line is missing");
    text.value = pos;
    return text;
  });
}

// Touches no table and writes no message: it may run on any thread.
ArchiveContents decodeArchiveText(const ArchiveText& text) {
  return Util::convertErrorsToFatal("loading archive", [&] {
    std::tuple<Archive, int, std::string> value;
    try {
      // Archive files are written without sharing: a reference in one is damage (and
      // could make a small file expand without bound in memory).
      value = Marshal::decode<std::tuple<Archive, int, std::string>>(text.data, text.value, false);
    } catch (const Util::Fatal& e) {
      throw archiveDamaged(e.text());
    } catch (const Util::Transient& e) {
      throw archiveDamaged(e.text());
    } catch (const std::exception& e) {
      throw archiveDamaged(e.what());
    }
    return ArchiveContents{std::move(std::get<0>(value)), std::get<1>(value), std::move(std::get<2>(value))};
  });
}

// The contents of a text that was read, or none (with its warning) when it is not ours.
std::optional<ArchiveContents> contentsOf(std::optional<ArchiveText> text) {
  if (!text) return std::nullopt;
  if (!text->mismatch.empty()) {
    Util::warning(text->mismatch);
    return std::nullopt;
  }
  return decodeArchiveText(*text);
}

}  // namespace

std::optional<ArchiveContents> readArchiveFile(const Fspath::Fspath& file, const std::string& thisRoot) {
  return contentsOf(readArchiveText(file, thisRoot));
}

void writeArchiveFile(const Fspath::Fspath& file, const std::string& thisRoot, const ArchiveContents& contents) {
  Util::convertErrorsToFatal("saving archive", [&] {
    const std::string& name = file.str();
    Util::debug("update", [&] { Util::printMessage("Saving archive in %s\n", name.c_str()); });
    const std::string text = formatHeader() + "\n" + secondLine(thisRoot) + "\n" + "Written at " +
                             Util::timeToString(Util::currentTime()) + "\n";
    Fd::Fd out = Fd::open(name, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Fd::writeAll(out.fd(), text, name);
    // The encoding leaves in pieces as it is made, so that the archive is never held a
    // second time in memory; its header, which counts it, goes into its place last.
    Marshal::Writer w(false);
    w.spillTo([&](std::string_view piece) { Fd::writeAll(out.fd(), piece, name); }, size_t{1} << 20);
    Marshal::writeValue(w, std::tuple<const Archive&, int, const std::string&>(contents.archive, contents.checksum,
                                                                              contents.magic));
    const std::string header = w.finishSpilled();
    if (::lseek(out.fd(), static_cast<off_t>(text.size()), SEEK_SET) < 0) Util::throwSystemError("lseek", name);
    Fd::writeAll(out.fd(), header, name);
    flushFile(out, name);
    out.close(name);
  });
}

// ---------------------------------------------------------------- tables

Archive getArchive(const std::string& thisRoot) {
  auto it = archiveTable().find(thisRoot);
  if (it == archiveTable().end()) throw std::logic_error("Update.getArchive: no archive loaded for " + thisRoot);
  return it->second;
}

void setArchive(const std::string& thisRoot, Archive archive) {
  Util::debug("update", [&] { Util::printMessage("Setting archive for %s\n", thisRoot.c_str()); });
  archiveTable().insert_or_assign(thisRoot, std::move(archive));
}

bool hasArchive(const std::string& thisRoot) { return archiveTable().count(thisRoot) > 0; }

void noteRefreshed(const std::string& thisRoot) { refreshedRoots().insert(thisRoot); }
bool wasRefreshed(const std::string& thisRoot) { return refreshedRoots().count(thisRoot) > 0; }

void addPending(const std::string& thisRoot, int id, std::function<void()> change) {
  pendingTable().insert_or_assign({thisRoot, id}, std::move(change));
}

bool hasPending(const std::string& thisRoot, int id) { return pendingTable().count({thisRoot, id}) > 0; }

void resetTables() {
  archiveTable().clear();
  refreshedRoots().clear();
  infoCache().clear();
  pendingTable().clear();
}

// ---------------------------------------------------------------- host-side operations

namespace {

// Loading one root's archive in three steps, so that the decoding of two archives can
// run side by side: the file is looked at and read on the loop's thread, decoded on
// any, and the tables are set on the loop's thread again. An error is held until the
// last step, so that two loads fail as one after the other would.
struct ArchiveLoad {
  std::string thisRoot;
  std::optional<Fspath::Fspath> main;  // set first: none only when that failed
  bool optimistic = false;
  std::optional<LoadResult> decided;  // known without the file's contents
  Fileinfo::Fileinfo info;            // optimistic: the file as it was before the read
  std::optional<ArchiveText> text;
  std::optional<ArchiveContents> contents;
  std::exception_ptr failed;
};

ArchiveLoad startLoad(const Fspath::Fspath& fspath, bool optimistic) {
  ArchiveLoad load;
  load.optimistic = optimistic;
  try {
    load.thisRoot = thisRootName(fspath);
    load.main = archivePath(fspath, ArchiveKind::MainFile);
    const Fspath::Fspath& main = *load.main;
    if (optimistic) {
      if (fileExists(archivePath(fspath, ArchiveKind::NewFile)) ||
          Lock::isLocked(archivePath(fspath, ArchiveKind::LockFile))) {
        load.decided = LoadResult();
        return load;
      }
      load.info = queryFile(main);
      auto cached = infoCache().find(load.thisRoot);
      if (cached != infoCache().end() && hasArchive(load.thisRoot) && sameFile(cached->second, load.info)) {
        load.decided = std::pair<int, std::string>(0, "");
        return load;
      }
    }
    load.text = readArchiveText(main, load.thisRoot);
  } catch (...) {
    load.failed = std::current_exception();
  }
  return load;
}

void decodeLoad(ArchiveLoad& load) {
  if (load.failed || !load.text || !load.text->mismatch.empty()) return;
  try {
    load.contents = decodeArchiveText(*load.text);
    load.text.reset();
  } catch (...) {
    load.failed = std::current_exception();
  }
}

LoadResult finishLoad(ArchiveLoad& load) {
  if (load.failed) std::rethrow_exception(load.failed);
  if (load.decided) return *load.decided;
  std::optional<ArchiveContents> contents = std::move(load.contents);
  if (!contents) contents = contentsOf(std::move(load.text));  // gives the warning of a file not ours
  const std::string& thisRoot = load.thisRoot;
  if (load.optimistic) {
    if (!contents) return std::nullopt;
    // Another run may have committed while we read: trust the contents only when the
    // file is still the one we started reading.
    if (!sameFile(load.info, queryFile(*load.main))) return std::nullopt;
    forgetInventedDirectories(thisRoot);
    refreshedRoots().erase(thisRoot);
    setArchive(thisRoot, std::move(contents->archive));
    infoCache().insert_or_assign(thisRoot, load.info);
    return std::pair<int, std::string>(contents->checksum, contents->magic);
  }
  // The directories made up on an earlier scan, and its refreshes, belong to the archive
  // being replaced.
  forgetInventedDirectories(thisRoot);
  refreshedRoots().erase(thisRoot);
  if (!contents) {
    setArchive(thisRoot, Common::NoArchive{});
    infoCache().erase(thisRoot);
    return std::pair<int, std::string>(0, "");
  }
  setArchive(thisRoot, std::move(contents->archive));
  infoCache().insert_or_assign(thisRoot, queryFile(*load.main));
  return std::pair<int, std::string>(contents->checksum, contents->magic);
}

}  // namespace

LoadResult loadArchiveLocal(const Fspath::Fspath& fspath, bool optimistic) {
  ArchiveLoad load = startLoad(fspath, optimistic);
  decodeLoad(load);
  return finishLoad(load);
}

std::pair<LoadResult, LoadResult> loadArchiveLocalPair(const Fspath::Fspath& first, const Fspath::Fspath& second,
                                                       bool optimistic) {
  ArchiveLoad one = startLoad(first, optimistic), two = startLoad(second, optimistic);
  sideBySide([&] { decodeLoad(one); }, [&] { decodeLoad(two); });
  LoadResult a = finishLoad(one);
  return {std::move(a), finishLoad(two)};
}

std::string describeArchive(const Archive& archive) {
  std::string out;
  describeInto(out, archive, 0);
  return out;
}

void dumpArchiveLocal(const Fspath::Fspath& fspath) {
  std::string thisRoot = thisRootName(fspath);
  std::string file = Util::fileInHomeDir("duplia.dump");
  Util::debug("update", [&] { Util::printMessage("Dumping archive into `%s'\n", file.c_str()); });
  std::string text = Util::format("Contents of archive for %s\n", thisRoot.c_str()) +
                     Util::format("Written at %s\n\n", Util::timeToString(Util::currentTime()).c_str()) +
                     describeArchive(getArchive(thisRoot));
  Util::convertErrorsToFatal("dumping archive", [&] {
    Fd::Fd out = Fd::open(file, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Fd::writeAll(out.fd(), text, file);
    out.close(file);
  });
}

std::optional<std::string> lockArchiveLocal(const Fspath::Fspath& fspath) {
  Fspath::Fspath lock = archivePath(fspath, ArchiveKind::LockFile);
  if (Lock::acquire(lock)) return std::nullopt;
  return Util::format("The file %s on host %s should be deleted", lock.str().c_str(), Os::localHostName().c_str());
}

void unlockArchiveLocal(const Fspath::Fspath& fspath) { Lock::release(archivePath(fspath, ArchiveKind::LockFile)); }

std::pair<bool, bool> archivesExistLocal(const Fspath::Fspath& fspath) {
  return {fileExists(archivePath(fspath, ArchiveKind::MainFile)), fileExists(archivePath(fspath, ArchiveKind::NewFile))};
}

std::tuple<std::string, std::string, bool> archiveNameLocal(const Fspath::Fspath& fspath) {
  Fspath::Fspath main = archivePath(fspath, ArchiveKind::MainFile);
  return {main.str(), Os::localHostName(), fileExists(main)};
}

int prepareCommitLocal(const Fspath::Fspath& fspath, const std::string& magic) {
  std::string thisRoot = thisRootName(fspath);
  Archive archive = getArchive(thisRoot);
  if (std::optional<Archive> pruned = pruneWalkedPaths(thisRoot, archive)) {
    archive = std::move(*pruned);
    setArchive(thisRoot, archive);
  }
  int checksum = Common::checksum(archive);
  // What the new archive records must be on disk before the archive is.
  Util::convertErrorsToFatal("flushing the replicas", [] {
    if (fsyncPref.get())
      Dirfd::flushWritten();
    else
      Dirfd::forgetWritten();
  });
  writeArchiveFile(archivePath(fspath, ArchiveKind::ScratchFile), thisRoot, ArchiveContents{archive, checksum, magic});
  return checksum;
}

void commitArchiveLocal(const Fspath::Fspath& fspath) {
  Util::convertErrorsToFatal("committing", [&] {
    std::string scratch = archivePath(fspath, ArchiveKind::ScratchFile).str();
    std::string fresh = archivePath(fspath, ArchiveKind::NewFile).str();
    Util::checkSys(rename(scratch.c_str(), fresh.c_str()), "rename", scratch);
    refreshedRoots().erase(thisRootName(fspath));
    // The new archive must be found after a crash before the main one is rewritten.
    flushDirectoryOf(fresh);
  });
}

void postCommitArchiveLocal(const Fspath::Fspath& fspath) {
  Fspath::Fspath fresh = archivePath(fspath, ArchiveKind::NewFile);
  Fspath::Fspath main = archivePath(fspath, ArchiveKind::MainFile);
  Util::debug("update", [&] { Util::printMessage("Copying archive %s to %s\n", fresh.str().c_str(), main.str().c_str()); });
  Util::convertErrorsToFatal("copying archive", [&] {
    Fd::Fd out = Fd::open(main.str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Util::checkSys(fchmod(out.fd(), 0600), "chmod", main.str());
    Fd::Fd in = Fd::open(fresh.str(), O_RDONLY);
    Uutil::copyStream(in.fd(), out.fd(), [](Uutil::FileSize) {});
    in.close(fresh.str());
    // The new archive is removed next: the main one must be complete on disk first.
    flushFile(out, main.str());
    out.close(main.str());
    infoCache().insert_or_assign(thisRootName(fspath), queryFile(main));
  });
}

void removeArchiveLocal(const Fspath::Fspath& fspath, ArchiveKind kind) {
  Fspath::Fspath file = archivePath(fspath, kind);
  Util::debug("update", [&] { Util::printMessage("Removing archive %s\n", file.str().c_str()); });
  Util::convertErrorsToFatal("removing archive", [&] {
    if (fileExists(file)) Util::checkSys(unlink(file.str().c_str()), "unlink", file.str());
  });
}

void softCommitLocal(const Fspath::Fspath& fspath, int id) {
  Util::debug("update", [&] { Util::printMessage("Committing %d\n", id); });
  auto it = pendingTable().find({thisRootName(fspath), id});
  if (it == pendingTable().end())
    throw std::logic_error(Util::format("Update.softCommit: no change registered for transaction %d", id));
  std::function<void()> change = std::move(it->second);
  pendingTable().erase(it);
  change();
}

void rollBackLocal(const Fspath::Fspath& fspath, int id) { pendingTable().erase({thisRootName(fspath), id}); }

// ---------------------------------------------------------------- preferences

void initStoragePrefs() {
  rootsName = Prefs::createString("rootsName", "", "*Canonical root names", "");
  rootalias = Prefs::createStringList(
      "rootalias", "Register alias for canonical root names",
      "A rule \"A -> B\" makes the archive names of a pair of roots computed as if root A were root B, so that "
      "a replica that moved (a new host name, a new mount point) keeps using the archives of its old name.");
  showarchive = Prefs::createBool(
      "showarchive", false, "show name of archive and 'true names' (for rootalias) of roots",
      "Prints, for each root, the name of its archive file and the canonical name of the roots it was "
      "computed from, written the way a rootalias rule needs them.");
  Prefs::addAlias(showarchive, "showArchiveName");
  dumparchives = Prefs::createBool(
      "dumparchives", false, "*dump contents of archives just after loading",
      "After the archives are loaded, each host writes a readable listing of its archive to the file "
      "duplia.dump in its program directory; meant for looking into problems.");
  fsyncPref = Prefs::createBool(
      "fsync", true, "flush data to disk before committing the archives",
      "When true, the files a run wrote into the replicas are flushed to disk (one flush of each replica's "
      "file system) before the new archives are written, and the archives and the commit log are flushed before "
      "the step that relies on them, so that after a power cut an archive never records a version the disk did "
      "not receive. Set it to false only for throw-away trees, where the speed matters more.");
  ignorelocks = Prefs::createBool(
      "ignorelocks", false, "ignore locks left over from previous run (dangerous!)",
      "Goes ahead even when the archives are locked. A lock is left behind when a run is killed; remove it "
      "this way only when you are sure that no other run uses the same archives. Give it on the command line, "
      "not in a profile.");
}

}  // namespace Update
