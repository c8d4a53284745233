// Update detection on the host of a replica: the scan of a path against its archive,
// the children merge, the descent along the path restriction and the progress counter.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <optional>
#include <system_error>
#include <thread>

#include "archive/Update.h"
#include "archive/UpdateMaintenance.h"
#include "archive/UpdateInternal.h"
#include "fs/Dirfd.h"
#include "fs/Fingerprint.h"
#include "fs/Os.h"
#include "fs/Osx.h"
#include "paths/Pred.h"
#include "propagation/Xferhint.h"
#include "remote/Workers.h"
#include "startup/Trace.h"
#include "startup/Util.h"

namespace Update {

Prefs::Pref<std::string> fastcheck;
Pred::Pred immutable;
Pred::Pred immutablenot;
Prefs::Pref<bool> someHostIsRunningWindows;
Prefs::Pref<bool> allHostsAreRunningWindows;

namespace {

using namespace Common;

std::atomic<long> fingerprints{0};
std::atomic<long> handedOver{0};

// ---------------------------------------------------------------- progress

constexpr int workLimit = 10240;
constexpr int entryWeight = 1024;
constexpr Uutil::FileSize smallFile = 10240;
constexpr double progressInterval = 0.05;
int workCounter = 0;
double lastProgress = 0.0;
// The scan of the second replica when both are scanned at once: the progress line is
// the first one's.
thread_local bool quietProgress = false;

void countEntry(const Path::Path& path) {
  if (Trace::runningAsServer || quietProgress) return;
  workCounter += entryWeight;
  if (workCounter >= workLimit) {
    workCounter = 0;
    double now = Util::currentTime();
    if (now - lastProgress > progressInterval) {
      Trace::statusDetail(Path::toString(path));
      lastProgress = now;
    }
  }
}

void countFile(const Fileinfo::Fileinfo& info) {
  if (Trace::runningAsServer || quietProgress) return;
  Uutil::FileSize data = Props::length(info.props), ress = Osx::resourceLength(info.osxInfo.resource);
  if (data < smallFile && ress < smallFile)
    workCounter = static_cast<int>(std::min<Uutil::FileSize>(workLimit, workCounter + data + ress));
  else
    workCounter = workLimit;
}

// ---------------------------------------------------------------- where an object is

// The open directory a scan lists, and the name of the entry looked at in it: the scan
// looks at every entry relative to it and opens subdirectories below it, instead of
// walking down from the root for each. Empty where nothing is open (the start of a
// scan, or the path restriction's walk).
struct Ahead;
class DigestBatch;
struct In {
  const Fd::DirStream* dir = nullptr;
  const Name::Name* name = nullptr;
  // Where the ignore patterns stand after the path of that directory.
  const Globals::IgnoreScope* ignore = nullptr;
  Ahead* ahead = nullptr;  // what was learnt about the entry ahead of the scan
  bool open() const { return dir && name; }
};

// What a scan carries from one directory to the next, per thread.
struct ScanState {
  // The temporary-name tag of the root being scanned, computed once per scan (when the
  // first directory is listed) rather than once per directory.
  const Fspath::Fspath* root = nullptr;
  std::optional<std::string> tag;
  // Looking ahead pays only while it finds files to digest on the workers: a scan that
  // finds everything unchanged examines each entry once, in turn. Looking ahead starts
  // when a file had to be digested on the scanning thread, and stops after a window's
  // worth of entries looked at without one.
  bool lookingAhead = false;
  size_t untilStop = 0;
  long digestedHere = 0;  // files digested on this thread with nothing read ahead
  // Entries looked at ahead and not examined yet, over every directory listed ahead.
  size_t aheadEntries = 0;
  int openDirectories = 0;
  std::shared_ptr<DigestBatch> filling;  // the batch that files looked at join
};
thread_local ScanState scanState;

class ScanScope {
 public:
  explicit ScanScope(const Fspath::Fspath& root) : saved_(std::move(scanState)) {
    scanState = ScanState{};
    scanState.root = &root;
  }
  ~ScanScope() { scanState = std::move(saved_); }
  ScanScope(const ScanScope&) = delete;
  ScanScope& operator=(const ScanScope&) = delete;

 private:
  ScanState saved_;
};

std::string tagOf(const Fspath::Fspath& fspath) {
  if (!scanState.root || scanState.root->str() != fspath.str()) return tempNameTag(fspath);
  if (!scanState.tag) scanState.tag = tempNameTag(fspath);
  return *scanState.tag;
}

// ---------------------------------------------------------------- listing

enum class ListStatus { Ok, Dup, Bad, Abs };

struct Listed {
  Name::Name name;
  ListStatus status;
};

ListStatus nameStatus(const Name::Name& n) {
  return someHostIsRunningWindows.get() && Name::isBadWindowsName(n) ? ListStatus::Bad : ListStatus::Ok;
}

// The directory's names in increasing Name::compare order; names equal under the case
// rule collapse into one Dup entry spelled as the byte-wise smallest of them, so the
// choice does not depend on the order in which the system lists them.
std::vector<Listed> sortedListing(std::vector<Name::Name> names) {
  std::sort(names.begin(), names.end(), [](const Name::Name& a, const Name::Name& b) {
    int c = Name::compare(a, b);
    return c != 0 ? c < 0 : Case::compareBytes(a.str(), b.str()) < 0;
  });
  std::vector<Listed> out;
  out.reserve(names.size());
  for (Name::Name& n : names) {
    if (!out.empty() && Name::eq(out.back().name, n)) {
      out.back().status = ListStatus::Dup;
      continue;
    }
    ListStatus s = nameStatus(n);
    out.push_back({std::move(n), s});
  }
  return out;
}

std::vector<Listed> listDirectory(const Fspath::Fspath& fspath, const Path::Path& path) {
  return sortedListing(Os::listChildren(fspath, path, tagOf(fspath)));
}

std::string full(const Fspath::Fspath& fspath, const Path::Path& path) { return Fspath::concatToString(fspath, path); }

void debugUpdate(const char* text) {
  Util::debug("update", [&] { Util::printMessage("%s", text); });
}
void debugVerbose(const char* text) {
  Util::debug("verbose", [&] { Util::printMessage("%s", text); });
}

// ---------------------------------------------------------------- files

UpdateItem propsCheck(const Props::Props& current, const Props::Props& archProps, const Archive& archive) {
  if (Props::isSimilar(current, archProps)) {
    debugVerbose("  Unchanged file\n");
    return NoChange{};
  }
  debugUpdate("  File permissions updated\n");
  return Change{ContentFile{current, DataSame{}}, previousState(archive)};
}

std::string stampText(const Fileinfo::Stamp& s) {
  if (auto* c = std::get_if<Fileinfo::ByCtime>(&s)) return Util::format("ctime (%f)", c->ctime);
  return Util::format("inode (%" PRId64 ")", std::get<Fileinfo::ByInode>(s).inode);
}

// The resource fork information the archived stamp describes (its location is never
// looked at when deciding whether the fork changed).
Osx::ResourceInfo resourceInfoOfStamp(const Osx::ResourceStamp& s) {
  if (auto* h = std::get_if<Osx::HfsRess>(&s)) return *h;
  if (auto* a = std::get_if<Osx::AppleDoubleStamp>(&s))
    return Osx::AppleDoubleRess{a->inode, a->modTime, a->changeTime, a->length, {}};
  return Osx::NoRess{};
}

struct FastVerdict {
  bool dataUnchanged = false;
  bool resourceUnchanged = false;
};

// Whether the fast check trusts the file's data and its resource fork.
FastVerdict fastVerdict(const ArchiveFile& arch, const Path::Path& path, const Fileinfo::Fileinfo& info,
                        bool fastCheck) {
  FastVerdict v;
  if (!fastCheck) return v;
  bool stampSame;
  if (auto* c = std::get_if<Fileinfo::ByCtime>(&arch.stamp))
    // Spreadsheet programs of that platform rewrite such files keeping both times.
    stampSame = info.ctime == c->ctime && !Util::endsWith(Path::toString(path), ".xls");
  else
    stampSame = info.inode == std::get<Fileinfo::ByInode>(arch.stamp).inode;
  v.dataUnchanged = Props::modTimeValue(info.props) == Props::modTimeValue(arch.props) &&
                    Props::length(info.props) == Props::length(arch.props) && stampSame;
  v.resourceUnchanged = Osx::resourceUnchanged(resourceInfoOfStamp(arch.resource), info.osxInfo.resource,
                                               std::nullopt, v.dataUnchanged);
  return v;
}

// ---------------------------------------------------------------- hashing ahead

// With worker threads, a directory's entries are looked at ahead of the one being
// examined, and the files that will need a digest are read and digested on the
// workers meanwhile, in scan order. The entry is then examined with what was learnt:
// the same look (taken earlier) and the same stable-fingerprint check, which looks at
// the file again after its digest. A digest that failed is simply taken again the
// ordinary way, so errors and their texts are those of a sequential scan.
//
// The files go over in batches, one task each: a task costs two thread wake-ups,
// about what reading and digesting one small file costs, so a batch pays that once for
// many files, from as many directories as it takes. A batch closes once it holds
// enough data or files, when the look-ahead stops or has nowhere further to go, or
// when the scan reaches one of its files first (and then the scanning thread digests
// it itself).
constexpr long long batchData = 1 << 20;
constexpr size_t batchFiles = 32;

using Digests = std::vector<std::optional<Fingerprint::Fingerprint>>;
// A directory's descriptor as lent to batches: its own duplicate, so that a batch's
// task never opens a name in a directory the scan has closed since.
using SharedDir = std::shared_ptr<const Fd::Fd>;

class DigestBatch {
 public:
  struct File {
    SharedDir dir;
    std::string name;
  };
  DigestBatch() = default;
  DigestBatch(const DigestBatch&) = delete;
  DigestBatch& operator=(const DigestBatch&) = delete;

  // The index of the file among the batch's digests.
  size_t add(SharedDir dir, std::string name, Uutil::FileSize length) {
    files_.push_back({std::move(dir), std::move(name)});
    data_ += length;
    return files_.size() - 1;
  }
  bool full() const { return data_ >= batchData || files_.size() >= batchFiles; }
  void start() {
    if (job_.valid() || taken_) return;
    job_ = Workers::start([files = std::move(files_)] { return digestAll(files); });
  }
  std::optional<Fingerprint::Fingerprint> take(size_t i) {
    if (!taken_) taken_ = job_.valid() ? job_.get() : digestAll(files_);
    return std::move((*taken_)[i]);
  }

 private:
  // Each file's errors are dropped (the scan takes that digest again and reports
  // them), so the name alone serves for their texts.
  static Digests digestAll(const std::vector<File>& files) {
    std::vector<Fingerprint::FileIn> in;
    in.reserve(files.size());
    for (const File& f : files) in.push_back({f.dir->get(), &f.name});
    return Fingerprint::ofFilesIn(in);
  }

  std::vector<File> files_;
  Uutil::FileSize data_ = 0;
  Workers::Job<Digests> job_;
  std::optional<Digests> taken_;
};

void closeBatch() {
  if (scanState.filling) scanState.filling->start();
  scanState.filling.reset();
}

class Directory;

struct Ahead {
  Fileinfo::Fileinfo info;
  std::shared_ptr<DigestBatch> batch;  // none: no digest started
  size_t index = 0;
  std::unique_ptr<Directory> below;  // a subdirectory opened and listed ahead
};

// The data digest read ahead for this file, when there is one.
std::optional<Fingerprint::Fingerprint> takeDigest(Ahead* ahead) {
  if (!ahead || !ahead->batch) return std::nullopt;
  return ahead->batch->take(ahead->index);
}

// The stable fingerprint of a file, starting from the digest read ahead if any.
std::pair<Fileinfo::Fileinfo, FullFingerprint> fingerprintNow(const Fspath::Fspath& fspath, const Path::Path& path,
                                                              const Fileinfo::Fileinfo& info, Ahead* ahead) {
  std::optional<FullFingerprint> known;
  if (std::optional<Fingerprint::Fingerprint> data = takeDigest(ahead))
    known = FullFingerprint{std::move(*data), Osx::resourceFingerprint(fspath, path, info.osxInfo)};
  else if (!Os::hasNotedDigest(fspath, path, info))
    ++scanState.digestedHere;
  return Os::fingerprintStable(fspath, path, info, known);
}

BuildResult checkFile(const Archive& archive, const ArchiveFile& arch, const Fspath::Fspath& fspath,
                      const Path::Path& path, const Fileinfo::Fileinfo& info, bool fastCheck, Ahead* ahead) {
  Util::debug("update", [&] {
    const bool byCtime = std::holds_alternative<Fileinfo::ByCtime>(arch.stamp);
    std::string now = byCtime ? Util::format(" / info.ctime (%f)\n", info.ctime)
                              : Util::format(" / info.inode (%" PRId64 ")\n", info.inode);
    Util::printMessage("checkContentsChange: %s%s / archStamp is %s%s",
                       byCtime ? "archive : stamp is " : "archive: stamp is ", stampText(arch.stamp).c_str(),
                       stampText(arch.stamp).c_str(), now.c_str());
  });
  auto [dataUnchanged, resourceUnchanged] = fastVerdict(arch, path, info, fastCheck);
  if (dataUnchanged && resourceUnchanged) {
    Xferhint::insertEntry(fspath, path, arch.fingerprint);
    return {std::nullopt, propsCheck(info.props, arch.props, archive)};
  }
  debugVerbose("  Double-check possibly updated file\n");
  countFile(info);
  std::optional<Fingerprint::FullFingerprint> known;
  if (dataUnchanged) {
    // Only the fork is in doubt: read it, and let the stable fingerprint check that
    // nothing moved meanwhile.
    known = Fingerprint::FullFingerprint{arch.fingerprint.data, Osx::resourceFingerprint(fspath, path, info.osxInfo)};
  }
  ++fingerprints;
  const std::pair<Fileinfo::Fileinfo, FullFingerprint> stable =
      known ? Os::fingerprintStable(fspath, path, info, known) : fingerprintNow(fspath, path, info, ahead);
  const Fileinfo::Fileinfo& info2 = stable.first;
  const FullFingerprint& fp = stable.second;
  Xferhint::insertEntry(fspath, path, fp);
  Util::debug("update", [&] {
    Util::printMessage("  archive digest = %s   current digest = %s\n",
                       Os::fullFingerprintToString(arch.fingerprint).c_str(), Os::fullFingerprintToString(fp).c_str());
  });
  if (fp == arch.fingerprint) {
    Archive refreshed = ArchiveFile{Props::withModTime(arch.props, Props::modTimeValue(info2.props)), arch.fingerprint,
                                    Fileinfo::stampOf(info2), Fileinfo::resourceStampOf(info2)};
    return {std::move(refreshed), propsCheck(info2.props, arch.props, archive)};
  }
  debugUpdate("  Updated file\n");
  return {std::nullopt, Change{ContentFile{info2.props, DataUpdated{fp, Fileinfo::stampOf(info2),
                                                                     Fileinfo::resourceStampOf(info2)}},
                               previousState(archive)}};
}

// ---------------------------------------------------------------- directories

struct ChildrenResult {
  std::optional<ArchiveChildren> refreshed;
  std::vector<std::pair<Name::Name, UpdateItem>> items;
  bool emptied = false;
};

BuildResult scan(const Archive& archive, const Fspath::Fspath& fspath, const Path::Path& path, bool fastCheck,
                 In in = {});

// Looking ahead crosses into subdirectories, in scan order: each small directory holds
// too few files to keep the workers busy while the scan goes through it. At most this
// many directories (each an open descriptor) are held open by one scan, listed ahead
// or on the way down.
constexpr int maxOpenDirectories = 64;

struct Child {
  const Name::Name* name;
  ListStatus status;
  const Archive* entry;
};
// The path of each entry, computed once for both looks, in slots whose storage is
// reused from entry to entry; `examined` is false for an ignored one, `looked` true
// while it counts among the entries looked at ahead.
struct Slot {
  Path::Path path;
  bool examined = false;
  bool looked = false;
};

// One directory of a scan: opened and listed when the scan gets to it, or earlier by
// the look-ahead, its names merged with the archive's, and what was looked at ahead.
class Directory {
 public:
  Directory(const ArchiveChildren& archChildren, const Fspath::Fspath& fspath, const Path::Path& path, bool fastCheck,
            In in);
  ~Directory();
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  size_t size() const { return children_.size(); }
  bool listedEmpty() const { return listing_.empty(); }
  const Child& child(size_t i) const { return children_[i]; }
  const Fd::DirStream* listed() const { return dir_ ? &*dir_ : nullptr; }
  const Globals::IgnoreScope& ignore() const { return ignore_; }
  bool isImmutable() const { return isImmutable_; }
  size_t window() const { return window_; }

  // Looks ahead from entry `from` on, as far as the scan's budget allows.
  void lookAhead(size_t from);
  // Whether every entry was looked at.
  bool complete() const { return lookedAt_ >= children_.size(); }
  // The entry the scan examines now (the slot of its path stays put until the next
  // one), and what was learnt about it ahead.
  std::optional<Ahead> take(size_t i);
  const Slot& slot(size_t i) const { return slots_[i % ring_]; }

 private:
  void decideUpTo(size_t i);
  bool lookAheadAt(size_t at);

  const Fspath::Fspath& fspath_;
  Path::Path path_;
  bool fastCheck_;
  bool isImmutable_;
  // Held open while the entries are looked at and the subdirectories scanned.
  std::optional<Fd::DirStream> dir_;
  std::vector<Listed> listing_;
  Globals::IgnoreScope ignore_;
  std::vector<Child> children_;
  // Looked at ahead of the scan, with digests started on the workers (none when there
  // is no worker, and then the scan is exactly the sequential one). Both rings hold
  // the entries from the one examined to the last one looked at.
  size_t window_ = 0;
  size_t ring_ = 1;
  std::vector<Slot> slots_;
  std::vector<std::optional<Ahead>> ahead_;
  size_t decided_ = 0;
  size_t lookedAt_ = 0;
  size_t examining_ = 0;
  size_t unexamined_ = 0;  // this directory's share of scanState.aheadEntries
  bool scanned_ = false;   // the scan has got here
  SharedDir lent_;
};

const ArchiveChildren& noChildren() {
  static const ArchiveChildren none;
  return none;
}

Directory::Directory(const ArchiveChildren& archChildren, const Fspath::Fspath& fspath, const Path::Path& path,
                     bool fastCheck, In in)
    : fspath_(fspath),
      path_(path),
      fastCheck_(fastCheck),
      isImmutable_(Pred::test(immutable, Path::toString(path)) && !Pred::test(immutablenot, Path::toString(path))),
      dir_(Os::openDirectory(fspath, path, in.dir, in.name)) {
  if (dir_) listing_ = sortedListing(Os::listOpenDirectory(*dir_, fspath, path, tagOf(fspath)));
  // The children's ignore tests read only their names, from where this path left them.
  ignore_ = in.ignore && in.name ? Globals::ignoreScopeOfChild(*in.ignore, path, *in.name) : Globals::ignoreScope(path);

  static const Archive noArchive = NoArchive{};
  // Both sequences are in increasing Name::compare order: one merge pass.
  children_.reserve(listing_.size() + archChildren.size());
  auto a = archChildren.begin();
  const auto aEnd = archChildren.end();
  size_t l = 0;
  while (l < listing_.size() || a != aEnd) {
    int c = l == listing_.size() ? 1 : a == aEnd ? -1 : Name::compare(listing_[l].name, a->first);
    if (c < 0) {
      children_.push_back({&listing_[l].name, listing_[l].status, &noArchive});
      ++l;
    } else if (c > 0) {
      children_.push_back({&a->first, ListStatus::Abs, &a->second});
      ++a;
    } else {
      children_.push_back({&listing_[l].name, listing_[l].status, &a->second});
      ++l;
      ++a;
    }
  }
  const int workers = dir_ ? Workers::threads() : 0;
  // Far enough for every worker to have a full batch in hand.
  window_ = workers > 0 ? static_cast<size_t>(workers + 1) * batchFiles : 0;
  ring_ = std::max<size_t>(window_, 1);
  slots_.resize(std::min(ring_, children_.size()));
  ahead_.resize(window_ > 0 ? slots_.size() : 0);
  ++scanState.openDirectories;
}

Directory::~Directory() {
  scanState.aheadEntries -= unexamined_;
  --scanState.openDirectories;
}

void Directory::decideUpTo(size_t i) {
  for (; decided_ <= i; ++decided_) {
    Slot& slot = slots_[decided_ % ring_];
    Path::assignChild(slot.path, path_, *children_[decided_].name);
    slot.examined = !Globals::shouldIgnoreChild(ignore_, slot.path, *children_[decided_].name);
    slot.looked = false;
    if (!slot.examined)
      Util::debug("ignore", [&] {
        Util::printMessage("buildUpdateChildren: ignoring path %s\n", Path::toString(slot.path).c_str());
      });
  }
}

// Whether a digest was handed over, of the entry or below it.
bool Directory::lookAheadAt(size_t at) {
  decideUpTo(at);
  const Child& ch = children_[at];
  Slot& slot = slots_[at % ring_];
  const Path::Path& childPath = slot.path;
  if (!slot.examined || ch.status == ListStatus::Bad || ch.status == ListStatus::Dup) return false;
  if (isImmutable_ && ch.status != ListStatus::Abs && !std::holds_alternative<NoArchive>(*ch.entry)) return false;
  Fileinfo::Fileinfo info;
  try {
    info = Fileinfo::queryIn(dir_->fd(), ch.name->str(), true, fspath_, childPath);
  } catch (const Util::Transient&) {
    return false;  // looked at again in turn, and the error reported then
  }
  slot.looked = true;
  ++unexamined_;
  ++scanState.aheadEntries;
  const Fileinfo::FileKind kind = info.kind;
  const Uutil::FileSize length = Props::length(info.props);
  bool digest = kind == Fileinfo::FileKind::FILE;
  if (digest)
    if (const auto* f = std::get_if<ArchiveFile>(ch.entry))
      digest = !fastVerdict(*f, childPath, info, fastCheck_).dataUnchanged;
  // A digest read ahead would stand in for the noted one, which would then go unused.
  if (digest && Os::hasNotedDigest(fspath_, childPath, info)) digest = false;
  Ahead& a = ahead_[at % ring_].emplace(Ahead{std::move(info), {}, 0, {}});
  if (kind == Fileinfo::FileKind::DIRECTORY) {
    // What the scan of this entry will do; its errors are met again, and reported, then.
    const auto* d = std::get_if<ArchiveDir>(ch.entry);
    try {
      a.below = std::make_unique<Directory>(d ? d->children : noChildren(), fspath_, childPath, fastCheck_,
                                            In{listed(), ch.name, &ignore_, nullptr});
    } catch (const Util::Transient&) {
      return false;
    }
    const long handedBefore = handedOver;
    a.below->lookAhead(0);
    return handedOver != handedBefore;
  }
  if (!digest) return false;
  if (!lent_) {
    int copy = ::fcntl(dir_->fd(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return false;  // digested in turn
    lent_ = std::make_shared<const Fd::Fd>(copy);
  }
  ++handedOver;
  if (!scanState.filling) scanState.filling = std::make_shared<DigestBatch>();
  a.batch = scanState.filling;
  a.index = scanState.filling->add(lent_, ch.name->str(), length);
  if (scanState.filling->full()) closeBatch();
  return true;
}

void Directory::lookAhead(size_t from) {
  if (window_ == 0) return;
  // Depth first, as the scan goes: a subdirectory listed ahead is looked through
  // before the entries after it. The slot of the entry being examined is never reused.
  bool stuck = false;
  for (lookedAt_ = std::max(lookedAt_, from); lookedAt_ < std::min(children_.size(), examining_ + ring_) &&
                                              scanState.lookingAhead;
       ++lookedAt_) {
    std::optional<Ahead>& slot = ahead_[lookedAt_ % ring_];
    if (!slots_[lookedAt_ % ring_].looked || lookedAt_ >= decided_) {
      if (scanState.aheadEntries >= window_) break;
      // Each open directory holds a descriptor: past the bound, the look-ahead waits.
      if (scanState.openDirectories >= maxOpenDirectories) {
        stuck = true;
        break;
      }
      if (lookAheadAt(lookedAt_))
        scanState.untilStop = window_;
      else if (--scanState.untilStop == 0)
        scanState.lookingAhead = false;
    } else if (slot && slot->below) {
      slot->below->lookAhead(0);
    }
    if (slot && slot->below && !slot->below->complete()) break;
  }
  // With nowhere further to go, the workers may as well start on what there is.
  if (!scanState.lookingAhead || stuck || (scanned_ && complete())) closeBatch();
}

std::optional<Ahead> Directory::take(size_t i) {
  scanned_ = true;
  examining_ = i;
  decideUpTo(i);
  Slot& slot = slots_[i % ring_];
  if (slot.looked) {
    slot.looked = false;
    --unexamined_;
    --scanState.aheadEntries;
  }
  if (window_ == 0) return std::nullopt;
  std::optional<Ahead> learnt = std::exchange(ahead_[i % ring_], std::nullopt);
  // Reached before it filled up: this thread digests it, as it would with no worker.
  if (learnt && learnt->batch && learnt->batch == scanState.filling) scanState.filling.reset();
  return learnt;
}

ChildrenResult scanChildren(const ArchiveChildren& archChildren, const Fspath::Fspath& fspath,
                            const Path::Path& path, bool fastCheck, In in) {
  Trace::Timer timer = Trace::startTimerQuietly("checking " + Path::toString(path));
  std::unique_ptr<Directory> listedAhead = in.ahead ? std::move(in.ahead->below) : nullptr;
  std::optional<Directory> listedNow;
  if (!listedAhead) listedNow.emplace(archChildren, fspath, path, fastCheck, in);
  Directory& dir = listedAhead ? *listedAhead : *listedNow;

  ChildrenResult result;
  result.emptied = !archChildren.empty() && dir.listedEmpty();
  // The refreshed map starts as a copy sharing every node with the archived one; only
  // entries that change are rebuilt, along their own search path.
  ArchiveChildren fresh = archChildren;
  bool refreshed = false;

  for (size_t i = 0; i < dir.size(); ++i) {
    dir.lookAhead(i);
    std::optional<Ahead> learnt = dir.take(i);
    const Child& ch = dir.child(i);
    if (!dir.slot(i).examined) continue;
    const Name::Name& name = *ch.name;
    const Path::Path& childPath = dir.slot(i).path;
    countEntry(childPath);
    if (ch.status == ListStatus::Bad) {
      result.items.emplace_back(name, ScanError{"The name of this Unix file is not allowed in Windows (" +
                                                Path::toString(childPath) + ")"});
      continue;
    }
    if (ch.status == ListStatus::Dup) {
      result.items.emplace_back(
          name, ScanError{"Two or more files on a case-sensitive system have names identical except for case.  They "
                          "cannot be synchronized to a case-insensitive file system.  (" +
                          Path::toString(childPath) + ")"});
      continue;
    }
    if (dir.isImmutable() && ch.status != ListStatus::Abs && !std::holds_alternative<NoArchive>(*ch.entry)) {
      if (auto* f = std::get_if<ArchiveFile>(ch.entry)) Xferhint::insertEntry(fspath, childPath, f->fingerprint);
      continue;
    }
    const long digestedBefore = scanState.digestedHere;
    BuildResult r = scan(*ch.entry, fspath, childPath, fastCheck,
                         In{dir.listed(), &name, &dir.ignore(), learnt ? &*learnt : nullptr});
    if (dir.window() > 0 && scanState.digestedHere != digestedBefore) {
      scanState.lookingAhead = true;
      scanState.untilStop = dir.window();
    }
    if (!std::holds_alternative<NoChange>(r.item)) result.items.emplace_back(name, std::move(r.item));
    if (r.refreshed) {
      // The disk's spelling replaces the archived one in the refreshed map.
      fresh.set(name, std::move(*r.refreshed));
      refreshed = true;
    }
  }
  Trace::showTimer(timer);
  if (refreshed) result.refreshed = std::move(fresh);
  return result;
}

BuildResult scanDirectory(const Archive& archive, const Fspath::Fspath& fspath, const Path::Path& path,
                          const Fileinfo::Fileinfo& info, bool fastCheck, In in) {
  if (auto* d = std::get_if<ArchiveDir>(&archive)) {
    debugVerbose("  buildUpdate -> Directory\n");
    bool kept = Props::isSimilar(info.props, d->props);
    ChildrenResult children = scanChildren(d->children, fspath, path, fastCheck, in);
    std::optional<Archive> refreshed;
    if (children.refreshed) refreshed = ArchiveDir{d->props, std::move(*children.refreshed)};
    if (children.items.empty() && kept) return {std::move(refreshed), NoChange{}};
    return {std::move(refreshed),
            Change{ContentDir{kept ? d->props : info.props, std::move(children.items),
                              kept ? PropsChange::PropsKept : PropsChange::PropsAltered, children.emptied},
                   previousState(archive)}};
  }
  debugUpdate("  buildUpdate -> New directory\n");
  ChildrenResult children = scanChildren(noChildren(), fspath, path, fastCheck, in);
  Uutil::FileSize length = 0;
  for (const auto& [name, item] : children.items) length += updateLength(item);
  return {std::nullopt, Change{ContentDir{Props::withLength(info.props, length), std::move(children.items),
                                          PropsChange::PropsAltered, false},
                               previousState(archive)}};
}

BuildResult scanObject(const Archive& archive, const Fspath::Fspath& fspath, const Path::Path& path, bool fastCheck,
                       In in) {
  Fileinfo::Fileinfo info = in.ahead  ? std::move(in.ahead->info)
                            : in.open() ? Fileinfo::queryIn(in.dir->fd(), in.name->str(), true, fspath, path)
                                        : Fileinfo::query(true, fspath, path);
  // What the archive recorded is copied into an item only when something changed.
  auto previous = [&] { return previousState(archive); };
  switch (info.kind) {
    case Fileinfo::FileKind::ABSENT:
      if (std::holds_alternative<NoArchive>(archive)) {
        debugUpdate("  buildUpdate -> Absent and no archive\n");
        return {std::nullopt, NoChange{}};
      }
      debugUpdate("  buildUpdate -> Deleted\n");
      return {std::nullopt, Change{ContentAbsent{}, previous()}};
    case Fileinfo::FileKind::FILE: {
      if (auto* f = std::get_if<ArchiveFile>(&archive))
        return checkFile(archive, *f, fspath, path, info, fastCheck, in.ahead);
      debugUpdate("  buildUpdate -> Updated file\n");
      countFile(info);
      ++fingerprints;
      auto [info2, fp] = fingerprintNow(fspath, path, info, in.ahead);
      Xferhint::insertEntry(fspath, path, fp);
      return {std::nullopt, Change{ContentFile{info2.props, DataUpdated{fp, Fileinfo::stampOf(info2),
                                                                         Fileinfo::resourceStampOf(info2)}},
                                   previous()}};
    }
    case Fileinfo::FileKind::SYMLINK: {
      std::string target = in.open() ? Os::readSymlinkIn(in.dir->fd(), in.name->str(), fspath, path)
                                     : Os::readSymlink(fspath, path);
      if (auto* l = std::get_if<ArchiveSymlink>(&archive)) {
        if (l->target == target) {
          Util::debug("update", [&] { Util::printMessage("  buildUpdate -> Symlink %s (unchanged)\n", target.c_str()); });
          return {std::nullopt, NoChange{}};
        }
        Util::debug("update", [&] {
          Util::printMessage("  buildUpdate -> Symlink %s (previously: %s)\n", target.c_str(), l->target.c_str());
        });
      } else {
        Util::debug("update", [&] { Util::printMessage("  buildUpdate -> New symlink %s\n", target.c_str()); });
      }
      return {std::nullopt, Change{ContentSymlink{target}, previous()}};
    }
    case Fileinfo::FileKind::DIRECTORY:
      return scanDirectory(archive, fspath, path, info, fastCheck, in);
  }
  throw std::logic_error("Update.buildUpdate: unknown file kind");
}

BuildResult scan(const Archive& archive, const Fspath::Fspath& fspath, const Path::Path& path, bool fastCheck,
                 In in) {
  Util::debug("update", [&] { Util::printMessage("buildUpdate: %s\n", full(fspath, path).c_str()); });
  try {
    return scanObject(archive, fspath, path, fastCheck, in);
  } catch (const Util::Transient& e) {
    return {std::nullopt, ScanError{e.text()}};
  }
}

// ---------------------------------------------------------------- the path restriction

// Walks `rest` from `here`, giving the archive as it stands after the walk; the walk
// records every directory it passes through, even where nothing exists, unless
// `record` is off (then `archive` is scratch, and nothing is noted as invented).
// `refreshed` is set when the scan refreshed a recorded part of the archive.
UpdateItem descend(Archive& archive, const Fspath::Fspath& fspath, const Path::Path& here, const Path::Path& fullPath,
                   const Path::Path& rest, bool& refreshed, bool record = true) {
  auto first = Path::splitFirst(rest);
  if (!first) {
    countEntry(fullPath);
    BuildResult r = scan(archive, fspath, here, useFastChecking());
    if (r.refreshed) {
      archive = std::move(*r.refreshed);
      refreshed = refreshed || record;
    }
    return std::move(r.item);
  }
  const auto& [name, restAfter] = *first;
  bool isDir = false;
  try {
    isDir = Fileinfo::query(true, fspath, here).kind == Fileinfo::FileKind::DIRECTORY;
  } catch (const Util::Transient&) {
    isDir = false;
  }
  if (!isDir) {
    if (Path::isEmpty(here))
      return ScanError{Util::format("path %s is not valid because the root of one of the replicas is not a directory",
                                    Path::toString(fullPath).c_str())};
    return ScanError{Util::format("path %s is not valid because %s is not a directory in one of the replicas",
                                  Path::toString(fullPath).c_str(), Path::toString(here).c_str())};
  }
  Name::Name spelling = name;
  ListStatus status = nameStatus(name);
  for (Listed& entry : listDirectory(fspath, here))
    if (Name::eq(entry.name, name)) {
      spelling = entry.name;
      status = entry.status;
      break;
    }
  if (status == ListStatus::Bad)
    throw Util::Transient("The path " + Path::toString(fullPath) + " is not allowed in Windows");
  if (status == ListStatus::Dup) throw Util::Transient("The path " + Path::toString(fullPath) + " is ambiguous");

  if (std::holds_alternative<ArchiveFile>(archive) || std::holds_alternative<ArchiveSymlink>(archive)) {
    // The archive knows a file where this disk now has a directory. Recording the path
    // below would erase that record, and the other replica, which may still hold the
    // file, stops here: the path is scanned for its item only.
    Archive scratch = NoArchive{};
    return descend(scratch, fspath, Path::child(here, spelling), fullPath, restAfter, refreshed, false);
  }
  Props::Props props = Props::dummy;
  ArchiveChildren children;
  if (auto* d = std::get_if<ArchiveDir>(&archive)) {
    props = d->props;
    children = std::move(d->children);
  } else if (record) {
    // Made up only to hold the restricted path: archive maintenance drops it again
    // unless propagation records something real here.
    noteInventedDirectory(thisRootName(fspath), here);
  }
  Archive child = children.get(name);
  children.remove(name);
  UpdateItem item = descend(child, fspath, Path::child(here, spelling), fullPath, restAfter, refreshed, record);
  children.set(spelling, std::move(child));
  archive = ArchiveDir{std::move(props), std::move(children)};
  return item;
}

}  // namespace

// ---------------------------------------------------------------- public

bool useFastChecking() {
  const std::string& v = fastcheck.get();
  if (v == "yes" || v == "true") return true;
  if (v == "default" || v == "auto") return Util::osType() == Util::OsType::Unix;
  return false;
}

BuildResult buildUpdate(const Archive& archive, const Fspath::Fspath& fspath, const Path::Path& path, bool fastCheck) {
  Dirfd::Reuse reuse;
  ScanScope state(fspath);
  return scan(archive, fspath, path, fastCheck);
}

namespace {

// One replica's find: started and finished on the loop's thread (the archive table),
// scanned on any.
struct Find {
  Fspath::Fspath fspath;
  std::string thisRoot;
  Archive archive;
  std::vector<UpdateItem> items;
  bool refreshed = false;
};

// Whether the scan will read the file at path, as it is now, against the root's archive.
bool scanWillDigest(const Archive& root, const Fspath::Fspath& fspath, const Path::Path& path) {
  for (Path::Path at = path; !Path::isEmpty(at); at = Path::parent(at))
    if (Globals::shouldIgnore(at)) return false;
  const Archive entry = translatePathInArchive(root, path).second;
  const auto* f = std::get_if<ArchiveFile>(&entry);
  if (!f) return true;
  const std::string dir = Path::toString(Path::parent(path));
  if (Pred::test(immutable, dir) && !Pred::test(immutablenot, dir)) return false;
  Fileinfo::Fileinfo info = Fileinfo::query(true, fspath, path);
  return info.kind == Fileinfo::FileKind::FILE && !fastVerdict(*f, path, info, useFastChecking()).dataUnchanged;
}

Find startFind(const Fspath::Fspath& fspath) {
  Util::debug("update", [&] { Util::printMessage("findLocal %s\n", fspath.str().c_str()); });
  Dirfd::addReplicaRoot(fspath);
  std::string thisRoot = thisRootName(fspath);
  Archive archive = getArchive(thisRoot);
  takeWarmup(fspath, [&](const Path::Path& p) { return scanWillDigest(archive, fspath, p); });
  return Find{fspath, std::move(thisRoot), std::move(archive), {}};
}

void scanPaths(Find& find, const std::vector<Path::Path>& paths) {
  Dirfd::Reuse reuse;
  ScanScope state(find.fspath);
  find.items.resize(paths.size());
  for (size_t i = paths.size(); i-- > 0;) {
    if (Globals::shouldIgnore(paths[i])) {
      find.items[i] = NoChange{};
      continue;
    }
    find.items[i] = descend(find.archive, find.fspath, Path::empty(), paths[i], paths[i], find.refreshed);
    noteWalkedPath(find.thisRoot, paths[i]);
  }
}

std::vector<UpdateItem> finishFind(Find& find) {
  setArchive(find.thisRoot, std::move(find.archive));
  if (find.refreshed) noteRefreshed(find.thisRoot);
  return std::move(find.items);
}

}  // namespace

std::vector<UpdateItem> findLocal(const Fspath::Fspath& fspath, const std::vector<Path::Path>& paths) {
  Find find = startFind(fspath);
  struct Drop {
    const Fspath::Fspath& fspath;
    ~Drop() { dropWarmupNotes(fspath); }
  } drop{fspath};
  scanPaths(find, paths);
  return finishFind(find);
}

void sideBySide(const std::function<void()>& first, const std::function<void()>& second) {
  std::optional<std::thread> thread;
  bool restored = true;
  {
    sigset_t all, previous;
    if (sigfillset(&all) == 0 && pthread_sigmask(SIG_SETMASK, &all, &previous) == 0) {
      try {
        thread.emplace(second);
      } catch (const std::system_error&) {
      }
      restored = pthread_sigmask(SIG_SETMASK, &previous, nullptr) == 0;
    }
  }
  first();
  if (thread)
    thread->join();
  else
    second();
  if (!restored) throw Util::Fatal("Internal error: the signal mask could not be restored after starting a thread");
}

std::pair<std::vector<UpdateItem>, std::vector<UpdateItem>> findLocalPair(const Fspath::Fspath& first,
                                                                          const Fspath::Fspath& second,
                                                                          const std::vector<Path::Path>& paths) {
  Find one = startFind(first), two = startFind(second);
  Pred::prepareSecondThread();
  // The second replica's copy hints follow the first's, as when one scan follows the other.
  Xferhint::Batch hints;
  std::exception_ptr firstFailed, secondFailed;
  sideBySide(
      [&] {
        try {
          scanPaths(one, paths);
        } catch (...) {
          firstFailed = std::current_exception();
        }
      },
      [&] {
        Pred::SecondThread predicates;
        Xferhint::Collecting collecting(hints);
        quietProgress = true;
        try {
          scanPaths(two, paths);
        } catch (...) {
          secondFailed = std::current_exception();
        }
        quietProgress = false;
      });
  Xferhint::insertBatch(std::move(hints));
  std::pair<std::vector<UpdateItem>, std::vector<UpdateItem>> out;
  if (!firstFailed) out.first = finishFind(one);
  if (!secondFailed) out.second = finishFind(two);
  if (firstFailed) std::rethrow_exception(firstFailed);
  if (secondFailed) std::rethrow_exception(secondFailed);
  return out;
}

std::pair<Path::Path, Archive> translatePathInArchive(const Archive& root, const Path::Path& path) {
  Path::Path out;
  Archive at = root;
  for (const Name::Name& n : Path::components(path)) {
    const ArchiveDir* d = std::get_if<ArchiveDir>(&at);
    const ArchiveChildren::Entry* entry = d ? d->children.findEntry(n) : nullptr;
    const Archive* next = entry ? &entry->second : nullptr;
    const Name::Name* key = entry ? &entry->first : nullptr;
    out = Path::child(out, key ? *key : n);
    Archive following = next ? *next : Archive(NoArchive{});
    at = std::move(following);
  }
  return {out, at};
}

Path::Path translatePathLocal(const Fspath::Fspath& fspath, const Path::Path& path) {
  return translatePathInArchive(getArchive(thisRootName(fspath)), path).first;
}

long fingerprintCount() { return fingerprints; }
long handedOverCount() { return handedOver; }

void initDetectionPrefs() {
  fastcheck = Prefs::createString(
      "fastcheck", "default", "do fast update detection (`true', `false', or `default')",
      "With true, a file whose inode number, modification time and length are those recorded in the archive is "
      "taken as unchanged without reading it; only files that fail this test are fingerprinted. With false, "
      "every file is read on every run. With default, the fast check is used on Unix hosts and not on Windows "
      "hosts, where an edit can leave time and length alike. A change missed this way is never overwritten: "
      "before a file is replaced it is checked again in full. The values yes, no and auto are accepted for "
      "true, false and default.");
  immutable = Pred::create("immutable",
                           "Names directories whose files, once created, are never modified (a mail folder, an archive of "
                           "photographs). Update detection does not look at the contents or properties of "
                           "the files directly inside them, only at which names appeared or disappeared, which "
                           "makes scanning such directories much cheaper.");
  immutablenot = Pred::create("immutablenot",
                              "Exceptions to immutable: directories matching one of these patterns are scanned in full even when they "
                              "match an immutable pattern.");
  someHostIsRunningWindows = Prefs::createBool("someHostIsRunningWindows", false, "*", "");
  allHostsAreRunningWindows = Prefs::createBool("allHostsAreRunningWindows", false, "*", "");
}

}  // namespace Update
