// The root commands of module Update and the client operations that drive them on
// both roots at once: loading, locks, crash recovery, commit, transactions, scanning.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "archive/Update.h"
#include "archive/UpdateInternal.h"
#include "remote/Lwt_unix.h"
#include "remote/Registry.h"
#include "fs/Os.h"
#include "remote/Remote.h"
#include "remote/Thread.h"
#include "startup/Globals.h"
#include "startup/Trace.h"
#include "startup/Util.h"

namespace Update {

namespace {

using Common::Root;

// Client-side flag: lockArchives sets it as its last step, and unlockArchives clears it once the
// unlock command has finished on the roots. It makes a second unlock do nothing and a second lock
// an error.
bool locked = false;
// Changed only by archiveCrashRecovery, so it stays true when the optimistic load succeeds and
// recovery never runs.
bool found = true;
// Incremented before use, so the first transaction gets id 1.
int transactionCounter = 0;

// Two local replicas are loaded and scanned at once, each on its own thread, when the
// process may run on two processors or more; debug output and timers want the order of
// one after the other. (With a remote root the server works while this process does.)
bool bothLocalAtOnce() {
  if (Trace::debugEnabled("") || Trace::timers.get()) return false;
  std::vector<Root> roots = Globals::allRoots();
  if (roots.size() != 2 || !Common::isLocal(roots[0]) || !Common::isLocal(roots[1])) return false;
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  // A failed affinity query counts as enough processors; only a successful answer of a single CPU
  // rules out the two threads.
  return sched_getaffinity(0, sizeof cpus, &cpus) != 0 || CPU_COUNT(&cpus) >= 2;
}

Lwt::Promise<std::vector<std::vector<UpdateItem>>> findOnRoots(std::shared_ptr<const std::vector<Path::Path>> paths) {
  if (bothLocalAtOnce()) {
    // The lambda captures by reference, paths included, so it has to run to its end before
    // findOnRoots returns.
    return Lwt::wrap([&] {
      std::vector<Root> roots = Globals::rootsInCanonicalOrder();
      auto [first, second] = findLocalPair(roots[0].fspath, roots[1].fspath, *paths);
      std::vector<std::vector<UpdateItem>> found;
      found.push_back(std::move(first));
      found.push_back(std::move(second));
      // The scan ran in canonical order, but findAll pairs the lists by position in the user's
      // order, so they are put back here.
      return Globals::reverseRootsIfNeeded(std::move(found));
    });
  }
  // The lambda holds its own copy of the shared pointer, which keeps the path list alive while the
  // commands are still pending.
  return Globals::allRootsMapWithWaitingAction<std::vector<UpdateItem>>(
      [paths](const Root& r) {
        Util::debug("update", [&] { Util::printMessage("findOnRoot %s\n", Common::rootToString(r).c_str()); });
        return findCmd(r, *paths);
      },
      [](const Root& r) {
        if (!Common::isLocal(r)) Trace::statusDetail("Waiting for changes from server");
      });
}

// ---------------------------------------------------------------- per-root helpers

template <class T, class F>
Lwt::Promise<std::vector<T>> onRoots(F f) {
  // f is copied into the lambda because the commands may finish after this helper has returned.
  return Globals::allRootsMap<T>([f](const Root& r) { return f(r); });
}

template <class F>
Lwt::Promise<void> onRootsIter(F f) {
  return Globals::allRootsIter([f](const Root& r) { return f(r); });
}

// The last step of a commit and of both recovery cases. A new archive left behind would make the
// next archiveCrashRecovery report an abnormal end.
Lwt::Promise<void> removeNewArchives() {
  return onRootsIter([](const Root& r) { return removeArchiveCmd(r, ArchiveKind::NewFile); });
}

Lwt::Promise<void> dumpArchives() {
  return onRootsIter([](const Root& r) { return dumpArchiveCmd(r, Unit{}); });
}

const char* const supportContact = "the Duplia maintainers through the project's issue tracker";

// Text of the fatal error that loadArchives raises when a non-optimistic load still gives
// differing results. The directory it prints is that of this machine only.
std::string notIdenticalOnDisk() {
  return std::string("Internal error: On-disk archives are not identical.\n") + "\n" +
         "If you get this message repeatedly, please:\n" + "  a) Notify " + supportContact + ".\n" +
         "  b) Move the archive files on each machine to some other directory\n" +
         "     (in case they may be useful for debugging).\n" + "     The archive files on this machine are in the directory\n" +
         Util::format("       %s\n", Os::programDir().str().c_str()) + "     and have names of the form\n" +
         "       arXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX\n" + "     where the X's are a hexidecimal number .\n" +
         "  c) Run duplia again to synchronize from scratch.\n";
}

std::string joinLines(const std::vector<std::string>& lines) {
  return Util::concatMap("\n", [](const std::string& s) { return s; }, lines);
}

// Runs with the archives locked. Each step finishes on both roots before the next begins, and
// archiveCrashRecovery relies on that: new archives on all roots mean the commit can be completed
// from the post-commit step, new archives on only some mean it is dropped.
Lwt::Promise<void> commitBody() {
  // Made once and sent to both roots, since loadArchives later compares magic as well as checksum.
  // At time 1700000000.2 in process 1234 it is "1700000000.1234".
  std::string magic = Util::format("%.f.%d", Util::currentTime(), static_cast<int>(getpid()));
  auto prepared = onRoots<std::optional<int>>([magic](const Root& r) { return prepareCommitCmd(r, magic); });
  std::vector<std::optional<int>> sums = co_await prepared;
  // A missing checksum counts as a failure even when it is missing everywhere: {5, 5} commits,
  // while {5, none} and {none, none} do not.
  bool same = !sums.empty() && sums[0].has_value();
  for (const auto& s : sums) same = same && s == sums[0];
  if (same) {
    Lwt::Promise<void> committed = onRootsIter([](const Root& r) { return commitArchiveCmd(r, Unit{}); });
    co_await committed;
    Lwt::Promise<void> finished = onRootsIter([](const Root& r) { return postCommitArchiveCmd(r, Unit{}); });
    co_await finished;
    Lwt::Promise<void> removed = removeNewArchives();
    co_await removed;
    co_return;
  }
  // Clears the locked flag, so the unlock that withArchivesLocked does after the throw below
  // returns at once.
  Lwt::Promise<void> unlocked = unlockArchives();
  co_await unlocked;
  Util::printMessage("Dumping archives to ~/duplia.dump on both hosts\n");
  Lwt::Promise<void> dumped = dumpArchives();
  co_await dumped;
  Util::printMessage("Finished dumping archives\n");
  // No commit command has been sent on this path.
  throw Util::Fatal(std::string("Internal error: New archives are not identical.\n") + "Retaining original archives.  " +
                    "Please run Duplia again to bring them up to date.\n");
}

// Runs body with the archives of both hosts locked, and unlocks them however it ends.
Lwt::Promise<void> withArchivesLocked(Lwt::Promise<void> (*body)()) {
  // Taken outside the protected part: when lockArchives fails it has already released the locks it
  // obtained, so there is nothing to undo.
  Lwt::Promise<void> locking = lockArchives();
  co_await locking;
  // The handler covers failure of body and the call below covers success. Should both paths or
  // body itself unlock, the later calls find the flag cleared and do nothing.
  Lwt::Promise<void> done = Thread::unwindProtect(body, [](std::exception_ptr) { return unlockArchives(); });
  co_await done;
  Lwt::Promise<void> unlocked = unlockArchives();
  co_await unlocked;
}

Lwt::Promise<void> commitAll() {
  Util::debug("update", [] { Util::printMessage("Updating archives\n"); });
  Lwt::Promise<void> committed = withArchivesLocked(commitBody);
  co_await committed;
}

// Recovery comes first because it may complete an interrupted commit and so change which archives
// are there to load. The result of the load needs no check: a non-optimistic load throws when the
// archives differ.
Lwt::Promise<void> recoverAndLoad() {
  Lwt::Promise<void> recovered = archiveCrashRecovery();
  co_await recovered;
  Lwt::Promise<bool> loaded = loadArchives(false);
  co_await loaded;
}

// The first load is optimistic and takes no locks. Only when the two answers disagree, or one is
// none, are the archives locked, recovered and loaded again. paths is taken by value because the
// coroutine may outlive the caller's argument.
Lwt::Promise<std::vector<std::pair<UpdateItem, UpdateItem>>> findAll(std::vector<Path::Path> paths) {
  Lwt::Promise<bool> loaded = loadArchives(true);
  bool identical = co_await loaded;
  if (!identical) {
    Lwt::Promise<void> recovered = withArchivesLocked(recoverAndLoad);
    co_await recovered;
  }
  Trace::Timer timer = Trace::startTimer("Collecting changes");
  // paths is moved from here, so the code below reads the list through shared.
  auto shared = std::make_shared<const std::vector<Path::Path>>(std::move(paths));
  Lwt::Promise<std::vector<std::vector<UpdateItem>>> found = findOnRoots(shared);
  std::vector<std::vector<UpdateItem>> results = co_await found;
  Trace::showTimer(timer);
  std::vector<std::pair<UpdateItem, UpdateItem>> out;
  out.reserve(shared->size());
  // Position i in each root's list belongs to path i; at() throws if a root returned fewer items
  // than there are paths.
  for (size_t i = 0; i < shared->size(); ++i) out.emplace_back(results.at(0).at(i), results.at(1).at(i));
  Trace::status("");
  co_return out;
}

}  // namespace

// ---------------------------------------------------------------- client operations

bool archivesLocked() { return locked; }
bool archivesFound() { return found; }

void setRootsName() { rootsName.set(rootsNameOf(Globals::allRoots())); }

Lwt::Promise<bool> loadArchives(bool optimistic) {
  std::vector<LoadResult> results;
  if (bothLocalAtOnce()) {
    // The canonical order is not undone here, as the results are only compared with one another.
    std::vector<Root> roots = Globals::rootsInCanonicalOrder();
    auto [first, second] = loadArchiveLocalPair(roots[0].fspath, roots[1].fspath, optimistic);
    results = {std::move(first), std::move(second)};
  } else {
    Lwt::Promise<std::vector<LoadResult>> loaded =
        onRoots<LoadResult>([optimistic](const Root& r) { return loadArchiveCmd(r, optimistic); });
    results = co_await loaded;
  }
  // Two answers of (0, "") count as identical, so archives already in memory are kept. (0, "")
  // against (7, "m") does not, nor does any answer of none. An optimistic caller then gets false;
  // any other gets the fatal error.
  bool identical = !results.empty() && results[0].has_value();
  for (const LoadResult& r : results) identical = identical && r == results[0];
  if (!optimistic && !identical) throw Util::Fatal(notIdenticalOnDisk());
  // Only archives known to be loaded can be dumped.
  if (identical && dumparchives.get()) {
    Lwt::Promise<void> dumped = dumpArchives();
    co_await dumped;
  }
  co_return identical;
}

Lwt::Promise<void> lockArchives() {
  if (locked) throw std::logic_error("Update.lockArchives: the archives are already locked");
  std::vector<Root> roots = Globals::allRoots();
  // An empty answer means the lock was taken on that root; a text says why it was not. Answers are
  // matched to roots by index below, so both must be in the same order.
  Lwt::Promise<std::vector<std::optional<std::string>>> asked =
      onRoots<std::optional<std::string>>([](const Root& r) { return lockArchiveCmd(r, Unit{}); });
  std::vector<std::optional<std::string>> answers = co_await asked;
  bool someLocked = false;
  for (const auto& a : answers) someLocked = someLocked || a.has_value();
  // With "ignorelocks" set, a refused lock is passed over and the run continues as if it held
  // both.
  if (someLocked && !ignorelocks.get()) {
    std::vector<std::string> lines = {"Warning: the archives are locked.  ",
                                      "If no other instance of Duplia is running, the locks should be removed."};
    for (size_t i = 0; i < answers.size(); ++i) {
      if (answers[i]) {
        lines.push_back(*answers[i]);
      } else {
        // Releases only the locks this call obtained. The others belong to someone else and are
        // left for the user to judge.
        Lwt::Promise<void> unlocked = unlockArchiveCmd(roots.at(i), Unit{});
        co_await unlocked;
      }
    }
    lines.push_back("Please delete lock files as appropriate and try again.");
    throw Util::Fatal(joinLines(lines));
  }
  // Reached only when the call succeeds; after the error above the flag stays false and
  // unlockArchives would send nothing.
  locked = true;
}

Lwt::Promise<void> unlockArchives() {
  if (!locked) co_return;
  Lwt::Promise<void> unlocked = onRootsIter([](const Root& r) { return unlockArchiveCmd(r, Unit{}); });
  co_await unlocked;
  // Cleared last, so if the unlock command fails the flag still says locked and a later call tries
  // again.
  locked = false;
}

// Call it with the archives locked, as recoverAndLoad does, because it may replace or remove
// archive files. Each state is the pair (main archive exists, new archive exists). New archives
// are settled first, then the main ones are counted.
Lwt::Promise<void> archiveCrashRecovery() {
  auto exist = [] {
    return onRoots<std::pair<bool, bool>>([](const Root& r) { return archivesExistCmd(r, Unit{}); });
  };
  Lwt::Promise<std::vector<std::pair<bool, bool>>> asked = exist();
  std::vector<std::pair<bool, bool>> states = co_await asked;
  size_t newCount = 0;
  for (const auto& s : states) newCount += s.second ? 1 : 0;
  // With two roots, a count of 2 completes the commit, 1 discards the lone new archive, and 0
  // leaves everything alone.
  if (newCount > 0 && newCount == states.size()) {
    Util::warning(Util::format(
        "%s may have terminated abnormally last time.\nA new archive exists on all hosts: I'll use them.\n",
        "Duplia"));
    Lwt::Promise<void> finished = onRootsIter([](const Root& r) { return postCommitArchiveCmd(r, Unit{}); });
    co_await finished;
    Lwt::Promise<void> removed = removeNewArchives();
    co_await removed;
    // The post-commit step may have created main archives, so the earlier answers are out of date
    // for the count below.
    Lwt::Promise<std::vector<std::pair<bool, bool>>> askedAgain = exist();
    states = co_await askedAgain;
  } else if (newCount > 0) {
    Util::warning(Util::format(
        "%s may have terminated abnormally last time.\nA new archive exists on some hosts only; it will be "
        "ignored.\n",
        "Duplia"));
    // Only new archives are removed, so the main-archive half of states still holds and is not
    // asked for again.
    Lwt::Promise<void> removed = removeNewArchives();
    co_await removed;
  }
  size_t mainCount = 0;
  for (const auto& s : states) mainCount += s.first ? 1 : 0;
  if (mainCount == states.size()) {
    found = true;
  } else if (mainCount == 0) {
    found = false;
    Util::warning(std::string("No archive files were found for these roots.  This can happen either\n") +
                  "because this is the first time you have synchronized these roots, \n" +
                  "or because you have upgraded Duplia to a new version with a different\n" + "archive format.  \n\n" +
                  "Update detection may take a while on this run if the replicas are \n" + "large.\n\n" +
                  "Duplia will assume that the 'last synchronized state' of both replicas\n" +
                  "was completely empty.  This means that any files that are different\n" +
                  "will be reported as conflicts, and any files that exist only on one\n" +
                  "replica will be judged as new and propagated to the other replica.\n" +
                  "If the two replicas are identical, then no changes will be reported.\n");
  } else {
    // One root has a main archive and another has none. Going on would compare the replicas
    // against different histories, so the user gets a list of which files to delete, and nothing
    // is deleted here.
    Lwt::Promise<std::vector<std::tuple<std::string, std::string, bool>>> named =
        onRoots<std::tuple<std::string, std::string, bool>>([](const Root& r) { return archiveNameCmd(r, Unit{}); });
    std::vector<std::tuple<std::string, std::string, bool>> names = co_await named;
    std::vector<std::string> lines = {"Warning: inconsistent state.  ", "The archive file is missing on some hosts.",
                                      "For safety, the remaining copies should be deleted."};
    for (const auto& [path, host, exists] : names)
      lines.push_back(Util::format("  Archive %s on host %s %s", path.c_str(), host.c_str(),
                                   exists ? "should be DELETED" : "is MISSING"));
    lines.push_back("Please delete archive files as appropriate and try again.");
    throw Util::Fatal(joinLines(lines));
  }
}

void commitUpdates() { Lwt_unix::run_until_resolved(commitAll()); }

namespace {

// A peer of an older build of this version does not know the question; what its scan
// learnt then waits for the next run that propagates something, as it did there.
Lwt::Promise<bool> archiveRefreshed(const Root& r) {
  // Only the unknown-command error becomes false; other errors are rethrown, so a lost connection
  // is not mistaken for an archive with nothing new.
  return Lwt::catch_([r] { return archiveRefreshedCmd(r, Unit{}); },
                     [](std::exception_ptr e) {
                       if (!::Remote::isUnknownCommand(e, archiveRefreshedName)) std::rethrow_exception(e);
                       return Lwt::return_(false);
                     });
}

}  // namespace

// Waits for the answers of both roots before looking at them, and runs the event loop itself, so
// it is meant for code outside the loop.
bool archivesRefreshed() {
  std::vector<bool> each = Lwt_unix::run_until_resolved(onRoots<bool>(archiveRefreshed));
  return std::find(each.begin(), each.end(), true) != each.end();
}

Lwt::Promise<void> softCommit(int id) {
  try {
    Lwt::Promise<void> committed = onRootsIter([id](const Root& r) { return softCommitCmd(r, id); });
    co_await committed;
  } catch (...) {
    // Whatever was thrown is converted as a fatal error: one root may have applied its change
    // while the other did not, so it must not pass for a Transient failure of a single item.
    Util::convertCurrentError("softCommit", Util::ErrorKind::FatalKind);
  }
}

Lwt::Promise<void> rollBack(int id) {
  try {
    Lwt::Promise<void> rolledBack = onRootsIter([id](const Root& r) { return rollBackCmd(r, id); });
    co_await rolledBack;
  } catch (...) {
    Util::convertCurrentError("rollBack", Util::ErrorKind::FatalKind);
  }
}

// f registers its archive changes under the id it is given, and they take effect only through the
// soft commit at the end. An error other than Transient leaves at once, with neither rollback nor
// commit.
Lwt::Promise<void> transaction(std::function<Lwt::Promise<void>(int)> f) {
  int id = ++transactionCounter;
  std::exception_ptr failure;
  try {
    Lwt::Promise<void> done = Lwt::apply(f, id);
    co_await done;
  } catch (const Util::Transient&) {
    // Kept for later because co_await is not allowed inside a catch handler; the rollback has to
    // wait until the handler has ended.
    failure = std::current_exception();
  }
  if (failure) {
    Lwt::Promise<void> rolledBack = rollBack(id);
    co_await rolledBack;
    // The caller sees the original error, unless the rollback itself failed, in which case that
    // error leaves first.
    std::rethrow_exception(failure);
  }
  // Outside the try block, so a failing soft commit is not followed by a rollback of the same id.
  Lwt::Promise<void> committed = softCommit(id);
  co_await committed;
}

std::vector<std::pair<UpdateItem, UpdateItem>> findUpdates(const std::vector<Path::Path>& paths) {
  return Lwt_unix::run_until_resolved(findAll(paths));
}

Lwt::Promise<Path::Path> translatePath(const Common::Root& root, const Path::Path& path) {
  return translatePathCmd(root, path);
}

}  // namespace Update
