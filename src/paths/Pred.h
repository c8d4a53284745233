// Pred: named path predicates (ignore, follow, backup, merge, ...).
//
// Contract:
// - A predicate is a string-list preference of patterns, newest first. Every value
//   added to it (profile, command line) is compiled at that moment, so a malformed
//   pattern is reported as Prefs::IllegalValue when the preference is set.
// - A pattern is "Name <glob>", "Path <glob>" or "Regex <expression>", optionally
//   followed by "->" and a value. test/assoc match a path's string form (components
//   joined by '/', no leading '/') as a whole.
// - test follows the case mode of Case; assoc compares case-sensitively always.
// - The compiled form is rebuilt whenever the pattern list or the case mode has changed
//   since it was last built; copies of a Pred share the preference and that cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "paths/Rx.h"
#include "startup/Prefs.h"

namespace Pred {

// The value of a predicate's preference: the pattern texts, newest first. Every list
// value gets a stamp of its own when it is made or assigned, so a predicate knows
// whether the preference still holds the very list it compiled without comparing
// texts on every test. Read it as a Prefs::StringList; the value encoding carries it
// as one.
class PatternList : public Prefs::StringList {
 public:
  using Prefs::StringList::StringList;
  PatternList() = default;
  PatternList(const Prefs::StringList& l) : Prefs::StringList(l) {}  // NOLINT: implicit on purpose
  PatternList(Prefs::StringList&& l) : Prefs::StringList(std::move(l)) {}  // NOLINT
  PatternList(const PatternList& o) : Prefs::StringList(o) {}
  PatternList(PatternList&& o) noexcept : Prefs::StringList(std::move(o)) {}
  PatternList& operator=(const PatternList& o) {
    Prefs::StringList::operator=(o);
    stamp_ = nextStamp();
    return *this;
  }
  PatternList& operator=(PatternList&& o) noexcept {
    Prefs::StringList::operator=(std::move(o));
    stamp_ = nextStamp();
    return *this;
  }
  uint64_t stamp() const { return stamp_; }

 private:
  static uint64_t nextStamp() {
    static uint64_t last = 0;
    return ++last;
  }
  uint64_t stamp_ = nextStamp();
};

struct State;

struct Pred {
  std::shared_ptr<State> state;
};

// Registers the preference `name` (short help "add a pattern to the <name> list").
Pred create(const std::string& name, const std::string& fulldoc);

// Whether some pattern matches the whole path.
bool test(const Pred& pred, std::string_view path);

// Testing the entries of one directory by reading only their names: where the
// predicate's matcher stands after the directory's path and its '/'. The answers are
// test's on the whole path; a prefix made before the patterns or the case mode changed
// (or before the matcher dropped its states) is not used, the whole path is read instead.
struct Prefix {
  uint64_t patterns = 0;
  bool mode = false;
  Rx::Position position;
};
// The prefix of the directory at `dirPath` (the empty path: the replica root).
Prefix prefix(const Pred& pred, std::string_view dirPath);
// The prefix of the subdirectory `name` (whole path `path`) of the directory of `dir`.
Prefix childPrefix(const Pred& pred, const Prefix& dir, std::string_view path, std::string_view name);
// test(pred, path) for the entry `name`, whose whole path is `path`, of the directory of `dir`.
bool testChild(const Pred& pred, const Prefix& dir, std::string_view path, std::string_view name);

// The value of the most recently added pattern that carries one and matches the path;
// Util::NotFound when none does.
std::string assoc(const Pred& pred, std::string_view path);

struct Pattern {
  Rx::Regexp regexp;
  std::optional<std::string> value;
};

// One pattern text compiled; Prefs::IllegalValue with the user-facing text on error.
Pattern compilePattern(const std::string& text);

const Prefs::Pref<PatternList>& preference(const Pred& pred);
const std::string& name(const Pred& pred);

// A second thread (one replica scanned while the loop's thread scans the other) tests
// predicates through automata of its own, since matching fills the automata's caches.
// prepareSecondThread, called on the loop's thread before that thread starts, brings
// every predicate up to date and gives each a fresh copy of its automata; inside a
// SecondThread scope, test uses that copy and never recompiles. Patterns and the case
// mode must not change while the second thread runs; test of a predicate that was not
// prepared is a programming error (std::logic_error) there, and so is assoc.
void prepareSecondThread();
class SecondThread {
 public:
  SecondThread();
  ~SecondThread();
  SecondThread(const SecondThread&) = delete;
  SecondThread& operator=(const SecondThread&) = delete;
};

// Bytes held by the automata of the combined expression (grows as paths are tested).
size_t automatonMemory(const Pred& pred);

}  // namespace Pred
