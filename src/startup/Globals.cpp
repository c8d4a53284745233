/*
 * Holds the two replica roots of a run and answers which paths are synchronized, ignored or
 * merged. init registers the preferences and the remote command, and comes before the rest.
 * installRoots then parses both root texts, canonizes them side by side and stores the pair in
 * installedRoots, which the overlap check, the wildcard expansion and the per-root helpers read.
 * That pair stays in the user's order; the per-root helpers work on a sorted copy, and those that
 * return results turn them back afterwards.
 */
#include "startup/Globals.h"

#include <string_view>

#include "fs/Os.h"
#include "paths/Case.h"
#include "paths/Fspath.h"
#include "paths/Name.h"
#include "remote/Lwt_unix.h"
#include "remote/Connect.h"
#include "remote/Remote.h"
#include "startup/Util.h"

namespace Globals {

Prefs::Pref<Prefs::StringList> root;
Prefs::Pref<std::vector<Path::Path>> path;
Prefs::Pref<bool> batch;
Pred::Pred ignore;
Pred::Pred ignorenot;
Pred::Pred merge;
Pred::Pred mergebatch;

namespace {

// Either empty or exactly two roots; setInstalledRoots refuses other sizes.
std::vector<Common::Root> installedRoots;
RemoteCanonizer remoteCanonizer;
LocalRootHook localRootBesideRemote;

using PrefValues = std::vector<std::pair<std::string, std::string>>;
::Remote::HostCmd<PrefValues, void> installPrefsCmd;

// A local root is finished before the call returns, hook included, while a remote one may still be
// connecting.
Lwt::Promise<Common::Root> canonize(const std::string& text, const Clroot::CommandLineRoot& clroot,
                                    const TermInteraction& interaction, bool otherIsRemote) {
  if (const auto* local = std::get_if<Clroot::LocalRoot>(&clroot)) {
    Common::Root r{Common::Local{}, Fspath::canonicalize(local->path)};
    ::Remote::registerServedRoot(r.fspath);
    if (otherIsRemote && localRootBesideRemote) localRootBesideRemote(r.fspath);
    return Lwt::return_(r);
  }
  if (!remoteCanonizer) return ::Remote::canonizeRoot(text, clroot, interaction);
  return remoteCanonizer(text, clroot, interaction);
}

constexpr const char* relativeAdvice = "give a path relative to the roots, such as dir/file";

// Why a `path` value names nothing inside the replicas, in the user's words.
std::string refusal(const std::string& text) {
  // Runs only after Path::fromString has rejected the text, so it looks for the reason and not for
  // validity. After the NUL test, the first offending component from the left decides: ./.. is
  // refused for its "." and not for its "..".
  if (text.find('\0') != std::string::npos) return "it contains a NUL byte";
  // The bound is inclusive so that an empty component after a final slash is visited too. For
  // a/../b the passes see a at 0 to 1, then .. at 2 to 4. After the last component begin becomes
  // size + 1, which ends the loop.
  for (size_t begin = 0; begin <= text.size();) {
    size_t end = std::min(text.find('/', begin), text.size());
    std::string_view component = std::string_view(text).substr(begin, end - begin);
    if (component == "..") return std::string("\"..\" would lead outside the replicas; ") + relativeAdvice;
    if (component == "." && (text == "." || text == "./"))
      return "\".\" is the root itself: without any -path option the whole replicas are synchronized";
    if (component == ".") return "\".\" components are not allowed: write the path without them";
    begin = end + 1;
  }
  return std::string("it is not a path inside the replicas; ") + relativeAdvice;
}

// The exception type from Path::fromString selects the message: Util::Transient is reported as an
// absolute path, std::invalid_argument goes to refusal. Both leave here as Prefs::IllegalValue.
Path::Path restrictionPath(const std::string& text) {
  auto refused = [&text](const std::string& why) {
    return Prefs::IllegalValue("Cannot synchronize -path " + text + ": " + why);
  };
  try {
    return Path::fromString(text);
  } catch (const Util::Transient&) {
    throw refused(std::string("it is an absolute path; ") + relativeAdvice);
  } catch (const std::invalid_argument&) {
    throw refused(refusal(text));
  }
}

}  // namespace

void setRemoteCanonizer(RemoteCanonizer canonizer) { remoteCanonizer = std::move(canonizer); }

void setLocalRootBesideRemoteHook(LocalRootHook hook) { localRootBesideRemote = std::move(hook); }

// A root that cannot be parsed or canonized here fails the promise at once, without
// waiting for the other root's connection.
Lwt::Promise<void> installRoots(TermInteraction interaction) {
  return Lwt::apply([&] {
    const Prefs::StringList& values = root.get();
    if (values.size() != 2) {
      std::string shown;
      for (const std::string& v : values) shown += (shown.empty() ? "" : ", ") + v;
      throw Util::Fatal(Util::format("Wrong number of roots: 2 expected, but %d provided (%s)\n(Maybe you gave "
                                     "roots both on the command line and in the profile?)",
                                     static_cast<int>(values.size()), shown.c_str()));
    }
    // The list is most recent first: the root given first is the last value.
    std::string first = values[1], second = values[0];
    // Both texts are parsed before either root is canonized, so a syntax error in the second one
    // shows before a connection is started for the first.
    Clroot::CommandLineRoot clFirst = Clroot::parseRoot(first);
    Clroot::CommandLineRoot clSecond = Clroot::parseRoot(second);
    auto isLocal = [](const Clroot::CommandLineRoot& c) { return std::holds_alternative<Clroot::LocalRoot>(c); };
    // True when exactly one root is local. With two local or two remote roots the hook is not
    // called.
    const bool oneRemote = isLocal(clFirst) != isLocal(clSecond);
    Lwt::Promise<Common::Root> p1 = canonize(first, clFirst, interaction, oneRemote);
    Lwt::Promise<Common::Root> p2 = canonize(second, clSecond, interaction, oneRemote);
    // The callbacks can run after installRoots has returned, so they capture p2 and r1 by value.
    // installedRoots is assigned only when both roots have succeeded; a failure leaves its earlier
    // content.
    return Lwt::bind(p1, [p2](const Common::Root& r1) {
      return Lwt::bind(p2, [r1](const Common::Root& r2) {
        installedRoots = {r1, r2};
        return Lwt::return_();
      });
    });
  });
}

// An empty list is accepted and clears the installed roots.
void setInstalledRoots(std::vector<Common::Root> roots) {
  if (roots.size() != 2 && !roots.empty()) throw std::logic_error("Globals.setInstalledRoots");
  installedRoots = std::move(roots);
}

std::pair<Common::Root, Common::Root> roots() {
  if (installedRoots.size() != 2) throw std::logic_error("Globals.roots: the roots are not installed");
  return {installedRoots[0], installedRoots[1]};
}

// Refers to the stored vector itself, so what a caller holds changes when roots are installed
// again.
const std::vector<Common::Root>& allRoots() { return installedRoots; }

std::vector<Common::Root> rootsInCanonicalOrder() { return Common::sortRoots(installedRoots); }

std::vector<std::string> hostNames() {
  std::vector<std::string> names;
  for (const Common::Root& r : installedRoots)
    names.push_back(Common::isLocal(r) ? std::string() : Common::remoteHost(r)->host);
  return names;
}

namespace {

// The path of `inner` inside `outer`: empty for the same directory, none when it is
// not inside.
std::optional<Path::Path> pathInside(const Fspath::Fspath& outer, const Fspath::Fspath& inner) {
  const std::string& o = outer.str();
  const std::string& i = inner.str();
  if (Case::equal(o, i)) return Path::empty();
  // A root directory already ends with its separator.
  std::string prefix = Fspath::isRootDirectory(o) ? o : o + "/";
  // The separator at the end of prefix keeps siblings apart: with outer /home/a the prefix is
  // /home/a/, so /home/ab is not inside, while /home/a/b/c gives b/c.
  if (i.size() <= prefix.size() || !Case::equal(std::string_view(i).substr(0, prefix.size()), prefix))
    return std::nullopt;
  return Path::fromString(std::string_view(i).substr(prefix.size()));
}

// Whether the scan of a replica reaches the path: some `path` value lies inside it, or
// leads down to it with nothing on the way ignored.
bool scanReaches(const Path::Path& target) {
  // For the target b/c, the value b/c/d shares both names and reaches it, b/x differs at the
  // second name and does not, and b is followed down by testing b/c against the ignore patterns.
  // An empty value starts at the root and tests b, then b/c.
  const std::vector<Name::Name> steps = Path::components(target);
  for (const Path::Path& p : path.get()) {
    const std::vector<Name::Name> start = Path::components(p);
    size_t common = 0;
    while (common < start.size() && common < steps.size() && Name::eq(start[common], steps[common])) ++common;
    if (common == steps.size()) return true;  // p is the path or lies inside it
    if (common < start.size()) continue;      // p leads elsewhere
    Path::Path on = p;
    bool ignored = false;
    for (size_t k = common; k < steps.size() && !ignored; ++k) {
      on = Path::child(on, steps[k]);
      ignored = shouldIgnore(on);
    }
    if (!ignored) return true;
  }
  return false;
}

}  // namespace

// Call this after the path and ignore preferences are set, since scanReaches reads them. Both
// roots are tried as the outer one: for /data and /data/backup the first pass finds backup, and
// the second finds nothing because /data is shorter.
void checkRootsDoNotOverlap() {
  if (installedRoots.size() != 2) throw std::logic_error("Globals.checkRootsDoNotOverlap: the roots are not installed");
  const Common::Root& r1 = installedRoots[0];
  const Common::Root& r2 = installedRoots[1];
  // Paths on two hosts cannot be compared; two remote roots are refused elsewhere.
  if (!Common::isLocal(r1) || !Common::isLocal(r2)) return;
  for (const auto& [outer, inner] : {std::pair(&r1, &r2), std::pair(&r2, &r1)}) {
    std::optional<Path::Path> below = pathInside(outer->fspath, inner->fspath);
    if (!below) continue;
    if (Path::isEmpty(*below))
      throw Util::Fatal(Util::format("The roots overlap: both are the directory %s.\n"
                                     "Give two different directories to synchronize.",
                                     outer->fspath.str().c_str()));
    if (!scanReaches(*below)) continue;
    throw Util::Fatal(Util::format(
        "The roots overlap: %s lies inside the other root, %s.\n"
        "Each run would copy that replica into itself once more.\n"
        "Give two separate directories, or keep %s out of %s with an ignore pattern.",
        inner->fspath.str().c_str(), outer->fspath.str().c_str(), Path::toString(*below).c_str(),
        outer->fspath.str().c_str()));
  }
}

namespace detail {

// Equal roots count as ordered, and so does an empty list. As no more than two roots are
// installed, one reversal in reverseRootsIfNeeded undoes the sort.
bool installedInCanonicalOrder() {
  for (size_t i = 1; i < installedRoots.size(); ++i)
    if (Common::compareRoots(installedRoots[i - 1], installedRoots[i]) > 0) return false;
  return true;
}

bool someRootIsRemote() {
  for (const Common::Root& r : installedRoots)
    if (!Common::isLocal(r)) return true;
  return false;
}

Lwt::Promise<void> delayBefore(const Common::Root& r) {
  if (!Common::isLocal(r) || !someRootIsRemote()) return Lwt::return_();
  // One wait here and four in the loop make five. They are chained, so each starts only after the
  // one before it has ended.
  Lwt::Promise<void> p = Lwt_unix::sleep_for(0.0);
  for (int i = 1; i < 5; ++i) p = Lwt::bind(p, [] { return Lwt_unix::sleep_for(0.0); });
  return p;
}

}  // namespace detail

// The new list is built aside and set at the end, so a failure leaves the preference unchanged.
void expandWildcardPaths() {
  std::vector<Common::Root> canonical = rootsInCanonicalOrder();
  if (canonical.empty()) throw std::logic_error("Globals.expandWildcardPaths: the roots are not installed");
  std::optional<Fspath::Fspath> base;
  // base stays empty when the first canonical root is remote. That is an error only once a
  // wildcard turns up; plain paths pass through.
  if (Common::isLocal(canonical.front())) base = canonical.front().fspath;
  std::vector<Path::Path> expanded;
  for (const Path::Path& p : path.get()) {
    Util::debug("globals",
                [&] { Util::printMessage("Checking path '%s' for expansions\n", Path::toString(p).c_str()); });
    std::optional<Name::Name> last = Path::lastComponent(p);
    if (!last || last->str() != "*") {
      expanded.push_back(p);
      continue;
    }
    Util::debug("globals", [&] { Util::printMessage("Expanding path %s\n", Path::toString(p).c_str()); });
    if (!base)
      throw Util::Fatal(Util::format("Path %s ends with *, %s", Path::toString(p).c_str(),
                                     "but first root (after canonizing) is non-local"));
    Path::Path parent = Path::parent(p);
    for (const Name::Name& child : Os::listChildren(*base, parent)) expanded.push_back(Path::child(parent, child));
  }
  path.set(std::move(expanded));
}

std::vector<Path::Path> mergePaths(std::vector<Path::Path> paths) {
  // Sorted by components, a path is followed at once by every path inside it, and the
  // stable sort keeps the first of equal ones in front.
  std::vector<std::pair<std::vector<Name::Name>, size_t>> sorted;
  // Sorting by names and not by text matters: as text, a-b would come between a and a/b because
  // '-' is below '/', and a/b would then be compared with the wrong path. The index leads back to
  // the given order.
  sorted.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) sorted.emplace_back(Path::components(paths[i]), i);
  auto less = [](const Name::Name& a, const Name::Name& b) { return Name::compare(a, b) < 0; };
  std::stable_sort(sorted.begin(), sorted.end(), [&](const auto& a, const auto& b) {
    return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(), b.first.end(), less);
  });
  std::vector<bool> keep(paths.size(), false);
  // The last kept path is the only one that needs testing. For a/b, c, a the sorted order is a,
  // a/b, c: a is kept and covers a/b, c is kept, and the result in given order is c, a. An empty
  // path sorts first and covers all others.
  const std::vector<Name::Name>* cover = nullptr;
  for (const auto& [names, index] : sorted) {
    // The size test has to come first: std::equal reads as many names as cover has and would run
    // past the end of a shorter path.
    bool inside = cover && cover->size() <= names.size() &&
                  std::equal(cover->begin(), cover->end(), names.begin(), Name::eq);
    if (inside) {
      Util::debug("globals", [&] {
        Util::printMessage("Path %s is already synchronized with another path\n", Path::toString(paths[index]).c_str());
      });
      continue;
    }
    keep[index] = true;
    // names refers to the element inside sorted, which no longer changes, so the pointer stays
    // valid. Binding by value in the loop would leave it dangling.
    cover = &names;
  }
  std::vector<Path::Path> out;
  for (size_t i = 0; i < paths.size(); ++i)
    if (keep[i]) out.push_back(std::move(paths[i]));
  return out;
}

Lwt::Promise<void> propagatePrefs() {
  // The values are taken once, before a host is contacted, so remote hosts get the same set. init
  // must have declared installPrefsCmd by then.
  PrefValues values = Prefs::dumpValues();
  return allRootsIter([values](const Common::Root& r) {
    if (const auto* remote = Common::remoteHost(r)) return installPrefsCmd(remote->host, values);
    return Lwt::return_();
  });
}

bool shouldIgnore(const Path::Path& p) {
  // Patterns select paths inside the replicas; "Path *" or "Regex .*" also match the
  // empty text, and an ignored root would make a run that synchronizes nothing look
  // like one that found nothing to do.
  if (Path::isEmpty(p)) return false;
  const std::string& s = Path::toString(p);
  return Pred::test(ignore, s) && !Pred::test(ignorenot, s);
}

// Starts a descent with the prefix state of both pattern sets for dir. ignoreScopeOfChild carries
// it down one level, and shouldIgnoreChild takes the scope of the directory that holds the entry,
// not of the entry itself.
IgnoreScope ignoreScope(const Path::Path& dir) {
  const std::string& s = Path::toString(dir);
  return {Pred::prefix(ignore, s), Pred::prefix(ignorenot, s)};
}

IgnoreScope ignoreScopeOfChild(const IgnoreScope& dir, const Path::Path& child, const Name::Name& name) {
  const std::string& s = Path::toString(child);
  return {Pred::childPrefix(ignore, dir.ignore, s, name.str()),
          Pred::childPrefix(ignorenot, dir.ignorenot, s, name.str())};
}

bool shouldIgnoreChild(const IgnoreScope& dir, const Path::Path& child, const Name::Name& name) {
  // A child's path is never empty: the root's exception does not arise.
  const std::string& s = Path::toString(child);
  return Pred::testChild(ignore, dir.ignore, s, name.str()) &&
         !Pred::testChild(ignorenot, dir.ignorenot, s, name.str());
}

// mergebatch counts in both modes, merge only outside batch mode, because its command needs a
// confirmation.
bool shouldMerge(const Path::Path& p) {
  const std::string& s = Path::toString(p);
  return Pred::test(mergebatch, s) || (!batch.get() && Pred::test(merge, s));
}

// Outside batch mode a merge pattern wins and mergebatch is the fallback. In batch mode merge is
// not consulted at all. A miss in mergebatch reaches the caller.
std::string mergeCommand(const Path::Path& p) {
  const std::string& s = Path::toString(p);
  if (batch.get()) return Pred::assoc(mergebatch, s);
  try {
    return Pred::assoc(merge, s);
  } catch (const Util::NotFound&) {
    return Pred::assoc(mergebatch, s);
  }
}

void init() {
  root = Prefs::createStringList(
      "root", "root of a replica",
      "Each use of this preference names the root of one of the replicas to synchronize. Exactly two roots "
      "are needed, on the command line or in the profile; a root is a local directory or a remote one written "
      "as protocol://[user@]host[:port]/path.");
  path = Prefs::createPreference<std::vector<Path::Path>>(
      "path", {}, "path to synchronize",
      "When one or more path preferences are given, only those paths (and everything below them) are "
      "synchronized, instead of both replicas entirely. Each path is relative to the roots. A path whose last "
      "component is * stands for every child of its parent directory in the first root.",
      [](const std::vector<Path::Path>& current, const std::string& text) {
        std::vector<Path::Path> next = current;
        next.push_back(restrictionPath(text));
        return next;
      },
      [](const std::vector<Path::Path>& paths) {
        Prefs::StringList out;
        for (const Path::Path& p : paths) out.push_back(Path::toString(p));
        return out;
      });
  batch = Prefs::createBool(
      "batch", false, "batch mode: ask no questions at all",
      "With this preference set, the text interface asks no questions: non-conflicting changes are "
      "propagated and conflicts are skipped.");
  ignore = Pred::create("ignore",
                        "Paths matching any of these patterns are left out of synchronization, unless they also "
                        "match an ignorenot pattern.");
  ignorenot = Pred::create("ignorenot",
                           "Paths matching any of these patterns are synchronized even when they match an ignore "
                           "pattern, which makes exceptions to a wide ignore pattern possible.");
  merge = Pred::create("merge",
                       "Each pattern is followed by -> and a command; a conflicting file whose path matches is "
                       "merged by running that command, after confirmation.");
  mergebatch = Pred::create("mergebatch",
                            "As merge, but the command is run without asking, also in batch mode.");
  // The receiving end of propagatePrefs: the handler loads the dumped values into the preferences
  // of the host it runs on.
  installPrefsCmd = ::Remote::declareHostCmd<PrefValues, void>("installPrefs", [](PrefValues values) {
    Prefs::loadValues(values);
    return Lwt::return_();
  });
}

}  // namespace Globals
