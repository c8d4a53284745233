// WorkerLimit: sets the worker pool's limit for one test and restores the source of the
// limit it replaced.
#pragma once

#include <functional>

#include <gtest/gtest.h>

#include "remote/Workers.h"

namespace TestSupport {

class WorkerLimit {
 public:
  explicit WorkerLimit(int n) : saved_(Workers::setLimitSource([n] { return n; })) {}
  ~WorkerLimit() { Workers::setLimitSource(saved_); }
  WorkerLimit(const WorkerLimit&) = delete;
  WorkerLimit& operator=(const WorkerLimit&) = delete;

 private:
  std::function<int()> saved_;
};

// Runs `round` on the loop's thread alone, then with four workers, each round traced
// with its count: what the workers do must be what the loop would have done.
template <class Round>
void withAndWithoutWorkers(Round&& round) {
  for (int workers : {0, 4}) {
    SCOPED_TRACE(testing::Message() << "workers " << workers);
    WorkerLimit limit(workers);
    round();
  }
}

}  // namespace TestSupport
