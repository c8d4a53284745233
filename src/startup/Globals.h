// Globals: the two replica roots of this run and the settings every phase consults.
//
// Contract:
// - installRoots turns the two `root` texts into roots (in the order the user gave
//   them) and is the only thing that changes the installed roots. Before it, roots()
//   is a programming error (std::logic_error) and allRoots() is empty.
// - Per-root helpers start the action on both roots before waiting for either, in
//   canonical order (local roots first); when one root is remote, a local root's
//   action first yields to the event loop five times so the remote request leaves
//   before the local work blocks the thread. Results come back in the user's order.
// - A remote root is canonized by connecting to its server (Remote::canonizeRoot), or
//   by the function given to setRemoteCanonizer (tests).
// - shouldIgnore / shouldMerge / mergeCommand test a path's text against the
//   pattern preferences; mergeCommand without any matching command is Util::NotFound.
//   The root (the empty path) is never ignored, whatever the patterns match.
#pragma once

#include <algorithm>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "archive/Common.h"
#include "paths/Path.h"
#include "paths/Pred.h"
#include "remote/Lwt.h"
#include "remote/Lwt_util.h"
#include "remote/Terminal.h"
#include "startup/Clroot.h"
#include "startup/Prefs.h"

namespace Globals {

extern Prefs::Pref<Prefs::StringList> root;      // "root", most recent first
extern Prefs::Pref<std::vector<Path::Path>> path;  // "path", in the order given
extern Prefs::Pref<bool> batch;                  // "batch"
extern Pred::Pred ignore;                        // "ignore"
extern Pred::Pred ignorenot;                     // "ignorenot"
extern Pred::Pred merge;                         // "merge"
extern Pred::Pred mergebatch;                    // "mergebatch"

// ---------------------------------------------------------------- roots

// Answers the questions a remote shell asks while connecting (a password, ...).
using TermInteraction = Terminal::PromptCallback;
// Canonizes a remote root: its text, parsed form and the interaction callback.
using RemoteCanonizer =
    std::function<Lwt::Promise<Common::Root>(std::string, Clroot::CommandLineRoot, TermInteraction)>;
void setRemoteCanonizer(RemoteCanonizer canonizer);

// Called by installRoots with a local root's canonical path as soon as it is known,
// when the other root is remote, before that root's connection is waited for: what
// this host can do meanwhile starts there. Empty to remove; it must not throw.
using LocalRootHook = std::function<void(const Fspath::Fspath&)>;
void setLocalRootBesideRemoteHook(LocalRootHook hook);

Lwt::Promise<void> installRoots(TermInteraction interaction);
// Installs the given roots directly (start-up paths that canonized them elsewhere,
// and tests).
void setInstalledRoots(std::vector<Common::Root> roots);

std::pair<Common::Root, Common::Root> roots();
const std::vector<Common::Root>& allRoots();
std::vector<Common::Root> rootsInCanonicalOrder();

// The two values, given in canonical root order, in the user's root order.
template <class T>
std::vector<T> reverseRootsIfNeeded(std::vector<T> values);

namespace detail {
bool installedInCanonicalOrder();
// Five zero-length waits when some installed root is remote and this one is local.
Lwt::Promise<void> delayBefore(const Common::Root& r);
bool someRootIsRemote();
struct Deduced {};
template <class T, class F>
using ResultOf = std::conditional_t<std::is_same_v<T, Deduced>,
                                    typename std::decay_t<std::invoke_result_t<F&, const Common::Root&>>::value_type, T>;
}  // namespace detail

template <class T>
std::vector<T> reverseRootsIfNeeded(std::vector<T> values) {
  if (!detail::installedInCanonicalOrder()) std::reverse(values.begin(), values.end());
  return values;
}

// f(root) -> Promise<void> on every root.
template <class F>
Lwt::Promise<void> allRootsIter(F f) {
  return Lwt_util::iter_all(
      [f](const Common::Root& r) mutable {
        return Lwt::bind(detail::delayBefore(r), [f, r]() mutable { return f(r); });
      },
      rootsInCanonicalOrder());
}

// f(root, value) -> Promise<void>; values are given in the user's root order.
template <class F, class T>
Lwt::Promise<void> allRootsIter2(F f, const std::vector<T>& values) {
  const auto& installed = allRoots();
  if (values.size() != installed.size()) throw std::logic_error("Globals.allRootsIter2");
  std::vector<std::pair<Common::Root, T>> pairs;
  for (size_t i = 0; i < installed.size(); ++i) pairs.emplace_back(installed[i], values[i]);
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return Common::compareRoots(a.first, b.first) < 0; });
  return Lwt_util::iter_all(
      [f](const std::pair<Common::Root, T>& p) mutable {
        return Lwt::bind(detail::delayBefore(p.first), [f, p]() mutable { return f(p.first, p.second); });
      },
      pairs);
}

// f(root) -> Promise<T>; the results in the user's root order. T may be given
// explicitly or is taken from f.
template <class T = detail::Deduced, class F>
auto allRootsMap(F f) -> Lwt::Promise<std::vector<detail::ResultOf<T, F>>> {
  using R = detail::ResultOf<T, F>;
  auto all = Lwt_util::map_all(
      [f](const Common::Root& r) mutable -> Lwt::Promise<R> {
        return Lwt::bind(detail::delayBefore(r), [f, r]() mutable -> Lwt::Promise<R> { return f(r); });
      },
      rootsInCanonicalOrder());
  return Lwt::bind(all, [](const std::vector<R>& results) { return Lwt::return_(reverseRootsIfNeeded(results)); });
}

// As allRootsMap; hook(root) runs on the root whose result is awaited next.
template <class T = detail::Deduced, class F, class H>
auto allRootsMapWithWaitingAction(F f, H hook) -> Lwt::Promise<std::vector<detail::ResultOf<T, F>>> {
  using R = detail::ResultOf<T, F>;
  auto all = Lwt_util::map_all_with_hook(
      [f](const Common::Root& r) mutable -> Lwt::Promise<R> {
        return Lwt::bind(detail::delayBefore(r), [f, r]() mutable -> Lwt::Promise<R> { return f(r); });
      },
      std::move(hook), rootsInCanonicalOrder());
  return Lwt::bind(all, [](const std::vector<R>& results) { return Lwt::return_(reverseRootsIfNeeded(results)); });
}

// The host of each installed root in the user's order, "" for a local one.
std::vector<std::string> hostNames();

// Refuses (Util::Fatal saying that the roots overlap) two installed roots on this host
// that are the same directory, or of which one lies inside the other where the outer
// replica can reach it: such a replica would be copied into itself on every run. An
// inner root that an ignored path or the `path` values keep out of the outer replica
// is accepted. Canonical paths are compared in the case mode of the run, so this is
// called once that mode is set.
void checkRootsDoNotOverlap();

template <class F>
void allHostsIter(F f) {
  for (const std::string& h : hostNames()) f(h);
}

template <class F>
auto allHostsMap(F f) {
  std::vector<std::decay_t<std::invoke_result_t<F&, const std::string&>>> out;
  for (const std::string& h : hostNames()) out.push_back(f(h));
  return out;
}

// ---------------------------------------------------------------- paths and patterns

// Replaces each `path` value whose last component is "*" by its parent's children
// in the first root (in canonical order), which must then be local.
void expandWildcardPaths();

// The paths in their given order without repeats and without paths inside another
// listed path (names compared by the case mode), so that no item is synchronized
// twice. The start-up applies it to `path` once the case mode is known.
std::vector<Path::Path> mergePaths(std::vector<Path::Path> paths);

// Copies this host's preference values to the host of every remote root.
Lwt::Promise<void> propagatePrefs();

bool shouldIgnore(const Path::Path& p);
// shouldIgnore for the entries of one directory (a scan), reading only their names.
struct IgnoreScope {
  Pred::Prefix ignore, ignorenot;
};
IgnoreScope ignoreScope(const Path::Path& dir);
IgnoreScope ignoreScopeOfChild(const IgnoreScope& dir, const Path::Path& child, const Name::Name& name);
bool shouldIgnoreChild(const IgnoreScope& dir, const Path::Path& child, const Name::Name& name);
bool shouldMerge(const Path::Path& p);
std::string mergeCommand(const Path::Path& p);

void init();

}  // namespace Globals
