#include "remote/Lwt_util.h"

#include <vector>

namespace Lwt_util {

Throttle make_throttle(int limit) {
  Throttle t;
  t.s_ = std::make_shared<Throttle::State>();
  t.s_->limit = limit;
  return t;
}

void set_throttle_limit(const Throttle& t, int limit) { t.s_->limit = limit; }

void Throttle::release(int weight) const {
  Throttle keep = *this;  // a task may drop the last other handle
  State& st = *s_;
  // Tasks admitted here that finished at once, whose results still have to be
  // passed on; a nested release would have passed them on while unwinding, the
  // newest first.
  std::vector<std::unique_ptr<detail::QueuedTask>> unwinding;
  for (;;) {
    if (st.in_use > st.limit || st.queue.empty()) {
      st.in_use -= weight;
      break;
    }
    auto [task, queuedWeight] = std::move(st.queue.front());
    st.queue.pop_front();
    st.in_use = st.in_use - weight + queuedWeight;
    if (!task->start(keep, queuedWeight)) break;
    unwinding.push_back(std::move(task));
    weight = queuedWeight;  // the admitted task's own release
  }
  while (!unwinding.empty()) {
    std::unique_ptr<detail::QueuedTask> task = std::move(unwinding.back());
    unwinding.pop_back();
    task->passOn();
  }
}

}  // namespace Lwt_util
