// Rx: the program's own regular expressions, used for every path pattern.
//
// Contract:
// - A Regexp is an immutable syntax tree. Its matchers are compiled on first use and
//   cached inside the value; copies share that cache, so compiling happens once for
//   all copies of an expression.
// - Matching is whole-string, byte-oriented and linear in the length of the subject
//   once the automaton states it needs exist: the matcher is a deterministic automaton
//   over byte classes whose transitions are computed on first use and then stored.
//   Nothing is ever backtracked, so no expression can make matching exponential.
// - rx and glob throw Rx::ParseError on a syntax error; matching never throws.
// - Everything runs on the program's one thread; the caches are not locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Rx {

class ParseError : public std::exception {
 public:
  explicit ParseError(std::string text) : text_(std::move(text)) {}
  const std::string& text() const noexcept { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

struct Node;
struct Matchers;

class Regexp {
 public:
  // The expression that matches nothing.
  Regexp();
  explicit Regexp(std::shared_ptr<const Node> tree);

  const std::shared_ptr<const Node>& tree() const { return tree_; }
  Matchers& matchers() const { return *matchers_; }

 private:
  std::shared_ptr<const Node> tree_;
  std::shared_ptr<Matchers> matchers_;
};

// Regular-expression syntax: | ( ) * + ? {m} {m,} {m,n} . ^ $ [...] with POSIX
// [:class:], [=x=] and [.x.] forms, and \ before one of | ( ) * + ? [ . ^ $ { \.
Regexp rx(std::string_view text);

// A shell-style glob: * ? [set] [!set] \x and nested {a,b} alternatives; wildcards
// never match '/'. With leadingDot, a wildcard at the start of a component never
// matches a '.' as the first character of that component.
Regexp glob(std::string_view text, bool leadingDot);

// A byte string matched literally.
Regexp literal(std::string_view text);

Regexp seq(const std::vector<Regexp>& parts);
// alt of the empty list matches nothing.
Regexp alt(const std::vector<Regexp>& choices);

// The same expression matching letters of either case (ASCII and the Latin-1 letters).
Regexp caseInsensitive(const Regexp& r);

// Whether the whole string matches.
bool matchString(const Regexp& r, std::string_view s);
// Whether some substring matches.
bool searchString(const Regexp& r, std::string_view s);

// Whole-string matching in steps, for texts that share a prefix (the paths below one
// directory): where the automaton stands after a prefix, from which a text that
// continues it is matched by reading only the rest. A position belongs to the
// expression (and the copies sharing its cache) it was reached in, and lapses when that
// automaton drops its states; a lapsed or foreign position is never used: `resume`
// then gives an unknown position and the caller matches the whole text instead. The
// results are those of matchString on the whole text.
struct Position {
  const void* automaton = nullptr;  // nullptr: unknown
  uint64_t epoch = 0;
  int32_t row = 0;
  bool known() const { return automaton != nullptr; }
};
// The position before any byte.
Position start(const Regexp& r);
// The position after reading `more` from `from`; unknown when `from` is.
Position resume(const Regexp& r, const Position& from, std::string_view more);
// Whether the text read to `at` matches; `at` is a known position just given by start
// or resume (anything else answers false). Once no continuation can match, `at` is
// `dead`.
bool accepts(const Regexp& r, const Position& at);
bool dead(const Position& at);

// Bytes held by the compiled automata of this expression (both matchers, their
// instructions, states and transition tables); 0 before first use.
size_t automatonMemory(const Regexp& r);
// Number of automaton states built so far (both matchers).
size_t automatonStates(const Regexp& r);

// Bytes of states past which an automaton drops its cache (default 32 MiB); tests set
// it low to exercise the rebuild.
void setStateBudgetForTests(size_t bytes);

}  // namespace Rx
