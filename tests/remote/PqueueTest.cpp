/*
 * Checks the priority queue by comparing the order in which elements come out with a sorted copy
 * or a hand-written list, including the empty queue, merged queues and a caller's own ordering.
 */
#include "remote/Pqueue.h"

#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

namespace {

using Key = std::pair<double, long long>;  // the timers' key: time, then sequence

TEST(Pqueue, EmptyQueueHasNoMinimum) {
  auto q = Pqueue::empty<Key>();
  EXPECT_TRUE(q.is_empty());
  EXPECT_THROW((void)q.find_min(), Util::NotFound);
  EXPECT_THROW(q.remove_min(), Util::NotFound);
  // A failed removal must leave the queue usable, so one element goes in and out before the empty
  // error is expected again.
  q.add({1.0, 1});
  q.remove_min();
  EXPECT_THROW(q.remove_min(), Util::NotFound);
}

TEST(Pqueue, ElementsComeOutInKeyOrderWhateverTheInsertionOrder) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> time(0, 20);
  std::vector<Key> keys;
  // 2000 keys share 21 times (0 to 10 in steps of 0.5), so ties are certain and the unique
  // sequence number settles them.
  for (long long seq = 1; seq <= 2000; ++seq) keys.push_back({time(rng) * 0.5, seq});
  auto q = Pqueue::empty<Key>();
  for (const Key& k : keys) q.add(k);
  std::sort(keys.begin(), keys.end());
  std::vector<Key> out;
  while (!q.is_empty()) {
    Key min = q.find_min();
    EXPECT_EQ(q.take_min(), min);
    out.push_back(min);
  }
  EXPECT_EQ(out, keys);
}

TEST(Pqueue, UnionHoldsBothQueuesAndCustomOrderIsKept) {
  auto greater = [](int a, int b) { return a > b; };
  // The comparator decides what counts as smaller, so take_min yields the largest number here.
  Pqueue::Queue<int, decltype(greater)> a(greater), b(greater);
  for (int x : {5, 1, 9}) a.add(x);
  for (int x : {7, 3, 11, 2}) b.add(x);
  a.union_(std::move(b));
  EXPECT_TRUE(b.is_empty());
  std::vector<int> out;
  while (!a.is_empty()) out.push_back(a.take_min());
  EXPECT_EQ(out, (std::vector<int>{11, 9, 7, 5, 3, 2, 1}));
}

}  // namespace
