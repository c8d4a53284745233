/*
 * Routes messages, status lines, log text and debug output to the display, the log file or another
 * process's handler. The public senders wrap their text in a TraceMessage and pass it to
 * sendMessage, which gives it to messageForwarder if one is set and otherwise to displayMessage.
 * Display goes through the replaceable messageDisplayer, while log text is also appended to a file
 * opened on demand. The preferences are assigned in init, so it has to run before code that
 * depends on their values.
 */
#include "startup/Trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "fs/Fd.h"

namespace Trace {

bool runningAsServer = false;
bool sendLogMsgsToStderr = true;
std::function<void(const std::string&)> messageDisplayer = defaultDisplay;
std::function<std::string(const std::string&, const std::string&)> statusFormatter =
    [](const std::string& major, const std::string& minor) { return major + " " + minor; };
// While empty, messages are handled locally. Once set, it takes over entirely: nothing sent is
// displayed or logged by this side.
std::function<void(const TraceMessage&)> messageForwarder;

Prefs::Pref<Prefs::StringList> debugPref;
Prefs::Pref<bool> debugtimes;
Prefs::Pref<bool> logPref;
Prefs::Pref<std::string> logfile;
Prefs::Pref<bool> terse;
Prefs::Pref<bool> timers;

namespace {

// Kept between messages because a minor status arrives alone and must be shown with the latest
// major one.
std::string statusMajorText, statusMinorText;

struct LogChannel {
  Fd::Fd fd;
  // The path fd was opened with, which may differ from the current logfile value until the next
  // write.
  std::string name;
};
LogChannel logChannel;

bool contains(const Prefs::StringList& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The log file, opened on first use and reopened when `logfile` changes.
int logDescriptor() {
  const std::string& wanted = logfile.get();
  if (logChannel.fd.isOpen() && logChannel.name == wanted) return logChannel.fd.get();
  try {
    return Util::convertErrorsToFatal("opening the log file", [&] {
      // Dropping the old descriptor first, and setting the name only after a successful open,
      // keeps a failed reopen from leaving the old file in use under the new name.
      logChannel.fd = Fd::Fd();
      logChannel.fd = Fd::open(wanted, O_WRONLY | O_APPEND | O_CREAT, 0600);
      logChannel.name = wanted;
      return logChannel.fd.get();
    });
  } catch (const Util::Fatal& e) {
    throw Util::Fatal(e.text() + "\nGive logfile the name of a file that can be written, or set log to false.");
  }
}

void appendToLog(const std::string& text) {
  int fd = logDescriptor();
  Util::convertErrorsToFatal("writing the log file", [&] { Fd::writeAll(fd, text, logChannel.name); });
}

void showStatus() { messageDisplayer(statusFormatter(statusMajorText, statusMinorText)); }

}  // namespace

bool debugEnabled(const std::string& category) {
  const Prefs::StringList& list = debugPref.get();
  if (list.empty()) return false;
  // With the list {all}, category "copy" is enabled but "verbose" is not; with {verbose}, both
  // are. The empty category is on as soon as the list has any entry.
  return category.empty() || contains(list, "verbose") ||
         ((contains(list, "all") || contains(list, "-all")) && category != "verbose") || contains(list, category);
}

// At 09:05:07 on a server, category "copy" gives "[09:05:07: server: copy] "; with no stamp,
// server or category the result is empty, without brackets.
std::string debugPrefix(const std::string& category) {
  std::string server = runningAsServer ? "server: " : "";
  std::string stamp;
  if (debugtimes.get()) {
    Util::LocalTime t = Util::localTime(Util::currentTime());
    stamp = Util::format("%02d:%02d:%02d", t.hour, t.minute, t.second);
    if (!server.empty() || !category.empty()) stamp += ": ";
  }
  if (stamp.empty() && server.empty() && category.empty()) return "";
  return "[" + stamp + server + category + "] ";
}

// The producer runs only when the category is enabled, so callers can put costly formatting inside
// it.
void debug(const std::string& category, const std::function<void()>& producer) {
  if (!debugEnabled(category)) return;
  Util::printMessageText(debugPrefix(category));
  producer();
  std::fflush(stderr);
}

void defaultDisplay(const std::string& text) {
  if (terse.get()) return;
  auto show = [&] {
    if (!text.empty()) Util::printMessage("%s\n", text.c_str());
  };
  // Any debug setting sends ordinary messages through debug, giving them its prefix. Without one,
  // a server prints nothing here.
  if (debugEnabled(""))
    debug("", show);
  else if (!runningAsServer)
    show();
}

void displayMessage(const TraceMessage& m) {
  switch (m.kind) {
    case MessageKind::MessageKind:
      messageDisplayer(m.text);
      break;
    case MessageKind::StatusMajorKind:
      statusMajorText = m.text;
      // A new major status starts a new phase, so the detail of the previous one must not be shown
      // beside it.
      statusMinorText.clear();
      showStatus();
      break;
    case MessageKind::StatusMinorKind:
      statusMinorText = m.text;
      showStatus();
      break;
    case MessageKind::LogKind: {
      // Log text is printed without an added newline, and terse is not consulted.
      auto show = [&] { Util::printMessage("%s", m.text.c_str()); };
      if (sendLogMsgsToStderr)
        show();
      else
        debug("", show);
      // The file depends on the log preference alone, so text hidden from the display is still
      // recorded. A failure to open or write it propagates to the sender as Util::Fatal.
      if (logPref.get()) appendToLog(m.text);
      break;
    }
  }
}

void sendMessage(const TraceMessage& m) {
  if (messageForwarder)
    messageForwarder(m);
  else
    displayMessage(m);
}

void message(const std::string& text) { sendMessage({MessageKind::MessageKind, text}); }
void status(const std::string& text) { sendMessage({MessageKind::StatusMajorKind, text}); }
void statusMinor(const std::string& text) { sendMessage({MessageKind::StatusMinorKind, text}); }

void statusDetail(const std::string& text) {
  std::string shown = runningAsServer ? Util::padRight(30, text) + " [server]" : text;
  sendMessage({MessageKind::StatusMinorKind, shown});
}

void log(const std::string& text) { sendMessage({MessageKind::LogKind, text}); }

void openLog() {
  // Opening early reports an unusable log file before there is anything to record.
  if (logPref.get()) logDescriptor();
}

// The name is kept only when timers are shown: a copy is timed with each file.
Timer startTimerQuietly(std::string_view name) {
  if (!timers.get()) return {};
  return {std::string(name), Util::currentTime()};
}

Timer startTimer(std::string_view name) {
  // Announced before the clock is read, so the time spent sending the message is not counted.
  if (timers.get()) message(std::string(name) + "...");
  return startTimerQuietly(name);
}

void showTimer(const Timer& t) {
  if (runningAsServer || !timers.get()) return;
  message(Util::format("%s (%.2f seconds)", t.name.c_str(), Util::currentTime() - t.start));
}

void init() {
  debugPref = Prefs::createStringList(
      "debug", "debug module xxx ('all' -> everything, 'verbose' -> more)",
      "Names a category of internal tracing to print on standard error; give it several times for several "
      "categories. The value all selects every category except verbose; verbose selects everything, "
      "including the most detailed output (such as the bytes exchanged with a server).");
  debugtimes = Prefs::createBool("debugtimes", false, "*annotate debugging messages with timestamps", "");
  logPref = Prefs::createBool("log", true, "record actions in file specified by logfile preference",
                              "When true, every change made to the replicas is recorded in the log file named by logfile.");
  logfile = Prefs::createString("logfile", Util::fileInHomeDir("duplia.log"), "Log file name",
                                "The file that receives the propagation log and the summary of each run; by default "
                                "duplia.log in the home directory.");
  terse = Prefs::createBool("terse", false, "suppress status messages",
                            "When true, status messages and progress lines are not shown; the log is still "
                            "written.");
  timers = Prefs::createBool("timers", false, "*print timing information", "");
  // Util reaches debug through this callback, so its own tracing obeys the same categories and
  // prefix.
  Util::setDebugHook([](const std::string& category, const std::function<void()>& producer) {
    debug(category, producer);
  });
}

}  // namespace Trace
