// Uitext: the text user interface. It runs the start-up of a run, then one or more
// synchronizations (scan, reconcile, a one-key review of every item or batch mode's
// defaults, propagation with a progress line, commit, summary) and ends the process
// with the run's exit code.
//
// Contract:
// - startInterface never returns; every way out restores the terminal first.
// - The interface's own texts (item lines, prompts, help, "Failed" lines) go to standard
//   output and are flushed at once; statuses and log lines go through Trace.
// - Directions chosen in the review live in the items' shared direction cells, so going
//   back, listing and reviewing again show the current choices.
// - Nothing is propagated or committed before the user (or batch mode) has confirmed,
//   and only when some item is not problematic.
// - The interrupt key ends the run with "Terminated!" and exit code 3, also when it
//   arrives outside a prompt (after a short grace period the process ends at once).
//   During propagation no further item starts, the running ones stop at their next
//   safe point (their temporary copies removed) and the archives are not committed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/Common.h"
#include "paths/Path.h"
#include "startup/Main.h"
#include "startup/Prefs.h"

namespace Uitext {

extern Prefs::Pref<bool> silent;   // "silent"
extern Prefs::Pref<bool> dumbtty;  // "dumbtty"

// ---------------------------------------------------------------- entry

// Runs a whole run with the text interface; ends the process. The kind is ignored.
[[noreturn]] void startInterface(Main::InterfaceKind kind);

extern const Main::InterfaceModule textInterface;

// ---------------------------------------------------------------- output

void display(const std::string& text);
void displayUnlessSilent(const std::string& text);
void newlineIfRaw();
void crIfRaw();

// ---------------------------------------------------------------- commands

// keys: one-character texts; "" is the return key, " " the space bar. A command whose
// first key is "" is the default of its list.
struct Command {
  std::vector<std::string> keys;
  std::string help;
  std::function<void()> action;
};

// "<ret>", "<spc>" or the key itself.
std::string keyLabel(const std::string& key);
// The key as "Unrecognized command" shows it (tab, newline, quote and backslash as
// backslash escapes, other non-printable bytes as three decimal digits).
std::string escapeKey(const std::string& key);
// "[f] " for a list whose default command's second key is f.
std::string promptText(const std::vector<Command>& commands);
// The "?" listing, one line per command.
std::string helpText(const std::vector<Command>& commands);

// Runs one command: with a default key at once, otherwise after prompting and reading.
void chooseCommand(const std::optional<std::string>& defaultKey, const std::vector<Command>& commands,
                   const std::function<void()>& redraw);
// One key: the first character of a line, or one character in raw mode. End of input
// is Util::Fatal.
std::string readCommandKey();

// ---------------------------------------------------------------- texts

// The item's line as the review shows it (no newline): a Differ item whose direction
// was changed from its default gets the doubled arrows.
std::string reviewLine(const Common::ReconItem& item);
// "MM:SS" remaining, "--:--" at 0 %, "00:00" at 100 %.
std::string estimate(double percent, double elapsedSeconds);
// "NNN%  MM:SS ETA".
std::string progressText(double percent, double elapsedSeconds);
// The summary line (with its newline).
std::string summaryLine(int transferred, int skipped, int failures);
std::string textStatusFormatter(const std::string& major, const std::string& minor);
// Forgets the last major status (tests).
void resetStatusFormatter();

// ---------------------------------------------------------------- interaction

// The merge-result question; see the contract of Transport::MergeDisplay.
bool confirmMergeResult(bool succeeded, const std::string& title, const std::string& text);
// Shows a warning; outside batch mode asks whether to continue (Exit ends with 3).
void interactiveWarning(const std::string& text);
// Shows text through the command in PAGER, or on standard output without one.
void showThroughPager(const std::string& title, const std::string& text);

// ---------------------------------------------------------------- runs

// (exit code, failed paths in the order of failure).
std::pair<int, std::vector<Path::Path>> runOneSync();
int runWithRetries();
int runRepeatedly();

// ---------------------------------------------------------------- terminal

void enterRawMode();
void restoreTerminal();
bool rawModeActive();

void init();

}  // namespace Uitext
