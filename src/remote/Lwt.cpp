#include "remote/Lwt.h"

#include <sanitizer/asan_interface.h>

#include <array>

namespace Lwt::detail {

namespace {

constexpr std::size_t poolClasses = poolLargest / poolGranule;

struct FreeBlock {
  FreeBlock* next;
};

// Plain arrays, never destroyed: a block freed after this thread's lists were let go
// (by the destructor of a thread-local object made before them) finds them off and
// goes straight back to the system allocator.
thread_local std::array<FreeBlock*, poolClasses> freeLists{};
thread_local std::array<std::size_t, poolClasses> freeCounts{};
thread_local bool poolOff = false;

void releaseLists() noexcept {
  for (std::size_t k = 0; k < poolClasses; ++k) {
    while (FreeBlock* b = freeLists[k]) {
      ASAN_UNPOISON_MEMORY_REGION(b, (k + 1) * poolGranule);
      freeLists[k] = b->next;
      ::operator delete(b);
    }
    freeCounts[k] = 0;
  }
}

struct PoolGuard {
  ~PoolGuard() {
    poolOff = true;
    releaseLists();
  }
};

// The class of a request: its size rounded up to the granule; poolClasses when too large.
std::size_t classOf(std::size_t n) noexcept { return n == 0 ? 0 : (n - 1) / poolGranule; }

}  // namespace

void* poolAllocate(std::size_t n) {
  std::size_t k = classOf(n);
  if (k >= poolClasses) return ::operator new(n);
  // Always the whole class: the block may be freed onto another thread's lists.
  if (poolOff) return ::operator new((k + 1) * poolGranule);
  if (FreeBlock* b = freeLists[k]) {
    // Kept poisoned while free, so that a use after free is still reported in the
    // sanitized builds.
    ASAN_UNPOISON_MEMORY_REGION(b, (k + 1) * poolGranule);
    freeLists[k] = b->next;
    --freeCounts[k];
    return b;
  }
  return ::operator new((k + 1) * poolGranule);
}

void poolDeallocate(void* p, std::size_t n) noexcept {
  if (!p) return;
  std::size_t k = classOf(n);
  if (k >= poolClasses) return ::operator delete(p);
  std::size_t size = (k + 1) * poolGranule;
  if (poolOff || freeCounts[k] >= poolBytesPerClass / size) return ::operator delete(p);
  thread_local PoolGuard guard;  // lets this thread's lists go when it ends
  auto* b = static_cast<FreeBlock*>(p);
  b->next = freeLists[k];
  freeLists[k] = b;
  ++freeCounts[k];
  ASAN_POISON_MEMORY_REGION(b, size);
}

std::size_t pooledBytes() noexcept {
  std::size_t total = 0;
  for (std::size_t k = 0; k < poolClasses; ++k) total += freeCounts[k] * (k + 1) * poolGranule;
  return total;
}

void releasePool() noexcept { releaseLists(); }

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
