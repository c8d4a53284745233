// WorkerLimit: sets the worker pool's limit for one test and restores the source of the
// limit it replaced.
#pragma once

#include <functional>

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

}  // namespace TestSupport
