// Guards that set the host kind and the case mode for one test and restore them after.
#pragma once

#include "paths/Case.h"
#include "startup/Util.h"

namespace PathsTest {

class OsGuard {
 public:
  explicit OsGuard(Util::OsType type, bool cygwin = false)
      : savedType_(Util::osType()), savedCygwin_(Util::isCygwin()) {
    Util::setOsType(type, cygwin);
  }
  ~OsGuard() { Util::setOsType(savedType_, savedCygwin_); }
  OsGuard(const OsGuard&) = delete;
  OsGuard& operator=(const OsGuard&) = delete;

 private:
  Util::OsType savedType_;
  bool savedCygwin_;
};

class CaseGuard {
 public:
  explicit CaseGuard(bool insensitive)
      : saved_(Case::someHostIsInsensitive.get()), savedIgnorecase_(Case::ignorecase.get()) {
    Case::someHostIsInsensitive.set(insensitive);
  }
  ~CaseGuard() {
    Case::someHostIsInsensitive.set(saved_);
    Case::ignorecase.set(savedIgnorecase_);
  }
  CaseGuard(const CaseGuard&) = delete;
  CaseGuard& operator=(const CaseGuard&) = delete;

 private:
  bool saved_;
  std::string savedIgnorecase_;
};

}  // namespace PathsTest
