// Tree: trees whose edges carry labels and whose nodes may carry a value, and a
// builder that grows one by walking down and up.
//
// Contract:
// - A Node lists its children in the order they were entered; a Leaf is a node with a
//   value and no children (the builder never makes a Node with a value and no child).
// - The builder is a plain value: every operation takes the unfinished tree and gives
//   the next one. Misuse (leave or finish at the wrong level) throws std::logic_error
//   "Tree.leave" / "Tree.finish".
// - slice gives what has been finished so far and a fresh builder at the same labels,
//   so a long walk can hand its results on in pieces without losing its position.
// - Trees have the value encoding: Node(children, value) then Leaf(value).
#pragma once

#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include "paths/PathsCodec.h"
#include "remote/Marshal.h"

namespace Tree {

template <class L, class V>
struct Tree;

template <class L, class V>
struct Node {
  std::vector<std::pair<L, Tree<L, V>>> children;
  std::optional<V> value;
  auto fields() { return std::tie(children, value); }
  auto fields() const { return std::tie(children, value); }
  friend bool operator==(const Node& a, const Node& b) { return a.children == b.children && a.value == b.value; }
};

template <class V>
struct Leaf {
  V value;
  auto fields() { return std::tie(value); }
  auto fields() const { return std::tie(value); }
  friend bool operator==(const Leaf&, const Leaf&) = default;
};

template <class L, class V>
struct Tree : std::variant<Node<L, V>, Leaf<V>> {
  using Base = std::variant<Node<L, V>, Leaf<V>>;
  using Base::Base;
  using Base::operator=;
  Tree() = default;
  const Base& base() const { return *this; }
  friend bool operator==(const Tree& a, const Tree& b) { return a.base() == b.base(); }
};

template <class L, class V>
bool isEmpty(const Tree<L, V>& t) {
  const auto* n = std::get_if<Node<L, V>>(&t);
  return n && n->children.empty() && !n->value;
}

template <class L, class V>
size_t size(const Tree<L, V>& t) {
  if (std::holds_alternative<Leaf<V>>(t)) return 1;
  const auto& n = std::get<Node<L, V>>(t);
  size_t s = n.value ? 1 : 0;
  for (const auto& [label, child] : n.children) s += size(child);
  return s;
}

template <class FL, class FV, class L, class V>
auto map(FL&& fLabel, FV&& fValue, const Tree<L, V>& t)
    -> Tree<std::decay_t<std::invoke_result_t<FL&, const L&>>, std::decay_t<std::invoke_result_t<FV&, const V&>>> {
  using L2 = std::decay_t<std::invoke_result_t<FL&, const L&>>;
  using V2 = std::decay_t<std::invoke_result_t<FV&, const V&>>;
  if (const auto* leaf = std::get_if<Leaf<V>>(&t)) return Leaf<V2>{fValue(leaf->value)};
  const auto& n = std::get<Node<L, V>>(t);
  Node<L2, V2> out;
  out.children.reserve(n.children.size());
  for (const auto& [label, child] : n.children) out.children.emplace_back(fLabel(label), map(fLabel, fValue, child));
  if (n.value) out.value = fValue(*n.value);
  return out;
}

// f(path, value) for every value: a node's own value before its children, children
// in list order; a child's path is join(parent's path, label).
template <class L, class V, class P, class J, class F>
void iterWithPath(const Tree<L, V>& t, const P& startPath, J&& join, F&& f) {
  if (const auto* leaf = std::get_if<Leaf<V>>(&t)) {
    f(startPath, leaf->value);
    return;
  }
  const auto& n = std::get<Node<L, V>>(t);
  if (n.value) f(startPath, *n.value);
  for (const auto& [label, child] : n.children) iterWithPath(child, join(startPath, label), join, f);
}

// ---------------------------------------------------------------- builder

template <class L, class V>
struct Unfinished {
  struct Level {
    std::optional<L> label;  // none at the top
    std::optional<V> value;
    std::vector<std::pair<L, Tree<L, V>>> children;  // in the order entered
  };
  std::vector<Level> levels;  // levels.front() is the top, levels.back() the current node
};

template <class L, class V>
Unfinished<L, V> start() {
  Unfinished<L, V> u;
  u.levels.emplace_back();
  return u;
}

template <class L, class V>
Unfinished<L, V> enter(Unfinished<L, V> u, L label) {
  typename Unfinished<L, V>::Level level;
  level.label.emplace(std::move(label));
  u.levels.push_back(std::move(level));
  return u;
}

template <class L, class V>
Unfinished<L, V> add(Unfinished<L, V> u, V value) {
  u.levels.back().value = std::move(value);
  return u;
}

namespace detail {
template <class L, class V>
Tree<L, V> close(typename Unfinished<L, V>::Level&& level) {
  if (level.value && level.children.empty()) return Leaf<V>{std::move(*level.value)};
  return Node<L, V>{std::move(level.children), std::move(level.value)};
}
}  // namespace detail

template <class L, class V>
Unfinished<L, V> leave(Unfinished<L, V> u) {
  if (u.levels.size() < 2) throw std::logic_error("Tree.leave");
  auto level = std::move(u.levels.back());
  u.levels.pop_back();
  if (!level.value && level.children.empty()) return u;
  L label = std::move(*level.label);
  u.levels.back().children.emplace_back(std::move(label), detail::close<L, V>(std::move(level)));
  return u;
}

template <class L, class V>
Tree<L, V> finish(Unfinished<L, V> u) {
  if (u.levels.size() != 1) throw std::logic_error("Tree.finish");
  return detail::close<L, V>(std::move(u.levels.front()));
}

template <class L, class V>
std::pair<Tree<L, V>, Unfinished<L, V>> slice(Unfinished<L, V> u) {
  Unfinished<L, V> fresh;
  for (const auto& level : u.levels) {
    fresh.levels.emplace_back();
    fresh.levels.back().label = level.label;
  }
  while (u.levels.size() > 1) u = leave(std::move(u));
  return {finish(std::move(u)), std::move(fresh)};
}

}  // namespace Tree

namespace Marshal {
template <class L, class V>
struct Traits<Tree::Tree<L, V>> : Traits<typename Tree::Tree<L, V>::Base> {};
}  // namespace Marshal
