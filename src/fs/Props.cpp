/*
 * Carries the attributes of a file between a stat result, an in-memory record and the disk.
 * fromStat builds a record under the current preferences; isSimilar, changedParts and overlay
 * compare and merge records; apply or applyOpen writes one, and verify checks a later stat against
 * it. The whole-record functions mostly delegate to one rule set per attribute: Perm, Uid and Gid,
 * Time, and TypeCreator. Those rules read shared preferences, so init must run first, and
 * initPlatform may then narrow them. Uid and Gid also keep process-wide account caches.
 */
#include "fs/Props.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <map>
#include <mutex>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "fs/Dirfd.h"
#include "startup/Util.h"

namespace Props {

Prefs::Pref<int> perms;
Prefs::Pref<bool> numericIds;
Prefs::Pref<bool> owner;
Prefs::Pref<bool> group;
Prefs::Pref<bool> times;

// Mask 0 means that no bit is known, so an Update with this value writes no permissions, and it is
// similar to nothing unless the synchronized mask is itself 0.
const Permissions dummyPermissions{0, 0};
// Being Unsynchronized, this time is ignored by apply and verify.
const ModTime dummyModTime = Unsynchronized{0.0};
const Props dummy{dummyPermissions, Unsynced{}, Unsynced{}, dummyModTime, std::nullopt, Uutil::Filesize::dummy};

namespace {

// These values hold until computeDefaultPermissions replaces them.
std::int64_t theDefaultFilePerms = 0600, theDefaultDirPerms = 0700, theSafeFilePerms = 0600, theSafeDirPerms = 0700;
Props theDefaultFile = dummy, theSafeFile = dummy, theDefaultDir = dummy;

std::string fullPath(const Fspath::Fspath& fspath, const Path::Path& path) {
  return Fspath::concatToString(fspath, path);
}

std::string octal(std::int64_t v) { return Util::format("%llo", static_cast<unsigned long long>(v)); }

}  // namespace

// ---------------------------------------------------------------- defaults

void computeDefaultPermissions() {
  if (Util::osType() == Util::OsType::Win32) {
    theDefaultFilePerms = 0600;
    theDefaultDirPerms = 0700;
    theSafeFilePerms = 0600;
    theSafeDirPerms = 0700;
  } else {
    // The umask can only be read by setting it; it is put back at once.
    mode_t u = umask(0);
    // The umask belongs to the whole process, so a file created by another thread between the two
    // calls would get its mode unmasked.
    umask(u);
    Util::debug("props", [&] { Util::printMessage("Umask: %s\n", octal(u).c_str()); });
    // With umask 022 the file default is 0666 & ~022 = 0644 and the directory default 0755, while
    // the two owner-only values stay 0600 and 0700.
    theDefaultFilePerms = 0666 & ~static_cast<std::int64_t>(u);
    theDefaultDirPerms = 0777 & ~static_cast<std::int64_t>(u);
    theSafeFilePerms = 0600 & ~static_cast<std::int64_t>(u);
    theSafeDirPerms = 0700 & ~static_cast<std::int64_t>(u);
  }
  theDefaultFile = dummy;
  // Mask -1 marks every bit as known, so these defaults can be compared or overlaid under any
  // setting of the permission mask. The other fields stay those of dummy.
  theDefaultFile.permissions = {static_cast<std::int32_t>(theDefaultFilePerms), -1};
  theSafeFile = dummy;
  theSafeFile.permissions = {static_cast<std::int32_t>(theSafeFilePerms), -1};
  theDefaultDir = dummy;
  theDefaultDir.permissions = {static_cast<std::int32_t>(theDefaultDirPerms), -1};
}

const Props& defaultFile() { return theDefaultFile; }
const Props& safeFile() { return theSafeFile; }
const Props& defaultDir() { return theDefaultDir; }
std::int64_t defaultFilePerms() { return theDefaultFilePerms; }
std::int64_t defaultDirPerms() { return theDefaultDirPerms; }
std::int64_t safeFilePerms() { return theSafeFilePerms; }
std::int64_t safeDirPerms() { return theSafeDirPerms; }

// A double near 1.7e9 seconds has steps of about 0.24 microseconds, so the last digits of the
// nanoseconds are lost here. Time::timesOf writes whole microseconds for its part.
double statMtime(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}
double statCtime(const struct stat& st) {
  return static_cast<double>(st.st_ctim.tv_sec) + static_cast<double>(st.st_ctim.tv_nsec) / 1e9;
}

// ---------------------------------------------------------------- permissions

namespace Perm {

namespace {

// Read afresh on each call, so a change made by initPlatform counts at once. A preference of -1
// widens to all 64 bits set.
std::int64_t pm() { return perms.get(); }

// Nine or ten characters; each bit judged against `judge` (the bits that are known).
std::string letters(std::int64_t bits, std::int64_t judge) {
  std::string out;
  if ((judge & 01000) && (bits & 01000)) out += 't';
  static const struct {
    int bit;
    char letter;
  } table[] = {{0400, 'r'}, {0200, 'w'}, {0100, 'x'}, {040, 'r'}, {020, 'w'},
               {010, 'x'},  {04, 'r'},   {02, 'w'},   {01, 'x'}};
  for (const auto& e : table) {
    if (!(judge & e.bit))
      out += '?';
    else if (bits & e.bit)
      out += e.letter;
    else
      out += '-';
  }
  return out;
}

}  // namespace

// Bits outside the mask are cleared before hashing, so unknown bits cannot alter the result. The
// mask itself is hashed too, so equal bits under different masks are told apart.
int hashInto(const Permissions& p, int h) { return Uutil::hashCombine(p.bits & p.mask, Uutil::hashCombine(p.mask, h)); }

// Both sides must know every synchronized bit. With a mask of 01777, modes 04755 and 0755 are
// similar because set-uid lies outside it, but a record with mask 0 matches neither.
bool isSimilar(const Permissions& a, const Permissions& b) {
  std::int64_t m = pm();
  return (a.mask & m) == m && (b.mask & m) == m && (a.bits & m) == (b.bits & m);
}

// Takes from b the bits that are both synchronized and known in b, and the rest from a. With a
// mask of 01777, laying 0644 over 04755 gives 0644 | 04000 = 04644, so the file keeps its set-uid
// bit when the result is written whole.
Permissions overlay(const Permissions& a, const Permissions& b) {
  std::int32_t k = static_cast<std::int32_t>(pm() & b.mask);
  return {(b.bits & k) | (a.bits & ~k), k};
}

Permissions stripUnsynced(const Permissions& p) { return {p.bits, static_cast<std::int32_t>(p.mask & pm())}; }

// The new mask holds just the bits that differ and are known on both sides: 0644 against 0600
// leaves mask 044. Equal permissions leave mask 0, which an Update does not write.
Permissions changedParts(const Permissions& a, const Permissions& b) {
  return {b.bits, (a.bits ^ b.bits) & a.mask & b.mask};
}

std::string describe(const Permissions& p) {
  if (p.mask == 0) return "unknown permissions";
  // When owner write is the one synchronized bit, as initPlatform arranges for a Windows host,
  // nine letters would be mostly question marks.
  if (pm() == 0200) return (p.bits & 0200) ? "read-write" : "read-only";
  return letters(p.bits, pm());
}

// Judges by the record's own mask, not by the preference, so a result of changedParts shows
// question marks for the bits that did not change.
std::string describeSynced(const Permissions& p) {
  if (p.mask == 0) return "unknown permissions";
  return letters(p.bits, p.mask);
}

// All twelve mode bits are kept even where the mask is narrower, because overlay needs the
// unsynchronized ones to carry them over.
Permissions fromStat(const struct stat& st) {
  return {static_cast<std::int32_t>(st.st_mode & 07777), static_cast<std::int32_t>(pm())};
}

namespace {

// Both ways of setting permissions (by path, and on the open file) write the bits alone:
// callers hand over permissions already overlaid on the file's own, so the bits
// outside the mask are the file's. Nothing when an update has no permissions to write.
std::optional<mode_t> modeToSet(const Fspath::Fspath& fspath, const Path::Path& path, ApplyMode mode,
                                const Permissions& p) {
  // In Set mode the bits are written even when the mask is 0; only an Update treats that as
  // nothing to do.
  if (p.mask == 0 && mode == ApplyMode::Update) return std::nullopt;
  Util::debug("props", [&] {
    Util::printMessage("Setting permissions for %s to %s (%s/%s)\n", fullPath(fspath, path).c_str(),
                       describe(p).c_str(), octal(p.bits).c_str(), octal(p.mask).c_str());
  });
  return static_cast<mode_t>(p.bits & 07777);
}

}  // namespace

void apply(const Fspath::Fspath& fspath, const Path::Path& path, ApplyMode mode, const Permissions& p) {
  std::optional<mode_t> bits = modeToSet(fspath, path, mode, p);
  // An Update with nothing to write ends here, before any path is located.
  if (!bits) return;
  Util::convertErrorsToTransient("setting permissions", [&] {
    Dirfd::Location loc = Dirfd::locate(fspath, path, Dirfd::Access::Write);
    Util::checkSys(Dirfd::chmodAt(loc.at(), loc.name.c_str(), *bits, loc.noFollowFlag()), "chmod", loc.full);
  });
}

// Compares under the mask of p alone, so a file system that drops an unsynchronized bit raises no
// error. If a synchronized 0755 comes back as 0644, the Transient names both modes.
void verify(const Fspath::Fspath& fspath, const Path::Path& path, const struct stat& st, const Permissions& p) {
  Permissions onDisk{static_cast<std::int32_t>(st.st_mode & 07777), p.mask};
  if ((p.bits & p.mask) != (onDisk.bits & p.mask))
    throw Util::Transient(
        Util::format("Failed to set permissions of file %s to %s: the permissions was set to %s instead",
                     fullPath(fspath, path).c_str(), describeSynced(p).c_str(), describeSynced(onDisk).c_str()));
}

}  // namespace Perm

// ---------------------------------------------------------------- owner and group

namespace {

// Counts calls of the two lookup functions, not their retries with a larger buffer. It is atomic
// because scans on different threads may add to it.
std::atomic<long> theAccountLookups{0};
// Both replicas may be scanned at once, each on its own thread, and each stat asks for
// the account of its number.
std::mutex accountCacheLock;

}  // namespace

// Each object holds the address of its preference, not a copy, so it can be built before init
// assigns the real preference.
AccountRules Uid{"user", &owner, true};
AccountRules Gid{"group", &group, false};

// The name of an account number, absent when there is no such account.
std::optional<std::string> AccountRules::lookupName(std::int64_t n) {
  // Any failure other than a short buffer is reported as no account, the same as a number nobody
  // has.
  ++theAccountLookups;
  std::vector<char> buffer(16384);
  for (;;) {
    int rc;
    std::optional<std::string> name;
    if (isUser_) {
      struct passwd pw {}, *result = nullptr;
      rc = getpwuid_r(static_cast<uid_t>(n), &pw, buffer.data(), buffer.size(), &result);
      // The result points into the local buffer, so the text has to be copied before the buffer
      // goes away.
      if (rc == 0 && result) name = result->pw_name;
    } else {
      struct group gr {}, *result = nullptr;
      rc = getgrgid_r(static_cast<gid_t>(n), &gr, buffer.data(), buffer.size(), &result);
      if (rc == 0 && result) name = result->gr_name;
    }
    // ERANGE means that the entry did not fit. The buffer grows fourfold from 16384 bytes, through
    // 65536 and so on, to 1 << 24, where the search gives up and returns no name.
    if (rc == ERANGE && buffer.size() < (1u << 24)) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    return name;
  }
}

// The reverse of lookupName, with the same buffer growth and the same treatment of errors: an
// absent result covers both an unknown name and a failed query.
std::optional<std::int64_t> AccountRules::lookupNumber(const std::string& name) {
  ++theAccountLookups;
  std::vector<char> buffer(16384);
  for (;;) {
    int rc;
    std::optional<std::int64_t> number;
    if (isUser_) {
      struct passwd pw {}, *result = nullptr;
      rc = getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &result);
      if (rc == 0 && result) number = result->pw_uid;
    } else {
      struct group gr {}, *result = nullptr;
      rc = getgrnam_r(name.c_str(), &gr, buffer.data(), buffer.size(), &result);
      if (rc == 0 && result) number = result->gr_gid;
    }
    if (rc == ERANGE && buffer.size() < (1u << 24)) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    return number;
  }
}

bool AccountRules::on() const { return pref_->get(); }

namespace {

// Account names for the whole process: few, and never forgotten. A mutex, since stats
// may be taken off the event loop.
const std::string* internName(const std::string& name) {
  static std::mutex lock;
  static std::unordered_set<std::string> names;
  std::lock_guard<std::mutex> guard(lock);
  // The nodes of an unordered_set do not move when it rehashes, and nothing is erased, so the
  // pointer stays valid and equal texts share one address. Comparing two AccountIds as single
  // words depends on this.
  return &*names.insert(name).first;
}

}  // namespace

// Tag 1 goes into the low bits of the pointer, which alignment leaves zero; name() masks it off
// again.
AccountId::AccountId(const ByName& n) : word_(reinterpret_cast<std::uintptr_t>(internName(n.name)) | nameTag) {
  static_assert(alignof(std::string) >= 4, "the tag needs the two low bits of the pointer");
}

AccountId::AccountId(ByNumber n) {
  // Two bits of the word go to the tag, so a number beyond 62 bits would lose its top bits in the
  // shift.
  if (n.id < minNumber || n.id > maxNumber) throw std::out_of_range("account number out of range");
  // Number 1000 becomes 1000 * 4 + 2 = 4002, and 0 becomes 2, which keeps root distinct from the
  // unsynchronized word 0. number() shifts back with the sign, so negative values survive.
  word_ = (static_cast<std::uintptr_t>(n.id) << 2) | numberTag;
}

// A name is hashed by its text, since the interned address differs from one process to the next.
// An unsynchronized id hashes as -1.
int AccountRules::hashInto(const AccountId& id, int h) const {
  std::int64_t v = -1;
  if (auto n = id.number()) v = *n;
  if (const std::string* s = id.name()) v = Uutil::hashString(*s);
  return Uutil::hashCombine(v, h);
}

// With the preference off, any two ids match. With it on, an unsynchronized id matches nothing,
// not even another one, and a name never equals a number even if both mean the same account.
bool AccountRules::isSimilar(const AccountId& a, const AccountId& b) const {
  if (!on()) return true;
  if (a.unsynced() || b.unsynced()) return false;
  return a == b;
}

AccountId AccountRules::stripUnsynced(const AccountId& a) const { return on() ? a : AccountId{Unsynced{}}; }

// Unsynced marks no change, and apply skips it.
AccountId AccountRules::changedParts(const AccountId& a, const AccountId& b) const {
  return isSimilar(a, b) ? AccountId{Unsynced{}} : b;
}

// The leading space lets the whole-record text join the parts directly, as in " user=alice" or "
// group=20"; an unsynchronized id adds nothing.
std::string AccountRules::describe(const AccountId& a) const {
  if (const std::string* s = a.name()) return std::string(" ") + word_ + "=" + *s;
  if (auto n = a.number()) return std::string(" ") + word_ + "=" + std::to_string(*n);
  return "";
}

AccountId AccountRules::fromNumber(std::int64_t n) {
  if (!on()) return Unsynced{};
  // Number 0 bypasses the name lookup, so it travels as a number. That is what lets numberToSet
  // refuse a name that resolves to 0 without blocking root itself.
  if (n == 0 || numericIds.get()) return ByNumber{n};
  // Held during the lookup as well, so a second thread asking for the same number waits and then
  // finds it cached.
  std::lock_guard<std::mutex> guard(accountCacheLock);
  auto it = byNumber_.find(n);
  if (it != byNumber_.end()) return it->second;
  std::optional<std::string> name = lookupName(n);
  // A number with no account stays a number, and that outcome is cached too, so files of a deleted
  // user cost one query.
  AccountId id = name ? AccountId{ByName{*name}} : AccountId{ByNumber{n}};
  byNumber_.emplace(n, id);
  return id;
}

// Numbers pass straight through, including 0. Names go through byName_, and an unsynchronized id
// is a caller's error, which is why both apply and planOpen test for it first.
std::int64_t AccountRules::numberToSet(const AccountId& a) {
  if (auto n = a.number()) return *n;
  if (!a.name()) throw std::logic_error("numberToSet of an unsynchronized account");
  const std::string& name = *a.name();
  auto it = byName_.find(name);
  std::optional<std::int64_t> number;
  if (it != byName_.end()) {
    number = it->second;
  } else {
    number = lookupNumber(name);
    // An unknown name is cached as an absent number, so later files with that name fail without
    // another query until clearCaches runs.
    byName_.emplace(name, number);
  }
  if (!number) throw Util::Transient(std::string("No ") + word_ + " " + name);
  if (*number == 0)
    throw Util::Transient(Util::format("Trying to map the non-root %s %s to %s 0", word_, name.c_str(), word_));
  return *number;
}

// The update wins outright, even when it is Unsynced; apply then leaves the account on disk as it
// is.
AccountId AccountRules::overlay(const AccountId&, const AccountId& b) const { return b; }

std::string AccountRules::describeSynced(const AccountId& a) const { return describe(a); }

AccountId AccountRules::fromStat(const struct stat& st) { return fromNumber(isUser_ ? st.st_uid : st.st_gid); }

void AccountRules::apply(const Fspath::Fspath& fspath, const Path::Path& path, const AccountId& a) {
  if (a.unsynced()) return;
  std::int64_t number = numberToSet(a);
  std::string abs = fullPath(fspath, path);
  Util::convertErrorsToTransient("setting file ownership", [&] {
    // An id of -1 tells chown to leave that half alone, so Uid and Gid can each change their own
    // without knowing the other.
    uid_t uid = isUser_ ? static_cast<uid_t>(number) : static_cast<uid_t>(-1);
    gid_t gid = isUser_ ? static_cast<gid_t>(-1) : static_cast<gid_t>(number);
    Dirfd::Location loc = Dirfd::locate(fspath, path, Dirfd::Access::Write);
    Util::checkSys(fchownat(loc.at(), loc.name.c_str(), uid, gid, loc.noFollowFlag()), "chown", abs);
  });
}

void AccountRules::clearCaches() {
  std::lock_guard<std::mutex> guard(accountCacheLock);
  byNumber_.clear();
  byName_.clear();
}

// Clearing the caches does not reset this count, so a test can compare it before and after.
long accountLookups() { return theAccountLookups; }

void clearAccountCaches() {
  Uid.clearCaches();
  Gid.clearCaches();
}

// ---------------------------------------------------------------- modification time

namespace Time {

// Two values inside 2^62 differ by less than 2^63, so the subtraction in isSimilar fits in 64
// bits. The limits themselves are refused.
bool representable(double t) {
  constexpr double limit = 0x1p62;
  return std::isfinite(t) && t > -limit && t < limit;
}

// The cast drops the fraction toward zero, then the low bit is cleared: 1001.7 gives 1000, and
// -1.5 gives -1 and then -2.
std::int64_t approximate(double t) { return static_cast<std::int64_t>(t) & ~static_cast<std::int64_t>(1); }

double value(const ModTime& t) {
  return std::visit([](const auto& v) { return v.time; }, t);
}

int hashInto(const ModTime& t, int h) {
  if (auto* s = std::get_if<Synchronized>(&t)) {
    // Taking the remainder of an hour makes times that isSimilar accepts hash alike: 10 and 3610
    // both give 10. The converse does not hold, since 7210 also gives 10 yet is two hours away.
    std::int64_t r = approximate(s->time) % 3600;
    // The remainder of a negative number is negative in C++: -10 becomes 3590, the same as for -10
    // + 3600.
    if (r < 0) r += 3600;
    return Uutil::hashCombine(Uutil::hashInt64(r), h);
  }
  return Uutil::hashCombine(0, h);
}

bool isSimilar(const ModTime& a, const ModTime& b) {
  if (!times.get()) return true;
  auto* sa = std::get_if<Synchronized>(&a);
  auto* sb = std::get_if<Synchronized>(&b);
  if (!sa && !sb) return true;
  if (!sa || !sb) return false;
  std::int64_t d = approximate(sa->time) - approximate(sb->time);
  // A shift of exactly one hour counts as equal, as with daylight saving on file systems that
  // store local time. Times 1000 and 4601 approximate to 1000 and 4600, so they are similar.
  return d == 0 || d == 3600 || d == -3600;
}

// When the update carries no synchronized time, the time of a is kept on record but demoted, so a
// later apply will not write it.
ModTime overlay(const ModTime& a, const ModTime& b) {
  if (std::holds_alternative<Synchronized>(b)) return b;
  if (std::holds_alternative<Unsynchronized>(a)) return a;
  return Unsynchronized{value(a)};
}

ModTime stripUnsynced(const ModTime& t) {
  if (std::holds_alternative<Synchronized>(t) && !times.get()) return Unsynchronized{value(t)};
  return t;
}

// An unchanged time still carries b's value for display, but as Unsynchronized, so apply skips it.
ModTime changedParts(const ModTime& a, const ModTime& b) {
  if (isSimilar(a, b)) return Unsynchronized{value(b)};
  return b;
}

std::string describe(const ModTime& t) { return Util::timeToString(value(t)); }

std::string describeSynced(const ModTime& t) {
  if (std::holds_alternative<Synchronized>(t)) return describe(t);
  return "";
}

ModTime fromStat(const struct stat& st) {
  // Directories and other non-regular files get a recorded time only, whatever the preference
  // says.
  if (S_ISREG(st.st_mode) && times.get()) return Synchronized{statMtime(st)};
  return Unsynchronized{statMtime(st)};
}

namespace {
// Access and modification times both set to t.
void timesOf(double t, struct timespec (&ts)[2]) {
  double whole = static_cast<double>(static_cast<std::int64_t>(t));
  // The fraction is cut to whole microseconds. For t = 10.25 this gives 250000 * 1000 = 250000000
  // nanoseconds.
  long nano = static_cast<long>((t - whole) * 1e6) * 1000;
  // tv_nsec must not be negative, so a second is borrowed: -1.5 first splits into -1 and
  // -500000000, then becomes -2 and 500000000.
  if (nano < 0) {
    whole -= 1;
    nano += 1000000000;
  }
  ts[0].tv_sec = static_cast<time_t>(whole);
  ts[0].tv_nsec = nano;
  ts[1] = ts[0];
}

void setTimes(const Dirfd::Location& loc, double t) {
  struct timespec ts[2];
  timesOf(t, ts);
  Util::checkSys(utimensat(loc.at(), loc.name.c_str(), ts, loc.noFollowFlag()), "utimes", loc.full);
}
}  // namespace

void apply(const Fspath::Fspath& fspath, const Path::Path& path, const ModTime& t) {
  auto* s = std::get_if<Synchronized>(&t);
  if (!s) return;
  Util::convertErrorsToTransient("setting modification time", [&] {
    Dirfd::Location loc = Dirfd::locate(fspath, path, Dirfd::Access::Write);
    if (Util::osType() != Util::OsType::Win32) {
      setTimes(loc, s->time);
      return;
    }
    // A read-only file's times cannot be changed there: lift the protection for the
    // duration of the call and put the original bits back whatever happens.
    struct stat st {};
    Util::checkSys(fstatat(loc.at(), loc.name.c_str(), &st, loc.noFollowFlag()), "stat", loc.full);
    if (st.st_mode & 0200) {
      setTimes(loc, s->time);
      return;
    }
    mode_t saved = st.st_mode & 07777;
    auto setMode = [&](mode_t m) { return Dirfd::chmodAt(loc.at(), loc.name.c_str(), m, loc.noFollowFlag()); };
    Util::checkSys(setMode(0600), "chmod", loc.full);
    try {
      setTimes(loc, s->time);
    } catch (...) {
      // The result is ignored so that the error from setTimes is the one that reaches the caller.
      setMode(saved);
      throw;
    }
    Util::checkSys(setMode(saved), "chmod", loc.full);
  });
}

void verify(const Fspath::Fspath& fspath, const Path::Path& path, const struct stat& st, const ModTime& t) {
  auto* s = std::get_if<Synchronized>(&t);
  if (!s) return;
  std::int64_t wanted = static_cast<std::int64_t>(s->time);
  std::int64_t found = static_cast<std::int64_t>(statMtime(st));
  // Whole seconds are compared, allowing one second of rounding either way, also around an hour's
  // shift. Wanted 1000 and found 4601 differ by -3601 and pass; found 4602 throws.
  switch (wanted - found) {
    case -3601: case 3601: case -3600: case 3600: case -3599: case 3599: case -1: case 1: case 0:
      return;
    default:
      throw Util::Transient(Util::format(
          "Failed to set modification time of file %s to %s: the time was set to %s instead",
          fullPath(fspath, path).c_str(), describeSynced(t).c_str(),
          describeSynced(ModTime{Synchronized{statMtime(st)}}).c_str()));
  }
}

}  // namespace Time

// ---------------------------------------------------------------- type and creator

namespace TypeCreator {

namespace {

// Printable form: backslash escapes for quotes, backslashes and control bytes.
std::string escaped(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      default:
        // Other bytes are written as three decimal digits, not octal, so byte 127 becomes \127.
        if (c >= 32 && c <= 126)
          out += static_cast<char>(c);
        else
          out += Util::format("\\%03u", static_cast<unsigned>(c));
    }
  }
  return out;
}

}  // namespace

int hashInto(const T& x, int h) { return Uutil::hashCombine(x ? Uutil::hashString(*x) : 0, h); }

bool isSimilar(const T& a, const T& b) { return !Osx::rsrcEnabled() || a == b; }

T overlay(const T&, const T& b) { return b; }

T stripUnsynced(const T& x) { return x; }

// An unchanged value becomes absent, which apply does not write.
T changedParts(const T& a, const T& b) { return isSimilar(a, b) ? T{} : b; }

std::string describe(const T& x) {
  // Only values starting with F have the eight bytes shown here.
  if (!x || x->empty() || (*x)[0] != 'F') return "";
  std::string bytes = x->substr(1, 8);
  // Short values are padded so that both four-byte halves exist: "FTEXTttxt" reads " TEXT ttxt",
  // while "FTEXT" shows TEXT and four blanks. Eight blanks show nothing.
  bytes.resize(8, ' ');
  if (bytes == std::string(8, ' ')) return "";
  return " " + escaped(bytes.substr(0, 4)) + " " + escaped(bytes.substr(4, 4));
}

std::string describeSynced(const T& x) { return describe(x); }

T fromStat(const struct stat& st, const Osx::OsxInfo& info) {
  if (!Osx::rsrcEnabled()) return std::nullopt;
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return info.finderInfo;
  return std::nullopt;
}

void apply(const Fspath::Fspath& fspath, const Path::Path& path, const T& x) {
  if (x && !x->empty()) Osx::setFileInfos(fspath, path, *x);
}

}  // namespace TypeCreator

// ---------------------------------------------------------------- whole records

int hashInto(const Props& p, int h) {
  // The hash runs from the innermost call outward, Finder information first and permissions last,
  // each result seeding the next. Changing the order would change the hashes that hosts and
  // archives compare.
  return Perm::hashInto(
      p.permissions,
      Uid.hashInto(p.owner, Gid.hashInto(p.group, Time::hashInto(p.modTime, TypeCreator::hashInto(p.finderInfo, h)))));
}

bool isSimilar(const Props& p, const Props& q) {
  return Perm::isSimilar(p.permissions, q.permissions) && Uid.isSimilar(p.owner, q.owner) &&
         Gid.isSimilar(p.group, q.group) && Time::isSimilar(p.modTime, q.modTime) &&
         TypeCreator::isSimilar(p.finderInfo, q.finderInfo);
}

// Owner, group, Finder information and length come from q as they are; only permissions and time
// merge with those of p. The merged permission bits are what apply expects, since it writes them
// whole.
Props overlay(const Props& p, const Props& q) {
  return {Perm::overlay(p.permissions, q.permissions), q.owner, q.group, Time::overlay(p.modTime, q.modTime),
          q.finderInfo, q.length};
}

Props stripUnsynced(const Props& p) {
  return {Perm::stripUnsynced(p.permissions), Uid.stripUnsynced(p.owner), Gid.stripUnsynced(p.group),
          Time::stripUnsynced(p.modTime), p.finderInfo, p.length};
}

Props changedParts(const Props& p, const Props& q) {
  return {Perm::changedParts(p.permissions, q.permissions),
          Uid.changedParts(p.owner, q.owner),
          Gid.changedParts(p.group, q.group),
          Time::changedParts(p.modTime, q.modTime),
          TypeCreator::changedParts(p.finderInfo, q.finderInfo),
          q.length};
}

// Shows the time even when it is only recorded, unlike describeSynced, which leaves out the words
// as well as the time.
std::string describe(const Props& p) {
  return Util::format("modified on %s  size %-9.f %s%s%s%s", Time::describe(p.modTime).c_str(),
                      static_cast<double>(p.length), Perm::describe(p.permissions).c_str(),
                      Uid.describe(p.owner).c_str(), Gid.describe(p.group).c_str(),
                      TypeCreator::describe(p.finderInfo).c_str());
}

std::string describeSynced(const Props& p) {
  std::string t = Time::describeSynced(p.modTime);
  return Util::format("%s%s  size %-9.f %s%s%s%s", t.empty() ? "" : "modified at ", t.c_str(),
                      static_cast<double>(p.length), Perm::describeSynced(p.permissions).c_str(),
                      Uid.describeSynced(p.owner).c_str(), Gid.describeSynced(p.group).c_str(),
                      TypeCreator::describeSynced(p.finderInfo).c_str());
}

void apply(const Fspath::Fspath& fspath, const Path::Path& path, ApplyMode mode, const Props& p) {
  // Both account numbers are resolved first so that an unknown or root-mapped name
  // fails before anything on disk has changed.
  if (!p.owner.unsynced()) Uid.numberToSet(p.owner);
  if (!p.group.unsynced()) Gid.numberToSet(p.group);
  // Ownership comes before permissions because chown may clear the set-uid and set-gid bits.
  // Permissions go last, so the earlier steps still run under the file's former mode.
  Uid.apply(fspath, path, p.owner);
  Gid.apply(fspath, path, p.group);
  TypeCreator::apply(fspath, path, p.finderInfo);
  Time::apply(fspath, path, p.modTime);
  Perm::apply(fspath, path, mode, p.permissions);
}

// Name lookups can throw here, before any call on the descriptor has been made. An id, time or
// mode that stays unset makes makeOpenCalls skip that step.
OpenCalls planOpen(const Fspath::Fspath& fspath, const Path::Path& path, ApplyMode mode, const Props& p) {
  OpenCalls calls;
  if (!p.owner.unsynced()) calls.uid = static_cast<uid_t>(Uid.numberToSet(p.owner));
  if (!p.group.unsynced()) calls.gid = static_cast<gid_t>(Gid.numberToSet(p.group));
  calls.shown = fullPath(fspath, path);
  const std::optional<std::string>& finderInfo = p.finderInfo;
  calls.onDescriptor = !(finderInfo && !finderInfo->empty());
  if (const auto* t = std::get_if<Synchronized>(&p.modTime)) {
    calls.setTimes = true;
    Time::timesOf(t->time, calls.times);
  }
  calls.mode = Perm::modeToSet(fspath, path, mode, p.permissions);
  return calls;
}

void makeOpenCalls(int fd, const OpenCalls& calls, const char*& operation) {
  if (calls.uid || calls.gid) {
    // Set before each call, so that when checkSys throws, the caller can read which step failed.
    operation = "setting file ownership";
    // One call covers both ids, with -1 for the one that stays unchanged.
    Util::checkSys(::fchown(fd, calls.uid ? *calls.uid : static_cast<uid_t>(-1),
                            calls.gid ? *calls.gid : static_cast<gid_t>(-1)),
                   "chown", calls.shown);
  }
  if (calls.setTimes) {
    operation = "setting modification time";
    Util::checkSys(::futimens(fd, calls.times), "utimes", calls.shown);
  }
  if (calls.mode) {
    operation = "setting permissions";
    Util::checkSys(::fchmod(fd, *calls.mode), "chmod", calls.shown);
  }
}

void applyOpen(int fd, const Fspath::Fspath& fspath, const Path::Path& path, ApplyMode mode, const Props& p) {
  // Times of a read-only file follow other rules there.
  if (Util::osType() != Util::OsType::Unix) return apply(fspath, path, mode, p);
  OpenCalls calls = planOpen(fspath, path, mode, p);
  // Kept beside the file, not on it: written first, which changes nothing the calls set.
  TypeCreator::apply(fspath, path, p.finderInfo);
  const char* operation = "";
  try {
    makeOpenCalls(fd, calls, operation);
  } catch (...) {
    // Rethrowing inside the wrapper sends the pending error through the usual conversion, with the
    // operation name known only now.
    Util::convertErrorsToTransient(operation, [] { throw; });
  }
}

// The length counts for regular files only; directories, links and the rest get zero.
Props fromStat(const struct stat& st, const Osx::OsxInfo& info) {
  return {Perm::fromStat(st),
          Uid.fromStat(st),
          Gid.fromStat(st),
          Time::fromStat(st),
          TypeCreator::fromStat(st, info),
          S_ISREG(st.st_mode) ? static_cast<Uutil::FileSize>(st.st_size) : Uutil::Filesize::zero};
}

// Owner, group and Finder information are not checked here.
void verify(const Fspath::Fspath& fspath, const Path::Path& path, const struct stat& st, const Props& p) {
  Time::verify(fspath, path, st, p.modTime);
  Perm::verify(fspath, path, st, p.permissions);
}

// Compares the exact stored values, without the hour and low-bit tolerance of Time::isSimilar and
// regardless of whether either time is synchronized.
bool sameModTime(const Props& p, const Props& q) { return Time::value(p.modTime) == Time::value(q.modTime); }

Uutil::FileSize length(const Props& p) { return p.length; }

Props withLength(const Props& p, Uutil::FileSize size) {
  Props r = p;
  r.length = size;
  return r;
}

double modTimeValue(const Props& p) { return Time::value(p.modTime); }

Props withModTime(const Props& p, double t) {
  Props r = p;
  // Only a recorded time is replaced; a synchronized one stays, because changing it would look
  // like a change to propagate.
  if (std::holds_alternative<Unsynchronized>(r.modTime)) r.modTime = Unsynchronized{t};
  return r;
}

std::int64_t permBits(const Props& p) { return p.permissions.bits; }

// ---------------------------------------------------------------- preferences

void initPlatform(bool someHostIsWindows) {
  std::int64_t old = perms.get();
  std::int64_t platform = someHostIsWindows ? 0200 : 07777;
  // The default 01777 becomes 0200 when a Windows host takes part and stays 01777 otherwise; -1
  // becomes 07777.
  std::int64_t updated = old & platform;
  Util::debug("props", [&] {
    Util::printMessage("Setting permission mask to %s (%s and %s)\n", octal(updated).c_str(), octal(old).c_str(),
                       octal(platform).c_str());
  });
  perms.set(static_cast<int>(updated));
  if (someHostIsWindows) {
    // Turning these off makes later stats yield Unsynced accounts and makes comparisons ignore any
    // ids already recorded.
    owner.set(false);
    group.set(false);
  }
}

void init() {
  perms = Prefs::createInt("perms", 01777, "part of the permissions which is synchronized",
                           "A mask of the permission bits that are synchronized. The default, 0o1777, "
                           "synchronizes every bit except set-uid and set-gid; -1 synchronizes all bits.");
  numericIds = Prefs::createBool("numericids", false, "don't map uid/gid values by user/group names",
                                 "When set, owners and groups are synchronized by number instead of by "
                                 "name. Number 0 is always kept as a number.");
  Prefs::addAlias(numericIds, "numericIds");
  owner = Prefs::createBool("owner", false, "synchronize owner",
                            "When set, the owner of each file is synchronized (by name unless numericids "
                            "is set).");
  group = Prefs::createBool("group", false, "synchronize group",
                            "When set, the group of each file is synchronized (by name unless numericids "
                            "is set).");
  times = Prefs::createBool("times", false, "synchronize modification times",
                            "When set, file modification times, but not directory times, are propagated.");
  computeDefaultPermissions();
}

}  // namespace Props

namespace Marshal {

// The name goes out as text, because the packed word holds an address that means nothing outside
// this process.
void Traits<Props::AccountId>::write(Writer& w, const Props::AccountId& a) {
  Stored v;
  if (const std::string* name = a.name())
    v = Props::ByName{*name};
  else if (auto number = a.number())
    v = Props::ByNumber{*number};
  writeValue(w, v);
}

void Traits<Props::AccountId>::read(Reader& r, Props::AccountId& a) {
  // Unsynced, the first constant, is what almost every entry holds.
  if (r.takeCode(0x40)) {
    a = Props::Unsynced{};
    return;
  }
  Stored v;
  readValue(r, v);
  if (auto* n = std::get_if<Props::ByNumber>(&v)) {
    // Checked before the assignment, because the AccountId constructor would otherwise throw
    // std::out_of_range where a decoding error is wanted.
    if (n->id < Props::AccountId::minNumber || n->id > Props::AccountId::maxNumber)
      fail("input_value: account number out of range");
    a = *n;
  } else if (auto* s = std::get_if<Props::ByName>(&v)) {
    a = *s;
  } else {
    a = Props::Unsynced{};
  }
}

}  // namespace Marshal
