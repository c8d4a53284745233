/*
 * Sends a request as flat bytes straight into the peer's deliver, which dispatches it and returns
 * the reply by the same path. The reply's id then finds the waiting promise and settles it. If the
 * command finishes at once, all this happens before sendRequest returns.
 */
#include "support/MemoryConnection.h"

#include <algorithm>
#include <exception>

#include "remote/Message.h"
#include "remote/Registry.h"
#include "startup/Util.h"

namespace TestSupport {

using namespace Remote;

std::pair<std::shared_ptr<MemoryConnection>, std::shared_ptr<MemoryConnection>> MemoryConnection::makePair() {
  auto a = std::make_shared<MemoryConnection>();
  auto b = std::make_shared<MemoryConnection>();
  // Each end holds the other weakly; owning pointers would form a cycle that never frees the pair.
  a->peer_ = b;
  b->peer_ = a;
  return {a, b};
}

Lwt::Promise<Bytes> MemoryConnection::sendRequest(const std::string& command, Encoded arguments) {
  int id = newMessageId();
  std::string message = flatten(requestMessage(id, command, std::move(arguments)).buffers);
  Lwt::Promise<Bytes> reply = Lwt::wait<Bytes>();
  // Must come before send: the reply may arrive during that call and would otherwise match no
  // request.
  waiting_.emplace_back(id, reply);
  send(std::move(message));
  return reply;
}

void MemoryConnection::send(std::string message) {
  auto peer = peer_.lock();
  if (!peer) throw Util::Fatal("Lost connection with the server");
  sent_.push_back(message);
  peer->deliver(message);
}

void MemoryConnection::deliver(const std::string& bytes) {
  Message m = parseMessage(bytes);
  if (auto* request = std::get_if<Request>(&m.header)) {
    Lwt::Promise<Reply> outcome = dispatch(*this, request->name, m.packet);
    int id = m.id;
    // Keeps this end alive until the command finishes, however late that is.
    auto self = shared_from_this();
    Lwt::onFinish(outcome, [self, id, outcome] {
      if (outcome.isFailed()) std::rethrow_exception(outcome.error());
      self->send(flatten(replyMessage(id, outcome.value()).buffers));
    });
    return;
  }
  auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const auto& w) { return w.first == m.id; });
  if (it == waiting_.end()) throw Util::Fatal(Util::format("Remote: reply to unknown request %d", m.id));
  Lwt::Promise<Bytes> reply = it->second;
  // Removed before waking, because code run by the wake-up may send again and change the list.
  waiting_.erase(it);
  Bytes result;
  try {
    result = resultOfReply(m.header, m.packet);
  } catch (const Util::TextError&) {
    Lwt::wakeup_exn(reply, std::current_exception());
    return;
  }
  Lwt::wakeup(reply, std::move(result));
}

}  // namespace TestSupport
