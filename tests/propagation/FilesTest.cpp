/*
 * Checks how files, links and directories are renamed, deleted, copied and given new properties
 * between two replicas, and how the commit log guards a rename done in two steps. Each test builds
 * small trees in Replica objects, calls the Files functions directly or through run(), then
 * compares the trees on disk, the archives or the error text. The first groups work on local
 * roots; the later ones reach replica b as host "peer", through an in-memory connection or a
 * socket pair. The commit log is one file in the test home shared by all tests of the process, so
 * fixtures whose tests may leave it behind unlink it in TearDown.
 */
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "fs/Fileinfo.h"
#include "fs/Os.h"
#include "propagation/CopyRemote.h"
#include "propagation/Files.h"
#include "propagation/PropagationTestSupport.h"
#include "propagation/Transport.h"
#include "remote/Lwt_unix.h"
#include "remote/Remote.h"
#include "remote/Wire.h"
#include "startup/Globals.h"
#include "startup/Trace.h"
#include "startup/Util.h"
#include "support/MemoryConnection.h"
#include "support/TestSupport.h"

namespace {

using namespace PropagationTest;
using TestSupport::errorText;

// The notice is spelled out in full, so a change in its wording, spacing or path order fails the
// tests. `via` is the name under which the old target is kept while the new version moves in.
std::string expectedLog(const std::string& source, const std::string& target, const std::string& via) {
  return "Warning: the last run of duplia terminated abnormally while moving\n   " + source + "\nto\n   " + target +
         "\nvia\n   " + via +
         "\n\nPlease check the state of these files immediately\n(and delete this notice when you've done so).\n";
}

std::string refusal() {
  return "Warning: the previous run of duplia terminated in a dangerous state.\n"
         "            Please consult the file " +
         Files::commitLogFile() + ", delete it, and try again.";
}

// lstat does not follow links, so a dangling link under the log's name also counts as present.
// Failure of any kind counts as absent.
bool commitLogPresent() {
  struct stat st;
  return ::lstat(Files::commitLogFile().c_str(), &st) == 0;
}

// Calls `onLine` for every debug line of a category while alive (whether or not the
// category is shown), then restores the debug output as it was.
class DebugSpy {
 public:
  // The hook holds its own copy of `onLine`, but whatever `onLine` captured by reference must
  // outlive the spy. Passing the line on to Trace::debug keeps the usual output.
  explicit DebugSpy(std::function<void(const std::string&)> onLine) {
    Util::setDebugHook([onLine](const std::string& category, const std::function<void()>& producer) {
      onLine(category);
      Trace::debug(category, producer);
    });
  }
  ~DebugSpy() { restoreHooks_(); }

 private:
  // A default member initializer runs before the constructor body, so this saves the hooks as they
  // were before the spy installs its own. Saving them in the body after setDebugHook would make
  // the destructor restore the spy's hook.
  Util::Restorer restoreHooks_ = Util::saveHooks();
};

class FilesCommitLog : public ::testing::Test {
 protected:
  // The result is ignored because a test may already have cleared the log.
  void TearDown() override { ::unlink(Files::commitLogFile().c_str()); }
};

TEST_F(FilesCommitLog, HoldsTheExactNoticeIsPrivateAndIsCreatedOnlyOnce) {
  // Pins the log to the test home before anything is written there.
  ASSERT_EQ(Files::commitLogFile(), TestSupport::testHome() + "/DANGER.README");
  Files::writeCommitLog("/r/.#f.duplia.tmp", "/r/f", "/r/.#f..001..duplia.tmp");
  EXPECT_EQ(TestSupport::readFile(Files::commitLogFile()),
            expectedLog("/r/.#f.duplia.tmp", "/r/f", "/r/.#f..001..duplia.tmp"));
  struct stat st;
  ASSERT_EQ(::stat(Files::commitLogFile().c_str(), &st), 0);
  // The mask drops the file type bits that stat also reports; 0600 leaves reading and writing to
  // the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second rename never overwrites the record of the first.
  std::string second = errorText<Util::Fatal>([] { Files::writeCommitLog("x", "y", "z"); });
  EXPECT_TRUE(Util::startsWith(second, "Error in writing commit log:\n")) << second;
  EXPECT_EQ(TestSupport::readFile(Files::commitLogFile()),
            expectedLog("/r/.#f.duplia.tmp", "/r/f", "/r/.#f..001..duplia.tmp"));

  Files::clearCommitLog();
  EXPECT_FALSE(commitLogPresent());
  // Clearing a log that is not there is a fatal error, not a no-op, so write and clear must come
  // in pairs.
  std::string again = errorText<Util::Fatal>([] { Files::clearCommitLog(); });
  EXPECT_TRUE(Util::startsWith(again, "Error in clearing commit log:\n")) << again;
}

TEST_F(FilesCommitLog, AStaleLogStopsTheCheckOfEveryHostUntilTheUserRemovesIt) {
  Replica a, b;
  std::vector<Common::Root> roots{a.root(), b.root()};
  // With no log present, both the local check and the one over all roots pass without a word.
  EXPECT_NO_THROW(Files::processCommitLogLocal());
  EXPECT_NO_THROW(run(Files::checkCommitLogs(roots)));

  // The text is deliberately not a real notice: the presence of the file is what stops a run, not
  // its contents.
  TestSupport::writeFile(Files::commitLogFile(), "left by a crash\n");
  EXPECT_EQ(errorText<Util::Fatal>([] { Files::processCommitLogLocal(); }), refusal());
  EXPECT_EQ(errorText<Util::Fatal>([&] { run(Files::checkCommitLogs(roots)); }), refusal());
  // The check never removes the notice itself.
  EXPECT_EQ(TestSupport::readFile(Files::commitLogFile()), "left by a crash\n");
}

// ---------------------------------------------------------------- renaming

enum class Kind { None, File, Dir, Link };

// Puts `text` where contentsOf() looks for it: in the file itself, in "inner" for a directory, or
// as the target of a link. Links made with "new" or "old" therefore point at names that need not
// exist.
void make(const Replica& r, const std::string& p, Kind k, const std::string& text) {
  switch (k) {
    case Kind::None:
      break;
    case Kind::File:
      r.file(p, text);
      break;
    case Kind::Dir:
      r.dir(p);
      r.file(p + "/inner", text);
      break;
    case Kind::Link:
      r.link(p, text);
      break;
  }
}

// The counterpart of make(): a rename is correct when this yields the source's text at the target,
// read according to the kind of the source. Kind::None gives "".
std::string contentsOf(const Replica& r, const std::string& p, Kind k) {
  switch (k) {
    case Kind::File:
      return r.read(p);
    case Kind::Dir:
      return r.read(p + "/inner");
    case Kind::Link:
      return r.linkTarget(p);
    case Kind::None:
      break;
  }
  return "";
}

class FilesRename : public ::testing::Test {
 protected:
  void TearDown() override {
    // The OS type is global to the process, so it is reset here as well, in case a test ends early
    // while it is set to Win32.
    Util::setOsType(Util::OsType::Unix);
    ::unlink(Files::commitLogFile().c_str());
  }
};

TEST_F(FilesRename, ReplacesInOneStepOnlyFilesAndLinksOnUnixAndAnnouncesEveryOtherMove) {
  struct Case {
    const char* name;
    Kind source, target;
    Util::OsType os;
    bool twoSteps;
  };
  // Two steps are expected when a target exists and either one side is a directory or the host is
  // Windows. On Unix, rename() replaces a file or link atomically but refuses a file over a
  // directory, a directory over a file, and a directory over one that is not empty. With no target
  // there is nothing to move aside, so "new directory" and "new file, Windows host" take one step.
  const Case cases[] = {
      {"new file", Kind::File, Kind::None, Util::OsType::Unix, false},
      {"file over file", Kind::File, Kind::File, Util::OsType::Unix, false},
      {"file over link", Kind::File, Kind::Link, Util::OsType::Unix, false},
      {"link over file", Kind::Link, Kind::File, Util::OsType::Unix, false},
      {"file over directory", Kind::File, Kind::Dir, Util::OsType::Unix, true},
      {"directory over file", Kind::Dir, Kind::File, Util::OsType::Unix, true},
      {"directory over directory", Kind::Dir, Kind::Dir, Util::OsType::Unix, true},
      {"new directory", Kind::Dir, Kind::None, Util::OsType::Unix, false},
      {"file over file, Windows host", Kind::File, Kind::File, Util::OsType::Win32, true},
      {"new file, Windows host", Kind::File, Kind::None, Util::OsType::Win32, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Replica r;
    r.dir("d");
    make(r, "d/.#t.duplia.tmp", c.source, "new");
    make(r, "d/t", c.target, "old");
    // Switched just around the rename, so that the fixture calls before it and the checks after it
    // run with the Unix setting.
    Util::setOsType(c.os);
    bool logSeen = false;
    {
      // The log is gone again when renameLocal returns, so it has to be looked for during the
      // call. Each debug line gives one look; this relies on a line being emitted between writing
      // and clearing the log.
      DebugSpy spy([&](const std::string&) { logSeen = logSeen || commitLogPresent(); });
      Files::renameLocal(r.fspath(), Fspath::localString2fspath(r.at("d")), P(".#t.duplia.tmp"), P("t"));
    }
    Util::setOsType(Util::OsType::Unix);
    EXPECT_EQ(logSeen, c.twoSteps);
    EXPECT_FALSE(commitLogPresent());
    EXPECT_EQ(contentsOf(r, "d/t", c.source), "new");
    // Neither the source name nor the old version is left anywhere.
    std::vector<std::string> expected{"d/", "d/t"};
    // A moved directory brings its "inner" file along, so the tree has three entries instead of
    // two. Any leftover temporary or set-aside name would show up as an extra entry.
    if (c.source == Kind::Dir) expected = {"d/", "d/t/", "d/t/inner"};
    EXPECT_EQ(r.tree(), expected);
  }
}

TEST_F(FilesRename, AVanishedSourceIsATransientErrorAndTheTargetStays) {
  Replica r;
  r.file("t", "old");
  std::string source = r.at(".#t.duplia.tmp"), target = r.at("t");
  // The missing source has to be noticed before the target is moved or replaced, or "old" would be
  // lost with nothing to put in its place.
  EXPECT_EQ(
      errorText<Util::Transient>([&] { Files::renameLocal(r.fspath(), r.fspath(), P(".#t.duplia.tmp"), P("t")); }),
      "Error while renaming " + source + " to " + target + " -- source file has disappeared!");
  EXPECT_EQ(r.read("t"), "old");
}

TEST_F(FilesRename, AStaleCommitLogMakesATwoStepRenameFailFatallyBeforeTouchingAnything) {
  Replica r;
  r.file("t", "old");
  // A directory over a file cannot be replaced in one step on Unix, so this choice of source
  // forces the path that writes the commit log.
  r.dir(".#t.duplia.tmp");
  TestSupport::writeFile(Files::commitLogFile(), "earlier\n");
  std::string e =
      errorText<Util::Fatal>([&] { Files::renameLocal(r.fspath(), r.fspath(), P(".#t.duplia.tmp"), P("t")); });
  // The log is created before either name is moved. As the existing file blocks its creation, the
  // rename stops while the old target is still in place and the earlier notice is kept.
  EXPECT_TRUE(Util::startsWith(e, "Error in writing commit log:\n")) << e;
  EXPECT_EQ(r.read("t"), "old");
  EXPECT_EQ(TestSupport::readFile(Files::commitLogFile()), "earlier\n");
}

// A kill -9 at every step of a two-step rename: the target holds its old or its new
// version, or the commit log is there, names where the old version is, and refuses
// the next run.
TEST_F(FilesRename, AKillAtAnyStepOfATwoStepRenameLeavesEitherAVersionOrTheCommitLog) {
  bool finished = false;
  bool sawInterruptedMove = false;
  // Each round kills the child one debug line later than the round before. If the rename emits
  // five lines, rounds 1 to 5 are killed and round 6 runs to its end, which stops the loop. The
  // limit of 50 keeps a child that never finishes normally from looping forever.
  for (int stopAt = 1; !finished && stopAt < 50; ++stopAt) {
    SCOPED_TRACE(stopAt);
    Replica r;
    r.file("t", "old version");
    r.dir(".#t.duplia.tmp");
    r.file(".#t.duplia.tmp/inner", "new version");
    // The child has its own copy of memory but works on the same files, so the parent can examine
    // exactly what the killed process left on disk.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int lines = 0;
      Util::setDebugHook([&](const std::string&, const std::function<void()>&) {
        // SIGKILL cannot be caught, so no destructor or handler gets a chance to tidy up. The
        // producer is never called; lines of every category are counted.
        if (++lines == stopAt) ::raise(SIGKILL);
      });
      // The child leaves through _exit on both paths, so it neither runs destructors for its
      // copies of the test objects nor returns into the test runner. Status 3 reports an
      // exception, which the parent's check for status 0 turns into a failure.
      try {
        Files::renameLocal(r.fspath(), r.fspath(), P(".#t.duplia.tmp"), P("t"));
      } catch (...) {
        ::_exit(3);
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // True for a normal exit with any status; a child ended by the signal gives false and goes on
    // to the checks of an interrupted rename.
    finished = WIFEXITED(status);
    if (finished) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
      EXPECT_FALSE(commitLogPresent());
      EXPECT_EQ(r.read("t/inner"), "new version");
      continue;
    }
    ASSERT_TRUE(WIFSIGNALED(status));
    // The directory tests come before the reads, so a read is tried only on the kind of object it
    // expects.
    bool oldInPlace = r.exists("t") && !r.isDir("t") && r.read("t") == "old version";
    bool newInPlace = r.isDir("t") && r.read("t/inner") == "new version";
    // Without a log the user gets no warning, so one complete version has to be under the target's
    // name already.
    if (!commitLogPresent()) {
      EXPECT_TRUE(oldInPlace || newInPlace);
      continue;
    }
    EXPECT_EQ(errorText<Util::Fatal>([] { Files::processCommitLogLocal(); }), refusal());
    std::string log = TestSupport::readFile(Files::commitLogFile());
    // The set-aside name is not known beforehand, so it is taken from the notice. The 7 skips
    // "via", the newline and three spaces; the next line cuts at the end of the path. Rebuilding
    // the whole notice with it then checks the other two paths and the wording.
    std::string via = log.substr(log.find("via\n   ") + 7);
    via = via.substr(0, via.find('\n'));
    EXPECT_EQ(log, expectedLog(r.at(".#t.duplia.tmp"), r.at("t"), via));
    // Either version is found where the notice says.
    std::string viaName = via.substr(via.rfind('/') + 1);
    // Replica methods take paths relative to its root, and the old version is set aside right
    // there beside "t", so the last component is enough.
    bool oldAside = r.exists(viaName) && !r.isDir(viaName) && r.read(viaName) == "old version";
    bool newAtSource = r.exists(".#t.duplia.tmp/inner");
    // Until the new version is in place, both versions exist.
    EXPECT_TRUE(newInPlace || (newAtSource && (oldInPlace || oldAside))) << log;
    // Marks a kill that fell in the gap where "t" holds neither version, the one state for which
    // the log is needed. If no round hit it, the final check fails, since the test would have
    // shown nothing about that state.
    if (!oldInPlace && !newInPlace) sawInterruptedMove = true;
    ::unlink(Files::commitLogFile().c_str());
  }
  // Tells a loop that ended with a complete rename from one that ran into its limit.
  EXPECT_TRUE(finished);
  EXPECT_TRUE(sawInterruptedMove);
}

// ---------------------------------------------------------------- host-side steps

TEST(FilesDeleteLocal, RemovesTemporaryCopiesAndReplicaObjectsWholeTreesIncluded) {
  Replica r;
  r.dir("d");
  r.dir("d/.#x.duplia.tmp");
  r.file("d/.#x.duplia.tmp/f", "partial");
  r.dir("gone");
  r.file("gone/f", "1");
  // The link points nowhere, so deletion has to remove the link itself and not depend on its
  // target.
  r.link("gone/l", "/nowhere");
  r.file("kept", "k");
  // With a working directory the path is relative to it; with std::nullopt, as below, it is
  // relative to the replica's root.
  Files::deleteLocal(r.fspath(), Fspath::localString2fspath(r.at("d")), P(".#x.duplia.tmp"));
  Files::deleteLocal(r.fspath(), std::nullopt, P("gone"));
  // Deleting what is already gone is not an error.
  Files::deleteLocal(r.fspath(), std::nullopt, P("gone"));
  EXPECT_EQ(r.tree(), (std::vector<std::string>{"d/", "kept"}));
}

TEST(FilesContents, ASourceChangedSinceItsScanFailsWithTheModifiedText) {
  Replica r;
  r.file("f", "0123456789");
  // The scan result, fingerprint and stamp are taken once, before any change, and every case below
  // is compared with them.
  Fileinfo::Fileinfo seen = Fileinfo::query(true, r.fspath(), P("f"));
  Fingerprint::FullFingerprint fp = Os::fingerprintFile(r.fspath(), P("f"), seen);
  Fileinfo::Stamp stamp = Fileinfo::stampOf(seen);
  std::string modified = "The file " + r.at("f") + "\nhas been modified during synchronization: transfer aborted";

  struct Case {
    const char* name;
    std::function<void()> change;
    std::string error;  // empty: unchanged
  };
  // The cases run in order on the same file, each starting from what the last one left, so they
  // cannot be reordered freely: "vanished" uses rmdir because the case before it turned "f" into a
  // directory. A new time with the same bytes passes, since the contents still match the
  // fingerprint. The length case expects a final full stop that the other errors do not have.
  const Case cases[] = {
      {"untouched", [] {}, ""},
      {"same bytes, new time", [&] { r.setTime("f", oldTime + 60); }, ""},
      {"new bytes, new time", [&] { r.file("f", "9876543210", oldTime + 60); }, modified},
      // Only the length tells: the quick test must not trust inode and time alone.
      {"longer, time restored", [&] { r.file("f", "0123456789+", oldTime); }, modified + "."},
      {"replaced by a directory",
       [&] {
         ::unlink(r.at("f").c_str());
         r.dir("f");
       },
       modified},
      {"vanished", [&] { ::rmdir(r.at("f").c_str()); }, modified},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    std::string e = errorText<Util::Transient>(
        [&] { Files::checkContentsChange(r.fspath(), P("f"), seen.props, fp, stamp, Osx::NoRess{}); });
    // errorText gives "(no error)" when nothing is thrown, so that text stands for success.
    EXPECT_EQ(e, c.error.empty() ? "(no error)" : c.error);
  }
}

TEST(FilesTargets, NameATemporaryNextToTheTargetAsSpelledOnDisk) {
  Replica r;
  r.dir("d");
  // Occupies the plain temporary name, so setupTargetPaths has to pick another one that still has
  // the prefix and suffix checked below.
  r.file("d/.#f.duplia.tmp", "earlier temporary");
  Update::setArchive(Update::thisRootName(r.fspath()), Common::NoArchive{});
  Files::TargetPaths t = Files::setupTargetPaths(r.fspath(), P("d/f"));
  EXPECT_EQ(t.workingDir.str(), r.at("d"));
  EXPECT_EQ(t.finalPath.str(), "f");
  EXPECT_EQ(t.localPath.str(), "d/f");
  EXPECT_TRUE(Util::startsWith(t.tempPath.str(), ".#f")) << t.tempPath.str();
  EXPECT_TRUE(Util::endsWith(t.tempPath.str(), Os::tempFileSuffix(Update::tempNameTag(r.fspath())))) << t.tempPath.str();
  EXPECT_NE(t.tempPath.str(), ".#f.duplia.tmp");
  // Only a name is chosen at this point; creating the file is left to whoever writes the copy.
  EXPECT_FALSE(r.exists("d/" + t.tempPath.str()));
}

// ---------------------------------------------------------------- deletion and properties

class FilesDelete : public TwoReplicas {};

TEST_F(FilesDelete, RemovesTheTargetAndRecordsTheAbsenceInBothArchives) {
  for (const Replica* r : {&a, &b}) {
    r->dir("d");
    r->file("d/f", "x");
    r->file("keep", "k");
  }
  // Both archives must first agree with the disk; otherwise the removal on a would not count as a
  // change to carry over to b.
  recordBoth();
  ::unlink(a.at("d/f").c_str());
  ::rmdir(a.at("d").c_str());
  run(Files::deletePath(a.root(), P("d"), b.root(), P("d"), detect(b, "d")));
  EXPECT_EQ(b.tree(), std::vector<std::string>{"keep"});
  EXPECT_EQ(archived(a, "d"), Common::Archive(Common::NoArchive{}));
  EXPECT_EQ(archived(b, "d"), Common::Archive(Common::NoArchive{}));
  // Guards against a deletion that clears more of the archive than the path it was given.
  EXPECT_NE(archived(b, "keep"), Common::Archive(Common::NoArchive{}));
}

TEST_F(FilesDelete, LeavesATargetChangedAfterTheScanAndBothArchivesAlone) {
  for (const Replica* r : {&a, &b}) r->file("f", "x");
  recordBoth();
  ::unlink(a.at("f").c_str());
  // Scanned before the edit below, so `seen` is out of date by the time deletePath compares it
  // with the disk.
  Common::UpdateItem seen = detect(b, "f");
  b.file("f", "edited after the scan", oldTime + 5);
  EXPECT_EQ(errorText<Util::Transient>([&] { run(Files::deletePath(a.root(), P("f"), b.root(), P("f"), seen)); }),
            "Destination updated during synchronization");
  EXPECT_EQ(b.read("f"), "edited after the scan");
  // Had the entries been dropped, the archives would claim an absence that was never carried out
  // on b.
  EXPECT_NE(archived(a, "f"), Common::Archive(Common::NoArchive{}));
  EXPECT_NE(archived(b, "f"), Common::Archive(Common::NoArchive{}));
}

class FilesProps : public TwoReplicas {};

TEST_F(FilesProps, WritesOnlyTheChangedPermissionsAndRecordsThemOnTheSource) {
  for (const Replica* r : {&a, &b}) r->file("f", "same");
  recordBoth();
  a.chmod("f", 0640);
  // Keeps the modification time at its old value, so the permissions are the one difference left
  // to propagate.
  a.setTime("f", oldTime);
  Common::UpdateItem fromItem = detect(a, "f"), toItem = detect(b, "f");
  Props::Props newProps = Fileinfo::query(false, a.fspath(), P("f")).props;
  Props::Props oldProps = Fileinfo::query(false, b.fspath(), P("f")).props;
  run(Files::setProperties(a.root(), P("f"), b.root(), P("f"), newProps, oldProps, fromItem, toItem));
  EXPECT_EQ(b.mode("f"), 0640u);
  EXPECT_EQ(b.read("f"), "same");
  Common::Archive recordedEntry = archived(a, "f");
  const auto& recorded = std::get<Common::ArchiveFile>(recordedEntry);
  EXPECT_EQ(Props::permBits(recorded.props) & 0777, 0640);
  // Both replicas agree with their archives afterwards.
  EXPECT_TRUE(std::holds_alternative<Common::NoChange>(detect(a, "f")));
  EXPECT_TRUE(std::holds_alternative<Common::NoChange>(detect(b, "f")));
}

TEST_F(FilesProps, ADirectoryMadeByTheCommandReportsWhatIsOnDisk) {
  Props::Props made = run(Files::makeDirectory(b.root(), b.fspath(), P("new")));
  EXPECT_TRUE(b.isDir("new"));
  // The mode of a new directory depends on the umask, so the returned value is compared with the
  // disk, not with a constant. The mask 07777 includes the set-id and sticky bits.
  EXPECT_EQ(Props::permBits(made) & 07777, static_cast<std::int64_t>(b.mode("new")));
  // An existing name is never taken over.
  EXPECT_NE(errorText<Util::Transient>([&] { run(Files::makeDirectory(b.root(), b.fspath(), P("new"))); }),
            "(no error)");
}

}  // namespace

// ---------------------------------------------------------------- a replica on the other host

namespace {

// The other host is this process behind an in-memory connection, so every step
// travels encoded as it would over the wire.
class FilesRemote : public TwoReplicas {
 protected:
  void SetUp() override {
    TwoReplicas::SetUp();
    // One end is registered as the connection to "peer"; the other is kept so that a test can look
    // at what the peer sent back.
    auto ends = TestSupport::MemoryConnection::makePair();
    Remote::addHostConnection("peer", ends.first);
    server = ends.second;
    Globals::setInstalledRoots({a.root(), remoteB});
    Remote::registerServedRoot(remoteB.fspath);  // as canonizing it on the server would
  }
  void TearDown() override {
    Remote::removeHostConnection("peer");
    ::unlink(Files::commitLogFile().c_str());
  }
  std::shared_ptr<TestSupport::MemoryConnection> server;
  // Names b's directory as seen through "peer". Tests pass this root to the Files functions but
  // still inspect b directly. The base class is constructed first, so b.fspath() is available
  // here.
  const Common::Root remoteB{Common::RemoteHost{"peer"}, b.fspath()};
};

TEST_F(FilesRemote, DirectoriesLinksAndDeletionsTravelAsCommands) {
  a.dir("d");
  a.dir("d/s");
  // A mode unlike the usual default, so that finding 0700 on b shows the permissions travelled
  // with the command.
  a.chmod("d/s", 0700);
  a.link("d/l", "s");
  run(Files::copySubtree(Copy::Copy{}, a.root(), P("d"), detect(a, "d"), remoteB, P("d"), detect(b, "d"), 41));
  EXPECT_EQ(b.tree(), (std::vector<std::string>{"d/", "d/l", "d/s/"}));
  EXPECT_EQ(b.mode("d/s"), 0700u);
  EXPECT_EQ(b.linkTarget("d/l"), "s");

  // Removes the source tree, then lets deletePath carry that out on b. The scan of b is made
  // afresh, as the copy above has changed both its tree and its archive.
  Os::deleteRecursively(a.fspath(), P("d"));
  run(Files::deletePath(a.root(), P("d"), remoteB, P("d"), detect(b, "d")));
  EXPECT_EQ(b.tree(), std::vector<std::string>{});
  EXPECT_EQ(archived(b, "d"), Common::Archive(Common::NoArchive{}));
}

TEST_F(FilesRemote, AFileForTheOtherHostArrivesWholeUnderItsName) {
  a.file("f", "contents");
  run(Files::copySubtree(Copy::Copy{}, a.root(), P("f"), detect(a, "f"), remoteB, P("f"), detect(b, "f"), 42));
  EXPECT_EQ(b.tree(), std::vector<std::string>{"f"});
  EXPECT_EQ(TestSupport::readFile(b.at("f")), "contents");
}

// The archive commands of an item travel together; what changes the other replica
// must still wait for their answers and never run after a failed check.
TEST_F(FilesRemote, ATargetChangedAfterTheScanStaysAsItIsAndUnrecorded) {
  struct Case {
    const char* name;
    // Both scans are passed in as arguments because they are made anew for every case, after the
    // replicas have been set up.
    std::function<Lwt::Promise<void>(const Common::UpdateItem& fromItem, const Common::UpdateItem& toItem)> run;
  };
  const std::vector<Case> cases = {
      {"deletion",
       [&](const Common::UpdateItem&, const Common::UpdateItem& toItem) {
         return Files::deletePath(a.root(), P("f"), remoteB, P("f"), toItem);
       }},
      {"update",
       [&](const Common::UpdateItem& fromItem, const Common::UpdateItem& toItem) {
         // The update mode of the copy carries the data and resource lengths, worked out here from
         // the same two scans that the copy gets.
         auto [data, resource] = Transport::targetLengths(fromItem, toItem);
         return Files::copySubtree(Copy::Update{data, resource}, a.root(), P("f"), fromItem, remoteB, P("f"), toItem,
                                   43);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case left different contents in the two replicas, so each one starts again from
    // an equal, recorded "x".
    for (const Replica* r : {&a, &b}) r->file("f", "x");
    recordBoth();
    // The source must differ in the way the operation expects: missing for a deletion, newer
    // contents for an update.
    if (std::string(c.name) == "deletion")
      ::unlink(a.at("f").c_str());
    else
      a.file("f", "new on the source", oldTime + 10);
    Common::UpdateItem fromItem = detect(a, "f"), toItem = detect(b, "f");
    Common::Archive before = archived(b, "f");
    // Has to come after the scans and after `before` is read; an earlier edit would be part of
    // toItem and the operation would have no reason to fail.
    b.file("f", "edited after the scan", oldTime + 5);
    EXPECT_EQ(errorText<Util::Transient>([&] { run(c.run(fromItem, toItem)); }),
              "Destination updated during synchronization");
    // The refused update must not leave a temporary copy beside the file either.
    EXPECT_EQ(b.tree(), std::vector<std::string>{"f"});
    EXPECT_EQ(b.read("f"), "edited after the scan");
    EXPECT_EQ(archived(b, "f"), before);
  }
}

TEST_F(FilesRemote, EveryHostOfTheRunIsAskedForItsCommitLog) {
  EXPECT_NO_THROW(run(Files::checkCommitLogs({a.root(), remoteB})));
  TestSupport::writeFile(Files::commitLogFile(), "stale\n");
  // Both hosts share this process's home here, so either answer is this refusal.
  EXPECT_EQ(errorText<Util::Fatal>([&] { run(Files::checkCommitLogs({a.root(), remoteB})); }), refusal());
  // With the remote root alone, the refusal can come only through the connection, not from a check
  // of the local root.
  EXPECT_EQ(errorText<Util::Fatal>([&] { run(Files::checkCommitLogs({remoteB})); }), refusal());
  // Confirms that the peer really answered, so the refusals above were not all produced locally.
  EXPECT_TRUE(server->sent().size() > 0);
}

}  // namespace

// ---------------------------------------------------------------- the other host over a real stream

namespace {

// Both hosts in this process, joined by a socket pair: unlike the in-memory double,
// each side answers on its own turns of the loop, so files are under way together as
// between two processes.
class FilesOverWire : public TwoReplicas {
 protected:
  void SetUp() override {
    TwoReplicas::SetUp();
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    server = Remote::WireConnection::create(fds[1], fds[1], true);
    client = Remote::WireConnection::create(fds[0], fds[0], false);
    server->disableFlowControl();
    client->disableFlowControl();
    // Each reader is a loop on the one event loop of this process. Both must run before the first
    // request, or nobody would read it or its answer; the promises are kept so that TearDown can
    // wait for them.
    serverLoop = server->startReader();
    clientLoop = client->startReader();
    Remote::addHostConnection("peer", client);
    Globals::setInstalledRoots({a.root(), remoteB});
    Remote::registerServedRoot(remoteB.fspath);
  }
  void TearDown() override {
    Remote::removeHostConnection("peer");
    ::unlink(Files::commitLogFile().c_str());
    // Ending the streams lets both loops finish, so nothing is left in the event loop.
    for (int& fd : fds) {
      ::shutdown(fd, SHUT_RDWR);
    }
    // Turns the event loop until both readers have seen the end of their stream. The bound keeps a
    // reader that never ends from hanging the test run.
    for (int i = 0; i < 100000 && (serverLoop.isSleeping() || clientLoop.isSleeping()); ++i)
      Lwt_unix::detail::turn();
    // The connections go before the descriptors are closed, so no connection is left holding a
    // number that the system may hand out again.
    client.reset();
    server.reset();
    for (int& fd : fds) ::close(fd);
  }
  int fds[2] = {-1, -1};
  std::shared_ptr<Remote::WireConnection> client, server;
  Lwt::Promise<void> clientLoop, serverLoop;
  const Common::Root remoteB{Common::RemoteHost{"peer"}, b.fspath()};
};

// One directory of many small files keeps the transfer gate busy by itself: its files
// are not started a small window at a time, each window waiting for its slowest file.
TEST_F(FilesOverWire, ADirectoryOfSmallFilesHasAllItsFilesUnderWayAtOnce) {
  constexpr int count = 300;
  // Files of one byte weigh nine units: the gate admits all of them at once.
  static_assert(count * 9 <= Copy::transferGateLimit);
  a.dir("d");
  for (int i = 0; i < count; ++i) a.file("d/f" + std::to_string(i), "x");
  // The peak is kept for the whole process, so a higher value from an earlier test would otherwise
  // hide the one measured here.
  Copy::resetTransferPeak();
  run(Files::copySubtree(Copy::Copy{}, a.root(), P("d"), detect(a, "d"), remoteB, P("d"), detect(b, "d"), 43));
  // 300 files plus the entry for "d/" itself give 301.
  EXPECT_EQ(b.tree().size(), static_cast<size_t>(count + 1));
  EXPECT_EQ(TestSupport::readFile(b.at("d/f7")), "x");
  // Every transfer has given back its place in the gate by the time the copy completes.
  EXPECT_EQ(Copy::transferCount().now, 0);
  // A peak of 300 means that all files were under way at the same moment; starting them in windows
  // would give a peak no larger than one window.
  EXPECT_EQ(Copy::transferCount().peak, count);
}

}  // namespace
