/*
 * Exercises the operations on replica files against a real temporary directory: listing, deleting,
 * renaming, links, temporary names and fingerprints, and beside them the program directory, the
 * host name and accepting connections. The tests build a small tree with the fixture's helpers,
 * call an operation and compare its result, or look at the disk directly to see what it did.
 * Process-wide state, such as the system type, the resource fork switch and the environment, is
 * changed for one test and put back by the fixture or by a guard. Expected failures are mostly
 * compared by the text of the exception.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fs/Os.h"
#include "fs/Osx.h"
#include "paths/Fspath.h"
#include "paths/Path.h"
#include "startup/Util.h"
#include "support/TestSupport.h"

namespace {

using Fileinfo::FileKind;

using TestSupport::transientText;

std::vector<std::string> strings(const std::vector<Name::Name>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(n.str());
  return out;
}

bool lexists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

class OsTest : public ::testing::Test {
 protected:
  TestSupport::GlobalSnapshot snapshot;  // the transfer hooks some tests set
  TestSupport::TempDir dir;
  Fspath::Fspath root = Fspath::localString2fspath(dir.path());
  // The process-wide settings are read while the fixture is built, before a test body can change
  // them, and TearDown puts them back even when an assertion ends the body early.
  bool savedRsrc = Osx::rsrcEnabled();
  Util::OsType savedOs = Util::osType();
  bool savedCygwin = Util::isCygwin();

  void TearDown() override {
    Osx::setRsrcEnabled(savedRsrc);
    Util::setOsType(savedOs, savedCygwin);
  }

  static Path::Path p(const std::string& s) { return Path::fromString(s); }
  std::string file(const std::string& name, const std::string& data = "data") {
    std::string f = dir / name;
    TestSupport::writeFile(f, data);
    return f;
  }
  std::string subdir(const std::string& name) {
    std::string d = dir / name;
    EXPECT_EQ(mkdir(d.c_str(), 0755), 0) << d;
    return d;
  }
  // No tag and an empty tag are different requests: without one nothing is removed, while ""
  // matches the end of every temporary name.
  std::vector<std::string> list(const std::string& path = "", std::optional<std::string> tag = std::nullopt) {
    return strings(Os::listChildren(root, p(path), tag));
  }
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

// ---------------------------------------------------------------- listing

TEST_F(OsTest, ListingIsTheReverseOfTheReadingOrder) {
  for (const char* n : {"a", "b", "c", "d", "e", "f"}) file(n);
  subdir("sub");
  std::vector<std::string> reading;
  // The file system chooses the order, so the expected list comes from readdir on the unchanged
  // directory, without the two dot entries, and is then reversed.
  DIR* d = opendir(dir.path().c_str());
  while (struct dirent* e = readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") reading.push_back(e->d_name);
  closedir(d);
  std::reverse(reading.begin(), reading.end());
  EXPECT_EQ(list(), reading);
}

TEST_F(OsTest, MissingDirectoryListsAsEmpty) {
  EXPECT_TRUE(list("missing").empty());
  EXPECT_TRUE(list("missing/deeper").empty());
}

TEST_F(OsTest, ListingErrorsAreTransient) {
  file("plain");
  EXPECT_TRUE(Util::startsWith(transientText([&] { list("plain"); }), "Error in scanning directory:\n"));
}

TEST_F(OsTest, TemporaryFilesAreHiddenAndThoseOfTheGivenTagRemoved) {
  file("x.duplia.tmp");         // no prefix: an ordinary file
  file(".#y.duplia.tmp.keep");  // not the suffix: an ordinary file
  file(".#x.h.duplia.tmp");
  file(".#x.other.duplia.tmp");
  const std::vector<std::string> ordinary{".#y.duplia.tmp.keep", "x.duplia.tmp"};
  // Without a tag nothing is anyone's leftover.
  EXPECT_EQ(sorted(list()), ordinary);
  EXPECT_TRUE(lexists(dir / ".#x.h.duplia.tmp"));

  // The suffix for h is ".h.duplia.tmp", which ends ".#x.h.duplia.tmp" but not
  // ".#x.other.duplia.tmp".
  EXPECT_EQ(sorted(list("", "h")), ordinary);
  EXPECT_FALSE(lexists(dir / ".#x.h.duplia.tmp"));
  EXPECT_TRUE(lexists(dir / ".#x.other.duplia.tmp"));  // another root's: left alone, still not listed

  // The empty tag's suffix ends every temporary name.
  file(".#x.duplia.tmp");
  subdir(".#tree.duplia.tmp");
  file(".#tree.duplia.tmp/inner");
  EXPECT_EQ(sorted(list("", "")), ordinary);
  EXPECT_FALSE(lexists(dir / ".#x.duplia.tmp"));
  EXPECT_FALSE(lexists(dir / ".#tree.duplia.tmp"));
  EXPECT_FALSE(lexists(dir / ".#x.other.duplia.tmp"));
}

TEST_F(OsTest, AppleDoubleCompanionsAreHiddenOnlyWithResourceForks) {
  file("._x");
  file("._");
  file("x");
  Osx::setRsrcEnabled(false);
  EXPECT_EQ(sorted(list()), (std::vector<std::string>{"._", "._x", "x"}));
  Osx::setRsrcEnabled(true);
  EXPECT_EQ(sorted(list()), (std::vector<std::string>{"._", "x"}));  // "._" is too short to be one
}

// ---------------------------------------------------------------- deleting

TEST_F(OsTest, DeletesReadOnlyTrees) {
  subdir("t");
  subdir("t/a");
  file("t/a/f");
  file("t/g");
  symlink("/nonexistent", (dir / "t/a/l").c_str());
  chmod((dir / "t/a/f").c_str(), 0400);
  chmod((dir / "t/a").c_str(), 0500);
  // For a user other than root, entries cannot be removed from a directory without write
  // permission, so deletion has to restore it on t and t/a first.
  chmod((dir / "t").c_str(), 0500);
  std::vector<std::string> deleted;
  Os::setTransferHooks([&](const Fspath::Fspath&, const Path::Path& path) { deleted.push_back(path.str()); },
                       [](const Fspath::Fspath&, const Path::Path&, const Fspath::Fspath&, const Path::Path&) {});
  Os::deleteRecursively(root, p("t"));
  EXPECT_FALSE(lexists(dir / "t"));
  // Files and directories announce their removal, children first; links do not.
  EXPECT_EQ(sorted(deleted), (std::vector<std::string>{"t", "t/a", "t/a/f", "t/g"}));
  EXPECT_EQ(deleted.back(), "t");
}

TEST_F(OsTest, DeletingALinkToADirectoryRemovesOnlyTheLink) {
  subdir("target");
  file("target/keep");
  // A deletion that followed the link would remove keep and could change the mode of target; both
  // are checked afterwards.
  chmod((dir / "target").c_str(), 0555);
  symlink("target", (dir / "link").c_str());
  Os::deleteRecursively(root, p("link"));
  EXPECT_FALSE(lexists(dir / "link"));
  EXPECT_TRUE(lexists(dir / "target/keep"));
  struct stat st {};
  ::stat((dir / "target").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0555u);  // the target's permissions are untouched
}

TEST_F(OsTest, DeletingOnWindowsLiftsReadOnlyFirst) {
  Util::setOsType(Util::OsType::Win32);
  file("ro");
  // Only the reported system changes. The file system below is still the host's, where unlink does
  // not depend on the file's own mode, so this shows that the Win32 path completes, not that
  // lifting was needed.
  chmod((dir / "ro").c_str(), 0444);
  Os::deleteRecursively(root, p("ro"));
  EXPECT_FALSE(lexists(dir / "ro"));
  Os::deleteRecursively(root, p("ro"));  // absent: nothing to do
}

TEST_F(OsTest, DeletingAFileTakesItsCompanionAlong) {
  Osx::setRsrcEnabled(true);
  file("f");
  // A companion holding only (empty) Finder information.
  std::string companion = std::string("\x00\x05\x16\x07\x00\x02\x00\x00", 8) + std::string(16, '\0') +
                          std::string("\x00\x01\x00\x00\x00\x09\x00\x00\x00\x26\x00\x00\x00\x20", 14) +
                          std::string(32, '\0');
  // The pieces are 8 + 16 + 14 + 32 = 70 bytes. The explicit lengths are needed because the
  // literals contain zero bytes, at which a plain conversion to std::string would stop.
  ASSERT_EQ(companion.size(), 70u);
  file("._f", companion);
  file("._other");
  Os::deleteRecursively(root, p("f"));
  EXPECT_FALSE(lexists(dir / "f"));
  EXPECT_FALSE(lexists(dir / "._f"));
  EXPECT_TRUE(lexists(dir / "._other"));
}

TEST_F(OsTest, DeletingATreeWithAPipeFailsOnThatPath) {
  subdir("t");
  mkfifo((dir / "t/fifo").c_str(), 0600);
  // A pipe is neither file, directory nor link, so deletion stops with an error and leaves it in
  // place.
  EXPECT_EQ(transientText([&] { Os::deleteRecursively(root, p("t")); }),
            "path " + dir / "t/fifo" + " has unknown file type");
  EXPECT_TRUE(lexists(dir / "t/fifo"));
}

// ---------------------------------------------------------------- renaming

TEST_F(OsTest, RenameCallsTheHookAndMovesCompanions) {
  Osx::setRsrcEnabled(true);
  file("a", "A");
  file("._a", "companion of a");
  file("c", "C");
  file("._d", "stale companion");
  std::vector<std::string> renames;
  Os::setTransferHooks([](const Fspath::Fspath&, const Path::Path&) {},
                       [&](const Fspath::Fspath&, const Path::Path& from, const Fspath::Fspath&, const Path::Path& to) {
                         renames.push_back(from.str() + ">" + to.str());
                       });
  Os::renamePath(root, p("a"), root, p("b"));
  EXPECT_EQ(TestSupport::readFile(dir / "b"), "A");
  EXPECT_EQ(TestSupport::readFile(dir / "._b"), "companion of a");
  EXPECT_FALSE(lexists(dir / "._a"));
  Os::renamePath(root, p("c"), root, p("d"));
  EXPECT_EQ(TestSupport::readFile(dir / "d"), "C");
  EXPECT_FALSE(lexists(dir / "._d"));  // the target's old companion does not describe the new file
  // The hook reports the two requested moves. The moves and removals of companions do not pass
  // through it.
  EXPECT_EQ(renames, (std::vector<std::string>{"a>b", "c>d"}));
}

TEST_F(OsTest, RenameWithoutResourceForksLeavesCompanionsAlone) {
  Osx::setRsrcEnabled(false);
  file("a");
  file("._a");
  Os::renamePath(root, p("a"), root, p("b"));
  EXPECT_TRUE(lexists(dir / "._a"));
  EXPECT_FALSE(lexists(dir / "._b"));
  EXPECT_TRUE(Util::startsWith(transientText([&] { Os::renamePath(root, p("missing"), root, p("x")); }),
                               "Error in renaming:\n"));
}

TEST_F(OsTest, RenameUnlessRefusedReturnsAFailedMoveInsteadOfThrowing) {
  file("a");
  EXPECT_FALSE(Os::renameUnlessRefused(root, p("a"), root, p("b")).has_value());
  EXPECT_TRUE(lexists(dir / "b"));
  std::optional<Util::Transient> missing = Os::renameUnlessRefused(root, p("missing"), root, p("x"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(Util::startsWith(missing->text(), "Error in renaming:\nNo such file or directory")) << missing->text();

  // Once the object has moved, a failure with its companion is no refusal.
  Osx::setRsrcEnabled(true);
  file("c");
  file("._c");
  // A non-empty directory stands where the companion of d belongs, so c itself is renamed and the
  // step for its companion then fails. Returning that as a refusal would tell the caller that c
  // had not moved, so it is thrown.
  subdir("._d");
  file("._d/in");
  EXPECT_TRUE(Util::startsWith(transientText([&] { Os::renameUnlessRefused(root, p("c"), root, p("d")); }),
                               "Error in renaming:\n"));
  EXPECT_TRUE(lexists(dir / "d"));

  // Root may move anything: the refusal is produced by an unprivileged child.
  subdir("locked");
  file("locked/f");
  // Lets the child's user pass through the temporary directory, so that the denial comes from
  // locked, where that user has no write permission.
  chmod(dir.path().c_str(), 0755);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The exit code tells the parent what happened: 0 for the expected refusal, 1 if the
    // privileges could not be dropped, 2 for another result, 3 for an exception.
    int code = 1;
    // The group goes first: once setuid has given up root, the process may no longer change it.
    // Both calls need root to begin with.
    if (setgid(65534) == 0 && setuid(65534) == 0) {
      try {
        auto refusal = Os::renameUnlessRefused(root, p("locked/f"), root, p("locked/g"));
        if (refusal && Util::startsWith(refusal->text(), "Error in renaming:\nPermission denied")) code = 0;
        else code = 2;
      } catch (...) {
        code = 3;
      }
    }
    // _exit skips destructors and exit handlers, so the child does not run the fixture's cleanup
    // on the directory it shares with the parent.
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(lexists(dir / "locked/f"));
}

// ---------------------------------------------------------------- directories and links

TEST_F(OsTest, DirectoriesAndLinks) {
  Props::Props props = Props::defaultDir();
  props.permissions.bits = 0750;
  // A fixed umask makes the outcome independent of the caller's: 0750 & ~022 is still 0750, while
  // a mask of 077 could leave 0700. It is restored right after the call, as it belongs to the
  // whole process.
  mode_t saved = umask(022);
  Os::createDirectory(root, p("d"), props);
  umask(saved);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "d").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_TRUE(Util::startsWith(transientText([&] { Os::createDirectory(root, p("d"), props); }),
                               "Error in creating directory:\n"));

  // readlink cuts a long target silently when its buffer is too small, so the whole text must come
  // back. The "d/../" at the front shows that the target is stored as given, not simplified.
  std::string longTarget(3000, 'x');
  Os::writeSymlink(root, p("l"), "d/../" + longTarget);
  EXPECT_EQ(Os::readSymlink(root, p("l")), "d/../" + longTarget);
  EXPECT_TRUE(Util::startsWith(transientText([&] { Os::writeSymlink(root, p("l"), "x"); }),
                               "Error in writing symbolic link:\n"));
  EXPECT_TRUE(Util::startsWith(transientText([&] { Os::readSymlink(root, p("d")); }),
                               "Error in reading symbolic link:\n"));
  // The link's target does not exist, so exists has to look at the link itself.
  EXPECT_TRUE(Os::exists(root, p("l")));
  EXPECT_FALSE(Os::exists(root, p("nothing")));
}

TEST_F(OsTest, SymlinksAreRefusedOnNativeWindowsOnly) {
  Util::setOsType(Util::OsType::Win32, false);
  EXPECT_EQ(transientText([&] { Os::writeSymlink(root, p("l"), "target"); }), "symlink not supported under Win32");
  EXPECT_FALSE(lexists(dir / "l"));
  Util::setOsType(Util::OsType::Win32, true);
  Os::writeSymlink(root, p("l"), "target");
  EXPECT_TRUE(lexists(dir / "l"));
}

// ---------------------------------------------------------------- temporary names

TEST_F(OsTest, TemporaryNamesCountUpUntilFree) {
  subdir("dir");
  const char* expected[] = {"dir/.#a.txt.duplia.tmp", "dir/.#a.txt..001..duplia.tmp", "dir/.#a.txt..002..duplia.tmp"};
  for (const char* e : expected) {
    Path::Path temp = Os::makeTempPath(root, p("dir/a.txt"), "");
    EXPECT_EQ(temp.str(), e);
    // makeTempPath picks a name that is free on disk, so the file must be created before the next
    // call moves on: "a.txt", "..001." and ".duplia.tmp" join to "a.txt..001..duplia.tmp".
    file(temp.str());
  }
  EXPECT_EQ(Os::tempFileSuffix("abc123"), ".abc123.duplia.tmp");
  EXPECT_EQ(Os::makeTempPath(root, p("a.txt"), "abc123").str(), ".#a.txt.abc123.duplia.tmp");
  file(".#a.txt.abc123.duplia.tmp");
  EXPECT_EQ(Os::makeTempPath(root, p("a.txt"), "abc123").str(), ".#a.txt..001..abc123.duplia.tmp");
  EXPECT_EQ(Os::tempFileSuffix(""), ".duplia.tmp");
}

TEST_F(OsTest, TemporaryNamesRunOutAfterABoundedNumberOfTries) {
  file(".#f.duplia.tmp");
  // Together with the unnumbered name, the numbers 1 to 999 occupy the 1000 candidates.
  for (int i = 1; i < Os::tempPathAttempts; ++i) file(Util::format(".#f..%03d..duplia.tmp", i));
  std::string error = transientText([&] { Os::makeTempPath(root, p("f"), ""); });
  EXPECT_TRUE(Util::startsWith(error, "Could not find an unused temporary name for " + dir / "f" + " after 1000 attempts"))
      << error;
}

TEST_F(OsTest, TemporaryFilesOfARunAreCleanedByTheNextRunWithTheSameTag) {
  Path::Path temp = Os::makeTempPath(root, p("f"), "t1");
  file(temp.str());
  EXPECT_TRUE(list("", "t2").empty());
  EXPECT_TRUE(lexists(dir / temp.str()));
  EXPECT_TRUE(list("", "t1").empty());
  EXPECT_FALSE(lexists(dir / temp.str()));
}

// ---------------------------------------------------------------- program directory and host

class EnvVar {
 public:
  // Sets a variable, or unsets it for a null value, for the guard's lifetime. The old value is
  // copied because setenv may invalidate the pointer from getenv, and an empty optional records
  // that the variable was unset, which differs from empty.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* v = getenv(name)) saved_ = v;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvVar() {
    if (saved_)
      setenv(name_, saved_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST_F(OsTest, ProgramDirComesFromTheEnvironmentOrTheHome) {
  EXPECT_EQ(Os::programDir().str(), TestSupport::testProgramDir());
  subdir("pd");
  {
    EnvVar duplia("DUPLIA", (dir.path() + "/pd/../pd/").c_str());
    EXPECT_EQ(Os::computeProgramDir().str(), dir / "pd");
  }
  {
    EnvVar duplia("DUPLIA", nullptr);
    EnvVar home("HOME", dir.path().c_str());
    EXPECT_EQ(Os::computeProgramDir().str(), dir / ".duplia");  // need not exist yet
  }
}

TEST_F(OsTest, CreatingTheProgramDir) {
  Os::createProgramDir();  // exists already: nothing happens
  Os::createProgramDir(Fspath::localString2fspath(dir / "new"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  file("plain");
  // plain is a file, so nothing can be created below it. This error is Fatal, unlike the Transient
  // ones of the file operations above.
  std::string bad = dir / "plain/sub";
  try {
    Os::createProgramDir(Fspath::localString2fspath(bad));
    FAIL() << "no error";
  } catch (const Util::Fatal& e) {
    EXPECT_TRUE(Util::startsWith(e.text(), "Error in creating duplia directory " + bad + ":\n")) << e.text();
  }
}

TEST_F(OsTest, FilesInTheProgramDirMustBeSingleNames) {
  EXPECT_EQ(Os::fileInProgramDir("default.prf").str(), TestSupport::testProgramDir() + "/default.prf");
  // Empty, nested, parent and absolute names are refused, since they would name the program
  // directory itself or something not directly in it.
  for (const char* bad : {"", "a/b", "..", "/etc/passwd"})
    EXPECT_EQ(transientText([&] { Os::fileInProgramDir(bad); }),
              std::string("Ill-formed name of file in DUPLIA directory: ") + bad);
}

TEST_F(OsTest, LocalHostNameFromTheEnvironmentOrTheSystem) {
  {
    EnvVar name("DUPLIALOCALHOSTNAME", "pretend-host");
    EXPECT_EQ(Os::computeLocalHostName(), "pretend-host");
  }
  EnvVar name("DUPLIALOCALHOSTNAME", nullptr);
  struct utsname u {};
  uname(&u);
  EXPECT_EQ(Os::computeLocalHostName(), u.nodename);
}

// ---------------------------------------------------------------- fingerprints

// Counts the times a file is opened for reading and closed. The system merges identical
// events that have not been read yet, so a busy test drains it often.
class ReadCounter {
 public:
  // Non-blocking, so that count can read until nothing is pending and return instead of waiting.
  explicit ReadCounter(const std::string& path) : fd_(inotify_init1(IN_NONBLOCK)) {
    // This event comes when a descriptor that was not open for writing is closed, so the writes of
    // a test do not add to the count.
    inotify_add_watch(fd_, path.c_str(), IN_CLOSE_NOWRITE);
  }
  ~ReadCounter() { close(fd_); }
  int count() {
    char buffer[65536];
    for (;;) {
      ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      // Events have variable length: a header followed by len bytes of name, so the next one
      // starts after both.
      for (ssize_t i = 0; i < n;) {
        auto* e = reinterpret_cast<struct inotify_event*>(buffer + i);
        if (e->mask & IN_CLOSE_NOWRITE) ++count_;
        i += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
      }
    }
    return count_;
  }

 private:
  int fd_;
  int count_ = 0;
};

void setOldMtime(const std::string& f) {
  struct timeval tv[2] = {{1000000000, 0}, {1000000000, 0}};
  utimes(f.c_str(), tv);
}

TEST_F(OsTest, FingerprintStableOfAQuietFile) {
  std::string f = file("f", "contents");
  setOldMtime(f);
  Fileinfo::Fileinfo info = Fileinfo::query(false, root, p("f"));
  auto [newInfo, fp] = Os::fingerprintStable(root, p("f"), info, std::nullopt);
  EXPECT_EQ(newInfo, info);
  EXPECT_EQ(fp.data, Fingerprint::ofString("contents"));
  EXPECT_EQ(fp.resource, Fingerprint::dummy);
  EXPECT_EQ(fp, Os::fingerprintFile(root, p("f"), info));
  EXPECT_EQ(Os::fullFingerprintToString(fp), "(" + Fingerprint::toHex(fp.data) + ",)");
}

TEST_F(OsTest, FingerprintStableTrustsAKnownFingerprintOfAnUnchangedFile) {
  std::string f = file("f", "contents");
  setOldMtime(f);
  Fileinfo::Fileinfo info = Fileinfo::query(false, root, p("f"));
  // Sixteen times k is not the digest of the file's contents, so getting it back, with no read
  // counted, shows that the file was not digested.
  Os::FullFingerprint known{std::string(16, 'k'), Fingerprint::dummy};
  ReadCounter reads(f);
  auto result = Os::fingerprintStable(root, p("f"), info, known);
  EXPECT_EQ(result.second, known);
  EXPECT_EQ(reads.count(), 0);

  // A changed file is read again despite what was known.
  TestSupport::writeFile(f, "other");
  // Time and length both differ from info now: ten seconds later, and 5 bytes instead of 8.
  struct timeval tv[2] = {{1000000010, 0}, {1000000010, 0}};
  utimes(f.c_str(), tv);
  auto again = Os::fingerprintStable(root, p("f"), info, known);
  EXPECT_EQ(again.second.data, Fingerprint::ofString("other"));
  EXPECT_EQ(again.first.props.length, 5);
  EXPECT_GE(reads.count(), 1);
}

// Notes are digests nothing reads again, so each note here is a made-up digest: seeing
// it back shows the note was used, seeing the file's real digest shows it was read.
TEST_F(OsTest, NotedDigestsAreTakenOnceForTheFileTheyDescribe) {
  subdir("a");
  subdir("b");
  // Each file holds its own path as contents, so its real digest is that of the path. With equal
  // lengths and times, neither can tell one file's note from another's.
  for (const char* f : {"a/x", "a/y", "a/z", "b/x"}) setOldMtime(file(f, f));
  // The same files are reached through two roots, so a note has to be found by the place it leads
  // to, not by the pair of root and path.
  Fspath::Fspath inA = Fspath::localString2fspath(dir / "a");
  auto info = [&](const std::string& f) { return Fileinfo::query(false, root, p(f)); };
  auto made = [](char c) { return Os::FullFingerprint{std::string(16, c), Fingerprint::dummy}; };
  auto real = [](const std::string& f) { return Os::FullFingerprint{Fingerprint::ofString(f), Fingerprint::dummy}; };
  Os::noteWrittenDigest(root, p("a/x"), info("a/x"), made('x'));
  Os::noteWrittenDigest(root, p("b/x"), info("b/x"), made('b'));
  Os::noteWrittenDigest(inA, p("y"), info("a/y"), made('y'));
  Os::noteWrittenDigest(root, p("a/z"), info("a/z"), made('z'));
  Os::forgetWrittenDigest(root, p("a/z"));
  struct Case {
    const char* what;
    Fspath::Fspath fspath;
    std::string path, file;
    Os::FullFingerprint expected;
  };
  // Order matters, since taking a note uses it up. b/x appears twice: the first row gets the note
  // and the last one reads the file; likewise a/x is taken through inA before root asks for it.
  const std::vector<Case> cases = {
      {"the same name in another directory is another note", root, "b/x", "b/x", made('b')},
      {"a note made through the root, taken through the directory", inA, "x", "a/x", made('x')},
      {"a note is taken once", root, "a/x", "a/x", real("a/x")},
      {"a note made through the directory, taken through the root", root, "a/y", "a/y", made('y')},
      {"a forgotten note", root, "a/z", "a/z", real("a/z")},
      {"a file never noted", root, "b/x", "b/x", real("b/x")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Os::fingerprintFile(c.fspath, p(c.path), info(c.file)), c.expected) << c.what;

  // A directory whose notes were all taken takes new ones; a file changed since its note
  // is read, and loses the note.
  Os::noteWrittenDigest(root, p("a/x"), info("a/x"), made('x'));
  Fileinfo::Fileinfo before = info("a/x");
  TestSupport::writeFile(dir / "a/x", "changed");
  // The old time is put back, so time alone does not show the change; the length goes from 3 bytes
  // to 7.
  setOldMtime(dir / "a/x");
  EXPECT_EQ(Os::fingerprintFile(root, p("a/x"), info("a/x")), real("changed"));
  // before matches the note, so a note still held would be returned here. The real digest shows
  // that the mismatch above dropped it.
  EXPECT_EQ(Os::fingerprintFile(root, p("a/x"), before), real("changed"));
  Os::noteWrittenDigest(root, p("a/x"), info("a/x"), made('x'));
  EXPECT_EQ(Os::fingerprintFile(root, p("a/x"), info("a/x")), made('x'));
}

TEST_F(OsTest, FingerprintStableGivesUpOnAFileThatKeepsChanging) {
  std::string f = file("f", std::string(2 << 20, 'a'));
  Fileinfo::Fileinfo info = Fileinfo::query(false, root, p("f"));
  ReadCounter reads(f);
  // Closing a descriptor open for writing raises a different event, so fd does not disturb the
  // count of reads.
  int fd = open(f.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // Before every attempt the file gets other bytes and another (old, whole-second)
  // modification time, so every check finds it changed since the one before.
  int changes = 0;
  Os::setBeforeFingerprintAttemptHook([&] {
    reads.count();  // identical events not yet read are merged into one
    ++changes;
    char block[4096];
    std::fill(std::begin(block), std::end(block), static_cast<char>('a' + changes % 26));
    // The offset wraps at 512 * 4096 bytes, which is the file's 2 MiB, so the length stays the
    // same and the change shows in bytes and time.
    ASSERT_EQ(pwrite(fd, block, sizeof block, static_cast<off_t>(changes % 512) * 4096),
              static_cast<ssize_t>(sizeof block));
    // Set after pwrite, which itself moves the modification time to the present.
    struct timespec times[2] = {{1000000000 + changes, 0}, {1000000000 + changes, 0}};
    ASSERT_EQ(futimens(fd, times), 0);
  });
  std::string error = transientText([&] { Os::fingerprintStable(root, p("f"), info, std::nullopt); });
  // The hook refers to locals of this test, so it is removed before they go away.
  Os::setBeforeFingerprintAttemptHook(nullptr);
  close(fd);
  EXPECT_EQ(error, "Failed to fingerprint file \"" + f + "\": the file keeps on changing");
  EXPECT_EQ(changes, Os::fingerprintAttempts);
  EXPECT_EQ(reads.count(), Os::fingerprintAttempts);
  EXPECT_EQ(Os::fingerprintAttempts, 10);
}

// ---------------------------------------------------------------- sockets

TEST_F(OsTest, AcceptRetryingAcceptsAConnection) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, which getsockname then reports for connect to use.
  ASSERT_EQ(bind(listener, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<struct sockaddr*>(&addr), &len);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  // The connection completes in the listener's queue before anyone accepts it, so one thread can
  // play both ends.
  ASSERT_EQ(connect(client, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  int accepted = Os::acceptRetrying(listener);
  EXPECT_GE(accepted, 0);
  EXPECT_EQ(write(client, "x", 1), 1);
  char c = 0;
  EXPECT_EQ(read(accepted, &c, 1), 1);
  EXPECT_EQ(c, 'x');
  close(accepted);
  close(client);
  close(listener);
  // On a closed descriptor the error must be reported; retrying it would never end.
  EXPECT_THROW(Os::acceptRetrying(listener), Util::SystemError);
}

}  // namespace
