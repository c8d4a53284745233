// The calls that set a file's properties on its descriptor, as a worker thread makes
// them: what they set, and the operation a failing one names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fs/Props.h"
#include "startup/Util.h"
#include "support/TestSupport.h"

namespace {

TEST(OpenCalls, SetModeAndTimesOnTheDescriptor) {
  TestSupport::TempDir dir;
  std::string file = dir / "f";
  TestSupport::writeFile(file, "x");
  int fd = ::open(file.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  Props::OpenCalls calls;
  calls.mode = 0604;
  calls.setTimes = true;
  // Access and modification time get the same second; the check below compares the modification
  // time.
  calls.times[0].tv_sec = calls.times[1].tv_sec = 1234567890;
  calls.shown = file;
  const char* operation = nullptr;
  Props::makeOpenCalls(fd, calls, operation);
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  ::close(fd);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(st.st_mtime, 1234567890);
}

TEST(OpenCalls, AFailingCallNamesItsOperation) {
  struct Case {
    const char* name;
    Props::OpenCalls calls;
    const char* operation;
    const char* function;
  };
  Props::OpenCalls owner, times, mode, all;
  owner.gid = 0;
  times.setTimes = true;
  mode.mode = 0600;
  // Asks for ownership, times and mode together. On a bad descriptor the first call made is the
  // one reported, so the expected chown shows that ownership is set before the other two.
  all = times;
  all.uid = 0;
  all.mode = 0600;
  const Case cases[] = {
      {"owner", owner, "setting file ownership", "chown"},
      {"times", times, "setting modification time", "utimes"},
      {"mode", mode, "setting permissions", "chmod"},
      {"everything: the first call fails", all, "setting file ownership", "chown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Props::OpenCalls calls = c.calls;
    calls.shown = "/nowhere/f";
    // Starts as null so that the checks in the handler can tell that makeOpenCalls filled it in
    // before throwing.
    const char* operation = nullptr;
    try {
      // Descriptor -1 makes the system calls fail with EBADF whatever the user's rights. The
      // error's argument is still the path in shown, which need not exist.
      Props::makeOpenCalls(-1, calls, operation);
      ADD_FAILURE() << "a call on no descriptor succeeded";
    } catch (const Util::SystemError& e) {
      EXPECT_EQ(e.code(), EBADF);
      EXPECT_EQ(e.function(), c.function);
      EXPECT_EQ(e.argument(), "/nowhere/f");
      ASSERT_NE(operation, nullptr);
      EXPECT_STREQ(operation, c.operation);
    }
  }
}

TEST(OpenCalls, ThePlanOfAnUpdateWithoutPermissionsSetsNoMode) {
  Props::Props p = Props::defaultFile();
  // An empty mask means that no permission bit is specified. Update then leaves mode unset,
  // whereas Set yields a mode from the same properties.
  p.permissions.mask = 0;
  EXPECT_FALSE(Props::planOpen(Fspath::localString2fspath("/tmp"), Path::fromString("f"), Props::ApplyMode::Update, p).mode);
  EXPECT_TRUE(Props::planOpen(Fspath::localString2fspath("/tmp"), Path::fromString("f"), Props::ApplyMode::Set, p).mode);
}

}  // namespace
