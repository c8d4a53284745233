#include "propagation/TransferReplaced.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "remote/Lwt.h"
#include "remote/Lwt_unix.h"
#include "remote/Workers.h"

namespace TransferReplaced {

namespace {

struct Held {
  std::string location;
  Fd::Fd fd;
};
std::deque<Held>& held() {
  static std::deque<Held> h;
  return h;
}

// Closes under way on the workers. A job must outlive its task, or the task would be
// cancelled and the close done by whoever let go of it; finished ones are dropped as
// new ones come. Never destroyed: at exit the system finishes whatever is left.
struct Closing {
  std::shared_ptr<std::atomic<bool>> done;
  Workers::Job<void> job;
};
std::vector<Closing>& closing() {
  static auto* c = new std::vector<Closing>;
  return *c;
}

void letGo(Fd::Fd fd) {
  std::erase_if(closing(), [](const Closing& c) { return c.done->load(std::memory_order_acquire); });
  if (Workers::threads() == 0) return;  // closed here, as fd goes
  auto owned = std::make_shared<Fd::Fd>(std::move(fd));
  auto done = std::make_shared<std::atomic<bool>>(false);
  closing().push_back(Closing{done, Workers::start([owned, done] {
                                {
                                  Fd::Fd last = std::move(*owned);
                                }
                                done->store(true, std::memory_order_release);
                              })});
}

}  // namespace

void hold(const Fspath::Fspath& root, const Path::Path& path, Fd::Fd fd) {
  std::string location = Fspath::concatToString(root, path);
  std::deque<Held>& h = held();
  auto same = std::find_if(h.begin(), h.end(), [&](const Held& e) { return e.location == location; });
  if (same != h.end()) {
    letGo(std::move(same->fd));
    h.erase(same);
  }
  if (h.size() == limit) {
    letGo(std::move(h.front().fd));
    h.pop_front();
  }
  h.push_back(Held{std::move(location), std::move(fd)});
}

void replacing(const Fspath::Fspath& root, const Path::Path& path) {
  std::deque<Held>& h = held();
  if (h.empty()) return;
  std::string location = Fspath::concatToString(root, path);
  auto it = std::find_if(h.begin(), h.end(), [&](const Held& e) { return e.location == location; });
  if (it == h.end()) return;
  auto fd = std::make_shared<Fd::Fd>(std::move(it->fd));
  h.erase(it);
  // The rename follows this call at once, in the same turn of the loop: a close before
  // it would leave the rename to free the blocks again.
  Lwt::onFinish(Lwt_unix::sleep_for(0.0), [fd] { letGo(std::move(*fd)); });
}

std::size_t heldCount() { return held().size(); }

void letGoAll() {
  for (Held& h : held()) letGo(std::move(h.fd));
  held().clear();
}

void waitForClosing() {
  for (Closing& c : closing())
    if (c.job.valid()) c.job.get();
  closing().clear();
}

}  // namespace TransferReplaced
