// Small replica trees on disk and accessors for the update items scanned from them.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/Common.h"
#include "archive/Update.h"
#include "paths/Fspath.h"
#include "paths/Name.h"
#include "paths/Path.h"
#include "support/TestSupport.h"
#include "support/WorkerLimit.h"

namespace UpdateTest {

// Files get times far in the past unless told otherwise: a file modified in the very
// second it is fingerprinted is (rightly) distrusted and costs a one-second pause.
inline constexpr double oldTime = 1000000000.0;

class Replica {
 public:
  Replica() : root_(Fspath::localString2fspath(dir_.path())) {}
  const Fspath::Fspath& root() const { return root_; }
  std::string at(const std::string& p) const { return p.empty() ? dir_.path() : dir_ / p; }

  void file(const std::string& p, const std::string& contents, double mtime = oldTime) {
    TestSupport::writeFile(at(p), contents);
    setTime(p, mtime);
  }
  void dir(const std::string& p, double mtime = oldTime) {
    if (::mkdir(at(p).c_str(), 0755) != 0 && errno != EEXIST) throw std::runtime_error("mkdir " + p);
    setTime(p, mtime);
  }
  void link(const std::string& p, const std::string& target) {
    if (::symlink(target.c_str(), at(p).c_str()) != 0) throw std::runtime_error("symlink " + p);
  }
  void remove(const std::string& p) {
    if (::unlink(at(p).c_str()) != 0 && ::rmdir(at(p).c_str()) != 0) throw std::runtime_error("remove " + p);
  }
  void chmod(const std::string& p, mode_t mode) {
    if (::chmod(at(p).c_str(), mode) != 0) throw std::runtime_error("chmod " + p);
  }
  void setTime(const std::string& p, double t) {
    struct timeval tv[2];
    tv[0].tv_sec = tv[1].tv_sec = static_cast<time_t>(t);
    tv[0].tv_usec = tv[1].tv_usec = static_cast<suseconds_t>((t - static_cast<double>(static_cast<time_t>(t))) * 1e6);
    if (::lutimes(at(p).c_str(), tv) != 0) throw std::runtime_error("utimes " + p);
  }

 private:
  TestSupport::TempDir dir_;
  Fspath::Fspath root_;
};

inline Path::Path path(const std::string& s) { return Path::fromString(s); }
inline Name::Name name(const std::string& s) { return Name::fromString(s); }

inline const Common::Change& asChange(const Common::UpdateItem& u) {
  if (auto* c = std::get_if<Common::Change>(&u)) return *c;
  throw std::runtime_error("not a Change");
}
inline bool isNoChange(const Common::UpdateItem& u) { return std::holds_alternative<Common::NoChange>(u); }
inline std::string scanError(const Common::UpdateItem& u) {
  if (auto* e = std::get_if<Common::ScanError>(&u)) return e->message;
  return "(not a ScanError)";
}
inline const Common::ContentDir& asDir(const Common::UpdateItem& u) {
  return std::get<Common::ContentDir>(asChange(u).content);
}
inline const Common::ContentFile& asFile(const Common::UpdateItem& u) {
  return std::get<Common::ContentFile>(asChange(u).content);
}
// The children of a directory change, by name text.
inline std::map<std::string, Common::UpdateItem> children(const Common::UpdateItem& u) {
  std::map<std::string, Common::UpdateItem> out;
  for (const auto& [n, item] : asDir(u).children) out.emplace(n.str(), item);
  return out;
}
// One child of a directory change, referring into the item itself.
inline const Common::UpdateItem& child(const Common::UpdateItem& u, const std::string& n) {
  for (const auto& [name, item] : asDir(u).children)
    if (name.str() == n) return item;
  throw std::runtime_error("no child " + n);
}
inline std::vector<std::string> childNames(const Common::UpdateItem& u) {
  std::vector<std::string> out;
  for (const auto& [n, item] : asDir(u).children) out.push_back(n.str());
  return out;
}

// The archive the replica would have after a successful run that propagated item.
inline Common::Archive afterRun(const Common::UpdateItem& item, const Common::Archive& before) {
  return Common::apply(item, before);
}

// Every regular file below an archive's root, as paths relative to it.
inline std::vector<std::string> filesOf(const Common::Archive& a, const std::string& prefix = "") {
  std::vector<std::string> out;
  if (auto* d = std::get_if<Common::ArchiveDir>(&a))
    for (const auto& [n, child] : d->children) {
      std::string p = prefix.empty() ? n.str() : prefix + "/" + n.str();
      if (std::holds_alternative<Common::ArchiveFile>(child)) out.push_back(p);
      for (std::string& f : filesOf(child, p)) out.push_back(std::move(f));
    }
  return out;
}

// A scan of a whole replica with the worker pool limited to `limit`, and how many
// digests it handed to the workers.
struct Scan {
  Common::UpdateItem item;
  std::optional<Common::Archive> refreshed;
  long handedOver;
};
inline Scan scanWithWorkers(int limit, const Common::Archive& archive, const Replica& r) {
  TestSupport::WorkerLimit l(limit);
  long before = Update::handedOverCount();
  Update::BuildResult res = Update::buildUpdate(archive, r.root(), Path::empty(), true);
  return {std::move(res.item), std::move(res.refreshed), Update::handedOverCount() - before};
}

}  // namespace UpdateTest
