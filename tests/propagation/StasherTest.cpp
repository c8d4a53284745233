/*
 * Runs the backup and stash calls of Stasher on real temporary directories and compares the
 * resulting trees, contents and error texts. The fixture puts the preferences in a known state
 * through guards, and a test lays its own guards over them, which end before the fixture's do.
 * Stasher reads those shared preferences when it is called, so a guard has to be in place before
 * the call it is meant to affect. Some tests call setupBackups first because it checks and
 * rewrites preferences; the others go straight to removing, stashing or looking up a version.
 * Files::renameLocal is used where a failed backup must also stop the replacement.
 */
#include "propagation/Stasher.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fs/Fileinfo.h"
#include "fs/Os.h"
#include "propagation/Files.h"
#include "propagation/PropagationTestSupport.h"
#include "startup/Globals.h"
#include "support/TestSupport.h"

namespace {

using namespace PropagationTest;
using TestSupport::PrefGuard;

// Sets an environment variable for the life of the object.
class EnvGuard {
 public:
  // A value of nullopt means the variable is absent during the guard's life, which is not the same
  // as set to an empty string.
  EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before the environment changes, since setenv and unsetenv may
    // invalidate the pointer getenv returned.
    if (const char* old = ::getenv(name)) saved_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // A variable that was absent before is removed again, not left behind as an empty one.
  ~EnvGuard() {
    if (saved_)
      ::setenv(name_, saved_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the callers here pass string
  // literals.
  const char* name_;
  std::optional<std::string> saved_;
};

Pred::PatternList patterns(std::vector<std::string> p) { return Pred::PatternList(std::move(p)); }

// Every backup preference and the ignore list restored after each test; backups of
// every path by default, in the replica itself.
class StasherTest : public ::testing::Test {
 protected:
  // Both variables take precedence over the backupdir preference, so a value inherited from the
  // shell would send central backups to a directory the tests do not look at.
  EnvGuard backupEnv{"DUPLIABACKUPDIR", std::nullopt};
  EnvGuard mirrorEnv{"DUPLIAMIRRORDIR", std::nullopt};
  PrefGuard<std::string> location{Stasher::backuplocation, "local"};
  PrefGuard<Pred::PatternList> backup{Pred::preference(Stasher::backup), patterns({"Name *"})};
  PrefGuard<Pred::PatternList> backupnot{Pred::preference(Stasher::backupnot), patterns({})};
  PrefGuard<Pred::PatternList> current{Pred::preference(Stasher::backupcurrent), patterns({})};
  PrefGuard<Pred::PatternList> currentnot{Pred::preference(Stasher::backupcurrentnot), patterns({})};
  // setupBackups adds its own patterns to this list, so it needs restoring even after tests that
  // never set it themselves.
  PrefGuard<Pred::PatternList> ignore{Pred::preference(Globals::ignore), patterns({})};
  PrefGuard<std::string> prefix{Stasher::backupprefix, ".bak.$VERSION."};
  PrefGuard<std::string> suffix{Stasher::backupsuffix, ""};
  PrefGuard<std::string> dir{Stasher::backupdir, ""};
  PrefGuard<int> max{Stasher::maxbackups, 2};
  PrefGuard<bool> old{Stasher::backups, false};

  // Passes the same root and path for both pairs of arguments. The object is gone afterwards, so a
  // test that removes it twice has to create it again in between.
  void remove(const Replica& r, const std::string& p) {
    Stasher::removeAndBackupAsAppropriate(r.fspath(), P(p), r.fspath(), P(p));
  }
  // Describes the contents at the moment of the call, so it has to be taken before the file is
  // overwritten or removed.
  static Fingerprint::FullFingerprint fingerprint(const Replica& r, const std::string& p) {
    return Os::fingerprintFile(r.fspath(), P(p), Fileinfo::query(false, r.fspath(), P(p)));
  }

  // The second directory plays a part only in tests that point backupdir or an environment
  // variable at it, or that check it stayed empty.
  Replica replica, central;
};

// Deletes the same path four times with contents v1 to v4. A limit of 0 still keeps one backup,
// the same as a limit of 1.
TEST_F(StasherTest, RotationKeepsMaxbackupsVersionsNewestFirst) {
  struct Case {
    int maxbackups;
    std::vector<std::string> kept;  // a/ after four deletions of a/b
  };
  const std::vector<Case> cases = {
      {0, {"a/.bak.001.b"}},
      {1, {"a/.bak.001.b"}},
      {2, {"a/.bak.001.b", "a/.bak.002.b"}},
      {3, {"a/.bak.001.b", "a/.bak.002.b", "a/.bak.003.b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("maxbackups " + std::to_string(c.maxbackups));
    // Covers the fixture's value of 2 for this round only.
    PrefGuard m(Stasher::maxbackups, c.maxbackups);
    Replica r;
    r.dir("a");
    for (int i = 1; i <= 4; ++i) {
      r.file("a/b", "v" + std::to_string(i));
      remove(r, "a/b");
      EXPECT_FALSE(r.exists("a/b"));
    }
    EXPECT_EQ(r.tree("a"), c.kept);
    // Index k stands for version k + 1. With a limit of 3, versions 001, 002 and 003 hold v4, v3
    // and v2, and v1 has been dropped.
    for (size_t k = 0; k < c.kept.size(); ++k) EXPECT_EQ(r.read(c.kept[k]), "v" + std::to_string(4 - k));
  }
}

// The second removal finds a non-empty .bak.001.d in its way. A plain rename cannot replace such a
// directory, so the old backup has to be deleted with its contents first.
TEST_F(StasherTest, DirectoriesRotateOverOlderDirectoryBackups) {
  PrefGuard m(Stasher::maxbackups, 1);
  for (int i = 1; i <= 2; ++i) {
    replica.dir("d");
    replica.file("d/f" + std::to_string(i), "x");
    remove(replica, "d");
  }
  // Having f2 without f1 shows that the older backup was replaced and not merged with the newer
  // one.
  EXPECT_EQ(replica.tree(), (std::vector<std::string>{".bak.001.d/", ".bak.001.d/f2"}));
}

// A match in backupnot wins over the fixture's "Name *" in backup, so the file goes without
// leaving a copy.
TEST_F(StasherTest, PathsOutsideTheBackupPatternsAreOnlyRemoved) {
  PrefGuard n(Pred::preference(Stasher::backupnot), patterns({"Name *.o"}));
  replica.file("x.o", "object");
  remove(replica, "x.o");
  // Removing a path that does not exist is accepted silently.
  remove(replica, "missing");
  EXPECT_TRUE(replica.tree().empty());
}

// The parents a/ and a/deep/ are made in the central tree as needed, and the version goes into the
// last name only. The replica keeps its own directories, since just the file was removed.
TEST_F(StasherTest, CentralBackupsKeepTheReplicaPathUnderTheBackupDirectory) {
  PrefGuard l(Stasher::backuplocation, std::string("central"));
  PrefGuard d(Stasher::backupdir, central.at(""));
  replica.dir("a");
  replica.dir("a/deep");
  replica.file("a/deep/f", "one");
  remove(replica, "a/deep/f");
  EXPECT_EQ(central.tree(), (std::vector<std::string>{"a/", "a/deep/", "a/deep/.bak.001.f"}));
  EXPECT_EQ(central.read("a/deep/.bak.001.f"), "one");
  EXPECT_EQ(replica.tree(), (std::vector<std::string>{"a/", "a/deep/"}));
}

// Sources are added from the weakest to the strongest while the earlier ones stay set, so each
// check proves that the new source wins over those before it: program directory, backupdir,
// DUPLIAMIRRORDIR, DUPLIABACKUPDIR.
TEST_F(StasherTest, BackupDirectoryComesFromTheEnvironmentThenThePreference) {
  Replica other;
  EXPECT_EQ(Stasher::backupDirectory().str(), Os::fileInProgramDir("backup").str());
  PrefGuard d(Stasher::backupdir, central.at(""));
  EXPECT_EQ(Stasher::backupDirectory().str(), central.fspath().str());
  {
    EnvGuard e("DUPLIAMIRRORDIR", other.at(""));
    EXPECT_EQ(Stasher::backupDirectory().str(), other.fspath().str());
    EnvGuard f("DUPLIABACKUPDIR", replica.at(""));
    EXPECT_EQ(Stasher::backupDirectory().str(), replica.fspath().str());
  }
}

// The version is padded to three digits but never cut, so 12 gives 012 and 1234 stays 1234. A
// directory part in the prefix is placed below the directory of the path itself, and a backslash
// in it counts as a separator.
TEST_F(StasherTest, NamesFollowPrefixAndSuffix) {
  struct Case {
    std::string prefix, suffix, path;
    int version;
    std::string name;
  };
  const std::vector<Case> cases = {
      {".bak.$VERSION.", "", "docs/a.txt", 1, "docs/.bak.001.a.txt"},
      {".bak.$VERSION.", "", "a", 12, ".bak.012.a"},
      {".bak.$VERSION.", "", "a", 1234, ".bak.1234.a"},
      {"", "$VERSION", "x", 1, "x001"},
      {"bak-", ".$VERSION~", "d/a", 2, "d/bak-a.002~"},
      {"$VERSION-", "", "a", 3, "003-a"},
      {"old/.bak.$VERSION.", "", "docs/a.txt", 1, "docs/old/.bak.001.a.txt"},
      {"old\\sub/v$VERSION.", "", "a", 1, "old/sub/v001.a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix + " | " + c.suffix);
    PrefGuard p(Stasher::backupprefix, c.prefix);
    PrefGuard s(Stasher::backupsuffix, c.suffix);
    EXPECT_EQ(Stasher::backupName(P(c.path), c.version).str(), c.name);
  }
  // The stash is version 0. Locally it needs a decorated name because the live file already has
  // the plain one; in a central tree it takes the plain path.
  EXPECT_EQ(Stasher::stashName(P("d/a")).str(), "d/.bak.000.a");
  PrefGuard l(Stasher::backuplocation, std::string("central"));
  EXPECT_EQ(Stasher::stashName(P("d/a")).str(), "d/a");
}

// Each row breaks one rule. The tag is counted over prefix and suffix together, so one in each is
// already a repetition.
TEST_F(StasherTest, ConfigurationErrorsStopTheRun) {
  const std::string repeated = "The tag $VERSION should only appear once in the backups(prefix|suffix) preferences.";
  const std::string missing = "Either backupprefix or backupsuffix must contain $VERSION";
  struct Case {
    std::string prefix, suffix, location, message;
  };
  const std::vector<Case> cases = {
      {".$VERSION.", "$VERSION", "local", repeated},
      {"$VERSION$VERSION", "", "local", repeated},
      {".bak.", "", "local", missing},
      {"../up/.bak.$VERSION.", "", "local",
       "The directory part of the backupprefix preference ('../up/.bak.$VERSION.') must be a relative path of "
       "plain names, such as 'old/' in 'old/.bak.$VERSION.'"},
      {".bak.$VERSION.", "", "elsewhere", "backuplocation preference should be set to 'central' or 'local'."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix + " | " + c.suffix + " | " + c.location);
    PrefGuard p(Stasher::backupprefix, c.prefix);
    PrefGuard s(Stasher::backupsuffix, c.suffix);
    PrefGuard l(Stasher::backuplocation, c.location);
    EXPECT_EQ(TestSupport::fatalText([] { Stasher::setupBackups(); }), c.message);
  }
  // A wrong location is also caught when setupBackups has not run, by the calls that need it.
  PrefGuard l(Stasher::backuplocation, std::string("elsewhere"));
  replica.file("f", "x");
  EXPECT_EQ(TestSupport::fatalText([&] { remove(replica, "f"); }),
            "backuplocation preference should be set to 'central' or 'local'.");
  // The lookup has its own wording, without quotes around the two values, so the texts cannot
  // share one constant.
  EXPECT_EQ(TestSupport::fatalText([&] { Stasher::getRecentVersion(replica.fspath(), P("f"), fingerprint(replica, "f")); }),
            "backuplocation preference should be set to central or local.");
  // The file is still there, so the removal failed before it touched anything.
  EXPECT_TRUE(replica.exists("f"));
}

// setupBackups translates the old switch into the new preferences: the backup list becomes "Name
// *" and the location is forced from central to local.
TEST_F(StasherTest, OldBackupsPreferenceMeansEverythingLocally) {
  // The fixture's non-empty list together with the old switch would be the conflict tested at the
  // end, so it is emptied first.
  PrefGuard b(Pred::preference(Stasher::backup), patterns({}));
  PrefGuard l(Stasher::backuplocation, std::string("central"));
  PrefGuard o(Stasher::backups, true);
  Stasher::setupBackups();
  EXPECT_EQ(Pred::preference(Stasher::backup).get(), patterns({"Name *"}));
  EXPECT_EQ(Stasher::backuplocation.get(), "local");
  // A second root of the same host goes through the same set-up.
  Stasher::setupBackups();

  // The second set-up above passed with a filled backup list because the first one had turned the
  // old switch off. Turning it on again brings both into force, which is an error.
  PrefGuard again(Stasher::backups, true);
  EXPECT_EQ(TestSupport::fatalText([] { Stasher::setupBackups(); }),
            "Both old 'backups' preference and new 'backup' preference are set!");
}

// The ignore pattern follows prefix and suffix literally: brackets and parentheses in them have no
// special meaning, and the version must be digits, though not exactly three. With a directory in
// the prefix, the directory is ignored as a whole, at any depth, and a backup-like name outside it
// is not.
TEST_F(StasherTest, BackupNamesAreIgnoredAndOtherNamesAreNot) {
  struct Case {
    std::string prefix, suffix;
    std::vector<std::string> ignored, kept;
  };
  const std::vector<Case> cases = {
      {".bak.$VERSION.", "", {".bak.001.a", "d/.bak.000.a.txt", "d/e/.bak.12.x", "f.duplia.bak"},
       {"a", "foo.bak.001.x", ".bak.x.a", "d/.bak.001"}},
      {"", "~$VERSION", {"a~001", "d/a.txt~002"}, {"a~", "a~x1", "a"}},
      {"(v)[$VERSION]", "", {"(v)[001]a"}, {"(v)[x]a", "v001a"}},
      {"old/.bak.$VERSION.", "", {"old", "d/old"}, {"bold", "d/older", "d/.bak.001.a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix + " | " + c.suffix);
    PrefGuard p(Stasher::backupprefix, c.prefix);
    PrefGuard s(Stasher::backupsuffix, c.suffix);
    // Starts every case from one user pattern, so what the previous case added cannot hide a
    // missing pattern in this one.
    PrefGuard i(Pred::preference(Globals::ignore), patterns({"Name keep-me"}));
    Stasher::setupBackups();
    Stasher::setupBackups();
    // Set-up ran twice, yet each added pattern appears once, ahead of the user's own.
    EXPECT_EQ(Pred::preference(Globals::ignore).get(),
              patterns({Stasher::backupIgnorePattern(), "Name *.duplia.bak", "Name keep-me"}));
    for (const std::string& n : c.ignored) EXPECT_TRUE(Globals::shouldIgnore(P(n))) << n;
    for (const std::string& n : c.kept) EXPECT_FALSE(Globals::shouldIgnore(P(n))) << n;
  }
}

// Set-up makes a backup directory that does not exist yet, and stops the run when it cannot.
TEST_F(StasherTest, SetupCreatesTheCentralDirectory) {
  PrefGuard l(Stasher::backuplocation, std::string("central"));
  PrefGuard d(Stasher::backupdir, central.at("made"));
  Stasher::setupBackups();
  EXPECT_TRUE(central.isDir("made"));
  // The path leads below a name that becomes a regular file on the next line, so no directory can
  // be made there. Only the path is looked for in the message, not its full wording.
  PrefGuard bad(Stasher::backupdir, central.at("made/../file/below"));
  central.file("file", "not a directory");
  EXPECT_NE(TestSupport::fatalText([] { Stasher::setupBackups(); }).find("file/below"), std::string::npos);
}

// The backup directory of a/b cannot be made (a file stands where a directory of the
// central tree must go): the replaced version stays in place and the new one is not
// installed.
TEST_F(StasherTest, UnwritableLocationFailsBeforeAnythingIsReplaced) {
  PrefGuard l(Stasher::backuplocation, std::string("central"));
  PrefGuard d(Stasher::backupdir, central.at(""));
  central.file("a", "in the way");
  replica.dir("a");
  replica.file("a/b", "old");
  replica.file("a/new", "new");
  // The names given are relative to a, yet the message must name the path from the root of the
  // replica, a/b.
  std::string text = TestSupport::transientText([&] {
    Files::renameLocal(replica.fspath(), Fspath::concat(replica.fspath(), P("a")), P("new"), P("b"));
  });
  EXPECT_EQ(text, "Cannot keep a backup of a/b: the backup location " + central.at("a") +
                      " cannot be written (not a directory).\nNothing was replaced. Give the directory write "
                      "permission, or choose another place with the backuplocation or backupdir preference.");
  EXPECT_EQ(replica.read("a/b"), "old");
  EXPECT_EQ(replica.read("a/new"), "new");

  // The same for a directory, which is replaced in two steps.
  replica.dir("a/dnew");
  replica.dir("a/d");
  replica.file("a/d/f", "old");
  TestSupport::transientText([&] {
    Files::renameLocal(replica.fspath(), Fspath::concat(replica.fspath(), P("a")), P("dnew"), P("d"));
  });
  EXPECT_EQ(replica.read("a/d/f"), "old");
  EXPECT_TRUE(replica.isDir("a/dnew"));
  struct stat st;
  // The two-step replacement writes a commit log while it is under way; its absence shows that the
  // backup failed before the first step.
  EXPECT_NE(::lstat(Files::commitLogFile().c_str(), &st), 0);
}

// A temporary directory on another file system, where rename cannot go.
class OtherFileSystem {
 public:
  // mkdtemp writes the final name into the array, which is why it is not a string literal. On
  // failure the path stays empty and the test is skipped.
  OtherFileSystem() {
    char templ[] = "/dev/shm/duplia-stasher-XXXXXX";
    if (::mkdtemp(templ)) path_ = templ;
  }
  ~OtherFileSystem() {
    // After a failed creation there is nothing to delete, and remove_all is not called with an
    // empty path.
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Compares device numbers; a path that cannot be examined gives false.
bool sameFileSystem(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

// rename fails between file systems, so the tree has to be copied to the backup place and then
// deleted from the replica.
TEST_F(StasherTest, MoveAcrossFileSystemsFallsBackToACopyOfTheWholeTree) {
  OtherFileSystem other;
  if (other.path().empty() || sameFileSystem(other.path(), replica.at("")))
    GTEST_SKIP() << "needs /dev/shm on a file system other than the temporary directory's";
  PrefGuard l(Stasher::backuplocation, std::string("central"));
  PrefGuard d(Stasher::backupdir, other.path());
  replica.dir("d");
  replica.dir("d/sub");
  replica.file("d/sub/f", "data");
  // A mode unlike the usual default, so that a copy which ignored permissions would be noticed.
  replica.chmod("d/sub/f", 0640);
  replica.link("d/l", "sub/f");
  remove(replica, "d");
  EXPECT_FALSE(replica.exists("d"));
  std::string b = other.path() + "/.bak.001.d";
  EXPECT_EQ(TestSupport::readFile(b + "/sub/f"), "data");
  struct stat st;
  ASSERT_EQ(::lstat((b + "/sub/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // lstat does not follow the link, so this tells a link copied as a link from a copy of its
  // target.
  ASSERT_EQ(::lstat((b + "/l").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  // A single file goes the same way and replaces version 1 when only one is kept.
  PrefGuard m(Stasher::maxbackups, 1);
  replica.file("f", "one");
  remove(replica, "f");
  replica.file("f", "two");
  remove(replica, "f");
  EXPECT_EQ(TestSupport::readFile(other.path() + "/.bak.001.f"), "two");
  EXPECT_FALSE(replica.exists("f"));
}

TEST_F(StasherTest, StashKeepsTheCurrentVersionAndCopiesOnlyWhenItChanged) {
  // Without regular backups, a stash that is replaced is itself kept as a numbered safety backup.
  PrefGuard b(Pred::preference(Stasher::backup), patterns({}));
  PrefGuard c(Pred::preference(Stasher::backupcurrent), patterns({"Name *"}));
  PrefGuard l(Stasher::backuplocation, std::string("central"));
  PrefGuard d(Stasher::backupdir, central.at(""));
  PrefGuard i(Pred::preference(Globals::ignore), patterns({"Name *.tmp"}));
  replica.dir("d");
  replica.file("d/f", "one");
  replica.file("d/skip.tmp", "ignored");
  replica.link("d/l", "f");
  // With false as first argument nothing is stored, although the path matches backupcurrent.
  Stasher::stashCurrentVersion(false, replica.fspath(), P("d"));
  EXPECT_TRUE(central.tree().empty());
  Stasher::stashCurrentVersion(true, replica.fspath(), P("d"));
  // The ignored d/skip.tmp is left out when a whole directory is stashed.
  EXPECT_EQ(central.tree(), (std::vector<std::string>{"d/", "d/f", "d/l"}));
  EXPECT_EQ(central.read("d/f"), "one");
  EXPECT_EQ(central.linkTarget("d/l"), "f");

  struct stat before, after;
  ASSERT_EQ(::lstat(central.at("d/f").c_str(), &before), 0);
  Stasher::stashCurrentVersion(true, replica.fspath(), P("d/f"));
  ASSERT_EQ(::lstat(central.at("d/f").c_str(), &after), 0);
  // The same inode means the unchanged stash was left alone and no new file was put in its place.
  EXPECT_EQ(before.st_ino, after.st_ino);

  // A changed version pushes the old stash to a safety backup.
  replica.file("d/f", "two");
  Stasher::stashCurrentVersion(true, replica.fspath(), P("d/f"));
  EXPECT_EQ(central.read("d/f"), "two");
  EXPECT_EQ(central.read("d/.bak.001.f"), "one");
  // Safety backups rotate like backups, up to maxbackups.
  for (const char* v : {"three", "four"}) {
    replica.file("d/f", v);
    Stasher::stashCurrentVersion(true, replica.fspath(), P("d/f"));
  }
  // After "three" the versions were two and one; "four" pushes three to 001 and two to 002, and
  // one falls off at the limit of 2.
  EXPECT_EQ(central.read("d/.bak.001.f"), "three");
  EXPECT_EQ(central.read("d/.bak.002.f"), "two");
  EXPECT_FALSE(central.exists("d/.bak.003.f"));

  // With regular backups the old stash is simply replaced.
  PrefGuard b2(Pred::preference(Stasher::backup), patterns({"Name *"}));
  replica.file("d/f", "five");
  Stasher::stashCurrentVersion(true, replica.fspath(), P("d/f"));
  EXPECT_EQ(central.read("d/f"), "five");
  // Still "three": the replaced stash "four" was not rotated in, since the path now matches the
  // backup list.
  EXPECT_EQ(central.read("d/.bak.001.f"), "three");

  // As with backupnot, the excluding list wins over "Name *" in backupcurrent.
  PrefGuard n(Pred::preference(Stasher::backupcurrentnot), patterns({"Name g"}));
  replica.file("d/g", "x");
  Stasher::stashCurrentVersion(true, replica.fspath(), P("d/g"));
  EXPECT_FALSE(central.exists("d/g"));
}

TEST_F(StasherTest, KeepCopyAsBackupLeavesTheObjectAndRotates) {
  // The call makes its copy even with an empty backup list, so it does not depend on the patterns.
  PrefGuard b(Pred::preference(Stasher::backup), patterns({}));
  for (const char* v : {"one", "two"}) {
    replica.file("f", v);
    Stasher::keepCopyAsBackup(replica.fspath(), P("f"));
  }
  EXPECT_EQ(replica.read("f"), "two");
  EXPECT_EQ(replica.read(".bak.001.f"), "two");
  EXPECT_EQ(replica.read(".bak.002.f"), "one");
  // A missing object is no error and must not rotate the existing backups, which the listing below
  // confirms.
  Stasher::keepCopyAsBackup(replica.fspath(), P("missing"));
  EXPECT_EQ(replica.tree(), (std::vector<std::string>{".bak.001.f", ".bak.002.f", "f"}));
}

// The stash sits beside the live file, under the name stashName gives for the local location.
TEST_F(StasherTest, LocalStashIsVersionZeroInTheReplica) {
  PrefGuard c(Pred::preference(Stasher::backupcurrent), patterns({"Name *"}));
  replica.file("f", "one");
  Stasher::stashCurrentVersion(true, replica.fspath(), P("f"));
  EXPECT_EQ(replica.read(".bak.000.f"), "one");
}

TEST_F(StasherTest, RecentVersionIsFoundByFingerprintUpToMaxbackups) {
  PrefGuard b(Pred::preference(Stasher::backup), patterns({}));
  PrefGuard c(Pred::preference(Stasher::backupcurrent), patterns({"Name *"}));
  PrefGuard m(Stasher::maxbackups, 2);
  // Index i holds the fingerprint of version v(i + 1), so found(3) asks for v4 and found(0) for
  // v1.
  std::vector<Fingerprint::FullFingerprint> prints;
  for (const char* v : {"v1", "v2", "v3", "v4"}) {
    replica.file("f", v);
    prints.push_back(fingerprint(replica, "f"));
    Stasher::stashCurrentVersion(true, replica.fspath(), P("f"));
  }
  // Stash v4; v3 at version 1 (safety backup); older ones gone.
  auto found = [&](int i) { return Stasher::getRecentVersion(replica.fspath(), P("f"), prints[i]); };
  ASSERT_TRUE(found(3));
  EXPECT_EQ(found(3)->str(), replica.at(".bak.000.f"));
  ASSERT_TRUE(found(2));
  EXPECT_EQ(found(2)->str(), replica.at(".bak.001.f"));
  // v1 was rotated out: four stashes leave room for the current one and two safety backups.
  EXPECT_FALSE(found(0));

  // Version 2 is looked at, version 3 is not.
  replica.file(".bak.002.f", "v1");
  replica.file(".bak.003.f", "v2");
  // v1 is found in a file written by hand, so the match rests on contents and not on how the
  // backup was made.
  EXPECT_TRUE(found(0));
  // v2 now exists only as version 3, beyond the limit of 2, so the search ends before reaching it.
  EXPECT_FALSE(found(1));
}

}  // namespace
