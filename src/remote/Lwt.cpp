#include "remote/Lwt.h"

namespace Lwt::detail {

std::exception_ptr pendingRaise;

void freeWaiters(Waiter* w) noexcept {
  while (w) {
    Waiter* next = w->next;
    delete w;
    w = next;
  }
}

void runWaiters(CellBase& cell) {
  Waiter* w = std::exchange(cell.waiters, nullptr);
  while (w) {
    Waiter* next = w->next;
    try {
      w->run(cell);
    } catch (...) {
      delete w;
      freeWaiters(next);
      throw;
    }
    delete w;
    w = next;
  }
}

void raisePending() {
  if (pendingRaise) std::rethrow_exception(std::exchange(pendingRaise, nullptr));
}

}  // namespace Lwt::detail
