/*
 * Turns a preference's pattern texts into one combined expression and answers path tests from it.
 * Queries go through automaton, which on the loop's thread lets bringUpToDate recompile when the
 * list stamp or the case mode differs from the cached pair. A Prefix carries that same pair, so a
 * matcher position made for an older list is recognised and the whole path is read instead. The
 * second thread shares State but matches through secondCompiled, so prepareSecondThread has to run
 * first.
 */
#include "paths/Pred.h"

#include <stdexcept>

#include "paths/Case.h"
#include "startup/Trace.h"
#include "startup/Util.h"

namespace Pred {

// bringUpToDate changes the cached fields together; cachedPatterns and cachedMode are the key for
// compiled, associations and empty. Stamps start at 1, so the first comparison with 0 forces a
// build.
struct State {
  Prefs::Pref<PatternList> preference;
  std::string name;
  // The stamp of the list `compiled` was made from; 0 is no list at all.
  uint64_t cachedPatterns = 0;
  bool cachedMode = false;
  Rx::Regexp compiled;  // matches nothing until the first patterns arrive
  bool empty = true;    // no pattern: nothing matches
  std::vector<std::pair<Rx::Regexp, std::string>> associations;
  // The second thread's copy of `compiled`, and the stamp it was copied at.
  Rx::Regexp secondCompiled;
  uint64_t secondPatterns = 0;
};

namespace {

thread_local bool onSecondThread = false;

// Weak references, so the registry keeps no State alive once the last Pred sharing it is gone.
std::vector<std::weak_ptr<State>>& everyPredicate() {
  static std::vector<std::weak_ptr<State>> all;
  return all;
}

std::vector<std::string> splitAtArrow(const std::string& s) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t at; (at = s.find("->", start)) != std::string::npos; start = at + 2)
    pieces.push_back(s.substr(start, at - start));
  pieces.push_back(s.substr(start));
  return pieces;
}

Rx::Regexp compileBody(const std::string& piece) {
  auto malformed = [&] { return Prefs::IllegalValue("Malformed pattern \"" + piece + "\"."); };
  try {
    if (Util::startsWith(piece, "Name ")) {
      std::string arg = Util::trimWhitespace(std::string_view(piece).substr(5));
      // The optional prefix lets the glob match at any depth: "Name *.o" accepts both "x.o" and
      // "src/x.o".
      return Rx::seq({Rx::rx("(.*/)?"), Rx::glob(arg, true)});
    }
    if (Util::startsWith(piece, "Path ")) {
      std::string arg = Util::trimWhitespace(std::string_view(piece).substr(5));
      if (Util::startsWith(arg, "/"))
        throw Prefs::IllegalValue("Malformed pattern: \"" + piece + "\"\n" +
                                  "'Path' patterns may not begin with a slash; " + "only relative paths are allowed.");
      return Rx::glob(arg, true);
    }
    if (Util::startsWith(piece, "Regex ")) return Rx::rx(Util::trimWhitespace(std::string_view(piece).substr(6)));
  } catch (const Rx::ParseError&) {
    throw malformed();
  }
  throw Prefs::IllegalValue(Util::format(
      "bad pattern: %s\nA pattern must be introduced by one of the following keywords:\n    Name, Path, or Regex.",
      piece.c_str()));
}

void bringUpToDate(State& s) {
  bool mode = Case::insensitive();
  const PatternList& current = s.preference.get();
  if (mode == s.cachedMode && current.stamp() == s.cachedPatterns) return;
  std::vector<Rx::Regexp> all;
  std::vector<std::pair<Rx::Regexp, std::string>> associations;
  // compilePattern may throw, so results collect in locals and State is written only after the
  // loop; a failure here leaves the previous cache and its key intact.
  for (const auto& text : current) {
    Pattern p = compilePattern(text);
    all.push_back(p.regexp);
    if (p.value) associations.emplace_back(p.regexp, *p.value);
  }
  Rx::Regexp combined = Rx::alt(all);
  // Folding wraps only the combined expression; associations keep the regexps as compiled, which
  // is why assoc stays case-sensitive.
  s.compiled = mode ? Rx::caseInsensitive(combined) : combined;
  s.associations = std::move(associations);
  s.empty = all.empty();
  s.cachedPatterns = current.stamp();
  s.cachedMode = mode;
}

void debugResult(const State& s, std::string_view path, bool result) {
  // Checked first: building the debug closure on every test costs more than the match.
  static const std::string category = "pred";
  if (Trace::debugEnabled(category))
    Util::debug(category, [&] {
      std::string p(path);
      Util::printMessage("%s '%s' = %s\n", s.name.c_str(), p.c_str(), result ? "true" : "false");
    });
}

bool current(const State& s, const Prefix& p) { return p.patterns == s.cachedPatterns && p.mode == s.cachedMode; }

}  // namespace

Pattern compilePattern(const std::string& text) {
  std::vector<std::string> pieces = splitAtArrow(text);
  if (pieces.size() > 2)
    throw Prefs::IllegalValue("Malformed pattern: \"" + text + "\"\n" + "Only one instance of " + "->" +
                              " allowed.");
  // "Path a -> b" splits into "Path a " and " b"; trimming gives the glob "a" and the value "b".
  // An arrow with nothing after it yields an empty value, not nullopt.
  Pattern p{compileBody(pieces[0]), std::nullopt};
  if (pieces.size() == 2) p.value = Util::trimWhitespace(pieces[1]);
  return p;
}

Pred create(const std::string& name, const std::string& fulldoc) {
  auto state = std::make_shared<State>();
  state->name = name;
  state->preference = Prefs::createPreference<PatternList>(
      name, {}, "add a pattern to the " + name + " list", fulldoc,
      [](const PatternList& current, const std::string& text) {
        // Compiled only for its errors: the result is dropped, and a malformed text throws before
        // the new list is made.
        compilePattern(text);
        PatternList next;
        next.reserve(current.size() + 1);
        // The new text goes in front, so assoc, which takes the first match, prefers it.
        next.push_back(text);
        next.insert(next.end(), current.begin(), current.end());
        return next;
      },
      [](const PatternList& list) { return Prefs::StringList(list); });
  everyPredicate().push_back(state);
  return Pred{state};
}

void prepareSecondThread() {
  auto& all = everyPredicate();
  std::erase_if(all, [](const std::weak_ptr<State>& w) { return w.expired(); });
  for (const auto& w : all) {
    std::shared_ptr<State> s = w.lock();
    bringUpToDate(*s);
    // Building from the tree gives a Regexp with matchers of its own. The tree itself can be
    // shared, since matching changes only the matchers.
    s->secondCompiled = Rx::Regexp(s->compiled.tree());
    s->secondPatterns = s->cachedPatterns;
  }
}

SecondThread::SecondThread() { onSecondThread = true; }
SecondThread::~SecondThread() { onSecondThread = false; }

namespace {

// The automaton this thread matches with: the second thread's own copy, which never
// recompiles, or the loop's, brought up to date first.
Rx::Regexp& automaton(State& s) {
  if (onSecondThread) {
    if (s.secondPatterns != s.cachedPatterns) throw std::logic_error("Pred.test: " + s.name + " was not prepared");
    return s.secondCompiled;
  }
  bringUpToDate(s);
  return s.compiled;
}

void debugOnLoop(const State& s, std::string_view path, bool result) {
  if (!onSecondThread) debugResult(s, path, result);
}

}  // namespace

bool test(const Pred& pred, std::string_view path) {
  State& s = *pred.state;
  // Must come before s.empty is read, because bringing the State up to date may change it.
  Rx::Regexp& rx = automaton(s);
  // Most predicates hold no pattern at all; the scan asks them for every entry.
  bool result = !s.empty && Rx::matchString(rx, path);
  debugOnLoop(s, path, result);
  return result;
}

Prefix prefix(const Pred& pred, std::string_view dirPath) {
  State& s = *pred.state;
  Rx::Regexp& rx = automaton(s);
  Prefix p{s.cachedPatterns, s.cachedMode, {}};
  if (s.empty) return p;
  p.position = Rx::start(rx);
  // An empty path stands for the root, whose entries have no slash before them; for "src" the
  // position ends after "src/".
  if (!dirPath.empty()) p.position = Rx::resume(rx, Rx::resume(rx, p.position, dirPath), "/");
  return p;
}

Prefix childPrefix(const Pred& pred, const Prefix& dir, std::string_view path, std::string_view name) {
  State& s = *pred.state;
  Rx::Regexp& rx = automaton(s);
  if (!current(s, dir)) return prefix(pred, path);
  if (s.empty) return dir;
  // The position comes back unknown if the automaton's cache was rebuilt since dir was made;
  // reading the whole path then starts again from a valid row.
  Rx::Position at = Rx::resume(rx, Rx::resume(rx, dir.position, name), "/");
  return at.known() ? Prefix{dir.patterns, dir.mode, at} : prefix(pred, path);
}

bool testChild(const Pred& pred, const Prefix& dir, std::string_view path, std::string_view name) {
  State& s = *pred.state;
  Rx::Regexp& rx = automaton(s);
  bool result = false;
  if (!s.empty) {
    // With dir standing after "src/", only "x.o" is read for "src/x.o"; an unknown position falls
    // back to the full path.
    Rx::Position at = current(s, dir) ? Rx::resume(rx, dir.position, name) : Rx::Position{};
    result = at.known() ? Rx::accepts(rx, at) : Rx::matchString(rx, path);
  }
  debugOnLoop(s, path, result);
  return result;
}

std::string assoc(const Pred& pred, std::string_view path) {
  // Associations have no second copy, and bringUpToDate could rewrite State while the loop's
  // thread reads it.
  if (onSecondThread) throw std::logic_error("Pred.assoc on the second thread");
  State& s = *pred.state;
  bringUpToDate(s);
  for (const auto& [regexp, value] : s.associations)
    if (Rx::matchString(regexp, path)) return value;
  throw Util::NotFound();
}

const Prefs::Pref<PatternList>& preference(const Pred& pred) { return pred.state->preference; }

const std::string& name(const Pred& pred) { return pred.state->name; }

size_t automatonMemory(const Pred& pred) { return Rx::automatonMemory(pred.state->compiled); }

}  // namespace Pred
