// Props: the synchronized properties of a file or directory (permissions, owner, group,
// modification time, type/creator, length): how they are compared between replicas,
// combined, hashed for the archive checksum, shown to the user and written to disk.
//
// Contract:
// - Every comparison honours the preferences that say what is synchronized ("perms",
//   "owner", "group", "times", and the resource-fork setting for type/creator).
// - Hashes are stable across hosts and ignore exactly what isSimilar ignores: times
//   that differ by whole hours or by their lowest bit hash alike; length never counts.
// - apply writes owner, group, Finder information, time and permissions in that order;
//   an unknown account name or a non-root name that maps to 0 fails before anything is
//   written. verify re-reads nothing itself: it checks the given status.
// - Account numbers and names are looked up once per process and cached both ways.
// - System errors become Transient errors naming the operation.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include "fs/Osx.h"
#include "fs/Uutil.h"
#include "paths/Fspath.h"
#include "paths/Path.h"
#include "remote/Marshal.h"
#include "startup/OutOfLine.h"
#include "startup/Prefs.h"

namespace Props {

// ---------------------------------------------------------------- types

// bits as the system reports them; mask says which bits are meaningful (0: unknown).
// 32 bits hold every mode a host reports (and -1, the mask of all bits).
struct Permissions {
  std::int32_t bits;
  std::int32_t mask;
  auto fields() { return Marshal::fieldsOf(Marshal::native(bits), Marshal::native(mask)); }
  auto fields() const { return Marshal::fieldsOf(Marshal::native(bits), Marshal::native(mask)); }
  friend bool operator==(const Permissions&, const Permissions&) = default;
};

struct Unsynced {
  friend bool operator==(const Unsynced&, const Unsynced&) = default;
};
struct ByName {
  std::string name;
  auto fields() { return std::tie(name); }
  auto fields() const { return std::tie(name); }
  friend bool operator==(const ByName&, const ByName&) = default;
};
struct ByNumber {
  std::int64_t id;
  auto fields() { return Marshal::fieldsOf(Marshal::native(id)); }
  auto fields() const { return Marshal::fieldsOf(Marshal::native(id)); }
  friend bool operator==(const ByNumber&, const ByNumber&) = default;
};
// One of Unsynced, ByName or ByNumber in one word: names are interned (an archive
// repeats a handful of account names over millions of entries), numbers kept in 62 bits
// (a number outside them is refused when it is read; accounts are 32-bit everywhere).
class AccountId {
 public:
  static constexpr std::int64_t maxNumber = (std::int64_t{1} << 61) - 1;
  static constexpr std::int64_t minNumber = -(std::int64_t{1} << 61);

  AccountId() = default;
  AccountId(Unsynced) {}  // NOLINT: the alternatives convert
  AccountId(const ByName& n);  // NOLINT
  AccountId(ByNumber n);  // NOLINT; std::out_of_range outside the 62 bits

  bool unsynced() const { return word_ == 0; }
  // The name, or nullptr when the id is no name.
  const std::string* name() const {
    return (word_ & 3) == nameTag ? reinterpret_cast<const std::string*>(word_ & ~std::uintptr_t{3}) : nullptr;
  }
  // The number, or nullopt when the id is no number.
  std::optional<std::int64_t> number() const {
    if ((word_ & 3) != numberTag) return std::nullopt;
    return static_cast<std::int64_t>(word_) >> 2;
  }

  // Interned names are equal exactly when their texts are.
  friend bool operator==(const AccountId& a, const AccountId& b) { return a.word_ == b.word_; }

 private:
  static constexpr std::uintptr_t nameTag = 1, numberTag = 2;
  std::uintptr_t word_ = 0;
};
static_assert(sizeof(AccountId) == 8);

// Synchronized: the time takes part in synchronization; Unsynchronized: only recorded.
struct Synchronized {
  double time;
  auto fields() { return std::tie(time); }
  auto fields() const { return std::tie(time); }
  friend bool operator==(const Synchronized&, const Synchronized&) = default;
};
struct Unsynchronized {
  double time;
  auto fields() { return std::tie(time); }
  auto fields() const { return std::tie(time); }
  friend bool operator==(const Unsynchronized&, const Unsynchronized&) = default;
};
using ModTime = std::variant<Synchronized, Unsynchronized>;

struct Props {
  Permissions permissions;
  AccountId owner;
  AccountId group;
  ModTime modTime;
  OutOfLine<std::optional<std::string>> finderInfo;  // set only where resource forks are synchronized
  Uutil::FileSize length;
  auto fields() { return std::tie(permissions, owner, group, modTime, finderInfo, length); }
  auto fields() const { return std::tie(permissions, owner, group, modTime, finderInfo, length); }
  friend bool operator==(const Props&, const Props&) = default;
};

enum class ApplyMode { Set, Update };

// ---------------------------------------------------------------- preferences

extern Prefs::Pref<int> perms;        // "perms"
extern Prefs::Pref<bool> numericIds;  // "numericids", alias "numericIds"
extern Prefs::Pref<bool> owner;       // "owner"
extern Prefs::Pref<bool> group;       // "group"
extern Prefs::Pref<bool> times;       // "times"

// Registers the preferences and computes the platform default permissions.
void init();

// Adjusts the preferences once the hosts of both replicas are known.
void initPlatform(bool someHostIsWindows);

// ---------------------------------------------------------------- constants

extern const Permissions dummyPermissions;  // (0, 0)
extern const ModTime dummyModTime;          // Unsynchronized(0.0)
extern const Props dummy;
// The platform defaults; valid after init().
const Props& defaultFile();
const Props& safeFile();
const Props& defaultDir();
// Computes the defaults again from the current umask and host kind (tests).
void computeDefaultPermissions();
std::int64_t defaultFilePerms();
std::int64_t defaultDirPerms();
std::int64_t safeFilePerms();
std::int64_t safeDirPerms();

// ---------------------------------------------------------------- components

namespace Perm {
int hashInto(const Permissions& p, int h);
bool isSimilar(const Permissions& a, const Permissions& b);
Permissions overlay(const Permissions& a, const Permissions& b);
Permissions stripUnsynced(const Permissions& p);
Permissions changedParts(const Permissions& a, const Permissions& b);
std::string describe(const Permissions& p);
std::string describeSynced(const Permissions& p);
Permissions fromStat(const struct stat& st);
// It writes p.bits whole, as applyOpen of a whole record does: the caller overlays the
// update on the file's own permissions first, so the bits outside p.mask are the ones
// the file keeps.
void apply(const Fspath::Fspath& fspath, const Path::Path& path, ApplyMode mode, const Permissions& p);
void verify(const Fspath::Fspath& fspath, const Path::Path& path, const struct stat& st, const Permissions& p);
}  // namespace Perm

// Owner ("user") and group ("group") follow the same rules, each with its own
// preference, word in messages, account database and caches: Uid and Gid below.
class AccountRules {
 public:
  AccountRules(const char* word, const Prefs::Pref<bool>* pref, bool isUser)
      : word_(word), pref_(pref), isUser_(isUser) {}
  int hashInto(const AccountId& id, int h) const;
  bool isSimilar(const AccountId& a, const AccountId& b) const;
  AccountId overlay(const AccountId& a, const AccountId& b) const;
  AccountId stripUnsynced(const AccountId& a) const;
  AccountId changedParts(const AccountId& a, const AccountId& b) const;
  std::string describe(const AccountId& a) const;
  std::string describeSynced(const AccountId& a) const;
  AccountId fromStat(const struct stat& st);
  // The number to set for an id (cached name lookup and the root-mapping check).
  std::int64_t numberToSet(const AccountId& a);
  void apply(const Fspath::Fspath& fspath, const Path::Path& path, const AccountId& a);
  void clearCaches();

 private:
  bool on() const;
  AccountId fromNumber(std::int64_t n);
  std::optional<std::string> lookupName(std::int64_t n);
  std::optional<std::int64_t> lookupNumber(const std::string& name);

  const char* word_;
  const Prefs::Pref<bool>* pref_;
  bool isUser_;
  std::map<std::int64_t, AccountId> byNumber_;
  std::map<std::string, std::optional<std::int64_t>> byName_;
};

extern AccountRules Uid;  // owners
extern AccountRules Gid;  // groups

// How many times the account database has been asked (owner and group together), and
// forgetting both caches; for measurements and tests.
long accountLookups();
void clearAccountCaches();

namespace Time {
// Whether t can be a modification time: finite, and far enough inside the 64-bit range
// that approximate and the differences of two approximations cannot overflow. Times
// read from outside (archives, the other host) are checked on decoding.
bool representable(double t);
// The time as a 64-bit integer with its lowest bit cleared; t must be representable.
std::int64_t approximate(double t);
double value(const ModTime& t);
int hashInto(const ModTime& t, int h);
bool isSimilar(const ModTime& a, const ModTime& b);
ModTime overlay(const ModTime& a, const ModTime& b);
ModTime stripUnsynced(const ModTime& t);
ModTime changedParts(const ModTime& a, const ModTime& b);
std::string describe(const ModTime& t);
std::string describeSynced(const ModTime& t);
ModTime fromStat(const struct stat& st);
void apply(const Fspath::Fspath& fspath, const Path::Path& path, const ModTime& t);
void verify(const Fspath::Fspath& fspath, const Path::Path& path, const struct stat& st, const ModTime& t);
}  // namespace Time

namespace TypeCreator {
using T = std::optional<std::string>;
int hashInto(const T& x, int h);
bool isSimilar(const T& a, const T& b);
T overlay(const T& a, const T& b);
T stripUnsynced(const T& x);
T changedParts(const T& a, const T& b);
std::string describe(const T& x);
std::string describeSynced(const T& x);
T fromStat(const struct stat& st, const Osx::OsxInfo& info);
void apply(const Fspath::Fspath& fspath, const Path::Path& path, const T& x);
}  // namespace TypeCreator

// ---------------------------------------------------------------- whole records

int hashInto(const Props& p, int h);
bool isSimilar(const Props& p, const Props& q);
Props overlay(const Props& p, const Props& q);
Props stripUnsynced(const Props& p);
Props changedParts(const Props& p, const Props& q);
std::string describe(const Props& p);
std::string describeSynced(const Props& p);
void apply(const Fspath::Fspath& fspath, const Path::Path& path, ApplyMode mode, const Props& p);
// The same for fspath+path open as fd: owner, time and permissions are set on the
// descriptor, so no path is resolved again (Finder information, kept beside the file,
// excepted).
void applyOpen(int fd, const Fspath::Fspath& fspath, const Path::Path& path, ApplyMode mode, const Props& p);
// applyOpen's calls on the descriptor (owner and group, time, permissions), worked out
// beforehand on this thread (accounts looked up, debug output written), so that any
// thread can make them: OpenCalls holds plain numbers and reads no preference or table.
// Valid on a Unix host only, where applyOpen makes these calls; `onDescriptor` is false
// when p also has Finder information to write, which only applyOpen does.
struct OpenCalls {
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  bool setTimes = false;
  struct timespec times[2] = {};  // access and modification
  std::optional<mode_t> mode;
  std::string shown;  // the file's full path, for errors
  bool onDescriptor = true;
};
OpenCalls planOpen(const Fspath::Fspath& fspath, const Path::Path& path, ApplyMode mode, const Props& p);
// Makes the calls on fd. A failing call is its Util::SystemError, and `operation` then
// names what was being done, the text that Util::convertErrorsToTransient turns it
// into a message with.
void makeOpenCalls(int fd, const OpenCalls& calls, const char*& operation);
Props fromStat(const struct stat& st, const Osx::OsxInfo& info);
void verify(const Fspath::Fspath& fspath, const Path::Path& path, const struct stat& st, const Props& p);

bool sameModTime(const Props& p, const Props& q);
Uutil::FileSize length(const Props& p);
Props withLength(const Props& p, Uutil::FileSize size);
double modTimeValue(const Props& p);
Props withModTime(const Props& p, double t);
std::int64_t permBits(const Props& p);

// Seconds of a status time, with the sub-second part.
double statMtime(const struct stat& st);
double statCtime(const struct stat& st);

}  // namespace Props

namespace Marshal {

// Stored as the variant of its three alternatives.
template <>
struct Traits<Props::AccountId> {
  using Stored = std::variant<Props::Unsynced, Props::ByName, Props::ByNumber>;
  static void write(Writer& w, const Props::AccountId& a);
  static void read(Reader& r, Props::AccountId& a);
};

// A modification time that is no number of seconds (NaN, infinite, out of range) is
// damage, refused as the value is read.
template <>
struct Traits<Props::ModTime> : VariantTraits<Props::ModTime> {
  static void read(Reader& r, Props::ModTime& t) {
    VariantTraits<Props::ModTime>::read(r, t);
    if (!Props::Time::representable(Props::Time::value(t))) fail("input_value: modification time out of range");
  }
};

}  // namespace Marshal
