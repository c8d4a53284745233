/*
 * Runs the Fileinfo calls against real files, links, pipes and sockets in a temporary directory
 * and compares the answers with lstat or with fixed values. Time, permission and platform settings
 * are shared by the whole process, so the fixture records them before a test and puts them back
 * after it. The change checks rest on a file's modification time and its stamp, while the property
 * tests write to disk and read the result back.
 */
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include "fs/Fileinfo.h"
#include "paths/Fspath.h"
#include "paths/Path.h"
#include "paths/Pred.h"
#include "startup/Util.h"
#include "support/TestSupport.h"

namespace {

using Fileinfo::FileKind;

using TestSupport::transientText;

class FileinfoTest : public ::testing::Test {
 protected:
  TestSupport::TempDir dir;
  Fspath::Fspath root = Fspath::localString2fspath(dir.path());
  // These initializers run while the fixture is constructed, before a test body can change a
  // setting, so TearDown has the earlier values to put back.
  bool savedTimes = Props::times.get(), savedPretend = Fileinfo::pretendwin.get();
  int savedPerms = Props::perms.get();
  Util::OsType savedOs = Util::osType();

  // GoogleTest calls this even when a fatal assertion ends the test body early, so a changed
  // setting does not reach the next test. The follow patterns are emptied rather than restored to
  // an earlier value.
  void TearDown() override {
    Props::times.set(savedTimes);
    Props::perms.set(savedPerms);
    Fileinfo::pretendwin.set(savedPretend);
    Util::setOsType(savedOs);
    Pred::preference(Path::followPredicate()).set({});
  }

  static Path::Path p(const std::string& s) { return Path::fromString(s); }
  // The separate chmod is not subject to the umask, so a test can rely on the exact mode it asks
  // for.
  std::string file(const std::string& name, const std::string& data = "data", mode_t mode = 0644) {
    std::string f = dir / name;
    TestSupport::writeFile(f, data);
    chmod(f.c_str(), mode);
    return f;
  }
  // The fraction of t is dropped, so 5.9 sets second 5. A failed assertion here returns from this
  // helper only, and the calling test goes on.
  static void setMtime(const std::string& f, double t) {
    struct timeval tv[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
    ASSERT_EQ(utimes(f.c_str(), tv), 0);
  }
  // lstat reports on a link itself, not its target. A function that returns a value cannot use
  // ASSERT, so after a failure the caller gets the zeroed struct.
  static struct stat statOf(const std::string& f) {
    struct stat st {};
    EXPECT_EQ(::lstat(f.c_str(), &st), 0) << f;
    return st;
  }
  Fileinfo::Fileinfo q(const std::string& path, bool follow = false) { return Fileinfo::query(follow, root, p(path)); }
};

TEST_F(FileinfoTest, EachKindIsRecognised) {
  std::string f = file("f", "12345", 0640);
  mkdir((dir / "d").c_str(), 0750);
  symlink("f", (dir / "l").c_str());
  Fileinfo::Fileinfo fi = q("f"), di = q("d"), li = q("l");
  EXPECT_EQ(fi.kind, FileKind::FILE);
  EXPECT_EQ(fi.inode, static_cast<std::int64_t>(statOf(f).st_ino));
  EXPECT_EQ(fi.props.length, 5);
  EXPECT_EQ(fi.props.permissions.bits, 0640);
  EXPECT_DOUBLE_EQ(fi.ctime, Props::statCtime(statOf(f)));
  EXPECT_EQ(fi.osxInfo.finderInfo, "F");
  EXPECT_EQ(di.kind, FileKind::DIRECTORY);
  EXPECT_EQ(di.props.length, 0);
  EXPECT_EQ(di.props.permissions.bits, 0750);
  EXPECT_EQ(li.kind, FileKind::SYMLINK);
  EXPECT_EQ(li.inode, static_cast<std::int64_t>(statOf(dir / "l").st_ino));
  EXPECT_EQ(Fileinfo::query(true, root, p("l")).kind, FileKind::SYMLINK);  // not a followed path
}

TEST_F(FileinfoTest, LinksAreFollowedOnlyWhereTheFollowPatternsSay) {
  file("f", "12345");
  symlink("f", (dir / "l").c_str());
  symlink("missing", (dir / "dangling").c_str());
  // Both links match a pattern here, yet l is still reported as a link when the follow argument is
  // false: the pattern and the argument are both needed.
  Pred::preference(Path::followPredicate()).set({"Name l", "Name dangling"});
  Fileinfo::Fileinfo followed = q("l", true);
  EXPECT_EQ(followed.kind, FileKind::FILE);
  EXPECT_EQ(followed.props.length, 5);
  EXPECT_EQ(followed.inode, static_cast<std::int64_t>(statOf(dir / "f").st_ino));
  EXPECT_EQ(q("l", false).kind, FileKind::SYMLINK);
  EXPECT_EQ(q("dangling", true).kind, FileKind::ABSENT);
}

TEST_F(FileinfoTest, MissingObjectsAndNonDirectoryParentsAreAbsent) {
  file("plain");
  // Looking below a missing directory fails with ENOENT and below a plain file with ENOTDIR; both
  // have to give the same empty answer.
  for (const char* path : {"missing", "missing/child", "plain/child", "plain/child/deeper"}) {
    Fileinfo::Fileinfo info = q(path);
    EXPECT_EQ(info.kind, FileKind::ABSENT) << path;
    EXPECT_EQ(info.inode, 0);
    EXPECT_EQ(info.ctime, 0.0);
    EXPECT_EQ(info.props, Props::dummy);
    EXPECT_EQ(info.osxInfo.finderInfo, "");
  }
}

TEST_F(FileinfoTest, DevicesPipesAndSocketsHaveUnknownType) {
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(mknod((dir / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::string sockPath = dir / "sock";
  std::copy(sockPath.begin(), sockPath.end(), addr.sun_path);
  ASSERT_EQ(bind(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  for (const char* name : {"fifo", "null", "sock"})
    EXPECT_EQ(transientText([&] { q(name); }), "path " + dir / name + " has unknown file type");
  close(s);
}

TEST_F(FileinfoTest, OtherSystemErrorsAreTransient) {
  // A name longer than the system accepts is neither missing nor present.
  std::string longName(300, 'n');
  // Linux file systems commonly limit one name to 255 bytes, so 300 gives ENAMETOOLONG, which must
  // be raised rather than reported as ABSENT.
  EXPECT_TRUE(Util::startsWith(transientText([&] { q(longName); }), "Error in querying file information:\n"));
}

TEST_F(FileinfoTest, StampIsTheInodeUnlessPretendingOrOnWindows) {
  file("f");
  Fileinfo::Fileinfo info = q("f");
  EXPECT_EQ(Fileinfo::stampOf(info), Fileinfo::Stamp{Fileinfo::ByInode{info.inode}});
  Fileinfo::pretendwin.set(true);
  EXPECT_EQ(Fileinfo::stampOf(info), Fileinfo::Stamp{Fileinfo::ByCtime{info.ctime}});
  // Switched off first, so that the Win32 setting alone accounts for the ctime stamp.
  Fileinfo::pretendwin.set(false);
  Util::setOsType(Util::OsType::Win32);
  EXPECT_EQ(Fileinfo::stampOf(info), Fileinfo::Stamp{Fileinfo::ByCtime{info.ctime}});
}

TEST_F(FileinfoTest, KindTextsAndCodes) {
  EXPECT_EQ(Fileinfo::kindToString(FileKind::ABSENT), "nonexistent");
  EXPECT_EQ(Fileinfo::kindToString(FileKind::FILE), "file");
  EXPECT_EQ(Fileinfo::kindToString(FileKind::DIRECTORY), "dir");
  EXPECT_EQ(Fileinfo::kindToString(FileKind::SYMLINK), "symlink");
  EXPECT_EQ(Fileinfo::kindCode(FileKind::SYMLINK), 428288097);
  EXPECT_EQ(Fileinfo::kindOfCode(779916924), FileKind::FILE);
  EXPECT_EQ(Fileinfo::kindOfCode(1), std::nullopt);
  EXPECT_LT(FileKind::DIRECTORY, FileKind::SYMLINK);  // ordered by code, not by declaration
  EXPECT_LT(FileKind::FILE, FileKind::ABSENT);
}

TEST_F(FileinfoTest, CheckUnchangedTrustsOnlyOldUntouchedFiles) {
  std::string f = file("f");
  setMtime(f, 1000000000);
  Fileinfo::Fileinfo before = q("f");
  auto same = Fileinfo::checkUnchanged(root, p("f"), before);
  EXPECT_TRUE(same.dataUnchanged);
  EXPECT_TRUE(same.resourceUnchanged);
  EXPECT_EQ(same.info, before);

  // Contents and inode stay as they were, so the two-second step in time is what has to be
  // noticed.
  setMtime(f, 1000000002);
  EXPECT_FALSE(Fileinfo::checkUnchanged(root, p("f"), before).dataUnchanged);

  // Same time, another file under the same name: the stamp tells them apart.
  // The old file stays under another name so that its inode number cannot be reused.
  ASSERT_EQ(rename(f.c_str(), (dir / "old").c_str()), 0);
  file("f");
  setMtime(f, 1000000000);
  EXPECT_FALSE(Fileinfo::checkUnchanged(root, p("f"), before).dataUnchanged);
}

TEST_F(FileinfoTest, AFileModifiedInTheCurrentSecondCountsAsChanged) {
  std::string f = file("f");
  // Start early in a second so that the check surely runs within it.
  double now = Util::currentTime();
  // Waits for the next second when less than 0.3 s of this one is left: at 10.8 it sleeps 11 -
  // 10.8 + 0.01 = 0.21 s and goes on at about 11.01.
  if (now - std::floor(now) > 0.7) std::this_thread::sleep_for(std::chrono::duration<double>(std::ceil(now) - now + 0.01));
  setMtime(f, std::floor(Util::currentTime()));
  Fileinfo::Fileinfo info = q("f");
  auto start = std::chrono::steady_clock::now();
  auto result = Fileinfo::checkUnchanged(root, p("f"), info);
  EXPECT_FALSE(result.dataUnchanged);
  EXPECT_EQ(result.info, info);  // nothing differs but the second it was written in
  // checkUnchanged has to hold the caller for about a second before it answers. The steady clock
  // keeps a change of the system time out of the measurement.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

TEST_F(FileinfoTest, ApplyPropsForTheThreeActions) {
  Props::times.set(true);
  std::string f = file("f", "x", 0600);
  std::string other = file("other", "y", 0751);

  Props::Props wanted = Props::dummy;
  // The second number tells which permission bits are known; 0777 covers the nine read, write and
  // execute bits, so the 0600 file must end at exactly 0640.
  wanted.permissions = {0640, 0777};
  wanted.modTime = Props::Synchronized{1234567890};
  Fileinfo::applyProps(root, p("f"), Fileinfo::Set{Props::defaultFile()}, wanted);
  EXPECT_EQ(statOf(f).st_mode & 07777, 0640u);
  EXPECT_EQ(statOf(f).st_mtime, 1234567890);

  // Copy starts from another file's permissions; unknown bits come from it.
  Props::Props nothing = Props::dummy;
  Fileinfo::applyProps(root, p("f"), Fileinfo::Copy{p("other")}, nothing);
  EXPECT_EQ(statOf(f).st_mode & 07777, 0751u);

  // Update writes only what changed between the recorded and the new properties.
  chmod(f.c_str(), 0604);
  // Queried first so that the other properties match the disk; only the permissions are then
  // replaced, by a recorded 0644 that differs from the 0604 on disk.
  Props::Props recorded = Fileinfo::query(false, root, p("f")).props;
  recorded.permissions = {0644, 0777};
  Props::Props changed = recorded;
  changed.permissions = {0640, 0777};  // only the 004 bit changed
  Fileinfo::applyProps(root, p("f"), Fileinfo::Update{recorded}, changed);
  EXPECT_EQ(statOf(f).st_mode & 07777, 0600u);  // 0604 without 004; the 040 difference was not asked
}

TEST_F(FileinfoTest, VerifyPropsComparesTimeAndPermissionsOnDisk) {
  Props::times.set(true);
  std::string f = file("f", "x", 0640);
  setMtime(f, 1500000000);
  Props::Props p0 = Props::dummy;
  p0.permissions = {0640, 0777};
  // A difference of one second or of exactly one hour, either way, is accepted; the two seconds
  // tried after the loop are not.
  for (double off : {0.0, 1.0, -1.0, 3600.0, -3600.0}) {
    p0.modTime = Props::Synchronized{1500000000 + off};
    EXPECT_NO_THROW(Fileinfo::verifyProps(root, p("f"), p0)) << off;
  }
  p0.modTime = Props::Synchronized{1500000002};
  EXPECT_TRUE(Util::startsWith(transientText([&] { Fileinfo::verifyProps(root, p("f"), p0); }),
                               "Failed to set modification time of file " + f + " to "));
  // Time 0 is far from the 1500000000 on disk, but an unsynchronized time is not compared, so the
  // permissions are what the error names.
  p0.modTime = Props::Unsynchronized{0};
  p0.permissions = {0600, 0777};
  EXPECT_EQ(transientText([&] { Fileinfo::verifyProps(root, p("f"), p0); }),
            "Failed to set permissions of file " + f + " to rw-------: the permissions was set to rw-r----- instead");
}

TEST_F(FileinfoTest, ApplyPropsOnAMissingFileFails) {
  EXPECT_TRUE(Util::startsWith(
      transientText([&] { Fileinfo::applyProps(root, p("missing"), Fileinfo::Set{Props::defaultFile()}, Props::dummy); }),
      "Error in setting permissions:\n"));
}

}  // namespace
