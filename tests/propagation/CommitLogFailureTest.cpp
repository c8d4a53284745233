// The commit log exists only while a two-step rename is really under way: a move aside
// that fails, or a notice that cannot be written in full, leaves nothing behind to stop
// the next rename or the next run.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "propagation/Files.h"
#include "propagation/PropagationTestSupport.h"
#include "startup/Util.h"
#include "support/TestSupport.h"

namespace {

using namespace PropagationTest;
using TestSupport::errorText;

bool commitLogPresent() {
  struct stat st;
  return ::lstat(Files::commitLogFile().c_str(), &st) == 0;
}

// Runs `body` in a child process with mounts of its own, so that whatever it mounts
// goes with it; the child's failures are printed there and fail the test here. False
// when the child cannot have its own mounts (not root).
bool withOwnMounts(const std::function<void()>& body) {
  pid_t child = ::fork();
  if (child < 0) {
    ADD_FAILURE() << "fork failed";
    return true;
  }
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    try {
      body();
    } catch (...) {
      ADD_FAILURE() << "uncaught: " << Util::errorText(std::current_exception());
    }
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return false;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "see the child's failures above";
  return true;
}

class CommitLogFailure : public ::testing::Test {
 protected:
  void TearDown() override { ::unlink(Files::commitLogFile().c_str()); }

  // In `at`: a directory t holding the old version and a file new replacing it;
  // at the top: the same pair as u and new2.
  static void prepare(const Replica& r, const std::string& at) {
    std::string in = at.empty() ? "" : at + "/";
    if (!at.empty()) r.dir(at);
    r.dir(in + "t");
    r.file(in + "t/inner", "old");
    r.file(in + "new", "new");
    r.dir("u");
    r.file("u/inner", "old");
    r.file("new2", "new");
  }

  // Moving t aside fails for `reason`: the item fails with it and no notice stays, so
  // the next two-step rename of the run goes ahead.
  static void expectRefusedMove(const Replica& r, const std::string& at, const std::string& reason) {
    Fspath::Fspath workingDir = Fspath::localString2fspath(r.at(at));
    std::string e = errorText<Util::Transient>([&] { Files::renameLocal(r.fspath(), workingDir, P("new"), P("t")); });
    EXPECT_TRUE(Util::startsWith(e, "Error in renaming:\n" + reason)) << e;
    EXPECT_FALSE(commitLogPresent());
    EXPECT_EQ(errorText<Util::Fatal>([] { Files::processCommitLogLocal(); }), "(no error)");
    EXPECT_NO_THROW(Files::renameLocal(r.fspath(), r.fspath(), P("new2"), P("u")));
    EXPECT_EQ(r.read("u"), "new");
    EXPECT_FALSE(commitLogPresent());
  }

  // Nothing moved: the old version in place, the new one still under its name.
  static void expectUntouched(const Replica& r, const std::string& at) {
    std::string in = at.empty() ? "" : at + "/";
    EXPECT_EQ(r.read(in + "t/inner"), "old");
    EXPECT_EQ(r.read(in + "new"), "new");
    EXPECT_EQ(r.tree(at.empty() ? "t" : at + "/t"), std::vector<std::string>{in + "t/inner"});
  }
};

TEST_F(CommitLogFailure, AnImmutableTargetFailsTheItemAndLeavesNoNotice) {
  Replica r;
  prepare(r, "");
  {
    TestSupport::Immutable locked(r.at("t"));
    if (!locked.ok()) GTEST_SKIP() << "the immutable flag is not available here (needs root)";
    expectRefusedMove(r, "", "Operation not permitted");
  }
  expectUntouched(r, "");
}

TEST_F(CommitLogFailure, ABusyOrReadOnlyTargetFailsTheItemAndLeavesNoNotice) {
  struct Case {
    const char* what;
    const char* at;      // where t and new are
    const char* reason;  // the system's message
    std::function<bool(const Replica&)> block;
    std::function<void(const Replica&)> unblock;
  };
  const Case cases[] = {
      {"a mount point", "", "Device or resource busy",
       [](const Replica& r) { return ::mount("tmpfs", r.at("t").c_str(), "tmpfs", 0, "size=64k") == 0; },
       [](const Replica& r) { ::umount(r.at("t").c_str()); }},
      {"a read-only file system", "ro", "Read-only file system",
       [](const Replica& r) {
         std::string ro = r.at("ro");
         return ::mount(ro.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                ::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
       },
       [](const Replica& r) { ::umount(r.at("ro").c_str()); }},
  };
  bool ran = withOwnMounts([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      Replica r;
      prepare(r, c.at);
      if (!c.block(r)) {
        ADD_FAILURE() << "could not mount: " << Util::systemMessage(errno);
        continue;
      }
      expectRefusedMove(r, c.at, c.reason);
      c.unblock(r);
      expectUntouched(r, c.at);
    }
  });
  if (!ran) GTEST_SKIP() << "mounts of its own are not available here (needs root)";
}

TEST_F(CommitLogFailure, ANoticeThatCannotBeWrittenInFullIsNotLeftBehind) {
  auto expectNoNotice = [](const std::string& reason) {
    std::string e = errorText<Util::Fatal>([] { Files::writeCommitLog("/r/new", "/r/t", "/r/.#t.duplia.tmp"); });
    EXPECT_TRUE(Util::startsWith(e, "Error in writing commit log:\n" + reason)) << e;
    EXPECT_FALSE(commitLogPresent());
  };
  {
    SCOPED_TRACE("file size limit");
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit none = saved;
    none.rlim_cur = 0;
    void (*savedHandler)(int) = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
    expectNoNotice("File too large");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, savedHandler);
  }
  bool ran = withOwnMounts([&] {
    SCOPED_TRACE("full disk");
    TestSupport::TempDir home;
    ASSERT_EQ(::mount("tmpfs", home.path().c_str(), "tmpfs", 0, "size=4k"), 0);
    ::setenv("HOME", home.path().c_str(), 1);
    std::string filler = home / "filler";
    FILE* f = ::fopen(filler.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::string block(4096, 'x');
    while (::fwrite(block.data(), 1, block.size(), f) == block.size() && ::fflush(f) == 0) {
    }
    ::fclose(f);
    expectNoNotice("No space left on device");
    ::umount(home.path().c_str());
  });
  if (!ran) GTEST_SKIP() << "mounts of its own are not available here (needs root)";
}

}  // namespace
