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

// Bytes held by the compiled automata of this expression (both matchers, their
// instructions, states and transition tables); 0 before first use.
size_t automatonMemory(const Regexp& r);
// Number of automaton states built so far (both matchers).
size_t automatonStates(const Regexp& r);

// Bytes of states past which an automaton drops its cache (default 32 MiB); tests set
// it low to exercise the rebuild.
void setStateBudgetForTests(size_t bytes);

}  // namespace Rx
