/*
 * Parses patterns into syntax trees and matches strings with automata built lazily from them.
 * RxParser and translateGlob produce shared immutable Nodes, which seq, alt and caseInsensitive
 * combine without compiling. The first match on a Regexp has Compiler turn its tree into a Program
 * of instructions over byte classes, and Dfa then adds states and transitions as the input calls
 * for them. Matching therefore writes to the Regexp's matchers, even through a const reference. A
 * Position lets a caller stop and continue a match, but holds only for one Dfa and one epoch.
 */
#include "paths/Rx.h"

#include <algorithm>
#include <bitset>
#include <cassert>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <variant>

namespace Rx {

// ---------------------------------------------------------------- syntax tree

using Bytes = std::bitset<256>;
using NodeP = std::shared_ptr<const Node>;

struct SetNode {
  Bytes bytes;
};
struct SeqNode {
  std::vector<NodeP> parts;
};
struct AltNode {
  std::vector<NodeP> choices;
};
// An absent max means no upper limit; otherwise max must be at least min, which the parser checks
// and makeRepeat does not.
struct RepeatNode {
  NodeP body;
  int min;
  std::optional<int> max;
};
struct BolNode {};
struct EolNode {};
// Everything below matches without regard to letter case.
struct CaseNode {
  NodeP body;
};

struct Node {
  std::variant<SetNode, SeqNode, AltNode, RepeatNode, BolNode, EolNode, CaseNode> v;
  // Instructions the node compiles to, saturated; bounds what a pattern may expand to.
  size_t size;
};

namespace {

// Large enough for any real pattern; stops a count like a{1000000000} from exhausting
// memory when the pattern is compiled.
constexpr size_t kMaxInstructions = 200000;

size_t satAdd(size_t a, size_t b) { return a + b < a ? SIZE_MAX : a + b; }
size_t satMul(size_t a, size_t b) { return b != 0 && a > SIZE_MAX / b ? SIZE_MAX : a * b; }

NodeP makeSet(const Bytes& b) { return std::make_shared<const Node>(Node{SetNode{b}, 1}); }

// No parts gives an empty SeqNode of size 0, which matches just the empty string; a single part is
// returned without a wrapper.
NodeP makeSeq(std::vector<NodeP> parts) {
  if (parts.size() == 1) return parts[0];
  size_t size = 0;
  for (const auto& p : parts) size = satAdd(size, p->size);
  return std::make_shared<const Node>(Node{SeqNode{std::move(parts)}, size});
}

NodeP makeAlt(std::vector<NodeP> choices) {
  if (choices.size() == 1) return choices[0];
  // n choices need n - 1 Splits; the empty alternation counts 1 for the Byte with an empty set
  // that build emits for it.
  size_t size = choices.empty() ? 1 : choices.size() - 1;
  for (const auto& c : choices) size = satAdd(size, c->size);
  return std::make_shared<const Node>(Node{AltNode{std::move(choices)}, size});
}

NodeP makeRepeat(NodeP body, int min, std::optional<int> max) {
  // An unbounded repeat emits min copies plus the looping one. Adding copies once more covers the
  // Splits and keeps an empty body from costing nothing: a{2,4} is estimated at 4 * 1 + 4 = 8,
  // while build emits four Bytes and two Splits.
  size_t copies = max ? static_cast<size_t>(*max) : static_cast<size_t>(min) + 1;
  size_t size = satAdd(satMul(body->size, copies), copies);
  return std::make_shared<const Node>(Node{RepeatNode{std::move(body), min, max}, size});
}

NodeP makeAssertion(bool bol) {
  if (bol) return std::make_shared<const Node>(Node{BolNode{}, 1});
  return std::make_shared<const Node>(Node{EolNode{}, 1});
}

NodeP makeCase(NodeP body) {
  size_t size = body->size;
  return std::make_shared<const Node>(Node{CaseNode{std::move(body)}, size});
}

Bytes allBytes() { return Bytes().set(); }
Bytes singleByte(unsigned char c) { return Bytes().set(c); }
NodeP anyStar() { return makeRepeat(makeSet(allBytes()), 0, std::nullopt); }

const NodeP& nothing() {
  static const NodeP n = makeAlt({});
  return n;
}

// Works on single bytes, with the lower-case form 32 above the upper-case one. 215 is left out, so
// neither it nor 247 is treated as a letter.
bool isUpperLetter(int c) { return (c >= 'A' && c <= 'Z') || (c >= 192 && c <= 214) || (c >= 216 && c <= 222); }
bool isLowerLetter(int c) { return c >= 32 && isUpperLetter(c - 32); }

Bytes foldCase(const Bytes& b) {
  Bytes out = b;
  for (int c = 0; c < 256; ++c) {
    if (!b[c]) continue;
    if (isUpperLetter(c)) out.set(c + 32);
    if (isLowerLetter(c)) out.set(c - 32);
  }
  return out;
}

// ---------------------------------------------------------------- program

enum class Op : uint8_t { Byte, Split, Bol, Eol, Match };

struct Inst {
  Op op;
  int32_t out = -1;
  int32_t out1 = -1;  // second branch of a Split
  int32_t set = -1;   // index of a Byte's set
};

// A Thompson automaton over byte classes.
struct Program {
  std::vector<Inst> insts;
  int32_t start = 0;
  uint8_t classOf[256] = {};
  size_t classCount = 1;
  int newlineClass = -1;  // the class of '\n' when anchors need it told apart
  bool hasBol = false;
  bool hasEol = false;
  std::vector<Bytes> classSets;  // per set: which classes it holds
};

class Compiler {
 public:
  // Match is emitted first because code is built from the end backwards. The Program is moved out,
  // so a Compiler serves for one compile call.
  Program compile(const NodeP& tree) {
    int32_t match = emit({Op::Match});
    prog_.start = build(tree, match, false);
    computeClasses();
    return std::move(prog_);
  }

 private:
  Program prog_;
  std::vector<Bytes> sets_;
  std::unordered_map<Bytes, int32_t> setIndex_;

  int32_t emit(Inst i) {
    prog_.insts.push_back(i);
    return static_cast<int32_t>(prog_.insts.size() - 1);
  }

  int32_t emitSet(const Bytes& b) {
    auto [it, fresh] = setIndex_.try_emplace(b, static_cast<int32_t>(sets_.size()));
    if (fresh) sets_.push_back(b);
    return it->second;
  }

  // Built back to front: returns the entry of code for node that continues at next.
  int32_t build(const NodeP& node, int32_t next, bool fold) {
    return std::visit(
        [&](const auto& n) -> int32_t {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, SetNode>) {
            return emit({Op::Byte, next, -1, emitSet(fold ? foldCase(n.bytes) : n.bytes)});
          } else if constexpr (std::is_same_v<T, SeqNode>) {
            // Walking backwards hands each part the entry of the part after it. For "ab", with
            // Match at 0, b becomes 1 and continues at 0, and a becomes 2 and continues at 1; the
            // entry is 2.
            for (auto it = n.parts.rbegin(); it != n.parts.rend(); ++it) next = build(*it, next, fold);
            return next;
          } else if constexpr (std::is_same_v<T, AltNode>) {
            // A Byte whose set is empty cannot be passed, so this path ends in the dead state.
            if (n.choices.empty()) return emit({Op::Byte, next, -1, emitSet(Bytes())});
            int32_t entry = build(n.choices.back(), next, fold);
            // Links the choices from last to first: each Split leads to choice i or to the choices
            // after it, and all of them continue at the same next.
            for (size_t i = n.choices.size() - 1; i-- > 0;)
              entry = emit({Op::Split, build(n.choices[i], next, fold), entry});
            return entry;
          } else if constexpr (std::is_same_v<T, RepeatNode>) {
            int32_t entry = next;
            if (!n.max) {
              // The Split must exist before the body, whose end jumps back to it, so out is
              // patched afterwards. Since C++17 the right side of the assignment runs first, so
              // growth of insts inside build cannot invalidate the element being assigned.
              int32_t loop = emit({Op::Split, -1, next});
              prog_.insts[loop].out = build(n.body, loop, fold);
              entry = loop;
            } else {
              // Each optional copy can be skipped straight to next, dropping those after it.
              // a{1,3} gets two such copies here and one mandatory copy below.
              for (int i = n.min; i < *n.max; ++i) entry = emit({Op::Split, build(n.body, entry, fold), next});
            }
            for (int i = 0; i < n.min; ++i) entry = build(n.body, entry, fold);
            return entry;
          } else if constexpr (std::is_same_v<T, BolNode>) {
            prog_.hasBol = true;
            return emit({Op::Bol, next});
          } else if constexpr (std::is_same_v<T, EolNode>) {
            prog_.hasEol = true;
            return emit({Op::Eol, next});
          } else {
            return build(n.body, next, true);
          }
        },
        node->v);
  }

  // Splits the bytes into classes that no set of the program tells apart.
  void computeClasses() {
    std::vector<Bytes> refiners = sets_;
    // Anchors look at line ends, so '\n' must not share a class with another byte even if no set
    // names it.
    if (prog_.hasBol || prog_.hasEol) refiners.push_back(singleByte('\n'));
    uint8_t cls[256] = {};
    size_t count = 1;
    for (const Bytes& s : refiners) {
      int remap[512];
      std::fill(std::begin(remap), std::end(remap), -1);
      size_t fresh = 0;
      for (int b = 0; b < 256; ++b) {
        // Old class and membership together form the key, at most 255 * 2 + 1 = 511. With sets {a}
        // and {a,b}, a ends in class 1, b in class 2 and the other bytes in class 0, so a row
        // needs 3 entries instead of 256.
        int key = cls[b] * 2 + (s[b] ? 1 : 0);
        if (remap[key] < 0) remap[key] = static_cast<int>(fresh++);
        cls[b] = static_cast<uint8_t>(remap[key]);
      }
      count = fresh;
    }
    std::copy(std::begin(cls), std::end(cls), prog_.classOf);
    prog_.classCount = count;
    if (prog_.hasBol || prog_.hasEol) prog_.newlineClass = cls[static_cast<unsigned char>('\n')];
    // Classes were refined by each of these sets, so a class lies wholly inside or outside a set
    // and one bit per class is enough.
    for (const Bytes& s : sets_) {
      Bytes c;
      for (int b = 0; b < 256; ++b)
        if (s[b]) c.set(cls[b]);
      prog_.classSets.push_back(c);
    }
  }
};

// ---------------------------------------------------------------- lazy automaton

struct KeyHash {
  size_t operator()(const std::vector<int32_t>& k) const noexcept {
    uint64_t h = 1469598103934665603ull;
    for (int32_t x : k) h = (h ^ static_cast<uint32_t>(x)) * 1099511628211ull;
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

// Past this many bytes of states the cache is dropped and rebuilt on demand, so that a
// long run over many paths cannot grow it without bound.
size_t stateBudget = size_t(32) << 20;

// A state is the set of instructions the automaton may be at (Byte, Match, and Eol not
// yet passed), plus whether the position is at a line start. Key layout: [bol, ids...].
class Dfa {
 public:
  // prog_ is declared before mark_, so it is compiled by the time mark_ takes its size; reset
  // needs both.
  explicit Dfa(const NodeP& tree) : prog_(Compiler().compile(tree)), mark_(prog_.insts.size(), 0) { reset(); }

  // Each byte costs one table lookup once its transition is known. Row 0 ends the loop early,
  // since no further input leads out of it.
  bool matches(std::string_view s) {
    const size_t n = prog_.classCount;
    size_t st = initial_;
    for (unsigned char b : s) {
      size_t c = prog_.classOf[b];
      int32_t t = trans_[st + c];
      if (t < 0) t = computeTransition(st, c);
      if (t == 0) return false;
      st = static_cast<size_t>(t);
    }
    return accept_[st / n];
  }

  // Where reading `s` from row `st` leads (rows are state numbers times the class
  // count; 0 is the dead state). A rebuild of the cache on the way renumbers the rows
  // held elsewhere (the epoch tells them apart), not the one being followed.
  size_t run(size_t st, std::string_view s) {
    for (unsigned char b : s) {
      size_t c = prog_.classOf[b];
      int32_t t = trans_[st + c];
      if (t < 0) t = computeTransition(st, c);
      if (t == 0) return 0;
      st = static_cast<size_t>(t);
    }
    return st;
  }
  size_t initialRow() const { return initial_; }
  uint64_t epoch() const { return epoch_; }
  bool acceptsRow(size_t row) const { return accept_[row / prog_.classCount]; }

  size_t memory() const {
    return sizeof(*this) + prog_.insts.capacity() * sizeof(Inst) + prog_.classSets.capacity() * sizeof(Bytes) +
           mark_.capacity() * sizeof(uint32_t) + stateBytes_ + trans_.capacity() * sizeof(int32_t) +
           ids_.bucket_count() * sizeof(void*);
  }

  size_t states() const { return keys_.size(); }

 private:
  Program prog_;
  std::unordered_map<std::vector<int32_t>, int32_t, KeyHash> ids_;  // key -> state number
  // Points at the keys inside ids_; unordered_map keeps its elements in place when it rehashes, so
  // the pointers hold until reset.
  std::vector<const std::vector<int32_t>*> keys_;
  std::vector<uint8_t> accept_;
  // Row of state s starts at s * classCount; entries are target rows, -1 unknown.
  std::vector<int32_t> trans_;
  size_t initial_ = 0;
  size_t stateBytes_ = 0;
  // An instruction is visited in the current closure if its mark equals generation_, which saves
  // clearing the vector for each call.
  std::vector<uint32_t> mark_;
  uint32_t generation_ = 0;
  uint64_t epoch_ = 0;  // counts cache rebuilds
  std::vector<int32_t> stack_, scratch_;

  void reset() {
    ++epoch_;
    // Fresh containers, so that the memory of the dropped states is given back.
    ids_ = {};
    keys_ = {};
    accept_ = {};
    trans_ = {};
    stateBytes_ = 0;
    intern({0});  // the dead state is row 0
    std::vector<int32_t> init;
    closure({prog_.start}, true, false, init);
    initial_ = static_cast<size_t>(intern(std::move(init)));
  }

  // The instructions reachable from seeds without reading a byte, as a sorted state key.
  void closure(const std::vector<int32_t>& seeds, bool bol, bool passEol, std::vector<int32_t>& key) {
    // After the counter wraps to 0, old marks could equal new generations, so the marks are
    // cleared and counting starts again at 1.
    if (++generation_ == 0) {
      std::fill(mark_.begin(), mark_.end(), 0);
      generation_ = 1;
    }
    // Programs without Bol keep the flag at 0; otherwise states differing only in it would be
    // stored twice for nothing.
    key.assign(1, prog_.hasBol && bol ? 1 : 0);
    stack_.assign(seeds.rbegin(), seeds.rend());
    while (!stack_.empty()) {
      int32_t i = stack_.back();
      stack_.pop_back();
      // Also ends loops that read no byte, as in (a*)*.
      if (mark_[i] == generation_) continue;
      mark_[i] = generation_;
      const Inst& in = prog_.insts[i];
      switch (in.op) {
        case Op::Byte:
        case Op::Match:
          key.push_back(i);
          break;
        case Op::Split:
          stack_.push_back(in.out1);
          stack_.push_back(in.out);
          break;
        case Op::Bol:
          if (bol) stack_.push_back(in.out);
          break;
        case Op::Eol:
          // Whether the line ends here depends on the next byte, so the Eol stays in the key until
          // accepting or computeTransition passes it.
          if (passEol)
            stack_.push_back(in.out);
          else
            key.push_back(i);
          break;
      }
    }
    // Sorting makes the same set of instructions the same key, whatever the order of the visit.
    std::sort(key.begin() + 1, key.end());
    if (key.size() == 1) key[0] = 0;  // every empty set is the one dead state
  }

  // The end of the string is a line end, so pending Eols are passed: for a$ after "a", the key
  // holds only the Eol, and passing it reaches Match.
  bool accepting(const std::vector<int32_t>& key) {
    std::vector<int32_t> seeds(key.begin() + 1, key.end()), full;
    closure(seeds, key[0] != 0, true, full);
    for (size_t i = 1; i < full.size(); ++i)
      if (prog_.insts[full[i]].op == Op::Match) return true;
    return false;
  }

  // Returns a row, not a state number. It may call reset first, so callers must not keep old rows,
  // key pointers or references across it.
  int32_t intern(std::vector<int32_t> key) {
    if (auto it = ids_.find(key); it != ids_.end()) return it->second * static_cast<int32_t>(prog_.classCount);
    // The budget is checked only when a new state is needed; the key is set aside and interned
    // again into the emptied cache. keys_ is empty only while reset adds the dead state, which
    // thus goes in unchecked.
    if (!keys_.empty() && stateBytes_ > stateBudget) {
      std::vector<int32_t> keep = std::move(key);
      reset();
      return intern(std::move(keep));
    }
    bool acc = key.size() > 1 && accepting(key);
    size_t bytes = key.capacity() * sizeof(int32_t) + 64;
    auto [it, fresh] = ids_.emplace(std::move(key), static_cast<int32_t>(keys_.size()));
    keys_.push_back(&it->first);
    accept_.push_back(acc);
    // The dead state's transitions all lead back to itself.
    trans_.resize(trans_.size() + prog_.classCount, keys_.size() == 1 ? 0 : -1);
    stateBytes_ += bytes + prog_.classCount * sizeof(int32_t) + 1;
    return it->second * static_cast<int32_t>(prog_.classCount);
  }

  int32_t computeTransition(size_t row, size_t c) {
    const size_t n = prog_.classCount;
    const std::vector<int32_t>& key = *keys_[row / n];
    bool bol = key[0] != 0;
    std::vector<int32_t> nodes(key.begin() + 1, key.end());
    // A '\n' proves that the line ended, so Eols are passed before it is read; on other bytes they
    // drop out below because they are not Byte instructions.
    if (static_cast<int>(c) == prog_.newlineClass && prog_.hasEol) {
      std::vector<int32_t> passed;
      closure(nodes, bol, true, passed);
      nodes.assign(passed.begin() + 1, passed.end());
    }
    scratch_.clear();
    for (int32_t i : nodes) {
      const Inst& in = prog_.insts[i];
      if (in.op == Op::Byte && prog_.classSets[in.set][c]) scratch_.push_back(in.out);
    }
    std::vector<int32_t> next;
    // Having read a newline puts the next position at a line start. Without anchors newlineClass
    // is -1, which no class number equals.
    closure(scratch_, static_cast<int>(c) == prog_.newlineClass, false, next);
    uint64_t epoch = epoch_;
    int32_t target = intern(std::move(next));
    // A rebuilt cache has renumbered every state: the old row no longer exists.
    if (epoch == epoch_) {
      assert(row + c < trans_.size());
      trans_[row + c] = target;
    }
    // After a rebuild, target is a row of the new cache, so the caller can go on from it.
    return target;
  }
};

}  // namespace

// Each automaton is built on first use, so a Regexp that serves only as part of another one builds
// none.
struct Matchers {
  std::unique_ptr<Dfa> whole, search;
};

// ---------------------------------------------------------------- regular-expression syntax

namespace {

// Recursive descent: parseAlt, parseSeq, parsePiece and parseAtom bind ever tighter, and a '('
// leads back to parseAlt. Errors leave through fail as a ParseError with the current offset.
class RxParser {
 public:
  explicit RxParser(std::string_view s) : s_(s) {}

  NodeP parse() {
    NodeP r = parseAlt();
    if (pos_ < s_.size()) fail("unexpected '" + std::string(1, s_[pos_]) + "'");
    return r;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;

  [[noreturn]] void fail(const std::string& what) const {
    throw ParseError("regular expression: " + what + " at position " + std::to_string(pos_));
  }
  bool atEnd() const { return pos_ >= s_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(s_[pos_]); }

  NodeP parseAlt() {
    std::vector<NodeP> choices{parseSeq()};
    while (!atEnd() && peek() == '|') {
      ++pos_;
      choices.push_back(parseSeq());
    }
    return checked(makeAlt(std::move(choices)));
  }

  NodeP parseSeq() {
    std::vector<NodeP> parts;
    while (!atEnd() && peek() != '|' && peek() != ')') parts.push_back(parsePiece());
    return checked(makeSeq(std::move(parts)));
  }

  // Checked at each level, so nested counts are caught before compiling: (a{1000}){1000} has 2000
  // for the group and 2000 * 1000 + 1000 = 2001000 in all.
  NodeP checked(NodeP n) {
    if (n->size > kMaxInstructions) fail("expression too large");
    return n;
  }

  NodeP parsePiece() {
    NodeP atom = parseAtom();
    // Suffixes stack on what precedes them: a{2}{3} means six a's, and in a*? the ? makes a*
    // optional.
    while (!atEnd()) {
      unsigned char c = peek();
      if (c == '*') {
        ++pos_;
        atom = makeRepeat(atom, 0, std::nullopt);
      } else if (c == '+') {
        ++pos_;
        atom = makeRepeat(atom, 1, std::nullopt);
      } else if (c == '?') {
        ++pos_;
        atom = makeRepeat(atom, 0, 1);
      } else if (c == '{') {
        ++pos_;
        int min = parseNumber();
        // {3} means exactly three, {2,} clears max, and {,5} fails in parseNumber for want of a
        // digit.
        std::optional<int> max = min;
        if (!atEnd() && peek() == ',') {
          ++pos_;
          max = !atEnd() && peek() == '}' ? std::nullopt : std::optional<int>(parseNumber());
        }
        if (atEnd() || peek() != '}') fail("expected '}'");
        ++pos_;
        if (max && *max < min) fail("bad repetition count");
        atom = makeRepeat(atom, min, max);
      } else {
        break;
      }
      atom = checked(atom);
    }
    return atom;
  }

  int parseNumber() {
    size_t start = pos_;
    long value = 0;
    while (!atEnd() && peek() >= '0' && peek() <= '9') {
      value = value * 10 + (peek() - '0');
      // Tested inside the loop, so value stays far below overflow however many digits follow.
      if (value > static_cast<long>(kMaxInstructions)) fail("repetition count too large");
      ++pos_;
    }
    if (pos_ == start) fail("expected a number");
    return static_cast<int>(value);
  }

  NodeP parseAtom() {
    if (atEnd()) fail("unexpected end");
    unsigned char c = peek();
    switch (c) {
      case '(': {
        ++pos_;
        NodeP r = parseAlt();
        if (atEnd() || peek() != ')') fail("unclosed '('");
        ++pos_;
        return r;
      }
      case '[':
        ++pos_;
        return makeSet(parseBracket());
      case '.':
        ++pos_;
        return makeSet(allBytes());
      case '^':
        ++pos_;
        return makeAssertion(true);
      case '$':
        ++pos_;
        return makeAssertion(false);
      case '\\': {
        ++pos_;
        static constexpr std::string_view escapable = "|()*+?[.^${\\";
        // Only the listed characters may be escaped, so \d is an error and so is \]; a lone ']' or
        // '}' needs no escape, as it falls to the default case.
        if (atEnd() || escapable.find(static_cast<char>(peek())) == std::string_view::npos)
          fail("bad escape");
        return makeSet(singleByte(s_[pos_++]));
      }
      case '*':
      case '+':
      case '?':
      case '{':
        fail("nothing to repeat");
      default:
        ++pos_;
        return makeSet(singleByte(c));
    }
  }

  // The text of a [:x:], [=x=] or [.x.] form whose opening "[" + delim is at pos_.
  std::string_view bracketForm(char delim) {
    size_t start = pos_ + 2;
    for (size_t i = start; i + 1 < s_.size(); ++i)
      if (s_[i] == delim && s_[i + 1] == ']') {
        pos_ = i + 2;
        return s_.substr(start, i - start);
      }
    fail("unclosed '[" + std::string(1, delim) + "'");
  }

  bool atForm(char delim) const { return pos_ + 1 < s_.size() && s_[pos_] == '[' && s_[pos_ + 1] == delim; }

  // One byte as a member or range end: a plain byte or a [.x.] collating element.
  unsigned char element() {
    if (atForm('.')) {
      std::string_view e = bracketForm('.');
      if (e.size() != 1) fail("unknown collating element");
      return static_cast<unsigned char>(e[0]);
    }
    // A backslash has no special meaning inside brackets here, unlike in globTokens.
    return static_cast<unsigned char>(s_[pos_++]);
  }

  static Bytes namedClass(std::string_view name, bool& known) {
    Bytes b;
    known = true;
    for (int c = 0; c < 256; ++c) {
      bool in = false;
      bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z', digit = c >= '0' && c <= '9';
      bool graph = c >= 33 && c <= 126;
      if (name == "alpha") in = upper || lower;
      else if (name == "upper") in = upper;
      else if (name == "lower") in = lower;
      else if (name == "digit") in = digit;
      else if (name == "alnum") in = upper || lower || digit;
      else if (name == "xdigit") in = digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      else if (name == "space") in = c == ' ' || (c >= '\t' && c <= '\r');
      else if (name == "blank") in = c == ' ' || c == '\t';
      else if (name == "punct") in = graph && !(upper || lower || digit);
      else if (name == "print") in = c >= 32 && c <= 126;
      else if (name == "graph") in = graph;
      else if (name == "cntrl") in = c < 32 || c == 127;
      else {
        known = false;
        return b;
      }
      if (in) b.set(c);
    }
    return b;
  }

  // After the opening '['.
  Bytes parseBracket() {
    Bytes set;
    bool negate = !atEnd() && peek() == '^';
    if (negate) ++pos_;
    bool first = true;
    for (;;) {
      if (atEnd()) fail("unclosed '['");
      // A ']' right after '[' or '[^' is a member, so []a] holds ']' and 'a'.
      if (peek() == ']' && !first) {
        ++pos_;
        break;
      }
      first = false;
      if (atForm(':')) {
        bool known;
        Bytes cls = namedClass(bracketForm(':'), known);
        if (!known) fail("unknown character class");
        set |= cls;
        continue;
      }
      if (atForm('=')) {
        std::string_view e = bracketForm('=');
        if (e.size() != 1) fail("unknown equivalence class");
        set.set(static_cast<unsigned char>(e[0]));
        continue;
      }
      unsigned char lo = element();
      // A '-' just before ']' is a plain member: [a-] holds 'a' and '-'.
      if (pos_ + 1 < s_.size() && s_[pos_] == '-' && s_[pos_ + 1] != ']') {
        ++pos_;
        unsigned char hi = element();
        if (hi < lo) fail("bad range");
        for (int c = lo; c <= hi; ++c) set.set(c);
      } else {
        set.set(lo);
      }
    }
    return negate ? ~set : set;
  }
};

// ---------------------------------------------------------------- globs

// Splits at the first top-level brace group and expands every choice, recursively.
void expandBraces(const std::string& s, std::vector<std::string>& out) {
  // Finds the first brace that no backslash escapes. Brackets are not looked at, so a '{' inside
  // [...] opens a group too.
  size_t open = std::string::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '{') {
      open = i;
      break;
    }
  }
  if (open == std::string::npos) {
    out.push_back(s);
    return;
  }
  std::vector<std::string> choices;
  size_t depth = 0, pieceStart = open + 1;
  for (size_t i = open; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') {
      ++i;
    } else if (c == '{') {
      ++depth;
    } else if (c == ',' && depth == 1) {
      // Only commas at depth 1 separate choices: {a,{b,c}} gives "a" and "{b,c}", and the inner
      // group is left to the recursive call.
      choices.push_back(s.substr(pieceStart, i - pieceStart));
      pieceStart = i + 1;
    } else if (c == '}' && --depth == 0) {
      choices.push_back(s.substr(pieceStart, i - pieceStart));
      std::string before = s.substr(0, open), after = s.substr(i + 1);
      // Later groups sit in after and are expanded by the recursion: a{b,c}d{e,f} yields abde,
      // abdf, acde, acdf, in that order.
      for (const auto& choice : choices) expandBraces(before + choice + after, out);
      return;
    }
  }
  throw ParseError("glob: unclosed '{'");
}

enum class GlobTok { Literal, Star, One, Set };

struct GlobItem {
  GlobTok tok;
  Bytes bytes;  // Literal: the one byte; Set: the members (never '/')
};

std::vector<GlobItem> globTokens(std::string_view s) {
  std::vector<GlobItem> items;
  Bytes slash = singleByte('/');
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      if (++i == s.size()) throw ParseError("glob: '\\' at the end");
      items.push_back({GlobTok::Literal, singleByte(static_cast<unsigned char>(s[i]))});
    } else if (c == '*') {
      items.push_back({GlobTok::Star, {}});
    } else if (c == '?') {
      items.push_back({GlobTok::One, {}});
    } else if (c == '[') {
      size_t j = i + 1;
      bool negate = j < s.size() && (s[j] == '!' || s[j] == '^');
      if (negate) ++j;
      Bytes set;
      bool first = true, closed = false;
      auto member = [&]() -> unsigned char {
        if (s[j] == '\\') {
          if (++j == s.size()) throw ParseError("glob: '\\' at the end");
        }
        return static_cast<unsigned char>(s[j++]);
      };
      while (j < s.size()) {
        if (s[j] == ']' && !first) {
          closed = true;
          break;
        }
        first = false;
        unsigned char lo = member();
        if (j + 1 < s.size() && s[j] == '-' && s[j + 1] != ']') {
          ++j;
          unsigned char hi = member();
          if (hi < lo) throw ParseError("glob: bad range");
          for (int b = lo; b <= hi; ++b) set.set(b);
        } else {
          set.set(lo);
        }
      }
      if (!closed) throw ParseError("glob: unclosed '['");
      i = j;
      // Removing '/' after the complement keeps even [!a] within one path component.
      items.push_back({GlobTok::Set, (negate ? ~set : set) & ~slash});
    } else {
      items.push_back({GlobTok::Literal, singleByte(c)});
    }
  }
  return items;
}

// With leadingDot set, a wildcard at the start of a path component does not take a dot; a dot
// written in the pattern still matches one.
NodeP translateGlob(std::string_view s, bool leadingDot) {
  std::vector<GlobItem> items = globTokens(s);
  const Bytes notSlash = ~singleByte('/');
  const Bytes notSlashDot = notSlash & ~singleByte('.');
  auto node = [&](const GlobItem& it, bool atStart) -> NodeP {
    bool noDot = atStart && leadingDot;
    switch (it.tok) {
      case GlobTok::Literal:
        return makeSet(it.bytes);
      case GlobTok::One:
        return makeSet(noDot ? notSlashDot : notSlash);
      case GlobTok::Set:
        return makeSet(noDot ? it.bytes & ~singleByte('.') : it.bytes);
      case GlobTok::Star:
        break;
    }
    return makeRepeat(makeSet(notSlash), 0, std::nullopt);
  };
  std::vector<NodeP> parts;
  bool atStart = true;
  for (size_t i = 0; i < items.size(); ++i) {
    const GlobItem& it = items[i];
    if (it.tok == GlobTok::Star && atStart && leadingDot) {
      // Consecutive stars mean one star; the first byte of the component, whichever
      // wildcard takes it, must not be a dot.
      while (i + 1 < items.size() && items[i + 1].tok == GlobTok::Star) ++i;
      NodeP rest = makeRepeat(makeSet(notSlash), 0, std::nullopt);
      NodeP nonEmpty = makeSeq({makeSet(notSlashDot), rest});
      // The star may be empty, and then the next wildcard takes the first byte and must refuse the
      // dot. So *? becomes [^/.] or [^/.][^/]*[^/], which accepts "a" and "a." but not ".a".
      if (i + 1 < items.size() && (items[i + 1].tok == GlobTok::One || items[i + 1].tok == GlobTok::Set)) {
        const GlobItem& next = items[++i];
        parts.push_back(makeAlt({node(next, true), makeSeq({nonEmpty, node(next, false)})}));
      } else {
        // Optional as a whole, so *.o also accepts ".o", where the dot is the literal one.
        parts.push_back(makeRepeat(nonEmpty, 0, 1));
      }
      atStart = false;
      continue;
    }
    parts.push_back(node(it, atStart));
    atStart = it.tok == GlobTok::Literal && it.bytes == singleByte('/');
  }
  return makeSeq(std::move(parts));
}

// Writes to r's matchers on first use. The Dfa sits behind a unique_ptr, so its address stays the
// same and can identify a Position's automaton.
Dfa& wholeMatcher(const Regexp& r) {
  Matchers& m = r.matchers();
  if (!m.whole) m.whole = std::make_unique<Dfa>(r.tree());
  return *m.whole;
}

}  // namespace

// ---------------------------------------------------------------- public operations

Regexp::Regexp() : Regexp(nothing()) {}

// A Regexp made from a tree starts with empty matchers of its own, even if another one shares the
// tree.
Regexp::Regexp(std::shared_ptr<const Node> tree)
    : tree_(std::move(tree)), matchers_(std::make_shared<Matchers>()) {}

Regexp rx(std::string_view text) { return Regexp(RxParser(text).parse()); }

Regexp glob(std::string_view text, bool leadingDot) {
  std::vector<std::string> expanded;
  expandBraces(std::string(text), expanded);
  std::vector<NodeP> choices;
  for (const auto& g : expanded) choices.push_back(translateGlob(g, leadingDot));
  return Regexp(makeAlt(std::move(choices)));
}

Regexp literal(std::string_view text) {
  std::vector<NodeP> parts;
  for (unsigned char c : text) parts.push_back(makeSet(singleByte(c)));
  return Regexp(makeSeq(std::move(parts)));
}

Regexp seq(const std::vector<Regexp>& parts) {
  std::vector<NodeP> nodes;
  for (const auto& p : parts) nodes.push_back(p.tree());
  return Regexp(makeSeq(std::move(nodes)));
}

// An empty list gives an expression that matches nothing, where seq would match the empty string.
Regexp alt(const std::vector<Regexp>& choices) {
  std::vector<NodeP> nodes;
  for (const auto& c : choices) nodes.push_back(c.tree());
  return Regexp(makeAlt(std::move(nodes)));
}

Regexp caseInsensitive(const Regexp& r) { return Regexp(makeCase(r.tree())); }

bool matchString(const Regexp& r, std::string_view s) { return wholeMatcher(r).matches(s); }

bool searchString(const Regexp& r, std::string_view s) {
  Matchers& m = r.matchers();
  if (!m.search) m.search = std::make_unique<Dfa>(makeSeq({anyStar(), r.tree(), anyStar()}));
  return m.search->matches(s);
}

Position start(const Regexp& r) {
  Dfa& d = wholeMatcher(r);
  return {&d, d.epoch(), static_cast<int32_t>(d.initialRow())};
}

Position resume(const Regexp& r, const Position& from, std::string_view more) {
  Dfa& d = wholeMatcher(r);
  // A row from another automaton or an earlier epoch means nothing here, so the result is an
  // unknown position.
  if (from.automaton != &d || from.epoch != d.epoch()) return {};
  if (from.row == 0) return from;  // nothing continues a dead prefix into a match
  size_t row = d.run(static_cast<size_t>(from.row), more);
  // The epoch is read after run, which may have rebuilt the cache; row then belongs to the new
  // numbering.
  return {&d, d.epoch(), static_cast<int32_t>(row)};
}

bool accepts(const Regexp& r, const Position& at) {
  Dfa& d = wholeMatcher(r);
  return at.automaton == &d && at.epoch == d.epoch() && at.row != 0 && d.acceptsRow(static_cast<size_t>(at.row));
}

bool dead(const Position& at) { return at.known() && at.row == 0; }

size_t automatonMemory(const Regexp& r) {
  Matchers& m = r.matchers();
  return (m.whole ? m.whole->memory() : 0) + (m.search ? m.search->memory() : 0);
}

// One budget serves all automata and is looked at when a new state is added, so lowering it drops
// nothing at once.
void setStateBudgetForTests(size_t bytes) { stateBudget = bytes; }

size_t automatonStates(const Regexp& r) {
  Matchers& m = r.matchers();
  return (m.whole ? m.whole->states() : 0) + (m.search ? m.search->states() : 0);
}

}  // namespace Rx
