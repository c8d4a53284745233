// What a promise holds, as a test compares it: the class and text of its error.
#pragma once

#include <exception>
#include <string>

#include "remote/Lwt.h"
#include "startup/Util.h"

namespace TestSupport {

// "Transient: ..." or "Fatal: ..." for a failed promise, "(sleeping)" or "(not failed)"
// otherwise.
template <class T>
std::string failureText(const Lwt::Promise<T>& p) {
  if (p.isSleeping()) return "(sleeping)";
  if (!p.isFailed()) return "(not failed)";
  try {
    std::rethrow_exception(p.error());
  } catch (const Util::Transient& e) {
    return "Transient: " + e.text();
  } catch (const Util::Fatal& e) {
    return "Fatal: " + e.text();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
}

}  // namespace TestSupport
