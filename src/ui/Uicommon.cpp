/*
 * Takes a synchronization run from its command-line words to connected, agreeing replicas, and
 * supplies the texts and ignore patterns a user interface shows or builds for each item. init()
 * has to come first, since it fills the preference handles and the architecture command that the
 * rest reads. initializeRun then picks a profile and passes it to loadProfileAndConnect, which
 * layers profile, command line and answers into the global preferences before it installs the
 * roots. The describing functions work on reconciliation items, and their short forms take the
 * installed roots and archive state from Globals and Update, so they depend on that start-up.
 */
#include "ui/Uicommon.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "archive/Update.h"
#include "fs/FileKind.h"
#include "fs/Os.h"
#include "fs/Osx.h"
#include "fs/Props.h"
#include "paths/Case.h"
#include "paths/Fspath.h"
#include "paths/Name.h"
#include "paths/Pred.h"
#include "propagation/Files.h"
#include "propagation/Stasher.h"
#include "propagation/Xferhint.h"
#include "recon/Recon.h"
#include "remote/Lwt_unix.h"
#include "remote/Remote.h"
#include "startup/Clroot.h"
#include "startup/Globals.h"
#include "startup/ProjectInfo.h"
#include "startup/Trace.h"
#include "startup/Util.h"

namespace Uicommon {

namespace {
// Must stay above the usage strings: objects at namespace scope in one source file are initialized
// in the order they are defined, and those strings are concatenated from this one while the
// program starts.
const std::string n = ProjectInfo::programName;
}

const std::string usageHeader = "Usage: " + n + " [options]\n" + "    or " + n + " root1 root2 [options]\n" +
                                "    or " + n + " profilename [options]\n";

const std::string usageText = usageHeader + "\nOptions: ";

const std::string shortUsageText = usageHeader + "\n" + "For a list of options, type \"" + n + " -help\".\n" +
                                   "For a tutorial on basic usage, type \"" + n + " -doc tutorial\".\n" +
                                   "For other documentation, type \"" + n + " -doc topics\".\n";

// Rethrows the stored exception so that the handlers can sort it by type. Handlers are tried in
// order, so the specific ones stand before std::exception and the catch-all comes last. The
// pointer must not be null, as std::rethrow_exception requires an exception to throw.
std::string describeError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const Util::Interrupted&) {
    return "Terminated!";
  } catch (const Util::Fatal& e) {
    return "Fatal error: " + e.text();
  } catch (const Util::Transient& e) {
    return "Error: " + e.text();
  } catch (const std::exception& e) {
    return std::string("Uncaught exception ") + e.what();
  } catch (...) {
    return "Uncaught exception (unknown)";
  }
}

// ---------------------------------------------------------------- exit codes

int exitCode(bool someSkipped, bool someFailed) {
  // Failure is tested first because it outranks skipping: a run with both skipped and failed items
  // returns 2, not 1.
  if (someFailed) return exitFailed;
  if (someSkipped) return exitSkipped;
  return exitSuccess;
}

// ---------------------------------------------------------------- preferences

Prefs::Pref<bool> autoPref;
// Like the other handles in this group, it is only declared here and gets its registered
// preference when init() assigns it, so nothing may read one before init() has run.
Prefs::Pref<int> height;
Prefs::Pref<bool> reusewindows;
Prefs::Pref<bool> expert;
Prefs::Pref<std::string> label;
Prefs::Pref<std::string> key;
Prefs::Pref<std::string> repeat;
Prefs::Pref<int> retry;
Prefs::Pref<bool> confirmmerge;
Prefs::Pref<Prefs::StringList> rest;
Prefs::Pref<bool> testserver;
Prefs::Pref<bool> contactquietly;

// ---------------------------------------------------------------- describing items

namespace {

using Common::Direction;
using Common::FileKind;
using Common::ReplicaContent;
using Common::Status;

// Being noreturn lets the describing functions end in a call to it without returning a value. The
// status is printed as its enumerator's number, while the kind is printed by name.
[[noreturn]] void impossible(const char* what, const ReplicaContent& c) {
  throw std::logic_error(Util::format("%s: no text for a %s with status %d", what,
                                      Fileinfo::kindToString(c.kind).c_str(), static_cast<int>(c.status)));
}

}  // namespace

// Each text is padded to the same 8 characters, which itemLine relies on for its columns; a new
// text must keep that width. Unchanged is answered before the kind is looked at, so it is blank
// for absent objects too. Combinations without a text, such as a symlink with only its properties
// changed, break out of the switches and reach impossible().
std::string shortDescription(const ReplicaContent& c, bool archivesFound) {
  if (c.status == Status::Unchanged) return "        ";
  switch (c.kind) {
    case FileKind::FILE:
      switch (c.status) {
        case Status::Created: return archivesFound ? "new file" : "file    ";
        case Status::Modified: return "changed ";
        case Status::PropsChanged: return "props   ";
        default: break;
      }
      break;
    case FileKind::SYMLINK:
      switch (c.status) {
        case Status::Created: return archivesFound ? "new link" : "link    ";
        case Status::Modified: return "chgd lnk";
        default: break;
      }
      break;
    case FileKind::DIRECTORY:
      switch (c.status) {
        case Status::Created: return archivesFound ? "new dir " : "dir     ";
        case Status::Modified: return "chgd dir";
        case Status::PropsChanged: return "props   ";
        default: break;
      }
      break;
    case FileKind::ABSENT:
      if (c.status == Status::Deleted) return "deleted ";
      break;
  }
  impossible("shortDescription", c);
}

std::string shortDescription(const ReplicaContent& c) { return shortDescription(c, Update::archivesFound()); }

std::string longDescription(const ReplicaContent& c, const std::string& separator, bool archivesFound) {
  // Absent objects are settled first because they have no properties to describe: the result is
  // the bare word, without padding, separator or property text.
  if (c.kind == FileKind::ABSENT) {
    if (c.status == Status::Deleted) return "deleted";
    if (c.status == Status::Unchanged) return "absent";
    impossible("longDescription", c);
  }
  // Hides the preference of the same name for the rest of this function.
  std::string label;
  if (c.status == Status::Unchanged) {
    // The 10 characters of "unchanged " and a kind fitted to 7 give the 17 that the literal labels
    // below also have, so the separator falls in the same column.
    label = "unchanged " + Util::fitToWidth(Fileinfo::kindToString(c.kind), 7);
  } else {
    switch (c.kind) {
      case FileKind::FILE:
        switch (c.status) {
          case Status::Created: label = archivesFound ? "new file         " : "file             "; break;
          case Status::Modified: label = "changed file     "; break;
          case Status::PropsChanged: label = "changed props    "; break;
          default: impossible("longDescription", c);
        }
        break;
      case FileKind::SYMLINK:
        switch (c.status) {
          case Status::Created: label = archivesFound ? "new symlink      " : "symlink          "; break;
          case Status::Modified: label = "changed symlink  "; break;
          default: impossible("longDescription", c);
        }
        break;
      case FileKind::DIRECTORY:
        switch (c.status) {
          case Status::Created: label = archivesFound ? "new dir          " : "dir              "; break;
          case Status::Modified: label = "changed dir      "; break;
          case Status::PropsChanged: label = "dir props changed"; break;
          default: impossible("longDescription", c);
        }
        break;
      // Cannot be reached, since absent objects returned above; the case keeps the switch complete
      // over the kinds.
      case FileKind::ABSENT: impossible("longDescription", c);
    }
  }
  return label + separator + Props::describe(c.props);
}

std::string longDescription(const ReplicaContent& c, const std::string& separator) {
  return longDescription(c, separator, Update::archivesFound());
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when a direction is added. The throw after it covers a value outside the enumeration.
std::string directionArrow(Direction d) {
  switch (d) {
    case Direction::Conflict: return "<-?->";
    case Direction::Merge: return "<-M->";
    case Direction::Replica1ToReplica2: return "---->";
    case Direction::Replica2ToReplica1: return "<----";
  }
  throw std::logic_error("directionArrow: unknown direction");
}

std::pair<std::string, std::string> rootNames(size_t width, const std::pair<Common::Root, Common::Root>& roots) {
  const auto& [r1, r2] = roots;
  std::string a, b;
  // Two local roots would both read "local", so they are told apart by the parts of their paths
  // that differ. With one remote root, the host name is enough.
  if (Common::isLocal(r1) && Common::isLocal(r2)) {
    std::tie(a, b) = Fspath::differingParts(r1.fspath, r2.fspath);
  } else if (Common::isLocal(r1)) {
    a = "local";
    b = Common::rootHostName(r2);
  } else if (Common::isLocal(r2)) {
    a = Common::rootHostName(r1);
    b = "local";
  } else {
    // loadProfileAndConnect refuses a second remote root with a fatal error, so getting here means
    // that the caller passed a pair that did not come from a finished start-up.
    throw std::logic_error("rootNames: two remote roots");
  }
  return {Util::fitToWidth(a, width), Util::fitToWidth(b, width)};
}

std::string rootsHeader(const std::pair<Common::Root, Common::Root>& roots) {
  auto [a, b] = rootNames(12, roots);
  // The columns add up to 12 + 3 + 12 + 7 = 34 characters. The width of 12 is the one itemDetails
  // uses for its names as well.
  return Util::format("%s   %s       ", a.c_str(), b.c_str());
}

std::string rootsHeader() { return rootsHeader(Globals::roots()); }

// Leading names shared with the previous path become three blanks each, which makes a list look
// like an indented tree. After "a/b/c", the path "a/b/d" shares two names and gives six blanks and
// "d". After the same path, "a/b" gives three blanks and "b", because the last name is kept. Names
// are compared with Name::eq rather than as plain strings.
std::string pathDisplay(const Path::Path& previous, const Path::Path& path) {
  if (Path::isEmpty(path)) return "/";
  std::vector<Name::Name> prev = Path::components(previous);
  std::vector<Name::Name> cur = Path::components(path);
  // The last name is always written: an item listed after one of its own
  // descendants (conflicts sort first) would otherwise show up as blanks only.
  size_t shared = 0;
  while (shared + 1 < cur.size() && shared < prev.size() && Name::eq(prev[shared], cur[shared])) ++shared;
  std::string out(3 * shared, ' ');
  for (size_t i = shared; i < cur.size(); ++i) {
    // The slash goes only between names that are written; the blanks already stand for the shared
    // names and their slashes.
    if (i > shared) out += '/';
    out += cur[i].str();
  }
  return out;
}

// The text before the status is 25 characters wide in both branches: 8 + 1 + 5 + 1 + 8 + 2 for a
// difference, and the padded "error" literal otherwise. Changing one side means changing the
// other, or the status column shifts between rows.
std::string itemLine(const Path::Path& previous, const Common::ReconItem& item, const std::string& status) {
  std::string line;
  if (const auto* d = std::get_if<Common::Differ>(&item.replicas)) {
    line = shortDescription(d->left) + " " + directionArrow(d->direction.get()) + " " + shortDescription(d->right);
    line = line + "  " + status;
  } else {
    line = "         error           " + status;
  }
  return line + " " + pathDisplay(previous, item.path);
}

std::string itemDetails(const Common::ReconItem& item, const std::string& separator,
                        const std::pair<Common::Root, Common::Root>& roots) {
  if (const auto* e = std::get_if<Common::CannotSync>(&item.replicas))
    return Util::format("Error: %s\n", e->message.c_str());
  // Only the two alternatives are expected: std::get throws std::bad_variant_access if the item
  // holds neither CannotSync nor Differ.
  const auto& d = std::get<Common::Differ>(item.replicas);
  // The left content belongs to the first root and the right one to the second, so the pair must
  // be given in the order the item was reconciled in.
  auto [a, b] = rootNames(12, roots);
  return a + " : " + longDescription(d.left, separator) + "\n" + b + " : " + longDescription(d.right, separator);
}

std::string itemDetails(const Common::ReconItem& item, const std::string& separator) {
  return itemDetails(item, separator, Globals::roots());
}

// A list that consists of the empty path alone means that the whole replica was emptied and gets
// its own wording, as an empty path would print as a pair of quotes. Otherwise each path is quoted
// on its own line, indented by two blanks.
std::string emptiedWarning(const std::vector<Path::Path>& paths) {
  if (paths.size() == 1 && Path::isEmpty(paths.front()))
    return "The root of one of the replicas has been completely emptied.\n"
           "Duplia may delete everything in the other replica.";
  std::string list = Util::concatMap<Path::Path>(
      "\n  ", [](const Path::Path& p) { return "'" + Path::toString(p) + "'"; }, paths);
  return "The following paths have been completely emptied in one replica:\n  " + list +
         "\nDuplia may delete everything below these paths in the other replica.";
}

void showDifferences(const Common::ReconItem& item,
                     const std::function<void(const std::string&, const std::string&)>& output,
                     const std::function<void(const std::string&)>& errorDisplay, Uutil::ItemId id) {
  const auto* d = std::get_if<Common::Differ>(&item.replicas);
  // An item that could not be reconciled carries an error message and no contents, so there are no
  // two sides to compare.
  if (!d) {
    errorDisplay("Can't diff files: there was a problem during update detection");
    return;
  }
  // Both sides must be files now: one that was created or deleted on one side only is absent on
  // the other and is refused here, as are directories and symlinks.
  if (d->left.kind != FileKind::FILE || d->right.kind != FileKind::FILE) {
    errorDisplay("Can't diff: path doesn't refer to a file in both replicas");
    return;
  }
  auto [root1, root2] = Globals::roots();
  // Blocks until the diff is finished. A Util::Transient becomes a message for the user, so an
  // interface can go on with its item list; other exception types are not caught here.
  try {
    Lwt_unix::run_until_resolved(
        Files::diffFiles(root1, item.path, d->left.update, root2, item.path, d->right.update, output, id));
  } catch (const Util::Transient& e) {
    errorDisplay(e.text());
  }
}

// ---------------------------------------------------------------- ignore patterns

std::string quoteForPattern(std::string_view text) {
  // Commas and closing braces matter too: the text is wrapped in a brace group. The
  // arrow is split off before the glob is read, so its '>' needs the escape.
  constexpr std::string_view special = "*?[{},\\";
  // The braces make the text a group with one alternative, which is why a bare comma or closing
  // brace inside would change its meaning. For example, "a->b,c" becomes "{a-\>b\,c}".
  std::string out = "{";
  char previous = 0;
  for (char c : text) {
    if (special.find(c) != std::string_view::npos || (c == '>' && previous == '-')) out += '\\';
    out += c;
    // Keeps the character as it was read, not the backslash put in front of it, so the arrow test
    // looks at neighbours in the original text.
    previous = c;
  }
  return out + "}";
}

std::string ignorePathPattern(const Path::Path& path) { return "Path " + quoteForPattern(Path::toString(path)); }

namespace {
// The caller's name is passed in only to make the exception say which builder was given the root.
std::string lastName(const Path::Path& path, const char* who) {
  auto last = Path::lastComponent(path);
  if (!last) throw std::invalid_argument(std::string(who) + ": the root has no name");
  return last->str();
}
}  // namespace

std::string ignoreNamePattern(const Path::Path& path) {
  return "Name " + quoteForPattern(lastName(path, "ignoreNamePattern"));
}

std::string ignoreExtensionPattern(const Path::Path& path) {
  std::string name = lastName(path, "ignoreExtensionPattern");
  // The last dot counts, so "x.tar.gz" yields "Name {,.}*{.gz}". A name without a dot has no
  // extension, and the pattern then matches that name alone.
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "Name " + quoteForPattern(name);
  // A "*" does not match a leading dot, so the "{,.}" in front offers an empty alternative and a
  // dot; the pattern then covers hidden names with the same extension too.
  return "Name {,.}*" + quoteForPattern(std::string_view(name).substr(dot));
}

// The checks all come before the first change, so a refused pattern leaves preference, profile and
// server untouched. After them the order is memory, then profile, then server.
void addIgnorePattern(const std::string& pattern) {
  if (pattern == ignorePathPattern(Path::empty())) throw Util::Transient("Can't ignore the root path!");
  // File names may hold line breaks; written into the profile, one would start a
  // line of the name's choosing (another root, another pattern).
  if (pattern.find_first_of("\n\r") != std::string::npos)
    throw Util::Transient("Can't add an ignore pattern that contains a line break");
  // A line that no later run could load must not reach the profile.
  Pred::compilePattern(pattern);
  // The new list is built apart from the current one and then replaces it as a whole, with the new
  // pattern in front of the existing ones.
  const auto& pref = Pred::preference(Globals::ignore);
  Pred::PatternList updated;
  updated.push_back(pattern);
  updated.insert(updated.end(), pref.get().begin(), pref.get().end());
  pref.set(std::move(updated));
  // A profile that cannot be written is only a warning: the pattern holds for this run.
  Trace::status(Prefs::addPreferenceLine("ignore", pattern));
  // Comes after the preference is set, because what is sent to the server is the current state of
  // the preferences.
  Lwt_unix::run_until_resolved(Globals::propagatePrefs());
}

// ---------------------------------------------------------------- start-up

namespace {
// Decides whether loadProfileAndConnect resets the preferences or parses the command line. It
// turns false only at the very end of that function, so an attempt that throws leaves the next one
// still counting as the first.
bool isFirstRun = true;
// Empty until init() declares the command; architecture() calls through it.
Remote::RootCmd<std::monostate, std::pair<bool, bool>> architectureCmd;


// Ends the process through the interface; an exit callback that returns is not
// allowed to let the start-up go on as if nothing happened.
[[noreturn]] void endProcess(const StartupCallbacks& cb, int code) {
  if (cb.exit) cb.exit(code);
  std::exit(code);
}

// A start-up mistake of the user ends with 1, as a wrong command line does.
[[noreturn]] void reportStartupError(const StartupCallbacks& cb, const std::string& text) {
  if (cb.reportError) cb.reportError(text);
  endProcess(cb, 1);
}

// A missing callback counts the same as one that gives no answer: the user declined, so the
// process ends with code 0 rather than with an error.
std::string askRoot(const StartupCallbacks& cb, const std::function<std::optional<std::string>()>& ask) {
  std::optional<std::string> answer = ask ? ask() : std::nullopt;
  if (!answer) endProcess(cb, exitSuccess);
  return *answer;
}

// Follows symbolic links, since stat does, so a link to a regular file passes. Any failure of
// stat, such as a missing file, gives false.
bool regularFile(const std::string& file) {
  struct stat st;
  return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool directory(const std::string& file) {
  struct stat st;
  return ::stat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A profile is a file of the program's directory, so its name is a single name there.
bool isProfileName(const std::string& word) {
  try {
    Name::fromString(word);
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

// Why the profile named on the command line cannot be used, or none. A single word
// that is no profile is most often a root given alone: say that two are needed.
std::optional<std::string> profileProblem(const std::string& word, bool rootsGiven) {
  // The problems are tested from the word itself to the file it names: first whether it can be a
  // profile name at all, then whether such a file exists. rootsGiven changes the advice, because a
  // lone word is probably half of a pair of roots, while a word followed by two roots was meant as
  // a profile.
  const std::string program = ProjectInfo::programName;
  const std::string secondRoot = "\nTo synchronize it, give the other root too: " + program + " " + word + " ROOT2";
  if (!isProfileName(word)) {
    if (rootsGiven)
      return Util::format("%s is not the name of a profile: profiles are files in %s", word.c_str(),
                          Os::programDir().str().c_str());
    return "Only one root was given (" + word + "), but a run synchronizes two." + secondRoot +
           "\n(or name a profile that holds both roots: " + program + " PROFILENAME)";
  }
  std::string file = Prefs::profilePath(word);
  if (regularFile(file)) return std::nullopt;
  std::string text = Util::format("Profile %s does not exist", file.c_str());
  // The profile is looked up in the program's directory, but this test takes the word relative to
  // the current directory. So a user in the parent of "docs" who types just "docs" is told that it
  // is a directory and needs a second root.
  if (!rootsGiven && directory(word)) text += "\n" + word + " is a directory, not a profile." + secondRoot;
  return text;
}

// Whether the program's directory holds a file matching "*.prf" (a leading dot is
// not matched by "*").
bool someProfileExists() {
  return Util::convertErrorsToFatal("listing files", [] {
    const Fspath::Fspath& dir = Os::programDir();
    Fspath::DirHandle handle = Fspath::openDirectory(dir);
    while (true) {
      // readdir returns null both at the end of the directory and on an error, and leaves errno
      // alone at the end. Clearing it before each call is what lets the test below tell the two
      // apart.
      errno = 0;
      struct dirent* entry = ::readdir(handle.get());
      if (!entry) {
        if (errno != 0) Util::throwSystemError("readdir", dir.str());
        return false;
      }
      std::string_view name = entry->d_name;
      // More than 4 characters means that something stands before ".prf". Only the name is
      // examined, and the first match ends the search.
      if (name.size() > 4 && name.front() != '.' && Util::endsWith(name, ".prf")) return true;
    }
  });
}

// The working files of an external merge must never be synchronized.
const std::string mergeIgnorePattern = "Name .dupliamerge*";

// Runs on every profile load, so it looks for the pattern first and adds it at most once.
// loadProfileAndConnect calls it before agreeOnArchitecture, whose final step then sends the
// extended list to the server.
void addMergeIgnorePattern() {
  const auto& pref = Pred::preference(Globals::ignore);
  const Pred::PatternList& current = pref.get();
  if (std::find(current.begin(), current.end(), mergeIgnorePattern) != current.end()) return;
  Pred::PatternList updated;
  updated.push_back(mergeIgnorePattern);
  updated.insert(updated.end(), current.begin(), current.end());
  pref.set(std::move(updated));
}

// Shows the roots in three forms: as given, as parsed, and in canonical order. The last needs
// installed roots, so the call has to come after installRoots.
void debugPrintRoots() {
  Util::debug("startup", [] {
    std::string out = "Roots: \n";
    for (const std::string& r : Globals::root.get()) out += Util::format("        %s\n", r.c_str());
    out += "  i.e. \n";
    for (const std::string& r : Globals::root.get())
      out += Util::format("        %s\n", Clroot::commandLineRootToString(Clroot::parseRoot(r)).c_str());
    out += "  i.e. (in canonical order)\n";
    for (const Common::Root& r : Globals::rootsInCanonicalOrder())
      out += Util::format("       %s\n", Common::rootToString(r).c_str());
    out += "\n";
    Util::printMessageText(out);
  });
}

// Case mode, property handling and resource forks depend on what both hosts run;
// the server must then receive the values decided here.
Lwt::Promise<void> agreeOnArchitecture() {
  // Asks the hosts of all roots, the local one included, and combines the answers once they have
  // all arrived.
  auto answers = Globals::allRootsMap([](const Common::Root& r) { return architecture(r); });
  return Lwt::bind(answers, [](const std::vector<std::pair<bool, bool>>& archs) {
    // allWin starts true and is cleared by the first host that does not run Windows. With a
    // Windows and a Linux host, someWin is true and allWin false, so case and property handling
    // follow Windows although only one side runs it.
    bool someWin = false, allWin = true, someMac = false;
    for (auto [win, mac] : archs) {
      someWin = someWin || win;
      allWin = allWin && win;
      someMac = someMac || mac;
    }
    // One Windows or Mac host is enough to change the case mode for both replicas. This must come
    // before the paths are merged below, which compares names under the mode set here.
    Case::init(someWin || someMac);
    Props::initPlatform(someWin);
    Osx::init(someMac);
    Update::someHostIsRunningWindows.set(someWin);
    Update::allHostsAreRunningWindows.set(allWin);
    // Only now do names compare as they will for the run.
    Globals::path.set(Globals::mergePaths(Globals::path.get()));
    // Last on purpose: it carries the two Windows settings and the merged paths to the server
    // along with the other preferences.
    return Globals::propagatePrefs();
  });
}

// Every host validates its backup preferences and prepares its backup directory before
// any replica is scanned, so that a backup location that cannot be written stops the
// run before anything is replaced.
void initializeBackups() {
  Lwt_unix::run_until_resolved(Globals::allRootsIter([](const Common::Root& r) { return Stasher::initBackups(r); }));
}

}  // namespace

bool firstRun() { return isFirstRun; }
void resetFirstRun() { isFirstRun = true; }

// One word is a profile, two are roots and three are a profile followed by two roots: "p /a /b"
// gives profile "p" with roots "/a" and "/b". No words at all still give a value, with both
// members empty, which differs from the empty optional for too many words.
std::optional<AnonymousArguments> splitAnonymousArguments(const std::vector<std::string>& words) {
  AnonymousArguments a;
  switch (words.size()) {
    case 0: break;
    case 1: a.profile = words[0]; break;
    case 2: a.roots = {words[0], words[1]}; break;
    case 3:
      a.profile = words[0];
      a.roots = {words[1], words[2]};
      break;
    default: return std::nullopt;
  }
  return a;
}

// The order matters: agreeOnArchitecture unpacks the pair as Windows first, Mac second, and two
// equal types would hide a swap from the compiler.
std::pair<bool, bool> localArchitecture() { return {Util::osType() == Util::OsType::Win32, Osx::isMacOSX()}; }

Lwt::Promise<std::pair<bool, bool>> architecture(const Common::Root& root) {
  return architectureCmd(root, std::monostate{});
}

void loadProfileAndConnect(const std::string& name, const StartupCallbacks& cb) {
  // A later load starts from the defaults, so that settings of the previous profile do not leak
  // into the new one.
  if (!isFirstRun) Prefs::resetToDefaults();

  // Has to be set before loadProfile, which takes no argument and is told the profile only this
  // way.
  Prefs::profileName = name;
  if (!regularFile(Prefs::profilePath(name))) Prefs::addCommentLine("Duplia preferences file");

  Util::debug("startup", [] { Util::printMessage("about to load prefs\n"); });
  Prefs::loadProfile();

  if (isFirstRun) {
    Util::debug("startup", [] { Util::printMessage("about to parse command line\n"); });
    // Parsed after the profile, so the command line is applied on top of it, and only on the first
    // load.
    Prefs::parseCommandLine(usageText);
  }

  Util::debug("startup", [] { Prefs::printAll(); });
  Trace::openLog();

  if (Globals::root.get().empty()) {
    std::string r1 = askRoot(cb, cb.getFirstRoot);
    std::string r2 = askRoot(cb, cb.getSecondRoot);
    // The list holds the second root first, the same order in which initializeRun stores roots
    // from the command line. The profile lines are written in the order the user answered.
    Globals::root.set({r2, r1});
    Prefs::addPreferenceLine("root", r1);
    Prefs::addPreferenceLine("root", r2);
  }

  if (isFirstRun && !contactquietly.get() && cb.displayWaitMessage) cb.displayWaitMessage();

  // The local replica's changed large files are digested while the server starts.
  Globals::setLocalRootBesideRemoteHook(
      [](const Fspath::Fspath& local) { Update::startWarmup(local, Globals::path.get()); });
  // Its destructor clears the hook when this function is left, also when installRoots throws, so a
  // later installation does not trigger this warm-up unasked.
  struct Unhook {
    ~Unhook() { Globals::setLocalRootBesideRemoteHook(nullptr); }
  } unhook;
  Lwt_unix::run_until_resolved(Globals::installRoots(cb.terminalInteraction));

  const std::vector<Common::Root>& roots = Globals::allRoots();
  // Counted from the installed roots, because only now is it known which are local. None, one or
  // several remote roots lead to different handling below.
  size_t remote = static_cast<size_t>(std::count_if(roots.begin(), roots.end(),
                                                    [](const Common::Root& r) { return !Common::isLocal(r); }));
  // Copying from a file already in the target replica is how moved files travel
  // between hosts cheaply; between two local roots a direct copy is just as cheap.
  if (remote == 0) Xferhint::xferbycopying.set(false);
  if (remote > 1) throw Util::Fatal("cannot synchronize more than one remote root");

  // The single empty path stands for the root itself, so without a path preference the whole
  // replica is synchronized.
  if (Globals::path.get().empty()) Globals::path.set({Path::empty()});

  Globals::expandWildcardPaths();
  Update::setRootsName();
  debugPrintRoots();
  Recon::checkPreferredRoot();
  addMergeIgnorePattern();

  // The case mode, property handling and path list are settled on both hosts by this step, so the
  // overlap check and the backup preparation after it see their final values.
  Lwt_unix::run_until_resolved(agreeOnArchitecture());
  Globals::checkRootsDoNotOverlap();

  initializeBackups();

  // Reached only when every step above succeeded.
  isFirstRun = false;
}

void initializeRun(const StartupCallbacks& cb) {
  // Comes first because the profile search below opens this directory.
  Os::createProgramDir();

  std::optional<AnonymousArguments> anonymous;
  {
    // This early scan serves only to find the words that are not options; the options themselves
    // take effect later, when loadProfileAndConnect parses the command line after the profile.
    auto scanned = Prefs::scanCommandLine(usageText);
    auto it = scanned.find("rest");
    std::vector<std::string> words;
    // The scan yields the words last one first, so they are copied backwards to get the order in
    // which they were typed.
    if (it != scanned.end()) words.assign(it->second.rbegin(), it->second.rend());
    anonymous = splitAnonymousArguments(words);
  }
  if (!anonymous)
    reportStartupError(cb, Util::format("%s was invoked incorrectly (too many roots)", ProjectInfo::programName));
  // Stored second root first, to match the order loadProfileAndConnect uses for roots it has asked
  // for.
  if (!anonymous->roots.empty()) Globals::root.set({anonymous->roots[1], anonymous->roots[0]});

  Util::debug("startup", [&] {
    Util::printMessage("%s, version %s\n\n", ProjectInfo::programName, ProjectInfo::programVersion);
    Util::printMessage("initializing UI\n");
    if (anonymous->profile)
      Util::printMessage("Profile '%s' given on command line\n", anonymous->profile->c_str());
    else
      Util::printMessage("No profile given on command line\n");
    const auto& r = Globals::root.get();
    if (r.size() == 2)
      Util::printMessage("Roots '%s' and '%s' given on command line\n", r[0].c_str(), r[1].c_str());
    else
      Util::printMessage("No roots given on command line\n");
  });

  std::string profile;
  // A profile named on the command line is checked and used. Without one, the user is asked only
  // if no roots were given and some profile exists; the directory is not searched when roots are
  // present. In the remaining cases the run uses "default", so two bare roots also load that
  // profile.
  if (anonymous->profile) {
    if (auto problem = profileProblem(*anonymous->profile, !anonymous->roots.empty()))
      reportStartupError(cb, *problem);
    profile = *anonymous->profile;
  } else if (anonymous->roots.empty() && someProfileExists()) {
    std::optional<std::string> answer = cb.getProfile ? cb.getProfile() : std::nullopt;
    if (!answer) endProcess(cb, exitSuccess);
    profile = *answer;
  } else {
    profile = "default";
  }

  loadProfileAndConnect(profile, cb);

  // Getting this far means that the roots were installed and the hosts answered, which is what
  // this preference checks. It leaves before the commit logs are looked at.
  if (testserver.get()) endProcess(cb, exitSuccess);

  Lwt_unix::run_until_resolved(Files::checkCommitLogs(Globals::allRoots()));
}

// Assigns the handles defined above, so it must run once before initializeRun or any function that
// reads them.
void init() {
  autoPref = Prefs::createBool("auto", false, "automatically accept default actions",
                               "When set, the interactive review passes over every item whose direction is "
                               "already decided and stops only at conflicts and errors.");
  height = Prefs::createInt("height", 20, "height (in lines) of main window in graphical interface",
                            "The height of the main window of a graphical interface. This version has "
                            "only the text interface: the value is accepted and has no effect.");
  reusewindows = Prefs::createBool("reusewindows", false, "*reuse top-level windows instead of making new ones",
                                   "");
  Prefs::addAlias(reusewindows, "rw");
  expert = Prefs::createBool("expert", false, "*Enable some developers-only functionality in the UI", "");
  label = Prefs::createString("label", "", "provide a descriptive string label for this profile",
                              "Used in a profile to provide a descriptive string documenting its settings. "
                              "A graphical interface would show it when listing profiles; here it has no "
                              "effect.");
  key = Prefs::createString("key", "", "define a keyboard shortcut for this profile",
                            "Used in a profile to define a numeric key (0-9) that a graphical interface "
                            "would use to select it; here it has no effect.");
  repeat = Prefs::createString("repeat", "", "synchronize repeatedly (text interface only)",
                               "Setting this preference to a number of seconds causes the text interface to "
                               "synchronize in batch mode, sleep that long, and synchronize again, for ever "
                               "(until an error or the interrupt key ends it).");
  retry = Prefs::createInt("retry", 0, "re-try failed synchronizations N times (text interface only)",
                           "Setting this preference to N causes the text interface to run the whole "
                           "synchronization again, up to N more times, while some items fail.");
  confirmmerge = Prefs::createBool("confirmmerge", true, "ask for confirmation before commiting results of a merge",
                                   "When set, the interface shows the result of every external merge and asks "
                                   "before installing it in both replicas; the merge works on temporary "
                                   "copies, so answering no leaves both replicas as they were. Batch mode "
                                   "never asks.");
  // The name is also a key: initializeRun looks up the anonymous words as "rest" in the result of
  // the command-line scan, so both places must agree.
  rest = Prefs::createStringList("rest", "*roots or profile name", "");
  testserver = Prefs::createBool("testserver", false, "exit immediately after the connection to the server",
                                 "Contacts the hosts of both roots, asks them what they run, and exits with code 0 "
                                 "when all of that worked, without synchronizing anything: a check of an "
                                 "installation. Give it on the command line, not in a profile.");
  Prefs::addAlias(testserver, "testServer");
  contactquietly = Prefs::createBool("contactquietly", false,
                                     "Suppress the 'contacting server' message during startup",
                                     "When set, start-up does not announce that it is contacting the "
                                     "hosts of the roots.");
  // The handler ignores the root's path and the empty argument, since the answer concerns the host
  // and not the replica. It runs on the host of the root asked about, so each host reports its own
  // system.
  architectureCmd = Remote::declareRootCmd<std::monostate, std::pair<bool, bool>>(
      "architecture", [](Fspath::Fspath, std::monostate) { return Lwt::return_(localArchitecture()); });
}

}  // namespace Uicommon
