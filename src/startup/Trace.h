// Trace: the user-visible message and status channel, debug output by category, the
// log file and timers.
//
// Contract: messages go to standard error through Util's channel (the progress line
// stays last); on a server they are forwarded to the client when a forwarder is set.
// Debug output is written only for the categories selected by the `debug` preference.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "startup/Prefs.h"

namespace Trace {

enum class MessageKind { MessageKind, StatusMajorKind, StatusMinorKind, LogKind };

struct TraceMessage {
  MessageKind kind;
  std::string text;
};

extern bool runningAsServer;
extern bool sendLogMsgsToStderr;
extern std::function<void(const std::string&)> messageDisplayer;
extern std::function<std::string(const std::string&, const std::string&)> statusFormatter;
extern std::function<void(const TraceMessage&)> messageForwarder;  // empty unless on a server

extern Prefs::Pref<Prefs::StringList> debugPref;  // `debug`
extern Prefs::Pref<bool> debugtimes;
extern Prefs::Pref<bool> logPref;  // `log`
extern Prefs::Pref<std::string> logfile;
extern Prefs::Pref<bool> terse;
extern Prefs::Pref<bool> timers;

bool debugEnabled(const std::string& category);
// Runs producer (which prints through Util::printMessage) after the category prefix,
// when the category is enabled.
void debug(const std::string& category, const std::function<void()>& producer);

void message(const std::string& text);
void status(const std::string& text);
void statusMinor(const std::string& text);
void statusDetail(const std::string& text);
void log(const std::string& text);
// Opens the log file now (when `log` is on) rather than at the first line, so that a
// `logfile` that cannot be written stops a run before it changes anything. Util::Fatal
// naming the file when it cannot be opened.
void openLog();

void sendMessage(const TraceMessage& message);
void displayMessage(const TraceMessage& message);
void defaultDisplay(const std::string& text);

// The prefix a debug line of this category gets (exposed for tests).
std::string debugPrefix(const std::string& category);

struct Timer {
  std::string name;
  double start = 0.0;
};
Timer startTimer(std::string_view name);
Timer startTimerQuietly(std::string_view name);
void showTimer(const Timer& timer);

void init();

}  // namespace Trace
