// Shared test support: every test program initialises all modules once, with HOME and
// DUPLIA pointing into a fresh temporary directory, so that no test touches the real
// home directory.
#pragma once

#include <gtest/gtest.h>

#include "startup/Prefs.h"
#include "startup/Util.h"

#include <cstddef>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace TestSupport {

// A fresh directory removed (recursively) when the object goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The text of the error of class E (Util::Fatal, Util::Transient, ...) that f throws,
// or "(no error)".
template <class E, class F>
std::string errorText(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.text();
  }
  return "(no error)";
}

template <class F>
std::string transientText(F&& f) {
  return errorText<Util::Transient>(std::forward<F>(f));
}

template <class F>
std::string fatalText(F&& f) {
  return errorText<Util::Fatal>(std::forward<F>(f));
}

// Sets a preference for the life of the object and restores its old value after.
template <class T>
class PrefGuard {
 public:
  PrefGuard(const Prefs::Pref<T>& pref, T value) : pref_(pref), saved_(pref.get()) { pref_.set(std::move(value)); }
  ~PrefGuard() { pref_.set(saved_); }
  PrefGuard(const PrefGuard&) = delete;
  PrefGuard& operator=(const PrefGuard&) = delete;

 private:
  Prefs::Pref<T> pref_;
  T saved_;
};
template <class T>
PrefGuard(const Prefs::Pref<T>&, T) -> PrefGuard<T>;

// Saves the process-wide registries and hooks a test may change and puts them back,
// newest first, when it goes out of scope: the preference registry with every value
// and alias, remote tags, commands and connections, the event loop's pending timers
// and descriptor actions, the message, program-directory and transfer hooks, and the
// archive-maintenance seam. A test (or fixture: make it the first member) that
// registers, aliases, hooks or schedules anything holds one, so that it passes in any
// order and when repeated. See README.md beside this file.
class GlobalSnapshot {
 public:
  GlobalSnapshot();
  ~GlobalSnapshot();
  GlobalSnapshot(const GlobalSnapshot&) = delete;
  GlobalSnapshot& operator=(const GlobalSnapshot&) = delete;

 private:
  std::vector<Util::Restorer> restorers_;
};

void writeFile(const std::string& path, const std::string& contents);
std::string readFile(const std::string& path);

// n bytes drawn from rng (or from a generator seeded with seed): the same bytes on every run.
std::string randomBytes(std::size_t n, std::mt19937_64& rng);
std::string randomBytes(std::size_t n, unsigned seed);

// An AppleDouble companion holding a Finder record (32 bytes) and a resource fork. The
// fork starts `gap` bytes after the record (0: where this program puts it) and
// `trailer` follows it, as companions written by other programs may have them.
std::string appleDoubleWithFork(const std::string& fork, const std::string& finderRecord = std::string(32, '\0'),
                                std::size_t gap = 0, const std::string& trailer = "");

// The HOME and DUPLIA of this test program (set before any module initialises).
const std::string& testHome();
const std::string& testProgramDir();

// Captures what is written to a descriptor (1 or 2) while alive.
class CaptureFd {
 public:
  explicit CaptureFd(int fd);
  ~CaptureFd();
  std::string finish();  // stops capturing and returns the text

 private:
  int fd_, saved_, file_;
  std::string path_;
  bool done_ = false;
};

// Sets the immutable flag of a file or directory for the life of the object: it can
// then be neither renamed, removed nor written, nor can anything in a directory, even
// by root. ok() is false where the flag cannot be set (not root, or a file system
// without it); a test that needs it skips then.
class Immutable {
 public:
  explicit Immutable(std::string path);
  ~Immutable();
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string path_;
  bool ok_;
};

struct RunResult {
  int exitCode;  // -1 when killed by a signal
  std::string out, err;
};

// Runs the real duplia binary with the given arguments and environment additions
// (NAME=VALUE); HOME and DUPLIA default to the test program's own.
RunResult runDuplia(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                    const std::string& input = "");

}  // namespace TestSupport
