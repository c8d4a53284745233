/*
 * Provides process-wide services: error conversion, terminal messages, environment and time
 * lookup, and text helpers. The operating-system type, the progress line and three hooks are kept
 * as file-level state. Messages go to standard error while the progress line goes to standard
 * output, so each message erases the line, prints, and draws it again. Error conversion reports
 * through debug before it throws, so a debug hook must be installed before errors are converted.
 * The string helpers work on bytes, not on characters.
 */
#include "startup/Util.h"

#include <sys/wait.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace Util {

namespace {

OsType theOsType = OsType::Unix;
bool theIsCygwin = false;
std::string theProgressLine;
// Without its hook a warning is dropped, while debug and fileInProgramDirectory throw Fatal.
DebugHook debugHook;
WarningHook warningHook;
ProgramDirectoryHook programDirectoryHook;

void writeOut(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// Overwrites the line with one blank per byte between two carriage returns. The stored text stays,
// so drawProgressLine can put it back.
void eraseProgressLine() {
  if (theProgressLine.empty()) return;
  std::string erase = "\r";
  erase.append(theProgressLine.size(), ' ');
  erase += '\r';
  writeOut(erase);
}

void drawProgressLine() {
  if (!theProgressLine.empty()) writeOut(theProgressLine);
}

// The conversion texts, once for every case that converts.
[[noreturn]] void raise(ErrorKind kind, const std::string& text) {
  if (kind == ErrorKind::FatalKind) throw Fatal(text);
  throw Transient(text);
}

const char* kindName(ErrorKind kind) { return kind == ErrorKind::FatalKind ? "Fatal" : "Transient"; }

// debugFormat must hold two %s, for the kind's name and the text. If no debug hook is set, debug
// throws its own Fatal and the text is lost.
[[noreturn]] void convertWithDebug(ErrorKind kind, const char* debugFormat, const std::string& text) {
  debug("exn", [&] { printMessage(debugFormat, kindName(kind), text.c_str()); });
  raise(kind, text);
}

}  // namespace

SystemError::SystemError(int code, std::string function, std::string argument)
    : code_(code), function_(std::move(function)), argument_(std::move(argument)) {
  summary_ = systemMessage(code_) + " [" + function_ + "(" + argument_ + ")]";
}

// Call this straight after the failing call, since errno is read here and later calls may change
// it.
void throwSystemError(const char* function, std::string_view argument) {
  throw SystemError(errno, function, std::string(argument));
}

std::string systemMessage(int code) {
  char buffer[256];
  // GNU strerror_r returns the message, possibly not in buffer.
  return strerror_r(code, buffer, sizeof buffer);
}

void convertCurrentError(const std::string& where, ErrorKind kind) {
  try {
    // Rethrows the error in flight to sort it by type; with none in flight this ends the program.
    // Fatal, Interrupted and other types without a handler below leave unchanged, and every
    // handler ends in a throw.
    throw;
  } catch (const SystemError& e) {
    convertWithDebug(kind, "Converting a Unix error to %s:\n%s\n",
                     "Error in " + where + ":\n" + systemMessage(e.code()) + " [" + e.function() + "(" +
                         e.argument() + ")]");
  } catch (const Transient& e) {
    debug("exn", [&] {
      if (kind == ErrorKind::FatalKind)
        printMessage("In %s: Converting a Transient error to %s:\n%s\n", where.c_str(), kindName(kind),
                     e.text().c_str());
      else
        printMessage("In %s: Propagating Transient error\n", where.c_str());
    });
    // The text is kept without adding where, so an error that crosses several conversions does not
    // collect prefixes.
    raise(kind, e.text());
  } catch (const NotFound&) {
    convertWithDebug(kind, "Converting a Not_found to %s:\n%s\n",
                     "Not_found raised in " + where + " (this indicates a bug!)");
  } catch (const EndOfFile&) {
    convertWithDebug(kind, "Converting an End_of_file to %s:\n%s\n",
                     "End_of_file exception raised in " + where + " (this indicates a bug!)");
  } catch (const SysError& e) {
    convertWithDebug(kind, "Converting a Sys_error to %s:\n%s\n", "Error in " + where + ":\n" + e.text());
  } catch (const BlockedIO&) {
    convertWithDebug(kind, "Converting a Sys_blocked_io to %s:\n%s\n", "Blocked IO error in " + where);
  }
}

std::string errorText(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const Fatal& e) {
    return e.text();
  } catch (const Transient& e) {
    return e.text();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// ---------------------------------------------------------------- operating system

OsType osType() { return theOsType; }
bool isCygwin() { return theIsCygwin; }

// Cygwin is held as Win32 plus a flag, so code that tests only osType() treats it as Windows.
void setOsType(OsType type, bool cygwin) {
  theOsType = type;
  theIsCygwin = cygwin;
}

void setOsTypeFromPlatformName(const std::string& name) {
  if (name == "Win32" || name == "Cygwin")
    setOsType(OsType::Win32, name == "Cygwin");
  else if (name == "Unix")
    setOsType(OsType::Unix);
  else
    throw Fatal("Unkown OS: " + name);
}

// ---------------------------------------------------------------- messages

std::string vformat(const char* fmt, va_list args) {
  // vsnprintf uses up its argument list, so the measuring pass works on a copy and the writing
  // pass on the original.
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, fmt, args);
  return out;
}

std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string out = vformat(fmt, args);
  va_end(args);
  return out;
}

void printMessageText(const std::string& text) {
  eraseProgressLine();
  std::fwrite(text.data(), 1, text.size(), stderr);
  // Flushed before the redraw, since the two streams are buffered apart and the progress line must
  // come out last.
  std::fflush(stderr);
  drawProgressLine();
}

void printMessage(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = vformat(fmt, args);
  va_end(args);
  printMessageText(text);
}

void setProgressLine(const std::string& text) {
  if (text == theProgressLine) return;
  // Must come before the assignment, because the old text's length sets how much is erased. Going
  // from 1234 to 12 would otherwise leave 34 on screen.
  eraseProgressLine();
  theProgressLine = text;
  drawProgressLine();
}

void clearProgressLine() { setProgressLine(""); }
void redrawProgressLine() { drawProgressLine(); }
const std::string& progressLine() { return theProgressLine; }

void warning(const std::string& text) {
  if (warningHook) warningHook(text);
}

void debug(const std::string& category, const std::function<void()>& producer) {
  if (!debugHook) throw Fatal("Internal error: debug output used before tracing was initialized");
  debugHook(category, producer);
}

void setDebugHook(DebugHook hook) { debugHook = std::move(hook); }
void setWarningHook(WarningHook hook) { warningHook = std::move(hook); }
void setProgramDirectoryHook(ProgramDirectoryHook hook) { programDirectoryHook = std::move(hook); }

Restorer saveHooks() {
  // Captures copies, so the restorer can be called more than once. The progress line and the
  // operating-system type are not covered.
  return [debug = debugHook, warning = warningHook, programDirectory = programDirectoryHook] {
    debugHook = debug;
    warningHook = warning;
    programDirectoryHook = programDirectory;
  };
}

// ---------------------------------------------------------------- environment

std::optional<std::string> getenvOpt(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string safeGetenv(const std::string& name) {
  auto v = getenvOpt(name);
  if (!v) throw Fatal("Environment variable " + name + " not found");
  return *v;
}

namespace {
// On Win32 either slash counts as a trailing separator; a missing one is added as a backslash, or
// as / on Cygwin and Unix. So c:/ and f give c:/f.
std::string joinPlatform(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  char last = dir.back();
  if (last == '/' || (osType() == OsType::Win32 && last == '\\')) return dir + name;
  return dir + (osType() == OsType::Win32 && !isCygwin() ? "\\" : "/") + name;
}
}  // namespace

std::string fileInHomeDir(const std::string& name) {
  if (osType() == OsType::Unix || isCygwin()) return joinPlatform(safeGetenv("HOME"), name);
  // The first variable that is set wins, even if its value is empty, in which case the bare name
  // is returned.
  for (const char* var : {"HOME", "USERPROFILE", "DUPLIA"})
    if (auto v = getenvOpt(var)) return joinPlatform(*v, name);
  return joinPlatform("c:/", name);
}

std::string fileInProgramDirectory(const std::string& name) {
  if (!programDirectoryHook) throw Fatal("Internal error: the program directory is not known yet");
  return programDirectoryHook(name);
}

// ---------------------------------------------------------------- time

LocalTime localTime(double seconds) {
  return convertErrorsToTransient("localtime", [&] {
    // Checked before the cast, because converting NaN, infinity or a value outside time_t's range
    // is undefined. The SysError leaves the wrapper as a Transient.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e15) throw SysError("time out of range");
    time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    if (!localtime_r(&t, &tm)) throw SysError("time out of range");
    return LocalTime{tm.tm_year + 1900, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
  });
}

double currentTime() {
  return convertErrorsToTransient("time", [] {
    struct timespec ts {};
    checkSys(clock_gettime(CLOCK_REALTIME, &ts), "time");
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
  });
}

std::string timeToString(double seconds) {
  try {
    LocalTime t = localTime(seconds);
    // month counts from 0, so January prints as 01 only with the + 1.
    return format("%4d-%02d-%02d at %2d:%.2d:%.2d", t.year, t.month + 1, t.day, t.hour, t.minute, t.second);
  } catch (const Transient&) {
    return "(invalid date)";
  }
}

std::string monthName(int n) {
  static const char* names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (n < 0 || n > 11) throw Fatal(format("Internal error: no month %d", n));
  return names[n];
}

// ---------------------------------------------------------------- numbers

int percentOf(double part, double total) { return static_cast<int>(100.0 * part / total); }

std::string percentToString(double p) {
  // Clamped before the cast, which then drops the fraction: 99.9 shows as 99% and 130 as 100%.
  double clamped = p < 0 ? 0 : (p > 100 ? 100 : p);
  return format("%3d%%", static_cast<int>(clamped));
}

std::string processStatusText(int status) {
  if (WIFEXITED(status)) return format("Exited with status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return format("Killed by signal %d", WTERMSIG(status));
  return format("Stopped by signal %d", WSTOPSIG(status));
}

// ---------------------------------------------------------------- strings

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool endsWith(std::string_view s, std::string_view suffix) {
  // The size test must come first, or the unsigned subtraction would wrap and substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::optional<size_t> findSubstring(std::string_view sub, std::string_view s) {
  size_t i = s.find(sub);
  if (i == std::string_view::npos) return std::nullopt;
  return i;
}

std::string replaceSubstring(std::string_view s, std::string_view from, std::string_view to) {
  // An empty from would match at the same place without end.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t pos = 0;
  // Takes non-overlapping matches from the left and does not rescan inserted text: aaa with aa
  // replaced by b gives ba.
  for (size_t i; (i = s.find(from, pos)) != std::string_view::npos; pos = i + from.size()) {
    out += s.substr(pos, i - pos);
    out += to;
  }
  out += s.substr(pos);
  return out;
}

std::string trimWhitespace(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// Empty words are dropped: a,,b, split at a comma gives a and b. Uarg uses this to separate an
// option from its value.
std::vector<std::string> splitIntoWords(std::string_view s, char ch) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ch) ++i;
    size_t start = i;
    while (i < s.size() && s[i] != ch) ++i;
    if (i > start) words.emplace_back(s.substr(start, i - start));
  }
  return words;
}

// Unlike splitIntoWords this keeps empty words: a,,b split at a comma gives a, an empty word and
// b. An empty text gives one empty word.
std::vector<std::string> splitIntoWordsByString(std::string_view s, std::string_view separator) {
  std::vector<std::string> words;
  if (separator.empty()) {
    words.emplace_back(s);
    return words;
  }
  size_t pos = 0;
  for (size_t i; (i = s.find(separator, pos)) != std::string_view::npos; pos = i + separator.size())
    words.emplace_back(s.substr(pos, i - pos));
  words.emplace_back(s.substr(pos));
  return words;
}

std::string padRight(size_t n, std::string_view s) {
  std::string out(s);
  if (out.size() < n) out.append(n - out.size(), ' ');
  return out;
}

// The result has exactly n bytes: abcdefgh in 6 becomes abc..., and a width below 3 has no room
// for the dots, so the text is just cut.
std::string fitToWidth(std::string_view s, size_t n) {
  if (s.size() <= n) return padRight(n, s);
  if (n < 3) return std::string(s.substr(0, n));
  return std::string(s.substr(0, n - 3)) + "...";
}

namespace {
// Adds 32 to A-Z and to bytes 192-214 and 216-222, leaving 215 alone; the locale plays no part.
unsigned char foldCase(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 192 && c <= 214) || (c >= 216 && c <= 222)) return c + 32;
  return c;
}
}  // namespace

int compareNoCase(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = foldCase(static_cast<unsigned char>(a[i]));
    unsigned char y = foldCase(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  // The common part is equal here, so the shorter text sorts first: ab comes before ABC.
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool equalNoCase(std::string_view a, std::string_view b) { return compareNoCase(a, b) == 0; }

std::optional<long long> parseInteger(std::string_view s) {
  // from_chars accepts a leading minus but not a plus, so one plus is stripped first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  long long value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Overflow shows in ec, and trailing text such as the x in 12x shows in end.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Sets only the operating-system type; the hooks have to be installed separately.
void init() {
#ifdef _WIN32
  setOsTypeFromPlatformName("Win32");
#else
  setOsTypeFromPlatformName("Unix");
#endif
}

}  // namespace Util
