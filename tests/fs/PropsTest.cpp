/*
 * Exercises the file properties that are compared, described, hashed and applied: permissions,
 * owner and group, modification time, and type and creator. The parts are tested alone first, then
 * combined in a whole Props record. Process-wide preferences decide what counts as synchronized,
 * so the fixture sets them to fixed values and restores them later. Tests of applying change real
 * files in a temporary directory and look at them again with stat. Those on ownership change
 * owners freely and expect daemon to be 1 and bin to be 2, so they need the matching privileges
 * and accounts.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fs/Osx.h"
#include "fs/Props.h"
#include "paths/Fspath.h"
#include "paths/Path.h"
#include "startup/Util.h"
#include "support/TestSupport.h"

namespace {

using Props::AccountId;
using Props::ByName;
using Props::ByNumber;
using Props::ModTime;
using Props::Permissions;
using Props::Synchronized;
using Props::Unsynced;
using Props::Unsynchronized;

using TestSupport::transientText;

// Every test starts from the defaults and leaves them as it found them.
class PropsTest : public ::testing::Test {
 protected:
  // These initialisers run when the fixture object is built, before SetUp overwrites the
  // preferences, so they catch the values to be restored.
  int savedPerms = Props::perms.get();
  bool savedOwner = Props::owner.get(), savedGroup = Props::group.get(), savedTimes = Props::times.get(),
       savedNumeric = Props::numericIds.get(), savedRsrc = Osx::rsrcEnabled();
  Util::OsType savedOs = Util::osType();
  // Must stay ahead of root: members are initialised in declaration order, and root is made from
  // this directory's path.
  TestSupport::TempDir dir;
  Fspath::Fspath root = Fspath::localString2fspath(dir.path());

  // 01777 covers the nine access bits and the sticky bit but not set-uid or set-gid. Many expected
  // masks below come from this value.
  void SetUp() override {
    Props::perms.set(01777);
    Props::owner.set(false);
    Props::group.set(false);
    Props::times.set(false);
    Props::numericIds.set(false);
  }
  // The account caches are cleared as well, so names looked up in one test don't answer for the
  // next. Resource fork support is restored here although SetUp leaves it alone, because one test
  // changes it.
  void TearDown() override {
    Props::perms.set(savedPerms);
    Props::owner.set(savedOwner);
    Props::group.set(savedGroup);
    Props::times.set(savedTimes);
    Props::numericIds.set(savedNumeric);
    Osx::setRsrcEnabled(savedRsrc);
    Util::setOsType(savedOs);
    Props::clearAccountCaches();
  }

  // The mode is set with chmod because the mode at creation would be filtered by the umask. The
  // contents are four bytes long, which the test of fromStat counts on.
  std::string file(const std::string& name, mode_t mode = 0644) {
    std::string p = dir / name;
    TestSupport::writeFile(p, "data");
    chmod(p.c_str(), mode);
    return p;
  }
  // On failure the test goes on with a zeroed struct, so later comparisons fail too instead of
  // reading undefined data.
  static struct stat statOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st;
  }
  // Makes a stat result without a file, so exact times can be tried without depending on a file
  // system. The cast drops the fraction: 1700000000.5 is stored as 1700000000.
  static struct stat withMtime(double t) {
    struct stat st {};
    st.st_mode = S_IFREG | 0644;
    st.st_mtim.tv_sec = static_cast<time_t>(t);
    return st;
  }
};

// ---------------------------------------------------------------- permissions

TEST_F(PropsTest, PermissionTextsFollowTheSynchronizedMask) {
  // Permissions are a pair of bits and a mask of known bits, where -1 means that all are known.
  // With the preference 0755 and bits 0644, the write bits of group and others fall outside the
  // preference, which gives "rw-r?-r?-". If the preference is just 0200, the text shrinks to
  // "read-write" or "read-only", judged by the owner's write bit. A zero mask wins over both
  // views: nothing is known.
  const struct {
    int pm;
    Permissions p;
    const char* describe;
    const char* describeSynced;
  } cases[] = {
      {01777, {0644, -1}, "rw-r--r--", "rw-r--r--"},
      {01777, {01755, -1}, "trwxr-xr-x", "trwxr-xr-x"},
      {0777, {01755, -1}, "rwxr-xr-x", "trwxr-xr-x"},          // sticky bit outside the mask: nothing
      {0755, {0644, -1}, "rw-r?-r?-", "rw-r--r--"},              // bits outside the mask print "?"
      {01777, {0644, 0700}, "rw-r--r--", "rw-??????"},           // describeSynced judges by the pair's own mask
      {01777, {0644, 0}, "unknown permissions", "unknown permissions"},
      {0200, {0644, -1}, "read-write", "rw-r--r--"},
      {0200, {0444, -1}, "read-only", "r--r--r--"},
  };
  for (const auto& c : cases) {
    Props::perms.set(c.pm);
    EXPECT_EQ(Props::Perm::describe(c.p), c.describe) << std::oct << c.pm << " " << c.p.bits;
    EXPECT_EQ(Props::Perm::describeSynced(c.p), c.describeSynced) << std::oct << c.pm << " " << c.p.bits;
  }
}

TEST_F(PropsTest, PermissionSimilarityNeedsBothMasksToCoverThePreference) {
  // Only bits in the preference 01777 are compared: 04644 and 0644 differ by 04000, which lies
  // outside it, while 0644 and 0664 differ by 020, inside it. With zero masks even equal bits are
  // not similar, because nothing is known about them.
  const struct {
    Permissions a, b;
    bool similar;
  } cases[] = {
      {{0644, -1}, {0644, -1}, true},
      {{04644, -1}, {0644, -1}, true},    // set-uid is not synchronized by default
      {{0644, -1}, {0664, -1}, false},
      {{0644, 0777}, {0644, -1}, false},  // the sticky bit is unknown on one side
      {{0644, 0}, {0644, 0}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Props::Perm::isSimilar(c.a, c.b), c.similar) << std::oct << c.a.bits << "/" << c.a.mask << " "
                                                           << c.b.bits << "/" << c.b.mask;
}

TEST_F(PropsTest, PermissionOverlayChangedPartsAndStrip) {
  // In the first overlay the replaced bits are 0777 & 0070 = 0070. Clearing them in 04755 gives
  // 04705, and 0600 has no group bits to add. The mask of the result is the same 0070.
  Props::perms.set(0777);
  // Only the bits synchronized and known in the second value replace the first's.
  EXPECT_EQ(Props::Perm::overlay({04755, -1}, {0600, 0070}), (Permissions{04705, 0070}));
  EXPECT_EQ(Props::Perm::overlay({0755, -1}, {0600, -1}), (Permissions{0600, 0777}));
  // The mask holds just the bits that differ: 0644 and 0640 differ by 04.
  EXPECT_EQ(Props::Perm::changedParts({0644, -1}, {0640, -1}), (Permissions{0640, 04}));
  // The first value knows only the owner bits, and those agree. The group and other bits do
  // differ, but a difference against unknown bits is not reported, so the mask is 0.
  EXPECT_EQ(Props::Perm::changedParts({0644, 0700}, {0600, -1}), (Permissions{0600, 0}));
  EXPECT_EQ(Props::Perm::stripUnsynced({04755, -1}), (Permissions{04755, 0777}));
  // The hash sees only the meaningful bits.
  EXPECT_EQ(Props::Perm::hashInto({0777, 0700}, 5), Props::Perm::hashInto({0700, 0700}, 5));
  // With the full mask the same two bit patterns must be told apart, so it was the mask that made
  // them equal above.
  EXPECT_NE(Props::Perm::hashInto({0777, 0777}, 5), Props::Perm::hashInto({0700, 0777}, 5));
}

TEST_F(PropsTest, InitPlatformWithWindowsKeepsOnlyTheWriteBitAndDropsAccounts) {
  Props::owner.set(true);
  Props::group.set(true);
  // Without Windows an ordinary mask and the account settings pass through unchanged. The value -1
  // set next is narrowed to 07777, the range of real permission bits.
  Props::initPlatform(false);
  EXPECT_EQ(Props::perms.get(), 01777);
  EXPECT_TRUE(Props::owner.get());
  Props::perms.set(-1);
  Props::initPlatform(false);
  EXPECT_EQ(Props::perms.get(), 07777);
  // With Windows the mask is cut down to the owner's write bit, and owner and group are switched
  // off. The calls change the shared preferences, which TearDown restores.
  Props::initPlatform(true);
  EXPECT_EQ(Props::perms.get(), 0200);
  EXPECT_FALSE(Props::owner.get());
  EXPECT_FALSE(Props::group.get());
  EXPECT_EQ(Props::Perm::describe({0444, -1}), "read-only");
  // The result is an intersection with what was asked for: 0755 contains 0200, so 0200 remains.
  Props::perms.set(0755);
  Props::initPlatform(true);
  EXPECT_EQ(Props::perms.get(), 0200 & 0755);
}

TEST_F(PropsTest, PermissionVerifyReportsBothValues) {
  std::string p = file("f", 0640);
  Fspath::Fspath r = root;
  Path::Path f = Path::fromString("f");
  Props::Perm::verify(r, f, statOf(p), {0640, 0777});
  // The file has 0640, but only the bits in 0700 are checked, and 0640 & 0700 is the wanted 0600.
  Props::Perm::verify(r, f, statOf(p), {0600, 0700});  // group and other bits not asked for
  // Now the bits for others count too: 0644 asks for read access that 0640 lacks. The message
  // gives the wanted value first and the one found second.
  EXPECT_EQ(transientText([&] { Props::Perm::verify(r, f, statOf(p), {0644, 0777}); }),
            "Failed to set permissions of file " + p +
                " to rw-r--r--: the permissions was set to rw-r----- instead");
}

TEST_F(PropsTest, PermissionApplySkipsUnknownMaskOnlyInUpdateMode) {
  std::string p = file("f", 0640);
  Path::Path f = Path::fromString("f");
  // A zero mask in Update mode means there is nothing known to change. Without this rule the bits
  // 0 would take all access from the file.
  Props::Perm::apply(root, f, Props::ApplyMode::Update, {0, 0});
  EXPECT_EQ(statOf(p).st_mode & 07777, 0640u);
  // In Set mode the bits are used as they stand, even with a zero mask, so the file ends up with
  // exactly 0604.
  Props::Perm::apply(root, f, Props::ApplyMode::Set, {0604, 0});
  EXPECT_EQ(statOf(p).st_mode & 07777, 0604u);
  EXPECT_TRUE(Util::startsWith(
      transientText([&] { Props::Perm::apply(root, Path::fromString("missing"), Props::ApplyMode::Set, {0600, -1}); }),
      "Error in setting permissions:\n"));
}

// ---------------------------------------------------------------- owner and group

TEST_F(PropsTest, AccountsAreReadByNameExceptRootAndUnknownNumbers) {
  std::string p = file("f");
  Props::owner.set(true);
  Props::group.set(true);
  // Id 0 is kept as a number even when names are wanted, which fits the rule tested below that a
  // name may not map to account 0. Ids without an account also stay numbers, and the numeric
  // setting turns the name lookup off altogether.
  const struct {
    uid_t uid;
    gid_t gid;
    bool numeric;
    AccountId owner, group;
  } cases[] = {
      {1, 2, false, ByName{"daemon"}, ByName{"bin"}},
      {0, 0, false, ByNumber{0}, ByNumber{0}},
      {1, 2, true, ByNumber{1}, ByNumber{2}},
      {54321, 54322, false, ByNumber{54321}, ByNumber{54322}},  // no such accounts
  };
  for (const auto& c : cases) {
    Props::numericIds.set(c.numeric);
    ASSERT_EQ(chown(p.c_str(), c.uid, c.gid), 0);
    struct stat st = statOf(p);
    EXPECT_EQ(Props::Uid.fromStat(st), c.owner) << c.uid;
    EXPECT_EQ(Props::Gid.fromStat(st), c.group) << c.gid;
  }
  // With the owner setting off the file's id does not matter: the result is Unsynced.
  Props::owner.set(false);
  EXPECT_EQ(Props::Uid.fromStat(statOf(p)), AccountId{Unsynced{}});
}

TEST_F(PropsTest, AccountRulesAndTexts) {
  // With the setting off two different names are similar and nothing is kept, so ownership can't
  // cause a difference.
  Props::owner.set(false);
  EXPECT_TRUE(Props::Uid.isSimilar(ByName{"a"}, ByName{"b"}));
  EXPECT_EQ(Props::Uid.stripUnsynced(ByName{"a"}), AccountId{Unsynced{}});
  Props::owner.set(true);
  EXPECT_FALSE(Props::Uid.isSimilar(ByName{"a"}, ByName{"b"}));
  // Two Unsynced values are not similar once the setting is on: neither side knows its owner, so
  // equality cannot be claimed.
  EXPECT_FALSE(Props::Uid.isSimilar(Unsynced{}, Unsynced{}));
  EXPECT_TRUE(Props::Uid.isSimilar(ByNumber{3}, ByNumber{3}));
  // Equal ids leave nothing to transfer, which is expressed as Unsynced. When they differ, the
  // second value is passed on whole.
  EXPECT_EQ(Props::Uid.changedParts(ByNumber{3}, ByNumber{3}), AccountId{Unsynced{}});
  EXPECT_EQ(Props::Uid.changedParts(ByNumber{3}, ByName{"x"}), AccountId{ByName{"x"}});
  // The text brings its own leading space, so parts can be joined without a separator, and an
  // Unsynced one adds nothing at all.
  EXPECT_EQ(Props::Uid.describe(ByName{"daemon"}), " user=daemon");
  EXPECT_EQ(Props::Gid.describe(ByNumber{12}), " group=12");
  EXPECT_EQ(Props::Gid.describeSynced(Unsynced{}), "");
  // Unsynced hashes as -1, a number as itself and a name through its string hash. The values are
  // spelled out, so a change in the hashing shows up here.
  EXPECT_EQ(Props::Uid.hashInto(Unsynced{}, 9), Uutil::hashCombine(-1, 9));
  EXPECT_EQ(Props::Uid.hashInto(ByNumber{42}, 9), Uutil::hashCombine(42, 9));
  EXPECT_EQ(Props::Uid.hashInto(ByName{"x"}, 9), Uutil::hashCombine(Uutil::hashString("x"), 9));
}

TEST_F(PropsTest, AccountsAreAppliedByNameAndNumber) {
  std::string p = file("f");
  Path::Path f = Path::fromString("f");
  // The owner and group preferences are off at this point. Applying goes by the value it is given,
  // so the ids still change.
  Props::Uid.apply(root, f, ByName{"daemon"});
  Props::Gid.apply(root, f, ByNumber{3});
  EXPECT_EQ(statOf(p).st_uid, 1u);
  EXPECT_EQ(statOf(p).st_gid, 3u);
  Props::Gid.apply(root, f, ByName{"bin"});
  EXPECT_EQ(statOf(p).st_uid, 1u);  // the other id is left alone
  EXPECT_EQ(statOf(p).st_gid, 2u);
  // Unsynced is a request to leave the owner as it is, so the id set above remains.
  Props::Uid.apply(root, f, Unsynced{});
  EXPECT_EQ(statOf(p).st_uid, 1u);
  EXPECT_TRUE(Util::startsWith(transientText([&] { Props::Uid.apply(root, Path::fromString("nope"), ByNumber{2}); }),
                               "Error in setting file ownership:\n"));
}

TEST_F(PropsTest, BadAccountNamesFailBeforeAnythingChanges) {
  std::string p = file("f");
  // Starts from ids that none of the requests below would produce, so a partial change would be
  // visible.
  ASSERT_EQ(chown(p.c_str(), 1, 1), 0);
  Props::Props props = Props::dummy;
  // The owner is valid and would become 2, while the group does not exist. Both names have to be
  // resolved before the first change, or the file would be left half updated.
  props.owner = ByName{"bin"};
  props.group = ByName{"no-such-group-here"};
  EXPECT_EQ(transientText([&] { Props::apply(root, Path::fromString("f"), Props::ApplyMode::Set, props); }),
            "No group no-such-group-here");
  EXPECT_EQ(statOf(p).st_uid, 1u);  // the owner, applied first, was not touched either
  // The dummy record has permission bits 0, and Set mode uses bits whatever the mask. Had the
  // permissions been applied before the failure, the mode would now be 0.
  EXPECT_EQ(statOf(p).st_mode & 07777, 0644u);

  // This name exists, but it maps to user 0. Such a mapping is refused, so a name can't hand a
  // file to the superuser; the group gets the same check below.
  props.owner = ByName{"root"};
  props.group = Unsynced{};
  EXPECT_EQ(transientText([&] { Props::apply(root, Path::fromString("f"), Props::ApplyMode::Set, props); }),
            "Trying to map the non-root user root to user 0");
  props.owner = Unsynced{};
  props.group = ByName{"root"};
  EXPECT_EQ(transientText([&] { Props::apply(root, Path::fromString("f"), Props::ApplyMode::Set, props); }),
            "Trying to map the non-root group root to group 0");
  props.group = Unsynced{};
  props.owner = ByName{"no-such-user-here"};
  EXPECT_EQ(transientText([&] { Props::apply(root, Path::fromString("f"), Props::ApplyMode::Set, props); }),
            "No user no-such-user-here");
  // Checked once after the owner and group failures together: none of them may have left a trace.
  EXPECT_EQ(statOf(p).st_uid, 1u);
  EXPECT_EQ(statOf(p).st_gid, 1u);
}

TEST_F(PropsTest, AccountLookupsAreCachedBothWays) {
  Props::owner.set(true);
  Props::group.set(true);
  // The counter is compared as a difference, so old counts don't matter, but names already cached
  // would make the number too small.
  Props::clearAccountCaches();
  for (int i = 0; i < 50; ++i) {
    std::string p = file("f" + std::to_string(i));
    // The owner alternates between 1 and 2 while the group stays 2. User 2 and group 2 need
    // separate lookups although the number is the same.
    ASSERT_EQ(chown(p.c_str(), 1 + i % 2, 2), 0);
  }
  long before = Props::accountLookups();
  for (int i = 0; i < 50; ++i) {
    struct stat st = statOf(dir / ("f" + std::to_string(i)));
    Props::Uid.fromStat(st);
    Props::Gid.fromStat(st);
  }
  EXPECT_EQ(Props::accountLookups() - before, 3);  // users 1 and 2, group 2
  // A new baseline for the other direction, from name to number. The name daemon costs a lookup
  // again although user 1 was translated above, so the two directions are cached separately.
  before = Props::accountLookups();
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(Props::Uid.numberToSet(ByName{"daemon"}), 1);
    EXPECT_EQ(transientText([] { Props::Gid.numberToSet(ByName{"no-such-group-here"}); }),
              "No group no-such-group-here");
  }
  EXPECT_EQ(Props::accountLookups() - before, 2);  // unknown names are remembered too
}

// ---------------------------------------------------------------- modification time

TEST_F(PropsTest, TimeSimilarityToleratesTheLowestBitAndOneHour) {
  Props::times.set(true);
  // An even start matters: t and t + 1 then differ just in the lowest bit, whereas t + 1 and t + 2
  // fall into different pairs.
  const double t = 1700000000.0;  // even
  // Fractions are dropped before comparing, so t + 0.9 and t + 0.1 match. Exactly one hour either
  // way is accepted as well, but two hours are not. Two unsynchronized times are similar whatever
  // they say, while a mixed pair is not.
  const struct {
    ModTime a, b;
    bool similar;
  } cases[] = {
      {Synchronized{t}, Synchronized{t}, true},
      {Synchronized{t}, Synchronized{t + 1}, true},       // same even pair of seconds
      {Synchronized{t + 1}, Synchronized{t + 2}, false},  // one second apart, different pairs
      {Synchronized{t}, Synchronized{t + 2}, false},
      {Synchronized{t}, Synchronized{t + 3600}, true},
      {Synchronized{t}, Synchronized{t - 3600}, true},
      {Synchronized{t}, Synchronized{t + 7200}, false},
      {Synchronized{t + 0.9}, Synchronized{t + 0.1}, true},
      {Unsynchronized{t}, Unsynchronized{t + 99}, true},
      {Synchronized{t}, Unsynchronized{t}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Props::Time::isSimilar(c.a, c.b), c.similar)
        << Props::Time::value(c.a) - t << " " << Props::Time::value(c.b) - t;
    // Values that count as similar must hash alike, or a comparison by hash would report a change
    // that isSimilar denies. This includes times one hour apart.
    if (c.similar && std::holds_alternative<Synchronized>(c.a) && std::holds_alternative<Synchronized>(c.b)) {
      EXPECT_EQ(Props::Time::hashInto(c.a, 11), Props::Time::hashInto(c.b, 11));
    }
  }
  EXPECT_NE(Props::Time::hashInto(Synchronized{t}, 11), Props::Time::hashInto(Synchronized{t + 2}, 11));
  // An unsynchronized time enters the hash as 0, so its value cannot make two records differ.
  EXPECT_EQ(Props::Time::hashInto(Unsynchronized{t}, 11), Uutil::hashCombine(0, 11));
  Props::times.set(false);
  EXPECT_TRUE(Props::Time::isSimilar(Synchronized{t}, Synchronized{t + 100}));
}

TEST_F(PropsTest, TimeOverlayStripAndChangedParts) {
  Props::times.set(true);
  // The second value decides whether the result is synchronized. Its time is taken only when it
  // is; otherwise the first value's time stays, marked as unsynchronized.
  EXPECT_EQ(Props::Time::overlay(Unsynchronized{1}, Synchronized{2}), ModTime{Synchronized{2}});
  EXPECT_EQ(Props::Time::overlay(Unsynchronized{1}, Unsynchronized{2}), ModTime{Unsynchronized{1}});
  EXPECT_EQ(Props::Time::overlay(Synchronized{1}, Unsynchronized{2}), ModTime{Unsynchronized{1}});
  // 10 and 11 share a pair, so nothing has to be transferred. The result still carries the newer
  // time 11, but as unsynchronized.
  EXPECT_EQ(Props::Time::changedParts(Synchronized{10}, Synchronized{11}), ModTime{Unsynchronized{11}});
  EXPECT_EQ(Props::Time::changedParts(Synchronized{10}, Synchronized{20}), ModTime{Synchronized{20}});
  EXPECT_EQ(Props::Time::stripUnsynced(Synchronized{5}), ModTime{Synchronized{5}});
  Props::times.set(false);
  EXPECT_EQ(Props::Time::stripUnsynced(Synchronized{5}), ModTime{Unsynchronized{5}});
  // The fraction goes first and then the lowest bit: 1001.7 becomes 1001 and then 1000.
  EXPECT_EQ(Props::Time::approximate(1001.7), 1000);
  EXPECT_EQ(Props::Time::approximate(1000.2), 1000);
}

TEST_F(PropsTest, TimeVerifyAcceptsOneSecondAndOneHourOff) {
  Path::Path f = Path::fromString("f");
  const double wanted = 1700000000.0;
  // One second of slack applies around zero and around an hour in both directions, so 3599 and
  // 3601 pass. No file is created, because the stat result is made up and the path is needed just
  // for the message. The 0.5 case is cut to a whole second by withMtime.
  for (double off : {0.0, 1.0, -1.0, 3600.0, -3600.0, 3599.0, -3599.0, 3601.0, -3601.0, 0.5})
    EXPECT_NO_THROW(Props::Time::verify(root, f, withMtime(wanted + off), Synchronized{wanted})) << off;
  // These lie just outside the slack, such as 3602 and -3598, or two hours away. In the string
  // below, / binds more tightly than +, so the path is formed before the pieces are joined.
  for (double off : {2.0, -2.0, 3602.0, -3598.0, 7200.0}) {
    std::string expected = "Failed to set modification time of file " + dir / "f" + " to " +
                           Util::timeToString(wanted) + ": the time was set to " +
                           Util::timeToString(wanted + off) + " instead";
    EXPECT_EQ(transientText([&] { Props::Time::verify(root, f, withMtime(wanted + off), Synchronized{wanted}); }),
              expected)
        << off;
  }
  // A time of 0 is far from the wanted one, but nothing was to be synchronized, so it is not
  // checked.
  EXPECT_NO_THROW(Props::Time::verify(root, f, withMtime(0), Unsynchronized{wanted}));
}

TEST_F(PropsTest, TimeApplySetsBothTimesAndOnlyForSynchronized) {
  std::string p = file("f");
  Path::Path f = Path::fromString("f");
  // The file was just created, so its time is far from 1000. It would be 1000 only if the
  // unsynchronized value had been applied.
  Props::Time::apply(root, f, Unsynchronized{1000});
  EXPECT_NE(statOf(p).st_mtime, 1000);
  Props::Time::apply(root, f, Synchronized{1500000000.25});
  EXPECT_EQ(statOf(p).st_mtime, 1500000000);
  EXPECT_EQ(statOf(p).st_atime, 1500000000);
  // A double near 1.5e9 has steps of about 2.4e-7, and the file system may store less. The
  // tolerance allows for both and still shows that the fraction was kept.
  EXPECT_NEAR(Props::statMtime(statOf(p)), 1500000000.25, 1e-5);
  EXPECT_TRUE(Util::startsWith(transientText([&] { Props::Time::apply(root, Path::fromString("x"), Synchronized{5}); }),
                               "Error in setting modification time:\n"));
}

TEST_F(PropsTest, TimeApplyOnWindowsRestoresTheReadOnlyBits) {
  // Runs the Windows branch on this host. The file is read-only, so besides the time the original
  // mode must be in place afterwards, with no write bit left behind.
  Util::setOsType(Util::OsType::Win32);
  std::string p = file("f", 0444);
  Props::Time::apply(root, Path::fromString("f"), Synchronized{1400000000});
  EXPECT_EQ(statOf(p).st_mtime, 1400000000);
  EXPECT_EQ(statOf(p).st_mode & 07777, 0444u);
  EXPECT_TRUE(Util::startsWith(transientText([&] { Props::Time::apply(root, Path::fromString("x"), Synchronized{5}); }),
                               "Error in setting modification time:\n"));
}

TEST_F(PropsTest, TimeFromStatSynchronizesOnlyRegularFiles) {
  Props::times.set(true);
  // A directory's own time moves when entries are added or removed, so it stays unsynchronized
  // even with the times setting on.
  mkdir((dir / "d").c_str(), 0755);
  struct stat fileSt = statOf(file("f")), dirSt = statOf(dir / "d");
  EXPECT_TRUE(std::holds_alternative<Synchronized>(Props::Time::fromStat(fileSt)));
  EXPECT_TRUE(std::holds_alternative<Unsynchronized>(Props::Time::fromStat(dirSt)));
  Props::times.set(false);
  EXPECT_TRUE(std::holds_alternative<Unsynchronized>(Props::Time::fromStat(fileSt)));
}

// ---------------------------------------------------------------- type and creator

TEST_F(PropsTest, TypeCreatorTexts) {
  // Type and creator are shown as two fields of four characters, padded with spaces: "FAB" gives
  // "AB" with two spaces, a separator and four more. Directories, missing values and blank fields
  // give no text, and bytes after the creator are ignored. Quotes and control characters are
  // escaped. The literal in the last row is split because \x01 would otherwise swallow the B and C
  // as hex digits.
  const struct {
    std::optional<std::string> info;
    const char* text;
  } cases[] = {
      {std::nullopt, ""},
      {"F", ""},
      {"D\x01\x02", ""},
      {"F        ", ""},
      {"FTEXTttxt\x01\x02", " TEXT ttxt"},
      {"FAB", " AB       "},
      {std::string("F\x01" "BC\"EFGH", 9), " \\001BC\\\" EFGH"},
  };
  for (const auto& c : cases) { EXPECT_EQ(Props::TypeCreator::describe(c.info), c.text) << c.info.value_or("none"); }
}

TEST_F(PropsTest, TypeCreatorComparedOnlyWithResourceForks) {
  // With resource forks off, differing values count as similar, so type and creator can't cause a
  // conflict. SetUp does not fix this setting, so the test sets both states itself.
  Osx::setRsrcEnabled(false);
  EXPECT_TRUE(Props::TypeCreator::isSimilar(std::string("FA"), std::string("FB")));
  Osx::setRsrcEnabled(true);
  EXPECT_FALSE(Props::TypeCreator::isSimilar(std::string("FA"), std::string("FB")));
  EXPECT_EQ(Props::TypeCreator::changedParts(std::string("FA"), std::string("FA")), std::nullopt);
  EXPECT_EQ(Props::TypeCreator::changedParts(std::string("FA"), std::string("FB")), std::string("FB"));
}

// ---------------------------------------------------------------- whole records

TEST_F(PropsTest, RecordHashAndSimilarityIgnoreLength) {
  Props::Props a = Props::defaultFile(), b = Props::defaultFile();
  a.length = 5;
  b.length = 500;
  EXPECT_TRUE(Props::isSimilar(a, b));
  EXPECT_EQ(Props::hashInto(a, 0), Props::hashInto(b, 0));
  // Flips the owner's execute bit, which lies inside the mask 01777, so the records must now
  // differ in both comparison and hash.
  b.permissions.bits ^= 0100;
  EXPECT_FALSE(Props::isSimilar(a, b));
  EXPECT_NE(Props::hashInto(a, 0), Props::hashInto(b, 0));
  // The nesting order is fixed: permissions outermost, type/creator innermost.
  int expected = Props::Perm::hashInto(
      a.permissions,
      Props::Uid.hashInto(a.owner, Props::Gid.hashInto(a.group, Props::Time::hashInto(
                                                                     a.modTime, Props::TypeCreator::hashInto(a.finderInfo, 7)))));
  // The seed 7 enters at the type and creator, and each result becomes the seed of the next part
  // outwards. The length has no place in the chain.
  EXPECT_EQ(Props::hashInto(a, 7), expected);
}

TEST_F(PropsTest, RecordDescriptions) {
  Props::owner.set(true);
  const double t = 1600000000;
  // The size is left-aligned in ten columns: 1234 is followed by six spaces, and -1 in the dummy's
  // text by eight.
  Props::Props p{{0640, -1}, ByName{"daemon"}, ByNumber{7}, Synchronized{t}, std::string("FTEXTttxt"), 1234};
  EXPECT_EQ(Props::describe(p),
            "modified on " + Util::timeToString(t) + "  size 1234      rw-r----- user=daemon group=7 TEXT ttxt");
  EXPECT_EQ(Props::describeSynced(p),
            "modified at " + Util::timeToString(t) + "  size 1234      rw-r----- user=daemon group=7 TEXT ttxt");
  p.modTime = Unsynchronized{t};
  p.owner = Unsynced{};
  p.permissions.mask = 0700;
  // This view leaves out parts that are not synchronized: the time and owner vanish, and
  // permission bits outside 0700 turn into "?". The size is printed regardless.
  EXPECT_EQ(Props::describeSynced(p), "  size 1234      rw-?????? group=7 TEXT ttxt");
  // The plain description shows a time even though the dummy's is unsynchronized.
  EXPECT_EQ(Props::describe(Props::dummy),
            "modified on " + Util::timeToString(0) + "  size -1        unknown permissions");
}

TEST_F(PropsTest, RecordOverlayAndChangedParts) {
  Props::times.set(true);
  Props::Props p{{0644, -1}, ByNumber{1}, ByNumber{1}, Synchronized{100}, std::nullopt, 10};
  Props::Props q{{0600, 0700}, ByNumber{2}, Unsynced{}, Unsynchronized{200}, std::string("F"), 20};
  // The owner bits of 0600 replace those of 0644, which changes nothing, and the mask shrinks to
  // 01777 & 0700 = 0700. An Unsynced group in the second record overrides the number in the first.
  // The time stays 100 but loses its synchronized state, and the length comes from the second
  // record.
  Props::Props o = Props::overlay(p, q);
  EXPECT_EQ(o.permissions, (Permissions{0644, 0700}));
  EXPECT_EQ(o.owner, AccountId{ByNumber{2}});
  EXPECT_EQ(o.group, AccountId{Unsynced{}});
  EXPECT_EQ(o.modTime, ModTime{Unsynchronized{100}});
  EXPECT_EQ(o.finderInfo, std::string("F"));
  EXPECT_EQ(o.length, 20);

  // Needed for the next step's check on the owner: it should come out Unsynced because the owners
  // are equal, not because the setting is off.
  Props::owner.set(true);
  Props::Props same = p;
  same.length = 99;
  // Only the length differs, and it is not a synchronized property. The result therefore has an
  // empty mask and no ids, but carries the new length 99.
  Props::Props c = Props::changedParts(p, same);
  EXPECT_EQ(c.permissions.mask, 0);
  EXPECT_EQ(c.owner, AccountId{Unsynced{}});
  EXPECT_EQ(c.modTime, ModTime{Unsynchronized{100}});
  EXPECT_EQ(c.length, 99);
}

TEST_F(PropsTest, RecordFromStatAndAccessors) {
  Props::times.set(true);
  std::string p = file("f", 0604);
  // mkdir filters this mode through the umask. 0751 has no write bit for group or others, so the
  // usual umask 022 leaves it as it is.
  mkdir((dir / "d").c_str(), 0751);
  Osx::OsxInfo none{Osx::NoRess{}, "F"};
  Props::Props f = Props::fromStat(statOf(p), none);
  EXPECT_EQ(f.permissions, (Permissions{0604, 01777}));
  // The length is that of the four bytes written by the file helper. A directory gets 0 below,
  // whatever size stat reports for it.
  EXPECT_EQ(f.length, 4);
  EXPECT_TRUE(std::holds_alternative<Synchronized>(f.modTime));
  Props::Props d = Props::fromStat(statOf(dir / "d"), Osx::OsxInfo{Osx::NoRess{}, "D"});
  EXPECT_EQ(d.length, 0);
  EXPECT_EQ(Props::permBits(d), 0751);
  EXPECT_EQ(Props::withLength(d, 77).length, 77);
  // withModTime replaces only a time that is not synchronized.
  EXPECT_EQ(Props::modTimeValue(Props::withModTime(d, 42)), 42);
  // f already has a synchronized time, so 42 is not taken over; the directory's unsynchronized
  // time above was replaced.
  EXPECT_EQ(Props::modTimeValue(Props::withModTime(f, 42)), Props::modTimeValue(f));
  EXPECT_TRUE(Props::sameModTime(f, Props::withLength(f, 0)));
}

TEST_F(PropsTest, DefaultPermissionsFollowTheUmask) {
  // The umask is taken away from 0666 for files and 0777 for directories, and from 0600 and 0700
  // for the owner-only variants. For 027 that gives 0640 and 0750. The odd value 0266 also removes
  // the owner's write bit, so even the owner-only file drops to 0400.
  const struct {
    mode_t umask;
    int file, dir, safeFile, safeDir;
  } cases[] = {{022, 0644, 0755, 0600, 0700}, {027, 0640, 0750, 0600, 0700}, {077, 0600, 0700, 0600, 0700},
               {0266, 0400, 0511, 0400, 0500}};
  // The current umask can be read only by setting another one, so it is replaced here and put back
  // at the end.
  mode_t saved = umask(022);
  for (const auto& c : cases) {
    umask(c.umask);
    Props::computeDefaultPermissions();
    // umask returns the previous value, so this shows what the computation left in force while
    // setting the same value again.
    EXPECT_EQ(umask(c.umask), c.umask);  // read without being changed
    EXPECT_EQ(Props::defaultFilePerms(), c.file) << std::oct << c.umask;
    EXPECT_EQ(Props::defaultDirPerms(), c.dir);
    EXPECT_EQ(Props::safeFilePerms(), c.safeFile);
    EXPECT_EQ(Props::safeDirPerms(), c.safeDir);
    EXPECT_EQ(Props::defaultFile().permissions, (Permissions{c.file, -1}));
    EXPECT_EQ(Props::defaultDir().permissions, (Permissions{c.dir, -1}));
    EXPECT_EQ(Props::safeFile().permissions, (Permissions{c.safeFile, -1}));
  }
  // The umask of the last row, 0266, is still in force and would give 0400. Getting 0600 and 0700
  // shows that the Windows defaults do not depend on it.
  Util::setOsType(Util::OsType::Win32);
  Props::computeDefaultPermissions();
  EXPECT_EQ(Props::defaultFilePerms(), 0600);
  EXPECT_EQ(Props::defaultDirPerms(), 0700);
  // The umask and the OS type must both be back before the last computation, because the defaults
  // are derived from them and stay in effect for later tests.
  umask(saved);
  Util::setOsType(savedOs);
  Props::computeDefaultPermissions();
  // The dummy knows nothing: a zero mask, no ids, an unsynchronized time and length -1, which
  // cannot be mistaken for an empty file. The tests of descriptions and bad account names build on
  // these values.
  Props::Props expectedDummy{{0, 0}, Unsynced{}, Unsynced{}, Unsynchronized{0.0}, std::nullopt, -1};
  EXPECT_EQ(Props::dummy, expectedDummy);
}

TEST_F(PropsTest, PreferencesAreRegisteredWithTheirAliases) {
  EXPECT_TRUE(Prefs::exists("perms"));
  // Both spellings have to be registered: the names are looked up as written, and the test asks
  // for one after the other.
  EXPECT_TRUE(Prefs::exists("numericids"));
  EXPECT_TRUE(Prefs::exists("numericIds"));
  EXPECT_TRUE(Prefs::exists("owner"));
  EXPECT_TRUE(Prefs::exists("group"));
  EXPECT_TRUE(Prefs::exists("times"));
  EXPECT_TRUE(Prefs::exists("pretendwin"));
}

}  // namespace
