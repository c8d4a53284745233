/*
 * Runs a synchronization as a conversation on the terminal, from start-up and the search for
 * changes through the review of each item to propagation and the exit code. Every question goes
 * through chooseCommand, which matches a key against a list of commands whose actions set local
 * variables of the caller. Signal handlers and ordinary code share a few flags: the interrupt key
 * only sets one, and checkInterrupt later turns it into an exception that startInterface catches.
 * Preferences must be read before the handlers and raw mode are set up, and raw mode must be left
 * before the process exits or a pager takes the terminal.
 */
#include "ui/Uitext.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <stdexcept>

#include "archive/Abort.h"
#include "archive/Update.h"
#include "fs/FileKind.h"
#include "fs/Uutil.h"
#include "propagation/Transport.h"
#include "recon/Recon.h"
#include "remote/Lwt.h"
#include "remote/Lwt_unix.h"
#include "remote/Lwt_util.h"
#include "startup/Globals.h"
#include "startup/ProjectInfo.h"
#include "startup/Trace.h"
#include "startup/Util.h"
#include "ui/Uicommon.h"

namespace Uitext {

Prefs::Pref<bool> silent;
// Startup forces this on when silent is set, so terminalHandled gives its final answer only once
// the preferences have been read.
Prefs::Pref<bool> dumbtty;

const Main::InterfaceModule textInterface = {&startInterface, Main::InterfaceKind::Text};

namespace {

using Common::Differ;
using Common::Direction;
using Common::ReconItem;

const std::string programName = ProjectInfo::programName;

const std::string& repeat() { return Uicommon::repeat.get(); }

// std::exit destroys no local objects and unwinds no callers, so whatever must be undone, such as
// raw mode, has to be undone before this call.
[[noreturn]] void endProcess(int code) {
  std::fflush(stdout);
  std::exit(code);
}

// ---------------------------------------------------------------- terminal state
//
// The signal handlers read these, so they are plain objects set before the handlers
// are installed.

struct termios savedAttributes;
// Doubles as the mark that raw mode is on. It is set only after savedAttributes has been filled,
// so a handler that sees it may use the saved settings.
volatile sig_atomic_t haveSavedAttributes = 0;

bool terminalHandled() { return Util::osType() == Util::OsType::Unix && !dumbtty.get(); }

// Starts from the saved settings and turns off only line editing and echo, so the interrupt and
// stop keys still raise their signals. VMIN 1 with VTIME 0 makes a read wait for one byte and
// return as soon as it is there.
void applyRawAttributes() {
  struct termios raw = savedAttributes;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  tcsetattr(STDIN_FILENO, TCSANOW, &raw);
}

void onStop(int);

// Only async-signal-safe calls from here on: these run inside signal handlers.
void installStopHandler() {
  struct sigaction sa {};
  sa.sa_handler = onStop;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTSTP, &sa, nullptr);
}

// Gives the shell back a normal terminal and then stops for real. SIGTSTP is blocked while its own
// handler runs, so the signal sent here stays pending and the default action stops the process
// once the handler returns. errno is kept because the handler may run between a failed call and
// the check of its error.
void onStop(int) {
  int saved = errno;
  if (haveSavedAttributes) tcsetattr(STDIN_FILENO, TCSANOW, &savedAttributes);
  signal(SIGTSTP, SIG_DFL);
  kill(getpid(), SIGTSTP);
  errno = saved;
}

// onStop leaves SIGTSTP at its default action, so the handler has to be installed again after each
// continue; otherwise a second stop would leave the shell with a raw terminal.
void reenterRaw() {
  installStopHandler();
  if (haveSavedAttributes) applyRawAttributes();
}

void onContinue(int) {
  int saved = errno;
  reenterRaw();
  errno = saved;
}

// ---------------------------------------------------------------- the interrupt key
//
// An exception cannot leave a signal handler, so the handler only records the
// interrupt; the places that wait for the user (and the propagation loop) turn it into
// Util::Interrupted. During propagation it also aborts every item, so that no new item
// begins and the running ones stop at their next abort check, where nothing is left
// half-written. Work that never reaches such a place (a long scan, a blocked write)
// would make the key look dead, so an alarm ends the process after a grace period with
// the same words and code.

volatile sig_atomic_t interruptPending = 0;
constexpr unsigned interruptGraceSeconds = 2;
// Where the alarm handler records the interrupt; empty when logging is off.
char emergencyLogFile[4096];

// Uses nothing but write, because stdio is not allowed in a signal handler. A short write is
// carried on from where it ended: if 5 of 13 bytes go out, text moves on by 5 and 8 are left. A
// result of zero or an error other than EINTR gives up quietly.
void writeAll(int fd, const char* text) {
  size_t left = 0;
  while (text[left]) ++left;
  while (left > 0) {
    ssize_t n = ::write(fd, text, left);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    text += n;
    left -= static_cast<size_t>(n);
  }
}

// The first press starts the grace period, and checkInterrupt cancels the alarm if ordinary code
// gets there in time.
void onInterrupt(int) {
  // Pressing the key again does not put off the end.
  if (!interruptPending) alarm(interruptGraceSeconds);
  interruptPending = 1;
  Abort::all();
}

void onAlarm(int) {
  // The alarm may go off just as checkInterrupt has taken the interrupt over; then the run is
  // already ending in the ordinary way.
  if (!interruptPending) return;
  if (haveSavedAttributes) tcsetattr(STDIN_FILENO, TCSANOW, &savedAttributes);
  writeAll(STDERR_FILENO, "\nTerminated!\n");
  if (emergencyLogFile[0]) {
    // O_NONBLOCK keeps the open from hanging when the log is a named pipe that nobody reads.
    int fd = ::open(emergencyLogFile, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd >= 0) {
      writeAll(fd, "Terminated!\n");
      ::close(fd);
    }
  }
  // _exit skips exit handlers and stdio buffers, which the interrupted code may have been in the
  // middle of using.
  _exit(Uicommon::exitFatal);
}

// Uses up the interrupt, so one press throws once. The flag is cleared before the alarm is
// cancelled: an alarm that fires between the two steps finds nothing pending and does nothing.
void checkInterrupt() {
  if (!interruptPending) return;
  interruptPending = 0;
  alarm(0);
  throw Util::Interrupted();
}

// Needs the logging preferences to be read already. The log's name is copied into a fixed buffer
// because the alarm handler must not touch a std::string; a name longer than 4095 characters
// leaves the buffer empty, and the end is then reported on standard error alone.
void installInterruptHandler() {
  const std::string& log = Trace::logfile.get();
  emergencyLogFile[0] = '\0';
  if (Trace::logPref.get() && log.size() < sizeof emergencyLogFile)
    std::copy(log.c_str(), log.c_str() + log.size() + 1, emergencyLogFile);
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = onInterrupt;
  // Other modules' system calls just go on; waits for a key use poll, which the
  // signal always interrupts.
  sa.sa_flags = SA_RESTART;
  Util::checkSys(sigaction(SIGINT, &sa, nullptr), "sigaction", "SIGINT");
  sa.sa_handler = onAlarm;
  Util::checkSys(sigaction(SIGALRM, &sa, nullptr), "sigaction", "SIGALRM");
}

// ---------------------------------------------------------------- display

void writeStdout(const std::string& text) {
  // Flushing at once matters for prompts: they end without a newline and would otherwise stay in
  // the buffer while the program waits for a key.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The heading textStatusFormatter printed last; it outlives a single run.
std::string lastStatusMajor;

// ---------------------------------------------------------------- progress

struct Progress {
  // Filled by propagate before the first item starts: total is the sum of the items' lengths, and
  // done grows with each report of transferred bytes.
  Uutil::FileSize total = 0;
  Uutil::FileSize done = 0;
  double start = 0;
};
Progress progress;

void showTransferProgress(Uutil::ItemId, Uutil::FileSize bytes, const std::string&) {
  // Each report carries only the bytes moved since the one before, so they are added up here.
  progress.done += bytes;
  double p = Uutil::Filesize::percentOf(progress.done, progress.total);
  Util::setProgressLine(progressText(p, Util::currentTime() - progress.start));
}

// ---------------------------------------------------------------- items

bool isConflict(const ReconItem& item) {
  // Looks at the current direction, not the recommended one. An item the user skips with "/"
  // therefore counts as a conflict from then on, and a conflict given a direction no longer does.
  const Differ* d = std::get_if<Differ>(&item.replicas);
  return d && d->direction.get() == Direction::Conflict;
}

bool showsEvenWhenSilent(const ReconItem& item) {
  return std::holds_alternative<Common::CannotSync>(item.replicas) || isConflict(item);
}

void showLine(const ReconItem& item) {
  if (showsEvenWhenSilent(item))
    display(reviewLine(item));
  else
    displayUnlessSilent(reviewLine(item));
}

// Batch mode with terse output reads no key after an item's line, so nothing would
// end it: end it with the same channel that showed it.
void endLineWithoutPrompt(const ReconItem& item) {
  if (showsEvenWhenSilent(item))
    display("\n");
  else
    displayUnlessSilent("\n");
}

// In raw mode the cursor is still on the item's line, so the carriage return lets the new arrow
// overwrite the old one. The newline then leaves the line, since the item is settled and no prompt
// follows.
void redrawItem(const ReconItem& item) {
  crIfRaw();
  showLine(item);
  displayUnlessSilent("\n");
}

// The words for the first root to the second, then for the reverse. Hosts a and b give "a to b"
// and "b to a"; two roots on one host could not be told apart by name, so sides are used instead.
std::pair<std::string, std::string> directionWords() {
  auto [r1, r2] = Globals::roots();
  std::string h1 = Common::rootHostName(r1), h2 = Common::rootHostName(r2);
  if (h1 == h2) return {"left to right", "right to left"};
  return {h1 + " to " + h2, h2 + " to " + h1};
}

// The items come back with the answer because an ignore pattern may have shortened the list.
struct ReviewResult {
  bool proceedImmediately = false;
  std::vector<ReconItem> items;
};

// Each turn of the loop shows item i and runs one command, whose action records in `next` where to
// go; the switch at the end then moves i. An action that leaves `next` alone has the same item
// asked again.
ReviewResult reviewItems(std::vector<ReconItem> items) {
  enum class Next { Again, Forward, Back, Proceed, Ignored };
  auto [rightward, leftward] = directionWords();
  size_t i = 0;
  while (i < items.size()) {
    // Not a copy: an item's record holds its whole subtree. `items` changes only when an
    // ignore pattern is added, after which this turn uses the item no more.
    const ReconItem& item = items[i];
    showLine(item);

    // Such an item has no direction to choose, so it is shown with its reason and passed without a
    // question.
    if (const auto* cs = std::get_if<Common::CannotSync>(&item.replicas)) {
      displayUnlessSilent("\n" + cs->message + "\n");
      // The item's line was shown in spite of silent, but the newlines above were not, so it still
      // has to be ended.
      if (silent.get()) display("\n");
      ++i;
      continue;
    }
    const Differ& differ = std::get<Differ>(item.replicas);
    // With this preference only conflicts are asked about; other items keep the direction they
    // have.
    if (Uicommon::autoPref.get() && differ.direction.get() != Direction::Conflict) {
      displayUnlessSilent("\n");
      ++i;
      continue;
    }
    const bool batch = Globals::batch.get();
    if (batch && !Trace::terse.get()) {
      displayUnlessSilent("\n");
      if (!silent.get()) display(Uicommon::itemDetails(item, "  ") + "\n");
    } else if (batch) {
      endLineWithoutPrompt(item);
    }

    Next next = Next::Again;
    auto redraw = [&item] { redrawItem(item); };
    auto setDirection = [&](Direction d) {
      // d is copied because the outer call has returned by the time a key is pressed. The other
      // names refer to this turn of the loop, which outlasts the command list.
      return [&, d] {
        differ.direction.set(d);
        redraw();
        next = Next::Forward;
      };
    };
    // A refusal returns with `next` still at Again. builder and what are copied for the same
    // reason as d above.
    auto ignoreWith = [&](std::string (*builder)(const Path::Path&), const std::string& what) {
      return [&, builder, what] {
        newlineIfRaw();
        // A pattern that cannot be added (the root, a name no profile line can hold)
        // is refused and the item asked again; the run goes on.
        auto refuse = [](const std::string& why) { displayUnlessSilent(why + " [type '?' for help]\n"); };
        if (Path::isEmpty(item.path)) return refuse("Can't ignore the root path!");
        displayUnlessSilent("  ");
        try {
          Uicommon::addIgnorePattern(builder(item.path));
        } catch (const Util::Transient& e) {
          return refuse(e.text());
        }
        displayUnlessSilent("  Permanently ignoring " + what + "\n");
        displayUnlessSilent("  To un-ignore, edit " + Prefs::addedPrefsFile() + " and restart " + programName + "\n");
        next = Next::Ignored;
      };
    };

    // The empty string stands for the return key. An interactive conflict drops it and the space,
    // so return cannot wave a conflict through by habit. Batch mode keeps them, because the space
    // is the key it presses by itself.
    std::vector<std::string> followKeys = {"", "f", " "};
    if (differ.direction.get() == Direction::Conflict && !batch) followKeys = {"f"};

    const std::vector<Command> commands = {
        {followKeys, "follow " + programName + "'s recommendation (if any)",
         [&] {
           newlineIfRaw();
           // Asking for f on a conflict only explains that there is nothing to follow. In batch
           // mode the conflict is passed instead, unresolved, because asking again would never
           // end.
           if (differ.direction.get() == Direction::Conflict && !Globals::batch.get())
             displayUnlessSilent("No default action [type '?' for help]\n");
           else
             next = Next::Forward;
         }},
        {{"I"}, "ignore this path permanently", ignoreWith(&Uicommon::ignorePathPattern, "this path")},
        {{"E"}, "permanently ignore files with this extension",
         ignoreWith(&Uicommon::ignoreExtensionPattern, "files with this extension")},
        {{"N"}, "permanently ignore paths ending with this name",
         ignoreWith(&Uicommon::ignoreNamePattern, "files with this name")},
        {{"m"}, "merge the versions",
         [&] {
           // Merging runs an external program on two files; anything else would only
           // fail later, during propagation.
           if (differ.left.kind != Fileinfo::FileKind::FILE || differ.right.kind != Fileinfo::FileKind::FILE) {
             newlineIfRaw();
             displayUnlessSilent("Can't merge: path doesn't refer to a file in both replicas\n");
             return;
           }
           // The choice is only noted here; the merge itself happens during propagation.
           differ.direction.set(Direction::Merge);
           redraw();
           next = Next::Forward;
         }},
        {{"d"}, "show differences",
         [&] {
           newlineIfRaw();
           Uicommon::showDifferences(
               item, &showThroughPager, [](const std::string& text) { writeStdout(text + "\n"); },
               Uutil::dummyItemId);
         }},
        {{"x"}, "show details",
         [&] {
           displayUnlessSilent("\n");
           if (!silent.get()) display(Uicommon::itemDetails(item, "  ") + "\n");
         }},
        {{"l"}, "list all suggested changes",
         [&] {
           displayUnlessSilent("\n");
           // Starts at the current item, so items already passed are not listed again.
           for (size_t j = i; j < items.size(); ++j) {
             showLine(items[j]);
             displayUnlessSilent("\n  ");
             display(Uicommon::itemDetails(items[j], "  ") + "\n");
           }
           displayUnlessSilent("\n");
         }},
        {{"p", "b"}, "go back to previous item",
         [&] {
           newlineIfRaw();
           next = Next::Back;
         }},
        {{"g"}, "proceed immediately to propagating changes", [&] { next = Next::Proceed; }},
        {{"q"}, "exit " + programName + " without propagating any changes", [] { throw Util::Interrupted(); }},
        {{"/"}, "skip", setDirection(Direction::Conflict)},
        {{">", "."}, "propagate from " + rightward, setDirection(Direction::Replica1ToReplica2)},
        {{"<", ","}, "propagate from " + leftward, setDirection(Direction::Replica2ToReplica1)},
    };

    // In batch mode the space is pressed for the user, which follows the recommendation for each
    // item.
    chooseCommand(batch ? std::optional<std::string>(" ") : std::nullopt, commands, [&] { showLine(item); });

    switch (next) {
      case Next::Again: break;
      case Next::Forward: ++i; break;
      case Next::Back:
        // Going back from the first item stays on it.
        if (i > 0) --i;
        break;
      // Items not yet reached keep the directions they have.
      case Next::Proceed: return {true, std::move(items)};
      // A new pattern can also match items before or after the current one, so the whole list is
      // filtered and i moves to the first kept item after the current one. For A B C D E at C (i =
      // 2), a pattern that matches A and C leaves B D E; only B counts up to the current place, so
      // i becomes 1, which is D.
      case Next::Ignored: {
        std::vector<ReconItem> kept;
        size_t keptUpToCurrent = 0;
        for (size_t j = 0; j < items.size(); ++j) {
          if (Globals::shouldIgnore(items[j].path)) continue;
          kept.push_back(items[j]);
          if (j <= i) ++keptUpToCurrent;
        }
        items = std::move(kept);
        i = keptUpToCurrent;
        break;
      }
    }
  }
  // The end of the list was reached, so the caller still has to ask whether to proceed.
  return {false, std::move(items)};
}

// ---------------------------------------------------------------- propagation

struct Outcome {
  // The failed paths decide in runWithRetries whether another run is worth making.
  bool someSkipped = false;
  bool someFailed = false;
  std::vector<Path::Path> failures;
};

// Each item has an id of its own: a directory copy that fails part-way aborts its own
// id, which must not stop the other items.
Lwt::Promise<void> propagateGuarded(Common::Root root1, Common::Root root2, Common::ReconItemRef item,
                                    Uutil::ItemId id, std::shared_ptr<std::vector<Path::Path>> failures) {
  // The parameters are taken by value because this coroutine can be suspended long after the loop
  // that started it has moved on. The failure is kept in a variable so that it is reported after
  // the handler, in one place.
  std::optional<std::string> failure;
  try {
    Lwt::Promise<void> propagated = Transport::propagateItem(root1, root2, item, id, &confirmMergeResult);
    co_await propagated;
  } catch (const Util::Transient& e) {
    // An item stopped by the interrupt key has not failed: the whole run ends.
    if (!(interruptPending && Abort::isAbortError(e))) failure = e.text();
  }
  if (failure) {
    display("Failed [" + Path::toString(item->path) + "]: " + *failure + "\n");
    failures->push_back(item->path);
  }
}

// Starts the items (the deletions or all others) and waits until each has finished or
// stopped. After the interrupt key no further item starts, and the run ends here,
// before anything is committed. A started item leaves `items`: its records go as soon
// as it is done, while the archives grow.
void propagateAll(std::vector<Common::ReconItemRef>& items, bool deletions,
                  const std::pair<Common::Root, Common::Root>& roots,
                  const std::shared_ptr<std::vector<Path::Path>>& failures) {
  std::vector<Lwt::Promise<void>> started;
  // A started item leaves a null slot instead of being erased, so positions, and the ids made from
  // them, are the same in both passes. For copy, deletion, copy the first pass starts 0 and 2, and
  // the second skips those empty slots and starts 1.
  for (size_t i = 0; i < items.size() && !interruptPending; ++i)
    if (items[i] && Common::isDeletion(*items[i]) == deletions)
      started.push_back(propagateGuarded(roots.first, roots.second, std::move(items[i]),
                                         Uutil::itemIdOfLine(static_cast<int>(i)), failures));
  Lwt_unix::run_until_resolved(Lwt_util::join_all(std::move(started)));
  checkInterrupt();
}

Outcome propagate(std::vector<ReconItem> reviewed, int toPropagate, int skipped) {
  newlineIfRaw();
  Trace::status("Propagating updates");
  Trace::Timer timer = Trace::startTimer("Transmitting all files");

  // From here on the items are only read: each is held once and its propagation shares it.
  std::vector<Common::ReconItemRef> items;
  items.reserve(reviewed.size());
  for (ReconItem& item : reviewed) items.push_back(std::make_shared<const ReconItem>(std::move(item)));
  reviewed.clear();

  // A repeated or retried run comes through here again and must count from zero.
  progress = {};
  std::vector<Path::Path> skippedPaths;
  for (const Common::ReconItemRef& item : items) {
    progress.total += Common::itemLength(*item);
    // The paths are noted now because propagateAll empties the slots of `items`.
    if (Common::isProblematic(*item)) skippedPaths.push_back(item->path);
  }
  progress.start = Util::currentTime();
  if (!Trace::terse.get() && Trace::debugPref.get().empty()) Uutil::setProgressSink(&showTransferProgress);

  auto failures = std::make_shared<std::vector<Path::Path>>();
  auto roots = Globals::roots();
  Transport::startPropagation();
  // An interrupt just before the start must still stop the items.
  if (interruptPending) Abort::all();
  // Deletions wait for every other change: a file may be moved by copying it to its new
  // place before its old place is deleted.
  propagateAll(items, false, roots, failures);
  propagateAll(items, true, roots, failures);
  Transport::finishPropagation();
  // A sink that does nothing keeps late reports from drawing the progress line again once it has
  // been cleared below.
  Uutil::setProgressSink([](Uutil::ItemId, Uutil::FileSize, const std::string&) {});
  Util::setProgressLine("");

  Trace::showTimer(timer);
  Trace::status("Saving synchronizer state");
  Update::commitUpdates();

  int failed = static_cast<int>(failures->size());
  // Failed items were counted in toPropagate, so they are taken off. With 5 to propagate, 2
  // skipped and 1 failed, the summary says incomplete, 4 items transferred, 2 skipped, 1 failure.
  Trace::log(summaryLine(toPropagate - failed, skipped, failed));
  for (const Path::Path& p : skippedPaths) Trace::log("  skipped: " + Path::toString(p) + "\n");
  for (const Path::Path& p : *failures) Trace::log("  failed: " + Path::toString(p) + "\n");
  return {skipped > 0, failed > 0, *failures};
}

Outcome reviewAndPropagate(std::vector<ReconItem> items) {
  // Answering no starts the review again with the same items, so directions already chosen and
  // patterns already added still hold.
  for (;;) {
    displayUnlessSilent("\n" + Uicommon::rootsHeader() + "\n");
    ReviewResult review = reviewItems(std::move(items));
    items = std::move(review.items);

    int toPropagate = 0, skipped = 0;
    for (const ReconItem& item : items) (Common::isProblematic(item) ? skipped : toPropagate) += 1;
    // Skipped items alone give nothing to transfer, but they still count towards the exit code.
    if (toPropagate == 0) {
      displayUnlessSilent("No updates to propagate\n");
      return {skipped > 0, false, {}};
    }
    // The user pressed g during the review, which already answers the question below.
    if (review.proceedImmediately) return propagate(std::move(items), toPropagate, skipped);

    const bool batch = Globals::batch.get();
    bool go = false;
    if (!batch) display("\nProceed with propagating updates? ");
    const std::vector<Command> commands = {
        {{"y", "g"}, "Yes: proceed with updates as selected above", [&] { go = true; }},
        {{"n"}, "No: go through selections again", [] { newlineIfRaw(); }},
        {{"q"}, "exit " + programName + " without propagating any changes", [] { throw Util::Interrupted(); }},
    };
    // Batch mode answers yes by itself.
    chooseCommand(batch ? std::optional<std::string>("y") : std::nullopt, commands,
                  [] { displayUnlessSilent("Proceed with propagating updates? "); });
    if (go) return propagate(std::move(items), toPropagate, skipped);
  }
}

// ---------------------------------------------------------------- start-up

void startupWarning(const std::string& text) {
  // In force only until startInterface installs interactiveWarning: during start-up a warning ends
  // the run.
  display("Error: " + text + "\n");
  endProcess(Uicommon::exitFatal);
}

Uicommon::StartupCallbacks textCallbacks() {
  Uicommon::StartupCallbacks cb;
  cb.reportError = [](const std::string& text) {
    Util::printMessageText(Uicommon::shortUsageText + "\n" + text + "\n");
    endProcess(1);
  };
  cb.displayWaitMessage = [] {
    if (!silent.get()) Util::printMessageText("Contacting server...\n");
  };
  cb.getProfile = [] { return std::optional<std::string>("default"); };
  // The return type has to be written out: the body has no return statement, so it would be
  // deduced as void.
  auto noRoots = []() -> std::optional<std::string> {
    Util::printMessageText(Uicommon::shortUsageText);
    endProcess(1);
  };
  cb.getFirstRoot = noRoots;
  cb.getSecondRoot = noRoots;
  return cb;
}

// The number of seconds between repeated synchronizations; a value that is not one is
// refused before the first synchronization rather than after it.
int repeatSeconds() {
  const std::string& text = repeat();
  std::optional<long long> n = Util::parseInteger(text);
  // The upper limit keeps the cast to int in range. Zero is accepted and means no pause between
  // runs.
  if (!n || *n < 0 || *n > 1000000000)
    throw Util::Fatal("The value of repeat should be a number of seconds, not '" + text + "'");
  return static_cast<int>(*n);
}

}  // namespace

// ---------------------------------------------------------------- output

void display(const std::string& text) {
  if (text.empty()) return;
  // The progress line occupies the current terminal line, so it is taken off, the text written,
  // and the line put back below it.
  std::string line = Util::progressLine();
  if (!line.empty()) Util::clearProgressLine();
  writeStdout(text);
  if (!line.empty()) Util::setProgressLine(line);
}

void displayUnlessSilent(const std::string& text) {
  if (!silent.get()) display(text);
}

bool rawModeActive() { return haveSavedAttributes != 0; }

// In raw mode a key leaves the cursor right after the prompt. In line mode the user's own return
// has already moved it down, and another newline would leave a gap.
void newlineIfRaw() {
  if (rawModeActive()) displayUnlessSilent("\n");
}

void crIfRaw() {
  if (rawModeActive()) displayUnlessSilent("\r");
}

// ---------------------------------------------------------------- commands

std::string keyLabel(const std::string& key) {
  if (key.empty()) return "<ret>";
  if (key == " ") return "<spc>";
  return key;
}

std::string escapeKey(const std::string& key) {
  std::string out;
  // The bytes are taken as unsigned so that one above 127 does not turn into a negative number.
  for (unsigned char c : key) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        // The code is written as three decimal digits, not octal: the escape key gives \027.
        if (c < 32 || c >= 127)
          out += Util::format("\\%03d", c);
        else
          out += static_cast<char>(c);
    }
  }
  return out;
}

// Shows what return does, but only when the empty key comes first in a command: then its second
// key is shown, so "", f, space gives "[f] ". A command that lists the empty key last still
// accepts return, yet the prompt stays "[] ".
std::string promptText(const std::vector<Command>& commands) {
  std::string defaults;
  for (const Command& c : commands)
    if (!c.keys.empty() && c.keys.front().empty()) defaults += c.keys.size() > 1 ? keyLabel(c.keys[1]) : "";
  return "[" + defaults + "] ";
}

std::string helpText(const std::vector<Command>& commands) {
  std::string out = "Commands:\n";
  for (const Command& c : commands) {
    std::string keys = Util::concatMap(" or ", [](const std::string& k) { return keyLabel(k); }, c.keys);
    // Makes the help texts start in one column: "<ret> or f or <spc>" has 19 characters and gets 3
    // spaces. Keys longer than 20 characters get 2, which also keeps the unsigned subtraction from
    // wrapping round.
    size_t pad = keys.size() + 2 > 22 ? 2 : 22 - keys.size();
    out += "  " + keys + std::string(pad, ' ') + c.help + "\n";
  }
  return out;
}

// Returns after exactly one action has run, or passes on what the action throws. Help and unknown
// keys are dealt with here and the question is asked again, so callers only handle keys they list.
// "?" is taken before the commands are looked at, so no command can use it.
void chooseCommand(const std::optional<std::string>& defaultKey, const std::vector<Command>& commands,
                   const std::function<void()>& redraw) {
  for (;;) {
    std::string key;
    if (defaultKey) {
      key = *defaultKey;
    } else {
      displayUnlessSilent(promptText(commands));
      key = readCommandKey();
    }
    if (key == "?") {
      newlineIfRaw();
      displayUnlessSilent(helpText(commands));
      redraw();
      continue;
    }
    // The first command that has the key wins.
    for (const Command& c : commands)
      for (const std::string& k : c.keys)
        if (k == key) {
          c.action();
          return;
        }
    newlineIfRaw();
    if (key.empty())
      displayUnlessSilent("No default command [type '?' for help]\n");
    else
      displayUnlessSilent("Unrecognized command '" + escapeKey(key) + "': try again  [type '?' for help]\n");
    redraw();
    // A default key that no command knows would loop for ever.
    if (defaultKey) throw std::logic_error("Uitext.chooseCommand: unknown default key");
  }
}

namespace {

// One byte of standard input; none at the end of input.
std::optional<char> readByte() {
  for (;;) {
    // Checked on every turn, since a signal ends the poll with EINTR and comes back here; this is
    // how the interrupt key gets out of a wait.
    checkInterrupt();
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      Util::convertErrorsToFatal("reading a command", [] { Util::throwSystemError("poll", "stdin"); });
    }
    char c;
    // Reads past stdio on purpose: bytes held in its buffer would be invisible to poll, and the
    // wait would go on although a key had been pressed.
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n == 1) return c;
    if (n == 0) return std::nullopt;
    // The byte may be gone or not yet readable in spite of poll, so the wait simply starts over.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    Util::convertErrorsToFatal("reading a command", [] { Util::throwSystemError("read", "stdin"); });
  }
}

[[noreturn]] void endOfInput() { throw Util::Fatal("End of input on the terminal: no command to read"); }

}  // namespace

// Return gives an empty string in both modes, which is what commands list for it. Running out of
// input is a fatal error rather than an answer.
std::string readCommandKey() {
  if (rawModeActive()) {
    std::optional<char> c = readByte();
    if (!c) endOfInput();
    std::string key = *c == '\n' ? std::string() : std::string(1, *c);
    // Raw mode has turned the terminal's echo off, so the key is shown here.
    displayUnlessSilent(key);
    return key;
  }
  std::optional<char> first = readByte();
  if (!first) endOfInput();
  if (*first == '\n') return "";
  // Only the first character of a line counts; the rest is read away so that it does not answer
  // the next question. "yes" gives y. Input that ends without a newline still counts as a line.
  for (;;) {
    std::optional<char> c = readByte();
    if (!c || *c == '\n') break;
  }
  return std::string(1, *first);
}

// ---------------------------------------------------------------- texts

std::string reviewLine(const ReconItem& item) {
  std::string line = Uicommon::itemLine(Path::empty(), item, "") + "  ";
  // Double strokes mark a direction that differs from the recommended one: "---->" becomes
  // "====>". Setting it back to the default brings the plain arrow back.
  if (const Differ* d = std::get_if<Differ>(&item.replicas); d && d->direction.get() != d->defaultDirection) {
    line = Util::replaceSubstring(line, "<-?->", "<=?=>");
    line = Util::replaceSubstring(line, "---->", "====>");
    line = Util::replaceSubstring(line, "<----", "<====");
  }
  return line;
}

std::string estimate(double percent, double elapsedSeconds) {
  // Also keeps the division below from dividing by zero.
  if (percent <= 0) return "--:--";
  if (percent >= 100) return "00:00";
  // Assumes the rest goes at the average speed so far, rounded to a second. 25 percent after 30
  // seconds leaves 75 * 30 / 25 = 90 seconds, shown as 01:30. Hours are not split off, so two
  // hours read 120:00.
  long long s = static_cast<long long>((100 - percent) * elapsedSeconds / percent + 0.5);
  return Util::format("%02lld:%02lld", s / 60, s % 60);
}

std::string progressText(double percent, double elapsedSeconds) {
  return Util::format("%s  %s ETA", Util::percentToString(percent).c_str(), estimate(percent, elapsedSeconds).c_str());
}

std::string summaryLine(int transferred, int skipped, int failures) {
  return Util::format("Synchronization %s  (%d item%s transferred, %d skipped, %d failure%s)\n",
                      failures == 0 ? "complete" : "incomplete", transferred, transferred == 1 ? "" : "s", skipped,
                      failures, failures == 1 ? "" : "s");
}

// Prints a heading only when it changes. Major A with minor b gives A and an indented b on the
// next line; A with c after that gives only the indented c.
std::string textStatusFormatter(const std::string& major, const std::string& minor) {
  std::string result;
  if (major == lastStatusMajor)
    result = "  " + minor;
  else
    result = minor.empty() ? major : major + "\n  " + minor;
  lastStatusMajor = major;
  return result;
}

void resetStatusFormatter() { lastStatusMajor.clear(); }

// ---------------------------------------------------------------- interaction

bool confirmMergeResult(bool succeeded, const std::string&, const std::string& text) {
  // The progress line would be redrawn over the report and the question.
  std::string progress = Util::progressLine();
  // Written with writeStdout from here on, because display would put the progress line back after
  // each piece of text.
  if (!progress.empty()) Util::clearProgressLine();
  writeStdout(text + "\n");
  // A merge that failed is refused without a question. One that succeeded is accepted unasked in
  // batch mode or when confirmmerge is off.
  bool answer = succeeded;
  if (succeeded && !Globals::batch.get() && Uicommon::confirmmerge.get()) {
    if (!silent.get()) writeStdout("Commit results of merge? ");
    chooseCommand(std::nullopt,
                  {{{"y", "g"}, "Yes: commit", [&] { answer = true; }},
                   {{"n"}, "No: leave this file unchanged", [&] { answer = false; }}},
                  [] {
                    if (!silent.get()) writeStdout("Commit results of merge? ");
                  });
  }
  if (!progress.empty()) Util::setProgressLine(progress);
  return answer;
}

void interactiveWarning(const std::string& text) {
  display("Warning: " + text);
  // In batch mode the warning is shown and the run goes on.
  if (Globals::batch.get()) return;
  displayUnlessSilent("Press return to continue.");
  chooseCommand(std::nullopt,
                {{{"", " ", "y"}, "Continue", [] {}},
                 {{"n", "q", "x"}, "Exit",
                  [] {
                    display("\n");
                    restoreTerminal();
                    // endProcess does not go through the cleanup in startInterface, so the archive
                    // locks have to be released here.
                    Lwt_unix::run_until_resolved(Update::unlockArchives());
                    endProcess(Uicommon::exitFatal);
                  }}},
                [] { displayUnlessSilent("Press return to continue."); });
}

void showThroughPager(const std::string& title, const std::string& text) {
  std::string body = "\n" + title + "\n\n" + text + "\n\n";
  std::optional<std::string> pager = Util::getenvOpt("PAGER");
  if (!pager) {
    writeStdout(body);
    return;
  }
  // restoreTerminal clears the flag, so the state is remembered first. The pager needs the
  // terminal in its normal settings and may change them itself.
  bool wasRaw = rawModeActive();
  restoreTerminal();
  std::fflush(stdout);
  // A pager the user quits early closes the pipe; that must not end the run.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &previous);
  // popen hands the text to a shell, so PAGER may hold a command with options.
  FILE* pipe = ::popen(pager->c_str(), "w");
  if (pipe) {
    std::fwrite(body.data(), 1, body.size(), pipe);
    ::pclose(pipe);
  }
  // Put back only after the pipe is closed, because closing may still write buffered text to a
  // pager that has quit.
  sigaction(SIGPIPE, &previous, nullptr);
  // When the pager could not be started the text is shown directly, so it is not lost.
  if (!pipe) writeStdout(body);
  if (wasRaw) enterRawMode();
}

// ---------------------------------------------------------------- runs

std::pair<int, std::vector<Path::Path>> runOneSync() {
  // One complete synchronization; gives the exit code and the paths that failed. The interrupt is
  // checked between the long steps, before the user is asked anything or a file is changed.
  Trace::status("Looking for changes");
  const std::vector<Path::Path> paths = Globals::path.get();
  std::vector<Recon::UpdatePair> updates = Update::findUpdates(paths);
  checkInterrupt();
  Recon::Result result = Recon::reconcileAll(paths, updates);
  // The items share the parts of the update records they need; the rest goes now,
  // before propagation builds the new archives.
  updates = {};
  checkInterrupt();

  if (result.items.empty()) {
    // Even with nothing to transfer, refreshed archives are saved.
    if (Update::archivesRefreshed()) Update::commitUpdates();
    Trace::status(result.thereAreEqualUpdates
                      ? "Nothing to do: replicas have been changed only in identical ways since last sync."
                      : "Nothing to do: replicas have not changed since last sync.");
    return {Uicommon::exitSuccess, {}};
  }

  if (!result.emptiedPaths.empty()) {
    Trace::log(Uicommon::emptiedWarning(result.emptiedPaths) + "\n");
    // Emptied paths need a person's consent, which batch mode cannot get, so the run ends instead
    // of carrying the loss over.
    if (Globals::batch.get()) {
      display("Aborting...\n");
      restoreTerminal();
      endProcess(Uicommon::exitFatal);
    }
    display("Do you really want to proceed? ");
    // Return means Exit here, unlike in interactiveWarning, so a careless key does not agree to
    // it.
    chooseCommand(std::nullopt,
                  {{{"y"}, "Continue", [] {}},
                   {{"n", "q", "x", ""}, "Exit",
                    [] {
                      display("\n");
                      restoreTerminal();
                      endProcess(Uicommon::exitFatal);
                    }}},
                  [] { displayUnlessSilent("Do you really want to proceed? "); });
  }

  Outcome outcome = reviewAndPropagate(std::move(result.items));
  return {Uicommon::exitCode(outcome.someSkipped, outcome.someFailed), outcome.failures};
}

int runWithRetries() {
  // Counts extra runs: a value of 2 allows up to 3 in all. Each repeats the whole synchronization,
  // review included, and the code of the last one is returned.
  int n = Uicommon::retry.get();
  for (;;) {
    auto [code, failures] = runOneSync();
    if (failures.empty() || n <= 0) return code;
    --n;
  }
}

int runRepeatedly() {
  int code = runWithRetries();
  // With repeat set this function never returns; only an exception or the end of the process
  // leaves the loop.
  if (repeat().empty()) return code;
  for (;;) {
    int n = repeatSeconds();
    Trace::status(Util::format("\nSleeping for %d seconds...\n", n));
    // nanosleep writes the unslept time back into left, so a signal does not start the pause anew:
    // stopping and continuing after 4 of 10 seconds leaves 6 to go.
    struct timespec left = {n, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) checkInterrupt();
    checkInterrupt();
    (void)runWithRetries();
  }
}

// ---------------------------------------------------------------- terminal

void enterRawMode() {
  if (!terminalHandled()) return;
  struct termios attrs;
  if (tcgetattr(STDIN_FILENO, &attrs) != 0) return;  // standard input is not a terminal
  // The order matters: settings first, then the flag, then the handlers, because reenterRaw and
  // the handlers rely on both.
  savedAttributes = attrs;
  haveSavedAttributes = 1;
  struct sigaction sa {};
  sa.sa_handler = onContinue;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGCONT, &sa, nullptr);
  reenterRaw();
}

void restoreTerminal() {
  if (!terminalHandled()) return;
  // SIGCONT goes back to its default first, so a continue that arrives now cannot switch raw mode
  // on again. Calling this twice does no harm, since the flag lets the settings be restored only
  // once.
  signal(SIGCONT, SIG_DFL);
  if (haveSavedAttributes) {
    haveSavedAttributes = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &savedAttributes);
  }
}

// ---------------------------------------------------------------- entry

void startInterface(Main::InterfaceKind) {
  // Both ways out end the process, so control does not go back to the caller.
  try {
    Util::setWarningHook(&startupWarning);
    Uicommon::initializeRun(textCallbacks());

    // Turning on batch and dumbtty here, before they are looked at below, makes silent runs ask
    // nothing and leave the terminal alone.
    if (silent.get()) {
      Globals::batch.set(true);
      Trace::terse.set(true);
      dumbtty.set(true);
      Trace::sendLogMsgsToStderr = false;
    }
    if (!repeat().empty()) {
      // Called only for its check; the number itself is read again before each pause.
      repeatSeconds();
      Globals::batch.set(true);
    }
    installInterruptHandler();
    // Batch mode reads no keys, so the terminal keeps its settings.
    if (!Globals::batch.get()) enterRawMode();
    // From now on a warning may ask the user instead of ending the run.
    Util::setWarningHook(&interactiveWarning);
    Trace::statusFormatter = &textStatusFormatter;

    int code = runRepeatedly();
    restoreTerminal();
    endProcess(code);
  } catch (...) {
    // An exception other than the interrupt may arrive while the alarm is still running; it must
    // not cut the cleanup short.
    alarm(0);
    restoreTerminal();
    std::string msg = Uicommon::describeError(std::current_exception());
    // Locks left behind would stop every later run until removed by hand; an
    // interrupt at a question asked while they are held must release them.
    try {
      if (Update::archivesLocked()) Lwt_unix::run_until_resolved(Update::unlockArchives());
    } catch (...) {
    }
    try {
      Trace::log(msg + "\n");
    } catch (...) {
      // The log file itself may be what failed. The message has been shown before the
      // file was tried, so there is nothing more to say.
    }
    // With messages kept from standard error the text has not been seen yet, so it is shown here,
    // even under silent.
    if (!Trace::sendLogMsgsToStderr) display("\n" + msg + "\n");
    endProcess(Uicommon::exitFatal);
  }
}

void init() {
  silent = Prefs::createBool("silent", false, "print nothing (except error messages)",
                             "With true, the text interface shows nothing but errors; it implies batch, terse "
                             "and dumbtty.");
  bool emacs = false;
  if (auto e = Util::getenvOpt("EMACS")) emacs = !e->empty();
  // Off Unix terminalHandled refuses in any case, so the default merely agrees with it.
  bool dumbDefault = Util::osType() == Util::OsType::Unix ? emacs : true;
  dumbtty = Prefs::createBool("dumbtty", dumbDefault, "do not try to change terminal settings in text UI",
                              "With true, the text interface leaves the terminal's settings alone: no raw mode, "
                              "so every answer is a line ended by return. Meant for terminals that cannot be "
                              "driven (an editor's shell buffer); the default is true when EMACS is set and "
                              "not empty, and always on Windows hosts.");
}

}  // namespace Uitext
