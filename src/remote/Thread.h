// Thread: running a cooperative thread with a clean-up that runs when it fails.
//
// Contract:
// - unwindProtect(thunk, cleanup) runs thunk (a synchronous exception counts as a
//   failure). On a Transient or Fatal failure it logs it under "thread", runs cleanup
//   with the exception and then passes the first failure on; a failure of the cleanup
//   itself is converted to Fatal and passed on instead. Other failures skip the cleanup.
//   It never throws: every outcome is its promise's.
#pragma once

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "remote/Lwt.h"
#include "startup/Util.h"

namespace Thread {

template <class F, class C>
auto unwindProtect(F thunk, C cleanup) -> std::decay_t<std::invoke_result_t<F&>> {
  using P = std::decay_t<std::invoke_result_t<F&>>;
  using T = typename P::value_type;
  return Lwt::catch_(std::move(thunk), [cleanup = std::move(cleanup)](std::exception_ptr e) mutable -> P {
    std::string text;
    try {
      std::rethrow_exception(e);
    } catch (const Util::Transient& t) {
      text = t.text();
    } catch (const Util::Fatal& f) {
      text = f.text();
    } catch (...) {
      return Lwt::fail<T>(e);
    }
    Util::debug("thread", [&] { Util::printMessage("Exception caught by Thread.unwindProtect: %s\n", text.c_str()); });
    Lwt::Promise<void> cleaned = Lwt::catch_([&] { return cleanup(e); }, [](std::exception_ptr e2) {
      try {
        try {
          std::rethrow_exception(e2);
        } catch (...) {
          Util::convertCurrentError("Thread.unwindProtect", Util::ErrorKind::FatalKind);
        }
      } catch (...) {
        return Lwt::fail<void>(std::current_exception());
      }
    });
    return Lwt::bind(cleaned, [e] { return Lwt::fail<T>(e); });
  });
}

}  // namespace Thread
