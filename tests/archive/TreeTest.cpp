/*
 * Builds small trees of names and ints step by step and checks what comes out. The builder is
 * passed by value: each call takes the old one by move and returns the next, so a caller must keep
 * the result. Entering and leaving move the position, adding sets the value there, and finishing
 * is possible only at the top. Most of the checks start from one shared walk that stops three
 * levels down, and compare trees as lists of paths and values.
 */
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "archive/Tree.h"
#include "paths/Name.h"
#include "paths/Path.h"
#include "support/TestSupport.h"

namespace {

using T = Tree::Tree<Name::Name, int>;
using U = Tree::Unfinished<Name::Name, int>;
using Node = Tree::Node<Name::Name, int>;
using Leaf = Tree::Leaf<int>;

Name::Name nm(const char* s) { return Name::fromString(s); }

// Lists only nodes that hold a value, in visiting order; the top has the empty path, so its value
// appears under "".
std::vector<std::pair<std::string, int>> flatten(const T& t) {
  std::vector<std::pair<std::string, int>> out;
  Tree::iterWithPath(
      t, Path::Path(), [](const Path::Path& p, const Name::Name& n) { return Path::child(p, n); },
      [&](const Path::Path& p, int v) { out.emplace_back(Path::toString(p), v); });
  return out;
}

// Walks a/{b=2, c (no value, nothing below), d/{e=4}} with a=1 and the top = 0.
U walk() {
  U u = Tree::start<Name::Name, int>();
  u = Tree::add(std::move(u), 0);
  u = Tree::enter(std::move(u), nm("a"));
  u = Tree::add(std::move(u), 1);
  u = Tree::enter(std::move(u), nm("b"));
  u = Tree::add(std::move(u), 2);
  u = Tree::leave(std::move(u));
  u = Tree::enter(std::move(u), nm("c"));
  u = Tree::leave(std::move(u));
  u = Tree::enter(std::move(u), nm("d"));
  u = Tree::enter(std::move(u), nm("e"));
  u = Tree::add(std::move(u), 4);
  // The position is still a/d/e, so a caller must leave three times before it can finish.
  return u;
}

TEST(TreeBuilder, BuildsInEntryOrderAndDropsEmptyNodes) {
  U u = walk();
  u = Tree::leave(std::move(u));
  u = Tree::leave(std::move(u));
  u = Tree::leave(std::move(u));
  T t = Tree::finish(std::move(u));
  // The node for d has no value of its own but stays because e hangs below it, whereas c is gone.
  T expected = Node{{{nm("a"), Node{{{nm("b"), Leaf{2}}, {nm("d"), Node{{{nm("e"), Leaf{4}}}, std::nullopt}}}, 1}}}, 0};
  EXPECT_EQ(t, expected);
  EXPECT_EQ(flatten(t), (std::vector<std::pair<std::string, int>>{{"", 0}, {"a", 1}, {"a/b", 2}, {"a/d/e", 4}}));
  // Size counts values, not nodes: d is a fifth node without a value, so the result is 4.
  EXPECT_EQ(Tree::size(t), 4u);
  EXPECT_FALSE(Tree::isEmpty(t));
}

TEST(TreeBuilder, FinishShapes) {
  T leaf = Tree::finish(Tree::add(Tree::start<Name::Name, int>(), 7));
  // With a value and no children the result is a Leaf, not a Node with an empty child list.
  EXPECT_EQ(leaf, T(Leaf{7}));
  T empty = Tree::finish(Tree::start<Name::Name, int>());
  EXPECT_TRUE(Tree::isEmpty(empty));
  EXPECT_EQ(Tree::size(empty), 0u);
  // A child with neither value nor children is not attached.
  T still = Tree::finish(Tree::leave(Tree::enter(Tree::start<Name::Name, int>(), nm("x"))));
  EXPECT_TRUE(Tree::isEmpty(still));
}

TEST(TreeBuilder, MisuseFails) {
  try {
    Tree::leave(Tree::start<Name::Name, int>());
    FAIL() << "leave at the top";
  } catch (const std::logic_error& e) {
    // FAIL records the failure and returns without throwing, so this handler sees only what the
    // builder threw.
    EXPECT_STREQ(e.what(), "Tree.leave");
  }
  try {
    Tree::finish(Tree::enter(Tree::start<Name::Name, int>(), nm("a")));
    FAIL() << "finish below the top";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Tree.finish");
  }
}

TEST(TreeBuilder, SliceHandsOnWhatIsDoneAndKeepsThePosition) {
  auto [first, rest] = Tree::slice(walk());
  EXPECT_EQ(flatten(first), (std::vector<std::pair<std::string, int>>{{"", 0}, {"a", 1}, {"a/b", 2}, {"a/d/e", 4}}));
  // The fresh tree is still at a/d/e: what is added now lands there, and leaving
  // climbs the same labels.
  rest = Tree::add(std::move(rest), 5);
  rest = Tree::leave(std::move(rest));
  rest = Tree::enter(std::move(rest), nm("f"));
  rest = Tree::add(std::move(rest), 6);
  rest = Tree::leave(std::move(rest));
  rest = Tree::leave(std::move(rest));
  rest = Tree::leave(std::move(rest));
  T second = Tree::finish(std::move(rest));
  // Values handed on by the slice do not come back: a and d are here only as labels on the way to
  // 5 and 6.
  EXPECT_EQ(flatten(second), (std::vector<std::pair<std::string, int>>{{"a/d/e", 5}, {"a/d/f", 6}}));
  // A slice at the top is the whole tree and an empty builder.
  auto [whole, fresh] = Tree::slice(Tree::add(Tree::start<Name::Name, int>(), 3));
  EXPECT_EQ(whole, T(Leaf{3}));
  EXPECT_TRUE(Tree::isEmpty(Tree::finish(std::move(fresh))));
}

TEST(TreeValues, MapAndEncoding) {
  U u = walk();
  for (int i = 0; i < 3; ++i) u = Tree::leave(std::move(u));
  T t = Tree::finish(std::move(u));
  // The labels change type from Name to string, so the walk below needs its own way of joining
  // paths.
  auto shown = Tree::map([](const Name::Name& n) { return n.str() + "!"; }, [](int v) { return v * 10; }, t);
  std::vector<std::pair<std::string, int>> seen;
  Tree::iterWithPath(
      shown, std::string(), [](const std::string& p, const std::string& l) { return p + "/" + l; },
      [&](const std::string& p, int v) { seen.emplace_back(p, v); });
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{"", 0}, {"/a!", 10}, {"/a!/b!", 20}, {"/a!/d!/e!", 40}}));

  EXPECT_EQ(Marshal::decode<T>(Marshal::encode(t)), t);
  // Node is the first data alternative (children, value), Leaf the second.
  EXPECT_EQ(Marshal::encode(T(Leaf{3})).substr(Marshal::headerSize), "\x91\x43");
  EXPECT_EQ(Marshal::encode(T(Node{})).substr(Marshal::headerSize), std::string("\xA0\x40\x40", 3));
}

}  // namespace
