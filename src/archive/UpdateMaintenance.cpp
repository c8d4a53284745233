// Archive maintenance after propagation: the root commands that record on each host
// what an item changed, and the immediate recording of paths found equal.
#include "archive/UpdateMaintenance.h"

#include <mutex>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "archive/Update.h"
#include "archive/UpdateInternal.h"
#include "fs/Dirfd.h"
#include "fs/Fileinfo.h"
#include "fs/Os.h"
#include "propagation/Stasher.h"
#include "remote/Lwt_unix.h"
#include "remote/Lwt_util.h"
#include "remote/Remote.h"
#include "startup/Util.h"

namespace Update {

using Common::ArchiveChildren;
using Common::ArchiveDir;
using Common::ArchiveFile;
using Common::ArchiveSymlink;
using Common::NoArchive;

namespace {

// ---------------------------------------------------------------- invented directories

// Per root, what walks of this process made up in the archive: the paths of directories
// they invented (an entry only counts while the directory still carries Props::dummy, so
// a directory recorded for real since then is never taken for an invented one), and the
// restriction paths walked, along which such records and empty entries may lie.
struct Inventions {
  // Paths as Path::toString writes them, so a lookup matches by exact text and has to use the
  // spelling stored in the archive.
  std::unordered_set<std::string> directories;
  // May hold the same path twice, which does no harm: the second pass over it finds nothing left
  // to remove. Emptied by pruneWalkedPaths, while directories stays until
  // forgetInventedDirectories.
  std::vector<Path::Path> walked;
};

// Takes no lock itself: the two note functions hold noteLock around their use of the table, the
// readers do not.
std::unordered_map<std::string, Inventions>& inventedTable() {
  static std::unordered_map<std::string, Inventions> table(7);
  return table;
}

// Both conditions are needed. Dummy properties on a path that was not noted do not count, nor does
// a noted path whose directory has since been given real properties.
bool isInvented(const std::string& thisRoot, const Path::Path& path, const Props::Props& props) {
  if (!(props == Props::dummy)) return false;
  auto it = inventedTable().find(thisRoot);
  return it != inventedTable().end() && it->second.directories.count(Path::toString(path)) > 0;
}

// Nothing that a scan could tell from no record at all: no entry, or an invented
// directory holding nothing.
bool recordsNothing(const std::string& thisRoot, const Path::Path& path, const Archive& a) {
  if (std::holds_alternative<NoArchive>(a)) return true;
  const ArchiveDir* d = std::get_if<ArchiveDir>(&a);
  // An invented directory that still has children does not qualify, since dropping it would lose
  // what is recorded below it.
  return d && d->children.empty() && isInvented(thisRoot, path, d->props);
}

// The archive at `here` with what records nothing removed along names[i..], or nullopt
// when nothing there needs removing. Only directories are walked through: an archived
// file on the way ends the walk untouched.
std::optional<Archive> pruneAlong(const std::string& thisRoot, const Archive& archive, const Path::Path& here,
                                  const std::vector<Name::Name>& names, size_t i) {
  const ArchiveDir* dir = std::get_if<ArchiveDir>(&archive);
  // The entry at the end of the path is judged by the level above, which holds it, so there is
  // nothing to do here once the names are used up.
  if (!dir || i == names.size()) return std::nullopt;
  const ArchiveChildren::Entry* entry = dir->children.findEntry(names[i]);
  if (!entry) return std::nullopt;
  // Uses the name as stored rather than the one asked for, because isInvented compares the path
  // text.
  const Path::Path childPath = Path::child(here, entry->first);
  // Recursing first lets a removal travel upwards. With a and a/b invented and an empty entry at
  // a/b/c, c is removed, b is then empty and comes back as NoArchive, so a drops b and comes back
  // as NoArchive too.
  std::optional<Archive> pruned = pruneAlong(thisRoot, entry->second, childPath, names, i + 1);
  const Archive& child = pruned ? *pruned : entry->second;
  // Nothing changed below and the child itself records something, so this level stays as it is and
  // no copy is made.
  if (!pruned && !recordsNothing(thisRoot, childPath, child)) return std::nullopt;
  ArchiveDir out = *dir;
  if (recordsNothing(thisRoot, childPath, child))
    out.children.remove(entry->first);
  else
    out.children.set(entry->first, child);
  // The level above sees NoArchive and removes this entry; at the top, the whole archive becomes
  // NoArchive. A directory that was really recorded stays, even when it is now empty.
  if (out.children.empty() && isInvented(thisRoot, here, out.props)) return Archive(NoArchive{});
  return Archive(std::move(out));
}

// Relies on the order of the alternatives in Archive. Reordering them would make the debug trace
// name the wrong kind.
const char* archiveKindName(const Archive& a) {
  switch (a.index()) {
    case 0:
      return "NoArchive";
    case 1:
      return "ArchiveDir";
    case 2:
      return "ArchiveFile";
    default:
      return "ArchiveSymlink";
  }
}

// What stays the same at each level of one descent. The members are references, so a Walk must not
// outlive the call of updatePathInArchive that builds it.
struct Walk {
  const Fspath::Fspath& fspath;
  const std::string& thisRoot;
  const std::vector<Name::Name>& names;
  const EntryUpdate& f;
};

// One level of the descent; i is the index of the first name still to walk.
std::pair<Archive, Path::Path> walk(const Walk& w, const Archive& archive, const Path::Path& here, size_t i) {
  Util::debug("verbose", [&] {
    std::string rest;
    for (size_t k = i; k < w.names.size(); ++k) {
      if (k > i) rest += '/';
      rest += Name::toString(w.names[k]);
    }
    Util::printMessage("updatePathInArchive %s %s [%s] [%s]\n", archiveKindName(archive), w.fspath.str().c_str(),
                       Path::toString(here).c_str(), rest.c_str());
  });
  // f decides the new entry from the old one, which is NoArchive if nothing was recorded there.
  // The path it gets, and which is returned, has the stored spelling of the names that were found.
  if (i == w.names.size()) return {w.f(archive, here), here};

  const Name::Name& n = w.names[i];
  const ArchiveDir* dir = std::get_if<ArchiveDir>(&archive);
  // The given spelling stands unless the directory already has a matching entry. Keeping the
  // stored one avoids renaming an entry by merely updating it.
  Name::Name spelling = n;
  // Stays NoArchive when there is no such child or when this level is no directory, so the descent
  // goes on to the last name even where nothing is recorded.
  Archive entry = NoArchive{};
  if (dir)
    if (const ArchiveChildren::Entry* e = dir->children.findEntry(n)) {
      spelling = e->first;
      entry = e->second;
    }
  Path::Path childPath = Path::child(here, spelling);
  // The spelled path comes from the deepest level and is handed up unchanged; the entry is rebuilt
  // at each level on the way back.
  auto [newEntry, spelled] = walk(w, entry, childPath, i + 1);

  bool invented = !dir;
  if (std::holds_alternative<NoArchive>(newEntry)) {
    // There is nothing to store and no directory here, so none is made up just to hold an absent
    // entry.
    if (!dir) return {NoArchive{}, std::move(spelled)};
    // True if the directory is empty once n is gone. With n as its one child the sizes are 1 and
    // 1, with no children 0 and 0; with another child besides n they are 2 and 1, so it is false.
    bool lastChild = dir->children.size() == (dir->children.contains(n) ? 1u : 0u);
    // Reporting an emptied invented directory as absent lets the level above remove it in the same
    // way. A directory with real properties is kept, empty, by the lines below.
    if (lastChild && isInvented(w.thisRoot, here, dir->props)) return {NoArchive{}, std::move(spelled)};
    ArchiveDir out = *dir;
    out.children.remove(n);
    return {Archive(std::move(out)), std::move(spelled)};
  }
  // Whatever stood here that was not a directory, a file entry included, gives way to a
  // placeholder directory with this one child.
  ArchiveDir out = dir ? *dir : ArchiveDir{Props::dummy, ArchiveChildren()};
  out.children.set(spelling, std::move(newEntry));
  // Without the note the dummy properties alone would not mark the directory as invented. Storing
  // an entry at a/b/c in an empty archive notes a/b, then a, then the empty path, as the recursion
  // returns.
  if (invented) noteInventedDirectory(w.thisRoot, here);
  return {Archive(std::move(out)), std::move(spelled)};
}

// ---------------------------------------------------------------- helpers

std::string pathText(const Path::Path& p) { return Path::toString(p); }

Archive applyUpdate(const UpdateItem& u, const Archive& a) { return Common::apply(u, a); }

// Replaces the entry at `path` of the root's archive as it is now and stores the result.
Path::Path replaceInStoredArchive(const Fspath::Fspath& fspath, const std::string& thisRoot, const Path::Path& path,
                                  const EntryUpdate& f) {
  // The archive is fetched at the moment of the replacement, so changes stored by earlier
  // replacements are built upon and not overwritten.
  auto [archive, spelled] = updatePathInArchive(getArchive(thisRoot), fspath, Path::empty(), path, f);
  setArchive(thisRoot, std::move(archive));
  return spelled;
}

// The entry a checked at its current location: with verification, every file below it
// is fingerprinted again and its stamps taken from the disk.
Archive checkedEntry(const Fspath::Fspath& lf, const Path::Path& lp, const Archive& a, bool verify) {
  return std::visit(
      [&](const auto& x) -> Archive {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, NoArchive> || std::is_same_v<T, ArchiveSymlink>) {
          // Nothing is read from the disk for these, with or without verification.
          return x;
        } else if constexpr (std::is_same_v<T, ArchiveDir>) {
          std::vector<ArchiveChildren::Entry> children;
          children.reserve(x.children.size());
          for (const auto& [name, child] : x.children)
            children.emplace_back(name, checkedEntry(lf, Path::child(lp, name), child, verify));
          // Names and order are those of the directory being copied; only the entries under them
          // can differ.
          return ArchiveDir{x.props, ArchiveChildren::fromSequenceUnchecked(std::move(children))};
        } else {
          // Without verification the stamps stay those of the archive that was passed in.
          if (!verify) return x;
          // The information is read before the contents are fingerprinted, and the stamps below
          // come from this same reading, not from a later one that might already describe another
          // state of the file.
          Fileinfo::Fileinfo info = Fileinfo::query(false, lf, lp);
          Common::FullFingerprint fp = Os::fingerprintFile(lf, lp, info);
          // Throwing here ends the whole check, so one bad file in a copied directory keeps
          // replaceArchiveLocal from queueing anything for it.
          if (!(fp == x.fingerprint))
            throw Util::Transient(Util::format("The file %s was incorrectly transferred (fingerprint mismatch)",
                                               pathText(lp).c_str()));
          return ArchiveFile{Props::overlay(info.props, x.props), x.fingerprint, Fileinfo::stampOf(info),
                             Fileinfo::resourceStampOf(info)};
        }
      },
      a.base());
}

// ---------------------------------------------------------------- commands

using UpdateArchiveArg = std::tuple<Path::Path, UpdateItem, int>;
using UpdateArchiveRes = std::pair<Path::Path, Archive>;
using ReplaceArchiveArg = std::tuple<Path::Path, Location, Archive, int, bool>;
using UpdatePropsArg = std::tuple<Path::Path, std::optional<Props::Props>, UpdateItem, int>;
using CheckNoUpdatesArg = std::pair<Path::Path, UpdateItem>;

// The handles through which the client side calls the host functions, one for each command. They
// can be used once initMaintenanceCommands has filled them.
struct Commands {
  Remote::RootCmd<UpdateArchiveArg, UpdateArchiveRes> updateArchive;
  Remote::RootCmd<ReplaceArchiveArg, Path::Path> replaceArchive;
  Remote::RootCmd<UpdatePropsArg, Path::Path> updateProps;
  Remote::RootCmd<CheckNoUpdatesArg, void> checkNoUpdates;
  Remote::RootCmd<ContentTree, void> markEqual;
};

// Built on first use, so it does not depend on the order in which the globals of different files
// are initialised.
Commands& commands() {
  static Commands c;
  return c;
}
bool commandsDeclared = false;

// The client functions get their handles through here, so a call made before
// initMaintenanceCommands fails with a clear error instead of using an empty handle.
const Commands& declared() {
  if (!commandsDeclared) throw std::logic_error("Update: archive maintenance commands are not declared");
  return commands();
}

}  // namespace

// ---------------------------------------------------------------- archive surgery

std::pair<Archive, Path::Path> updatePathInArchive(const Archive& archive, const Fspath::Fspath& fspath,
                                                   const Path::Path& here, const Path::Path& rest,
                                                   const EntryUpdate& f) {
  // thisRoot and names live here for the whole descent, as Walk only refers to them.
  std::string thisRoot = thisRootName(fspath);
  std::vector<Name::Name> names = Path::components(rest);
  // here is the place where archive itself lies, and rest is walked from there; the returned path
  // therefore begins with here.
  return walk(Walk{fspath, thisRoot, names, f}, archive, here, 0);
}

// The two replicas' scans may note their paths at the same time, each on its own thread;
// everything else reads the table once both are done.
namespace {
std::mutex noteLock;
}  // namespace

void noteInventedDirectory(const std::string& thisRoot, const Path::Path& path) {
  std::lock_guard<std::mutex> guard(noteLock);
  // Creates the root's record if it has none yet. Noting a directory twice changes nothing, as the
  // paths form a set.
  inventedTable()[thisRoot].directories.insert(Path::toString(path));
}

void noteWalkedPath(const std::string& thisRoot, const Path::Path& path) {
  std::lock_guard<std::mutex> guard(noteLock);
  inventedTable()[thisRoot].walked.push_back(path);
}

// Returns nullopt when the archive can stay as it is. The archive passed in is not modified, and
// storing the result is left to the caller.
std::optional<Archive> pruneWalkedPaths(const std::string& thisRoot, const Archive& archive) {
  auto it = inventedTable().find(thisRoot);
  if (it == inventedTable().end()) return std::nullopt;
  std::optional<Archive> out;
  for (const Path::Path& p : it->second.walked) {
    // Each path is pruned from the result of the one before. If a is invented and holds empty
    // entries x and y, walking a/x removes x and walking a/y then removes y and a; starting afresh
    // each time would bring x back.
    const Archive& current = out ? *out : archive;
    if (std::optional<Archive> pruned = pruneAlong(thisRoot, current, Path::empty(), Path::components(p), 0))
      out = std::move(pruned);
  }
  // The walked paths are used up, so a second call without new walks returns nullopt. The noted
  // directories are kept, since those still in the archive must go on being recognised.
  it->second.walked.clear();
  return out;
}

void forgetInventedDirectories(const std::string& thisRoot) { inventedTable().erase(thisRoot); }

Archive stripForArchive(const Path::Path& path, const Archive& archive) {
  // An ignored path loses its entry with all that lies below it; its children are not looked at.
  if (Globals::shouldIgnore(path)) return NoArchive{};
  return std::visit(
      [&](const auto& x) -> Archive {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, NoArchive> || std::is_same_v<T, ArchiveSymlink>) {
          return x;
        } else if constexpr (std::is_same_v<T, ArchiveFile>) {
          // Only the properties are reduced; fingerprint and stamps go on describing the same file
          // contents.
          return ArchiveFile{Props::stripUnsynced(x.props), x.fingerprint, x.stamp, x.resource};
        } else {
          std::vector<ArchiveChildren::Entry> children;
          children.reserve(x.children.size());
          for (const auto& [name, child] : x.children) {
            Archive stripped = stripForArchive(Path::child(path, name), child);
            // Ignored children drop out, but the directory itself remains even when none are left:
            // one holding a and an ignored b keeps just a.
            if (!std::holds_alternative<NoArchive>(stripped)) children.emplace_back(name, std::move(stripped));
          }
          // The stored order is kept: a map that came in misordered is the checksum's to report.
          return ArchiveDir{Props::stripUnsynced(x.props), ArchiveChildren::fromSequenceUnchecked(std::move(children))};
        }
      },
      archive.base());
}

Archive propsUpdated(const Archive& entry, const std::optional<Props::Props>& newProps, const UpdateItem& u) {
  // With NoChange this copy is the result, apart from the new properties laid over it at the end.
  Archive e = entry;
  if (const auto* change = std::get_if<Common::Change>(&u)) {
    if (const auto* file = std::get_if<Common::ContentFile>(&change->content)) {
      if (const auto* data = std::get_if<Common::DataUpdated>(&file->data)) {
        // New contents bring their own fingerprint and stamps, so the old entry is not needed and
        // may be absent.
        e = ArchiveFile{file->props, data->fingerprint, data->stamp, data->resource};
      } else {
        // Only the properties changed, so the fingerprint and stamps must come from the old entry;
        // without a file there, no valid entry could be built.
        const auto* old = std::get_if<ArchiveFile>(&entry);
        if (!old) throw std::logic_error("Update.updateProps: a properties change of a file without its archive entry");
        e = ArchiveFile{file->props, old->fingerprint, old->stamp, old->resource};
      }
    } else if (const auto* dir = std::get_if<Common::ContentDir>(&change->content)) {
      const auto* old = std::get_if<ArchiveDir>(&entry);
      // Updates the directory's own properties only. The recorded children are kept, and changes
      // to them carried by the update are not applied here; where no directory was recorded it
      // starts without children.
      e = ArchiveDir{dir->props, old ? old->children : ArchiveChildren()};
    } else {
      throw std::logic_error("Update.updateProps: an update that is not a file or directory change");
    }
  } else if (!std::holds_alternative<Common::NoChange>(u)) {
    throw std::logic_error("Update.updateProps: a scan error cannot be propagated");
  }
  // Passing no new properties is valid for whatever entry resulted above, including a missing one
  // or a symbolic link.
  if (!newProps) return e;
  if (auto* d = std::get_if<ArchiveDir>(&e)) {
    d->props = Props::overlay(d->props, *newProps);
    return e;
  }
  if (auto* file = std::get_if<ArchiveFile>(&e)) {
    file->props = Props::overlay(file->props, *newProps);
    return e;
  }
  // Reached for example when the update is NoChange and the recorded entry is a symbolic link:
  // there are no properties to lay the new ones over.
  throw std::logic_error("Update.updateProps: properties for a missing entry or a symbolic link");
}

// ---------------------------------------------------------------- host side

std::pair<Path::Path, Archive> updateArchiveLocal(const Fspath::Fspath& fspath, const Path::Path& path,
                                                  const UpdateItem& u, int id) {
  Util::debug("update", [&] {
    Util::printMessage("updateArchiveLocal %s %s\n", fspath.str().c_str(), pathText(path).c_str());
  });
  std::string thisRoot = thisRootName(fspath);
  std::pair<Path::Path, Archive> translated = translatePathInArchive(getArchive(thisRoot), path);
  const Path::Path& realPath = translated.first;
  // The new entry is worked out now, from the archive as it stands at the call, so the caller gets
  // exactly what the queued step will store. Stripping comes first, so that the update is applied
  // to an entry without ignored paths.
  Archive newEntry = applyUpdate(u, stripForArchive(path, translated.second));
  // This function stores nothing itself: the change is left to the step queued under id. Captures
  // are by value because the step may outlive the call; realPath is a reference here, but the
  // capture copies the path it refers to.
  addPending(thisRoot, id, [fspath, thisRoot, path, realPath, newEntry] {
    Stasher::stashCurrentVersion(true, fspath, realPath);
    // The entry found at that time is disregarded and replaced as a whole.
    replaceInStoredArchive(fspath, thisRoot, path, [newEntry](const Archive&, const Path::Path&) { return newEntry; });
  });
  return {realPath, newEntry};
}

Path::Path replaceArchiveLocal(const Fspath::Fspath& fspath, const Path::Path& path, const Location& location,
                               const Archive& archive, int id, bool verify) {
  Util::debug("update", [&] {
    Util::printMessage("replaceArchiveLocal %s %s\n", fspath.str().c_str(), pathText(path).c_str());
  });
  std::string thisRoot = thisRootName(fspath);
  // This is the path that is stashed and returned. It stays the same when location sends the check
  // below to another place.
  Path::Path realPath = translatePathInArchive(getArchive(thisRoot), path).first;
  // Without a location the entry is checked where it belongs, under this root at its translated
  // path.
  Fspath::Fspath lf = location ? location->first : fspath;
  Path::Path lp = location ? location->second : realPath;
  // A copied subtree is checked directory after directory: each is opened once.
  Archive newEntry = [&] {
    Dirfd::Reuse reuse;
    return checkedEntry(lf, lp, archive, verify);
  }();
  // Queued only after the check has succeeded. A fingerprint mismatch leaves through an exception
  // above, so neither the stash nor the archive is touched.
  addPending(thisRoot, id, [fspath, thisRoot, path, realPath, newEntry] {
    Stasher::stashCurrentVersion(true, fspath, realPath);
    replaceInStoredArchive(fspath, thisRoot, path, [newEntry](const Archive&, const Path::Path&) { return newEntry; });
  });
  return realPath;
}

Path::Path updatePropsLocal(const Fspath::Fspath& fspath, const Path::Path& path,
                            const std::optional<Props::Props>& newProps, const UpdateItem& u, int id) {
  Util::debug("update", [&] {
    Util::printMessage("updatePropsLocal %s %s\n", fspath.str().c_str(), pathText(path).c_str());
  });
  std::string thisRoot = thisRootName(fspath);
  // Unlike in updateArchiveLocal, the entry is computed when the queued step runs, from what is
  // recorded by then. The errors thrown by propsUpdated therefore come out of that step, not out
  // of the check of the arguments here.
  addPending(thisRoot, id, [fspath, thisRoot, path, newProps, u] {
    replaceInStoredArchive(fspath, thisRoot, path,
                           [&](const Archive& old, const Path::Path&) { return propsUpdated(old, newProps, u); });
  });
  return translatePathInArchive(getArchive(thisRoot), path).first;
}

void checkNoUpdatesLocal(const Fspath::Fspath& fspath, const Path::Path& path, const UpdateItem& u) {
  Util::debug("update", [&] {
    Util::printMessage("checkNoUpdatesLocal %s %s\n", fspath.str().c_str(), pathText(path).c_str());
  });
  auto [realPath, entry] = translatePathInArchive(getArchive(thisRootName(fspath)), path);
  // The state the disk should be in if nothing happened since u was found: the recorded entry with
  // u applied. It serves for the comparison and is not stored.
  Archive expected = applyUpdate(u, entry);
  BuildResult now = buildUpdate(expected, fspath, realPath, false);
  // Whatever is not NoChange counts, a scan error included. If u records new file contents and the
  // file has been edited again since, the comparison reports a change and the item fails.
  if (!std::holds_alternative<Common::NoChange>(now.item))
    throw Util::Transient("Destination updated during synchronization");
}

void markEqualLocal(const Fspath::Fspath& fspath, const ContentTree& tree) {
  std::string thisRoot = thisRootName(fspath);
  // All paths are worked into this local copy, which is stored once at the end. An exception on
  // the way leaves the stored archive without any of them.
  Archive archive = getArchive(thisRoot);
  std::vector<Path::Path> stash;
  Tree::iterWithPath(tree, Path::empty(), [](const Path::Path& p, const Name::Name& n) { return Path::child(p, n); },
                     [&](const Path::Path& path, const Common::UpdateContent& content) {
                       Util::debug("update", [&] {
                         Util::printMessage("markEqualLocal %s %s\n", fspath.str().c_str(), pathText(path).c_str());
                       });
                       UpdateItem u = Common::Change{content, {}};  // absent before: the default previous state
                       // Starts from the copy as left by the previous path, so entries recorded
                       // earlier in the loop are kept, along with directories invented for them.
                       auto [next, spelled] = updatePathInArchive(
                           archive, fspath, Path::empty(), path,
                           [&](const Archive& old, const Path::Path&) { return applyUpdate(u, old); });
                       archive = std::move(next);
                       // Uses the path in the archive's spelling, which can differ from the one in
                       // the tree.
                       Stasher::stashCurrentVersion(false, fspath, spelled);
                     });
  setArchive(thisRoot, std::move(archive));
}

// ---------------------------------------------------------------- client side

Lwt::Promise<std::pair<Path::Path, Archive>> updateArchive(const Common::Root& root, const Path::Path& path,
                                                           const UpdateItem& u, int id) {
  return declared().updateArchive(root, UpdateArchiveArg{path, u, id});
}

Lwt::Promise<Path::Path> replaceArchive(const Common::Root& root, const Path::Path& path, const Location& location,
                                        const Archive& archive, int id, bool verify) {
  return declared().replaceArchive(root, ReplaceArchiveArg{path, location, archive, id, verify});
}

Lwt::Promise<Path::Path> updateProps(const Common::Root& root, const Path::Path& path,
                                     const std::optional<Props::Props>& newProps, const UpdateItem& u, int id) {
  return declared().updateProps(root, UpdatePropsArg{path, newProps, u, id});
}

Lwt::Promise<void> checkNoUpdates(const Common::Root& root, const Path::Path& path, const UpdateItem& u) {
  return declared().checkNoUpdates(root, CheckNoUpdatesArg{path, u});
}

void markEqual(const Common::Root& root1, const Common::Root& root2, const ContentPairTree& equal) {
  size_t n = Tree::size(equal);
  Util::debug("update", [&] { Util::printMessage("Marking %d paths equal\n", static_cast<int>(n)); });
  // With nothing to mark, neither root is called, and the commands need not have been declared.
  if (n == 0) return;
  auto first = [](const Name::Name& l) { return l; };
  // Splits the tree of pairs into two of the same shape and names: the first content of each pair
  // goes to root1, the second to root2.
  ContentTree t1 = Tree::map(first, [](const auto& v) { return v.first; }, equal);
  ContentTree t2 = Tree::map(first, [](const auto& v) { return v.second; }, equal);
  const Commands& c = declared();
  std::vector<Lwt::Promise<void>> both;
  // Both commands are issued before the wait, so one root need not finish before the other is
  // asked.
  both.push_back(c.markEqual(root1, t1));
  both.push_back(c.markEqual(root2, t2));
  // Blocks until the joined promise is resolved, so the caller goes on after both roots have been
  // dealt with.
  Lwt_unix::run_until_resolved(Lwt_util::join_all(std::move(both)));
}

void markEqual(const ContentPairTree& equal) {
  auto [root1, root2] = Globals::roots();
  markEqual(root1, root2, equal);
}

void initMaintenanceCommands() {
  // Makes repeated calls harmless: the commands are declared once per process.
  if (commandsDeclared) return;
  commandsDeclared = true;
  Commands& c = commands();
  c.updateArchive = Remote::declareRootCmd<UpdateArchiveArg, UpdateArchiveRes>(
      "updateArchive", [](Fspath::Fspath root, UpdateArchiveArg a) {
        // The inner function refers to the handler's own root and a, so it has to run before the
        // handler returns. The same holds for the other commands below.
        return Lwt::wrap([&] {
          auto& [path, u, id] = a;
          return updateArchiveLocal(root, path, u, id);
        });
      });
  c.replaceArchive = Remote::declareRootCmd<ReplaceArchiveArg, Path::Path>(
      "replaceArchive", [](Fspath::Fspath root, ReplaceArchiveArg a) {
        return Lwt::wrap([&] {
          auto& [path, location, archive, id, verify] = a;
          return replaceArchiveLocal(root, path, location, archive, id, verify);
        });
      });
  c.updateProps = Remote::declareRootCmd<UpdatePropsArg, Path::Path>(
      "updateProps", [](Fspath::Fspath root, UpdatePropsArg a) {
        return Lwt::wrap([&] {
          auto& [path, newProps, u, id] = a;
          return updatePropsLocal(root, path, newProps, u, id);
        });
      });
  c.checkNoUpdates = Remote::declareRootCmd<CheckNoUpdatesArg, void>(
      "checkNoUpdates", [](Fspath::Fspath root, CheckNoUpdatesArg a) {
        return Lwt::wrap([&] { checkNoUpdatesLocal(root, a.first, a.second); });
      });
  c.markEqual = Remote::declareRootCmd<ContentTree, void>("markEqual", [](Fspath::Fspath root, ContentTree t) {
    return Lwt::wrap([&] { markEqualLocal(root, t); });
  });
}

}  // namespace Update
