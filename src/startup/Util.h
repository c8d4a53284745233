// Util: the two error classes every failure travels in, the conversion of system
// errors into them, the message channel that keeps the progress line last on the
// terminal, environment and home-directory lookup, time texts and string helpers.
//
// Contract:
// - Fatal ends the run; Transient fails one path or item. A Fatal error is never
//   turned into a Transient one by any helper here.
// - Low-level failures are thrown as SystemError / SysError / NotFound / EndOfFile /
//   BlockedIO and turned into Fatal or Transient by convertErrors at the boundary
//   that knows what the operation was.
// - Everything runs on the program's one thread; module state is process-wide.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace Util {

void printMessageText(const std::string& text);
void debug(const std::string& category, const std::function<void()>& producer);
// The same for any callable, handed on by reference: wrapped whole, a lambda that
// captures more than two pointers costs an allocation per call even with every category
// off, and the hot paths trace once per file.
template <class F>
void debug(const std::string& category, const F& producer) {
  debug(category, std::function<void()>(std::cref(producer)));
}

// Puts some process-wide state back as it was when the restorer was made. Modules with
// registries or hooks hand one out (saveState / saveHooks) so that code which changes
// them for a while, tests above all, can leave the process as it found it.
using Restorer = std::function<void()>;

// ---------------------------------------------------------------- error classes

class TextError : public std::exception {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  const std::string& text() const noexcept { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// The run cannot continue.
class Fatal : public TextError {
 public:
  using TextError::TextError;
};

// One operation or one path failed; callers mark the item failed and go on.
class Transient : public TextError {
 public:
  using TextError::TextError;
};

enum class ErrorKind { FatalKind, TransientKind };

// An operating-system call failed: its error code, the call, and its argument.
class SystemError : public std::exception {
 public:
  SystemError(int code, std::string function, std::string argument);
  int code() const noexcept { return code_; }
  const std::string& function() const noexcept { return function_; }
  const std::string& argument() const noexcept { return argument_; }
  const char* what() const noexcept override { return summary_.c_str(); }

 private:
  int code_;
  std::string function_, argument_, summary_;
};

// A lookup found no entry (a bug when it escapes).
class NotFound : public std::exception {
 public:
  const char* what() const noexcept override { return "Not_found"; }
};

// Unexpected end of input (a bug when it escapes).
class EndOfFile : public std::exception {
 public:
  const char* what() const noexcept override { return "End_of_file"; }
};

// A file or channel error that carries its own message.
class SysError : public TextError {
 public:
  using TextError::TextError;
};

// Non-blocking input/output that would have blocked.
class BlockedIO : public std::exception {
 public:
  const char* what() const noexcept override { return "Sys_blocked_io"; }
};

// The interrupt key of the terminal was pressed.
class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "Sys.Break"; }
};

// Throws SystemError for the current errno.
[[noreturn]] void throwSystemError(const char* function, std::string_view argument);

// System-call wrapper: returns rc unless it is -1, in which case the current errno
// is thrown as a SystemError naming the call and its argument.
template <class T>
T checkSys(T rc, const char* function, std::string_view argument = {}) {
  if (rc == static_cast<T>(-1)) throwSystemError(function, argument);
  return rc;
}

// The system's message for an error code.
std::string systemMessage(int code);

// Converts the error being handled (inside a catch block) according to the rules of
// error conversion, or rethrows it unchanged when it is not convertible.
[[noreturn]] void convertCurrentError(const std::string& where, ErrorKind kind);

template <class F>
auto convertErrors(const std::string& where, ErrorKind kind, F&& action) -> decltype(action()) {
  try {
    return action();
  } catch (...) {
    convertCurrentError(where, kind);
  }
}

template <class F>
auto convertErrorsToFatal(const std::string& where, F&& action) -> decltype(action()) {
  return convertErrors(where, ErrorKind::FatalKind, std::forward<F>(action));
}

template <class F>
auto convertErrorsToTransient(const std::string& where, F&& action) -> decltype(action()) {
  return convertErrors(where, ErrorKind::TransientKind, std::forward<F>(action));
}

// Runs action; on a Transient error runs cleanup(e) (itself guarded as fatal) and
// rethrows e. Other errors pass through without cleanup.
template <class F, class C>
auto unwindProtect(F&& action, C&& cleanup) -> decltype(action()) {
  try {
    return action();
  } catch (const Transient& e) {
    debug("exn", [] { printMessageText("Exception caught by unwindProtect\n"); });
    convertErrorsToFatal("unwindProtect", [&] { cleanup(e); });
    throw;
  }
}

// Runs action, then cleanup; on a Transient error runs cleanup (guarded as fatal)
// and rethrows. Other errors pass through without cleanup.
template <class F, class C>
auto finalize(F&& action, C&& cleanup) -> decltype(action()) {
  try {
    if constexpr (std::is_void_v<decltype(action())>) {
      action();
      cleanup();
    } else {
      auto result = action();
      cleanup();
      return result;
    }
  } catch (const Transient&) {
    debug("exn", [] { printMessageText("Exception caught by finalize\n"); });
    convertErrorsToFatal("finalize", [&] { cleanup(); });
    throw;
  }
}

template <class F>
void ignoreTransientErrors(F&& action) {
  try {
    action();
  } catch (const Transient&) {
  }
}

// The text of a Transient or Fatal error; any other error's printed form.
std::string errorText(std::exception_ptr error);

// ---------------------------------------------------------------- operating system

enum class OsType { Unix, Win32 };

// Decided once from the platform name at start-up; tests may set it.
OsType osType();
bool isCygwin();
void setOsType(OsType type, bool cygwin = false);
// "Unix", "Win32" or "Cygwin"; anything else is the fatal "Unkown OS: " error.
void setOsTypeFromPlatformName(const std::string& name);

// ---------------------------------------------------------------- messages

// printf-style formatting into a text.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vformat(const char* fmt, va_list args);

// Writes to standard error around the progress line.
void printMessage(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void printMessageText(const std::string& text);

void setProgressLine(const std::string& text);
void clearProgressLine();
void redrawProgressLine();
const std::string& progressLine();

// Hands the text to the warning hook, if any. The hook shows it as a warning ("Warning: "
// or "Error: " in front), so the text does not start with the word itself.
void warning(const std::string& text);

using DebugHook = std::function<void(const std::string&, const std::function<void()>&)>;
using WarningHook = std::function<void(const std::string&)>;
using ProgramDirectoryHook = std::function<std::string(const std::string&)>;
void setDebugHook(DebugHook hook);
void setWarningHook(WarningHook hook);
void setProgramDirectoryHook(ProgramDirectoryHook hook);
// The three hooks as they are now.
Restorer saveHooks();

// ---------------------------------------------------------------- environment

// The variable's value; unset is the fatal "Environment variable X not found".
std::string safeGetenv(const std::string& name);
std::optional<std::string> getenvOpt(const std::string& name);
std::string fileInHomeDir(const std::string& name);
std::string fileInProgramDirectory(const std::string& name);

// ---------------------------------------------------------------- time

struct LocalTime {
  int year, month /* 0-11 */, day, hour, minute, second;
};
LocalTime localTime(double seconds);
double currentTime();
std::string timeToString(double seconds);
std::string monthName(int n);

// ---------------------------------------------------------------- numbers

int percentOf(double part, double total);
std::string percentToString(double p);

template <class T>
const T& optionValue(const std::optional<T>& v) {
  if (!v) throw Fatal("extractValueFromOption failed");
  return *v;
}

template <class T, class F>
std::string optionToString(F&& f, const std::optional<T>& v) {
  return v ? f(*v) : std::string("N.A.");
}

// "Exited with status %d", "Killed by signal %d" or "Stopped by signal %d", from a
// wait status.
std::string processStatusText(int waitStatus);

// ---------------------------------------------------------------- strings

using StringMap = std::map<std::string, std::string>;
using StringSet = std::set<std::string>;

bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
std::optional<size_t> findSubstring(std::string_view sub, std::string_view s);
std::string replaceSubstring(std::string_view s, std::string_view from, std::string_view to);
std::string trimWhitespace(std::string_view s);
std::vector<std::string> splitIntoWords(std::string_view s, char ch);
std::vector<std::string> splitIntoWordsByString(std::string_view s, std::string_view separator);
std::string padRight(size_t n, std::string_view s);
std::string fitToWidth(std::string_view s, size_t n);
int compareNoCase(std::string_view a, std::string_view b);
bool equalNoCase(std::string_view a, std::string_view b);

template <class T, class F>
std::string concatMap(std::string_view separator, F&& f, const std::vector<T>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += separator;
    out += f(list[i]);
  }
  return out;
}

// A decimal integer with an optional leading "-" or "+" and nothing else around it;
// absent on any other text and on overflow of a 64-bit integer.
std::optional<long long> parseInteger(std::string_view s);

void init();

}  // namespace Util
