// Uicommon: what every user interface shares: the start-up of a run (profile and
// command line into preferences, roots installed, hosts queried, preferences copied to
// the server), the preferences that steer interaction, the texts that describe a
// reconciliation item, ignore patterns built from an item, exit codes, the usage texts
// and the description of errors shown to the user.
//
// Contract:
// - initializeRun is called once, before the interface's main loop; it either returns
//   with the roots installed and the hosts agreed on case mode, properties and
//   resource forks, or ends the process through the callbacks (reportError, exit).
//   Errors of profiles, the command line and root installation propagate as thrown.
// - Description texts have fixed widths (short description 8, long label 17, arrow 5)
//   so that item lists line up; a kind/status pair the reconciler never produces is
//   std::logic_error.
// - addIgnorePattern changes `ignore`, the profile and the server's preferences
//   together; the root is refused with Util::Transient "Can't ignore the root path!",
//   a pattern with a line break (which would add a profile line of its own) with
//   Util::Transient, and a malformed one with Prefs::IllegalValue, all before
//   anything changes.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/Common.h"
#include "fs/Uutil.h"
#include "paths/Path.h"
#include "remote/Lwt.h"
#include "startup/Globals.h"
#include "startup/Prefs.h"

namespace Uicommon {

// ---------------------------------------------------------------- usage and errors

extern const std::string usageHeader;
extern const std::string usageText;       // header of the option list
extern const std::string shortUsageText;  // shown when a run is started without roots

// "Terminated!", "Fatal error: ...", "Error: ..." or "Uncaught exception ...".
std::string describeError(std::exception_ptr error);

// ---------------------------------------------------------------- exit codes

inline constexpr int exitSuccess = 0;  // every item was synchronized
inline constexpr int exitSkipped = 1;  // some items were skipped, none failed
inline constexpr int exitFailed = 2;   // some items failed
inline constexpr int exitFatal = 3;    // a fatal error ended the run

int exitCode(bool someSkipped, bool someFailed);

// ---------------------------------------------------------------- preferences

extern Prefs::Pref<bool> autoPref;             // "auto"
extern Prefs::Pref<int> height;                // "height" (no effect here)
extern Prefs::Pref<bool> reusewindows;         // "reusewindows", alias "rw" (no effect here)
extern Prefs::Pref<bool> expert;               // "expert"
extern Prefs::Pref<std::string> label;         // "label" (no effect here)
extern Prefs::Pref<std::string> key;           // "key" (no effect here)
extern Prefs::Pref<std::string> repeat;        // "repeat"
extern Prefs::Pref<int> retry;                 // "retry"
extern Prefs::Pref<bool> confirmmerge;         // "confirmmerge"
extern Prefs::Pref<Prefs::StringList> rest;    // "rest": the anonymous command-line words
extern Prefs::Pref<bool> testserver;           // "testserver", alias "testServer"
extern Prefs::Pref<bool> contactquietly;       // "contactquietly"

// Carries an item whose properties an interface wants synchronized on its own; nothing
// in this program throws it.
class SynchProps : public std::exception {
 public:
  explicit SynchProps(Common::ReconItem item) : item_(std::move(item)) {}
  const Common::ReconItem& item() const { return item_; }
  const char* what() const noexcept override { return "Uicommon.Synch_props"; }

 private:
  Common::ReconItem item_;
};

// ---------------------------------------------------------------- start-up of a run

// Given a root's name, the handler for what its remote shell asks on its terminal.
using TerminalInteraction = Globals::TermInteraction;

struct StartupCallbacks {
  // Shows a start-up error and ends the process (the text interface exits with 1).
  std::function<void(const std::string& text)> reportError;
  // Called just before the roots are contacted.
  std::function<void()> displayWaitMessage;
  // Asked for a profile name when none was given, no roots either, and profiles exist;
  // none ends the process with code 0.
  std::function<std::optional<std::string>()> getProfile;
  // Asked when no roots are known after profile and command line; none ends with 0.
  std::function<std::optional<std::string>()> getFirstRoot;
  std::function<std::optional<std::string>()> getSecondRoot;
  // Empty: no interaction (remote shells start as plain children).
  TerminalInteraction terminalInteraction;
  // Ends the process with a code; tests replace it with one that throws. It must not
  // return (if it does, the process ends with std::exit).
  std::function<void(int code)> exit = [](int code) { std::exit(code); };
};

// The whole start-up: anonymous words, profile choice, loadProfileAndConnect, the
// `testserver` exit and the check for commit logs of an interrupted run.
void initializeRun(const StartupCallbacks& callbacks);

// Loads the named profile (created with its comment line when missing), applies the
// command line on the first call, installs the roots and contacts the hosts.
void loadProfileAndConnect(const std::string& profileName, const StartupCallbacks& callbacks);

// True until the first loadProfileAndConnect has succeeded.
bool firstRun();
// Makes the next start-up behave as the first one of the process (tests).
void resetFirstRun();

// What the command-line words that are not options name.
struct AnonymousArguments {
  std::optional<std::string> profile;
  std::vector<std::string> roots;  // none or two, in the order typed
};
// Profile and roots from the words; none for four or more words.
std::optional<AnonymousArguments> splitAnonymousArguments(const std::vector<std::string>& wordsInOrder);

// (host runs Windows, host runs Mac OS X) for this host; the "architecture" command.
std::pair<bool, bool> localArchitecture();
// The same question sent to the host of a root.
Lwt::Promise<std::pair<bool, bool>> architecture(const Common::Root& root);

// ---------------------------------------------------------------- describing items

// 8 characters; archivesFound false gives the first-run forms ("file    ").
std::string shortDescription(const Common::ReplicaContent& content, bool archivesFound);
std::string shortDescription(const Common::ReplicaContent& content);  // with Update::archivesFound()
// A 17-character label, the separator and the properties' description; "deleted" and
// "absent" for an absent object.
std::string longDescription(const Common::ReplicaContent& content, const std::string& separator,
                            bool archivesFound);
std::string longDescription(const Common::ReplicaContent& content, const std::string& separator);

// "<-?->", "<-M->", "---->", "<----".
std::string directionArrow(Common::Direction direction);

// Each name fitted to width: "local" and the remote host's name, or the differing
// parts of two local paths.
std::pair<std::string, std::string> rootNames(size_t width, const std::pair<Common::Root, Common::Root>& roots);
// The root names (width 12) of the given roots, or of the installed ones.
std::string rootsHeader(const std::pair<Common::Root, Common::Root>& roots);
std::string rootsHeader();

// "/" for the root; else three spaces per leading component shared with previous,
// then the rest of the path.
std::string pathDisplay(const Path::Path& previous, const Path::Path& path);

// One line of an item list (no newline).
std::string itemLine(const Path::Path& previous, const Common::ReconItem& item, const std::string& status);
// Two lines "name : long description" (no final newline), or "Error: ...\n"; with the
// given roots, or the installed ones.
std::string itemDetails(const Common::ReconItem& item, const std::string& separator,
                        const std::pair<Common::Root, Common::Root>& roots);
std::string itemDetails(const Common::ReconItem& item, const std::string& separator);

// The warning about paths that were completely emptied in one replica.
std::string emptiedWarning(const std::vector<Path::Path>& paths);

// Shows the differences of a file present in both replicas through output(title,
// text); refusals and diff failures go to errorDisplay, nothing is thrown.
void showDifferences(const Common::ReconItem& item,
                     const std::function<void(const std::string& title, const std::string& text)>& output,
                     const std::function<void(const std::string& text)>& errorDisplay, Uutil::ItemId id);

// ---------------------------------------------------------------- ignore patterns

// The text as a glob that matches exactly that text: every character the glob syntax
// gives a meaning ("*?[{},\\") and the '>' of an association arrow "->" escaped with a
// backslash, the whole wrapped in braces.
std::string quoteForPattern(std::string_view text);
std::string ignorePathPattern(const Path::Path& path);
// Both name builders need a non-empty path (std::invalid_argument otherwise).
std::string ignoreNamePattern(const Path::Path& path);
std::string ignoreExtensionPattern(const Path::Path& path);
// Puts the pattern in front of `ignore`, appends it to the profile, shows the status
// line and sends the preferences to the server.
void addIgnorePattern(const std::string& pattern);

// Registers the preferences and the "architecture" command.
void init();

}  // namespace Uicommon
