#include "fs/Os.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <stdexcept>
#include <vector>

#include "fs/Osx.h"
#include "startup/Util.h"

namespace Os {

namespace {

DeleteHook onDelete = [](const Fspath::Fspath&, const Path::Path&) {};
RenameHook onRename = [](const Fspath::Fspath&, const Path::Path&, const Fspath::Fspath&, const Path::Path&) {};

std::string full(const Fspath::Fspath& fspath, const Path::Path& path) { return Fspath::concatToString(fspath, path); }

bool lexists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

// ---------------------------------------------------------------- program directory

Fspath::Fspath computeProgramDir() {
  if (auto dir = Util::getenvOpt("DUPLIA")) return Fspath::canonicalize(*dir);
  std::string dir = Util::fileInHomeDir(".duplia");
  if (Osx::isMacOSX() && !lexists(dir)) dir = Util::fileInHomeDir("Library/Application Support/Duplia");
  return Fspath::canonicalize(dir);
}

const Fspath::Fspath& programDir() {
  static const Fspath::Fspath dir = computeProgramDir();
  return dir;
}

void createProgramDir() { createProgramDir(programDir()); }

void createProgramDir(const Fspath::Fspath& dir) {
  struct stat st {};
  if (::stat(dir.str().c_str(), &st) == 0) return;
  Util::convertErrorsToFatal(Util::format("creating duplia directory %s", dir.str().c_str()),
                             [&] { Util::checkSys(mkdir(dir.str().c_str(), 0700), "mkdir", dir.str()); });
}

Fspath::Fspath fileInProgramDir(const std::string& name) {
  try {
    Name::fromString(name);
  } catch (const std::invalid_argument&) {
    throw Util::Transient("Ill-formed name of file in DUPLIA directory: " + name);
  }
  return Fspath::child(programDir(), name);
}

std::string computeLocalHostName() {
  if (auto name = Util::getenvOpt("DUPLIALOCALHOSTNAME")) return *name;
  return Util::convertErrorsToFatal("getting the host name", [] {
    struct utsname u {};
    Util::checkSys(uname(&u), "uname");
    return std::string(u.nodename);
  });
}

const std::string& localHostName() {
  static const std::string name = computeLocalHostName();
  return name;
}

// ---------------------------------------------------------------- directories and links

bool exists(const Fspath::Fspath& fspath, const Path::Path& path) {
  return Fileinfo::query(false, fspath, path).kind != Fileinfo::FileKind::ABSENT;
}

namespace {

// Every name in the directory but "." and "..", in reading order; a missing directory
// has none.
std::vector<std::string> readNames(const Fspath::Fspath& fspath, const Path::Path& path) {
  std::vector<std::string> names;
  Fspath::DirHandle dir;
  try {
    dir = Fspath::openDirectory(Fspath::concat(fspath, path));
  } catch (const Util::SystemError& e) {
    if (e.code() == ENOENT) return names;
    throw;
  }
  for (;;) {
    errno = 0;
    struct dirent* entry = readdir(dir.get());
    if (!entry) {
      if (errno != 0) {
        int saved = errno;
        dir.reset();  // a failure of the close is of no interest next to the read's
        throw Util::SystemError(saved, "readdir", full(fspath, path));
      }
      return names;
    }
    std::string_view n = entry->d_name;
    if (n.empty() || n == "." || n == "..") continue;
    names.emplace_back(n);
  }
}

bool isTempName(std::string_view n) {
  return Util::endsWith(n, tempFileSuffixFixed) && Util::startsWith(n, tempFilePrefix);
}

// A leftover that stays would only be met again by the next run: it is not worth
// failing the listing of its directory, which would keep everything else in it from
// being synchronized.
void removeLeftover(const Fspath::Fspath& fspath, const Path::Path& temp) {
  Util::debug("os", [&] { Util::printMessage("deleting old temp file %s\n", full(fspath, temp).c_str()); });
  try {
    deleteRecursively(fspath, temp);
  } catch (const Util::Transient& e) {
    Util::warning(Util::format("Could not delete %s, a temporary file left by an earlier run:\n%s\n"
                               "It is not synchronized; delete it by hand.\n",
                               full(fspath, temp).c_str(), e.text().c_str()));
  }
}

}  // namespace

std::vector<Name::Name> listChildren(const Fspath::Fspath& fspath, const Path::Path& path,
                                     const std::optional<std::string>& leftoverTag) {
  return Util::convertErrorsToTransient("scanning directory", [&] {
    std::optional<std::string> leftoverSuffix;
    if (leftoverTag) leftoverSuffix = tempFileSuffix(*leftoverTag);
    bool rsrc = Osx::rsrcEnabled();
    std::vector<Name::Name> names;
    for (const std::string& n : readNames(fspath, path)) {
      if (rsrc && n.size() > 2 && n[0] == '.' && n[1] == '_') continue;
      if (isTempName(n)) {
        if (leftoverSuffix && Util::endsWith(n, *leftoverSuffix))
          removeLeftover(fspath, Path::child(path, Name::fromString(n)));
        continue;
      }
      names.push_back(Name::fromString(n));
    }
    std::reverse(names.begin(), names.end());
    return names;
  });
}

std::string readSymlink(const Fspath::Fspath& fspath, const Path::Path& path) {
  return Util::convertErrorsToTransient("reading symbolic link", [&] {
    std::string abs = full(fspath, path);
    std::vector<char> buffer(4096);
    for (;;) {
      ssize_t n = Util::checkSys(readlink(abs.c_str(), buffer.data(), buffer.size()), "readlink", abs);
      if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
      buffer.resize(buffer.size() * 2);
    }
  });
}

void writeSymlink(const Fspath::Fspath& fspath, const Path::Path& path, const std::string& target) {
  if (Util::osType() == Util::OsType::Win32 && !Util::isCygwin())
    throw Util::Transient("symlink not supported under Win32");
  Util::convertErrorsToTransient("writing symbolic link", [&] {
    std::string abs = full(fspath, path);
    Util::checkSys(symlink(target.c_str(), abs.c_str()), "symlink", abs);
  });
}

void createDirectory(const Fspath::Fspath& fspath, const Path::Path& path, const Props::Props& props) {
  Util::convertErrorsToTransient("creating directory", [&] {
    std::string abs = full(fspath, path);
    Util::checkSys(mkdir(abs.c_str(), static_cast<mode_t>(Props::permBits(props) & 07777)), "mkdir", abs);
  });
}

namespace {

void deleteObject(const Fspath::Fspath& fspath, const Path::Path& path) {
  Fileinfo::Fileinfo info = Fileinfo::query(false, fspath, path);
  std::string abs = full(fspath, path);
  switch (info.kind) {
    case Fileinfo::FileKind::DIRECTORY: {
      chmod(abs.c_str(), 0700);  // failure ignored: the removal below reports the real problem
      // Everything goes with the directory, hidden temporaries and companions included.
      for (const std::string& child : readNames(fspath, path))
        deleteObject(fspath, Path::child(path, Name::fromString(child)));
      onDelete(fspath, path);
      Util::checkSys(rmdir(abs.c_str()), "rmdir", abs);
      break;
    }
    case Fileinfo::FileKind::FILE: {
      // Read-only files cannot be removed on such hosts.
      if (Util::osType() != Util::OsType::Unix) chmod(abs.c_str(), 0600);
      onDelete(fspath, path);
      Util::checkSys(unlink(abs.c_str()), "unlink", abs);
      if (Osx::rsrcEnabled()) {
        std::string companion = Osx::appleDoublePath(fspath, path);
        if (lexists(companion)) Util::checkSys(unlink(companion.c_str()), "unlink", companion);
      }
      break;
    }
    case Fileinfo::FileKind::SYMLINK:
      Util::checkSys(unlink(abs.c_str()), "unlink", abs);
      break;
    case Fileinfo::FileKind::ABSENT:
      break;
  }
}

}  // namespace

void deleteRecursively(const Fspath::Fspath& fspath, const Path::Path& path) {
  Util::convertErrorsToTransient("deleting", [&] { deleteObject(fspath, path); });
}

// ---------------------------------------------------------------- renaming

namespace {

// Moves the object; returns the errno of a failed move when `returnFailure`, 0 on
// success. The companion follows only a successful move.
int movePath(const Fspath::Fspath& sourceRoot, const Path::Path& source, const Fspath::Fspath& targetRoot,
             const Path::Path& target, bool returnFailure) {
  std::string from = full(sourceRoot, source), to = full(targetRoot, target);
  Util::debug("os", [&] { Util::printMessage("rename %s to %s\n", from.c_str(), to.c_str()); });
  onRename(sourceRoot, source, targetRoot, target);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    if (returnFailure) return errno;
    Util::throwSystemError("rename", from);
  }
  if (Osx::rsrcEnabled()) {
    std::string fromCompanion = Osx::appleDoublePath(sourceRoot, source);
    std::string toCompanion = Osx::appleDoublePath(targetRoot, target);
    if (lexists(fromCompanion))
      Util::checkSys(::rename(fromCompanion.c_str(), toCompanion.c_str()), "rename", fromCompanion);
    else if (lexists(toCompanion))
      Util::checkSys(unlink(toCompanion.c_str()), "unlink", toCompanion);
  }
  return 0;
}

}  // namespace

void renamePath(const Fspath::Fspath& sourceRoot, const Path::Path& source, const Fspath::Fspath& targetRoot,
                const Path::Path& target) {
  Util::convertErrorsToTransient("renaming", [&] { movePath(sourceRoot, source, targetRoot, target, false); });
}

std::optional<Util::Transient> renameUnlessRefused(const Fspath::Fspath& sourceRoot, const Path::Path& source,
                                                   const Fspath::Fspath& targetRoot, const Path::Path& target) {
  int refused = Util::convertErrorsToTransient("renaming", [&] {
    return movePath(sourceRoot, source, targetRoot, target, true);
  });
  if (refused == 0) return std::nullopt;
  try {
    Util::convertErrorsToTransient("renaming", [&] {
      throw Util::SystemError(refused, "rename", full(sourceRoot, source));
    });
  } catch (const Util::Transient& e) {
    return e;
  }
  return std::nullopt;
}

void setTransferHooks(DeleteHook del, RenameHook ren) {
  onDelete = std::move(del);
  onRename = std::move(ren);
}

Util::Restorer saveHooks() {
  return [del = onDelete, ren = onRename] { setTransferHooks(del, ren); };
}

// ---------------------------------------------------------------- temporary names

std::string tempFileSuffix(const std::string& tag) {
  return tag.empty() ? std::string(tempFileSuffixFixed) : "." + tag + tempFileSuffixFixed;
}

namespace {

// The longest name the file system of the directory accepts.
size_t nameLimit(const std::string& directory) {
  long limit = ::pathconf(directory.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<size_t>(limit) : NAME_MAX;
}

// At most `room` bytes of `name`, never cut inside a UTF-8 sequence.
std::string_view cutName(std::string_view name, size_t room) {
  if (name.size() <= room) return name;
  while (room > 0 && (static_cast<unsigned char>(name[room]) & 0xC0) == 0x80) --room;
  return name.substr(0, room);
}

}  // namespace

Path::Path makeTempPath(const Fspath::Fspath& fspath, const Path::Path& path, const std::string& tag) {
  auto split = Path::splitLast(path);
  if (!split) throw std::logic_error("Os.makeTempPath of the empty path");
  const auto& [name, parent] = *split;
  const std::string suffix = tempFileSuffix(tag);
  const std::string prefix = tempFilePrefix;
  const size_t limit = nameLimit(full(fspath, parent));
  for (int i = 0;; ++i) {
    std::string tail = i == 0 ? suffix : Util::format("..%03d.%s", i, suffix.c_str());
    size_t room = limit > prefix.size() + tail.size() ? limit - prefix.size() - tail.size() : 0;
    Path::Path candidate =
        Path::child(parent, Name::fromString(prefix + std::string(cutName(name.str(), room)) + tail));
    if (!exists(fspath, candidate)) return candidate;
  }
}

// ---------------------------------------------------------------- fingerprints

FullFingerprint fingerprintFile(const Fspath::Fspath& fspath, const Path::Path& path, const Fileinfo::Fileinfo& info) {
  Fingerprint::Fingerprint data = Fingerprint::ofFile(fspath, path);
  return {data, Osx::resourceFingerprint(fspath, path, info.osxInfo)};
}

std::pair<Fileinfo::Fileinfo, FullFingerprint> fingerprintStable(const Fspath::Fspath& fspath,
                                                                 const Path::Path& path,
                                                                 const Fileinfo::Fileinfo& info,
                                                                 const std::optional<FullFingerprint>& known) {
  Fileinfo::Fileinfo current = info;
  std::optional<Fingerprint::Fingerprint> data, resource;
  if (known) {
    data = known->data;
    resource = known->resource;
  }
  for (int attempt = 0; attempt < fingerprintAttempts; ++attempt) {
    Fingerprint::Fingerprint d = data ? *data : Fingerprint::ofFile(fspath, path);
    Fingerprint::Fingerprint r = resource ? *resource : Osx::resourceFingerprint(fspath, path, current.osxInfo);
    Fileinfo::Unchanged check = Fileinfo::checkUnchanged(fspath, path, current);
    if (check.dataUnchanged && check.resourceUnchanged) return {check.info, FullFingerprint{d, r}};
    data = check.dataUnchanged ? std::optional(d) : std::nullopt;
    resource = check.resourceUnchanged ? std::optional(r) : std::nullopt;
    current = check.info;
  }
  throw Util::Transient(
      Util::format("Failed to fingerprint file \"%s\": the file keeps on changing", full(fspath, path).c_str()));
}

std::string fullFingerprintToString(const FullFingerprint& ffp) {
  return Util::format("(%s,%s)", Fingerprint::toHex(ffp.data).c_str(), Fingerprint::toHex(ffp.resource).c_str());
}

// ---------------------------------------------------------------- sockets

int acceptRetrying(int socket, struct sockaddr* address, socklen_t* length) {
  for (;;) {
    int fd = accept(socket, address, length);
    if (fd >= 0) return fd;
    if (errno != EINTR) Util::throwSystemError("accept", "");
  }
}

}  // namespace Os
