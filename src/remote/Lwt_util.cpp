#include "remote/Lwt_util.h"

namespace Lwt_util {

Throttle make_throttle(int limit) {
  Throttle t;
  t.s_ = std::make_shared<Throttle::State>();
  t.s_->limit = limit;
  return t;
}

void set_throttle_limit(const Throttle& t, int limit) { t.s_->limit = limit; }

Lwt::Promise<void> Throttle::enqueue(int weight) const {
  Lwt::Promise<void> s = Lwt::wait<void>();
  s_->queue.emplace_back(s, weight);
  return s;
}

void Throttle::release(int weight) const {
  State& st = *s_;
  // Above the limit (it was lowered): drain without admitting anybody.
  if (st.in_use > st.limit || st.queue.empty()) {
    st.in_use -= weight;
    return;
  }
  auto [s, queuedWeight] = std::move(st.queue.front());
  st.queue.pop_front();
  st.in_use = st.in_use - weight + queuedWeight;
  Lwt::wakeup(s);
}

}  // namespace Lwt_util
