/*
 * Runs the propagation of a path from one replica to another on real directories and checks both
 * the files and the archives that result. Most subtree tests go through the same steps: make
 * files, detect the update items that stand for the scan, hand them to copySubtree, then compare
 * trees, contents and archive records. Any edit made after detection plays the part of a
 * concurrent change, so the order of those calls is what gives such a test its meaning. The tests
 * further down call the copy of a single file directly and look at the temporary it makes, then
 * check the weights and wire codes. Abort marks, the progress sink and the permission preference
 * are shared by the process, so several tests set them back.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "archive/Abort.h"
#include "propagation/CopyRemote.h"
#include "propagation/Xferhint.h"
#include "remote/Remote.h"
#include "fs/Fileinfo.h"
#include "fs/Os.h"
#include "fs/Uutil.h"
#include "propagation/Copy.h"
#include "propagation/Files.h"
#include "propagation/PropagationTestSupport.h"
#include "remote/Marshal.h"
#include "startup/Trace.h"
#include "support/TestSupport.h"

namespace {

using namespace PropagationTest;
using TestSupport::errorText;

const Common::Archive noArchive = Common::NoArchive{};

// What a replica's archive says about a path, without the stamps and times that
// differ between two copies of the same contents.
std::string record(const Common::Archive& a) {
  if (std::holds_alternative<Common::NoArchive>(a)) return "absent";
  if (const auto* f = std::get_if<Common::ArchiveFile>(&a))
    return "file " + Os::fullFingerprintToString(f->fingerprint) + " " + Props::Perm::describe(f->props.permissions);
  if (const auto* l = std::get_if<Common::ArchiveSymlink>(&a)) return "link " + l->target;
  // The last alternative is taken without a test: std::get throws if the archive is of yet another
  // kind, so that kind can't pass for a directory.
  const auto& d = std::get<Common::ArchiveDir>(a);
  std::string out = "dir " + Props::Perm::describe(d.props.permissions) + " (";
  for (const auto& [name, child] : d.children) out += name.str() + ": " + record(child) + "; ";
  return out + ")";
}

// The full text expected when a source no longer matches what was detected. It names the file
// itself by its full path, even when a directory above it was the item propagated.
std::string modifiedText(const Replica& r, const std::string& p) {
  return "The file " + r.at(p) + "\nhas been modified during synchronization: transfer aborted";
}

// Restores the silent progress sink when the test ends.
struct ProgressSpy {
  // The sink may capture locals of the test by reference. Declare those before the spy, so that
  // the destructor takes the sink away while they still exist.
  explicit ProgressSpy(Uutil::ProgressSink sink) { Uutil::setProgressSink(std::move(sink)); }
  ~ProgressSpy() {
    Uutil::setProgressSink([](Uutil::ItemId, Uutil::FileSize, const std::string&) {});
  }
};

class CopySubtree : public TwoReplicas {
 protected:
  // Propagates the path from a to b as the driver does for a new object.
  void copyNew(const std::string& p, Uutil::ItemId item = 11) {
    // Both sides are detected within the call itself, which leaves no room for a change between
    // scan and copy. Tests of such changes keep their own items and call copySubtree directly.
    run(Files::copySubtree(Copy::Copy{}, a.root(), P(p), detect(a, p), b.root(), P(p), detect(b, p), item));
  }
  // The caller supplies the target's item because it may have to date from before an edit in b;
  // the source is detected afresh here.
  void copyUpdate(const std::string& p, Common::UpdateItem uiTo, Uutil::ItemId item = 11) {
    // Read at the time of the call, not of the scan. If b was edited in between, Update carries
    // the length of the edited file while uiTo still describes the earlier one.
    Props::Props old = Fileinfo::query(false, b.fspath(), P(p)).props;
    run(Files::copySubtree(Copy::Update{Props::length(old), 0}, a.root(), P(p), detect(a, p), b.root(), P(p), uiTo,
                           item));
  }
};

TEST_F(CopySubtree, NewObjectsArriveWholeWithTheirPropertiesAndBothArchivesRecordThem) {
  a.file("f", "file contents");
  a.chmod("f", 0640);
  a.dir("d");
  a.file("d/x", "x");
  a.dir("d/sub");
  a.file("d/sub/y", "y");
  a.chmod("d/sub", 0750);
  // The target is plain text relative to the link's own directory, and has to arrive unchanged,
  // not resolved.
  a.link("d/l", "../f");
  a.link("l", "d/x");
  for (const char* p : {"f", "d", "l"}) copyNew(p);
  EXPECT_EQ(b.tree(), (std::vector<std::string>{"d/", "d/l", "d/sub/", "d/sub/y", "d/x", "f", "l"}));
  EXPECT_EQ(b.read("f"), "file contents");
  EXPECT_EQ(b.mode("f"), 0640u);
  EXPECT_EQ(b.read("d/sub/y"), "y");
  EXPECT_EQ(b.mode("d/sub"), 0750u);
  EXPECT_EQ(b.linkTarget("d/l"), "../f");
  EXPECT_EQ(b.linkTarget("l"), "d/x");
  // "d/sub/y" was never propagated by name: it has a record only if copying "d" also recorded what
  // lies beneath it.
  for (const char* p : {"f", "d/sub/y", "l"}) {
    SCOPED_TRACE(p);
    EXPECT_NE(archived(a, p), noArchive);
    EXPECT_EQ(record(archived(b, p)), record(archived(a, p)));
  }
  // The replicas now agree with their archives.
  for (const char* p : {"f", "d", "l"}) {
    EXPECT_TRUE(std::holds_alternative<Common::NoChange>(detect(a, p))) << p;
    EXPECT_TRUE(std::holds_alternative<Common::NoChange>(detect(b, p))) << p;
  }
}

using Maker = std::function<void(const Replica&, const std::string&)>;

// The text is captured by value, since the maker is called long after the argument is gone.
Maker fileWith(const std::string& text) {
  return [text](const Replica& r, const std::string& p) { r.file(p, text); };
}
void dirWithFile(const Replica& r, const std::string& p) {
  r.dir(p);
  r.file(p + "/in", "inside");
}
// Nothing by the name "nowhere" is created, so code that follows the link instead of looking at
// the link itself would find no file.
void linkNowhere(const Replica& r, const std::string& p) { r.link(p, "nowhere"); }
void clear(const Replica& r, const std::string& p) { Os::deleteRecursively(r.fspath(), P(p)); }

TEST_F(CopySubtree, ReplacesOldVersionsOfAnyKindAndLeavesNeitherTemporariesNorCommitLog) {
  struct Case {
    const char* name;
    Maker oldVersion, newVersion;
    bool isFile;
  };
  const Case cases[] = {
      {"file by file", fileWith("old"), fileWith("new, longer"), true},
      {"directory by file", dirWithFile, fileWith("new"), true},
      {"file by directory", fileWith("old"), dirWithFile, false},
      {"link by file", linkNowhere, fileWith("new"), true},
      {"file by link", fileWith("old"), linkNowhere, false},
  };
  std::vector<std::string> names;
  for (const Case& c : cases) {
    names.push_back(c.name);
    c.oldVersion(a, c.name);
    c.oldVersion(b, c.name);
  }
  // Must stand between the old versions and the new ones: the archives then know the old version,
  // and the later change is in a alone.
  recordBoth();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear(a, c.name);
    c.newVersion(a, c.name);
    Common::UpdateItem uiTo = detect(b, c.name);
    // True for "file by file" alone. In "link by file", for instance, the new version is a file
    // and b holds no directory, but linkTarget gives "nowhere", so the replacement goes as a Copy.
    // Update needs the length of a previous file, which the other cases don't have.
    bool fileToFile = c.isFile && !b.isDir(c.name) && b.linkTarget(c.name) == "(no link)";
    if (fileToFile)
      copyUpdate(c.name, uiTo);
    else
      run(Files::copySubtree(Copy::Copy{}, a.root(), P(c.name), detect(a, c.name), b.root(), P(c.name), uiTo, 11));
    EXPECT_EQ(b.tree(c.name), a.tree(c.name));
    EXPECT_EQ(record(archived(b, c.name)), record(archived(a, c.name)));
    EXPECT_TRUE(std::holds_alternative<Common::NoChange>(detect(b, c.name)));
    struct stat st;
    // Looked for after each replacement, so a log left by one case can't be hidden by the next one
    // removing it.
    EXPECT_NE(::lstat(Files::commitLogFile().c_str(), &st), 0);
  }
  EXPECT_EQ(b.read("file by file"), "new, longer");
  EXPECT_EQ(b.read("directory by file"), "new");
  EXPECT_EQ(b.read("file by directory/in"), "inside");
  EXPECT_EQ(b.linkTarget("file by link"), "nowhere");
  // Nothing but the propagated names: no temporary copy, no version put aside.
  for (const std::string& n : b.tree()) { EXPECT_EQ(n.find(".#"), std::string::npos) << n; }
}

TEST_F(CopySubtree, NeverOverwritesATargetChangedAfterTheScan) {
  for (const Replica* r : {&a, &b}) r->file("f", "base");
  recordBoth();
  a.file("f", "changed in a", oldTime + 10);
  a.file("new", "new in a");
  // Taken before b is edited below. Detecting again at the time of the copy would take the edits
  // into account, and there would be no conflict to notice.
  Common::UpdateItem fSeen = detect(b, "f"), newSeen = detect(b, "new");
  b.file("f", "edited in b after the scan", oldTime + 20);
  b.file("new", "created in b after the scan");
  Common::Archive before = archived(b, "f");
  // The update is given the length of the edited file, 26 bytes, not the 4 of "base". The refusal
  // therefore has to come from comparing b with fSeen.
  EXPECT_EQ(errorText<Util::Transient>([&] { copyUpdate("f", fSeen); }), "Destination updated during synchronization");
  EXPECT_EQ(
      errorText<Util::Transient>([&] {
        run(Files::copySubtree(Copy::Copy{}, a.root(), P("new"), detect(a, "new"), b.root(), P("new"), newSeen, 12));
      }),
      "Destination updated during synchronization");
  EXPECT_EQ(b.read("f"), "edited in b after the scan");
  EXPECT_EQ(b.read("new"), "created in b after the scan");
  EXPECT_EQ(b.tree(), (std::vector<std::string>{"f", "new"}));
  // The record still describes "base", so the edit in b remains a difference for the next
  // detection to find.
  EXPECT_EQ(archived(b, "f"), before);
  EXPECT_EQ(archived(b, "new"), noArchive);
}

TEST_F(CopySubtree, ASourceChangedDuringItsCopyFailsTheItemAndLeavesNoTrace) {
  a.file("f", std::string(300000, 'a'));
  Common::UpdateItem fromSeen = detect(a, "f"), toSeen = detect(b, "f");
  bool changed = false;
  ProgressSpy spy([&](Uutil::ItemId, Uutil::FileSize, const std::string&) {
    // The sink is called more than once in a copy; the source is to change at the first report and
    // then stay as it is.
    if (changed) return;
    changed = true;
    // Length, contents and time all differ from what fromSeen describes.
    a.file("f", std::string(300001, 'b'), oldTime + 30);
  });
  EXPECT_EQ(errorText<Util::Transient>([&] {
              run(Files::copySubtree(Copy::Copy{}, a.root(), P("f"), fromSeen, b.root(), P("f"), toSeen, 13));
            }),
            modifiedText(a, "f"));
  // Shows that the edit was made from inside the copy, at a progress report.
  EXPECT_TRUE(changed);
  EXPECT_EQ(b.tree(), std::vector<std::string>{});
  EXPECT_EQ(archived(a, "f"), noArchive);
  EXPECT_EQ(archived(b, "f"), noArchive);
}

// The failing file is in turn "a", a file within the subdirectory "m", and "z", so the failure
// strikes at different places of the tree.
TEST_F(CopySubtree, AFailingChildAbortsTheWholeDirectoryWhichLeavesNothingBehind) {
  for (const char* failing : {"a", "m", "z"}) {
    SCOPED_TRACE(failing);
    // Each round uses item 14 again, and the failure of the round before has aborted it; without
    // the reset the copy would report "Aborted" instead of the changed file.
    Abort::reset();
    std::string d = std::string("dir ") + failing;
    a.dir(d);
    a.dir(d + "/m");
    for (const char* n : {"a", "m/in", "z"}) a.file(d + "/" + n, n);
    // Gives the failing file many siblings, whose own aborts could be mistaken for the cause.
    for (int i = 0; i < 60; ++i) a.file(d + "/m/many" + std::to_string(i), "x");
    Common::UpdateItem fromSeen = detect(a, d), toSeen = detect(b, d);
    // "m" is a directory, so the file broken in that round is the "m/in" inside it.
    std::string broken = std::string(failing) == "m" ? d + "/m/in" : d + "/" + failing;
    a.file(broken, "changed after the scan", oldTime + 40);
    // The real error is reported, not the aborts of the siblings it caused.
    EXPECT_EQ(errorText<Util::Transient>(
                  [&] { run(Files::copySubtree(Copy::Copy{}, a.root(), P(d), fromSeen, b.root(), P(d), toSeen, 14)); }),
              modifiedText(a, broken));
    EXPECT_EQ(b.tree(), std::vector<std::string>{});
    EXPECT_EQ(archived(b, d), noArchive);
  }
}

TEST_F(CopySubtree, AnAbortedItemCopiesNothing) {
  a.dir("d");
  a.file("d/f", "x");
  // The mark is set before the copy starts and carries the same id as the item, so not even the
  // directory may be created.
  Abort::file(15);
  EXPECT_EQ(errorText<Util::Transient>([&] { copyNew("d", 15); }), "Aborted");
  EXPECT_EQ(b.tree(), std::vector<std::string>{});
}

// A kill -9 at every traced step of replacing a file: the target holds the old or the
// new version, whole, at every moment.
TEST_F(CopySubtree, AKillAtAnyStepLeavesTheTargetAtItsOldOrItsNewVersion) {
  // The versions differ in letter and in length, so a partly written file or a mixture equals
  // neither.
  const std::string oldText(200000, 'o'), newText(250000, 'n');
  bool finished = false;
  // Round n kills the child at its nth trace line. The loop ends with the first round whose child
  // gets through the whole copy; the bound keeps it finite.
  for (int stopAt = 1; !finished && stopAt < 200; ++stopAt) {
    SCOPED_TRACE(stopAt);
    a.file("f", oldText);
    b.file("f", oldText);
    recordBoth();
    a.file("f", newText, oldTime + 50);
    Common::UpdateItem uiTo = detect(b, "f");
    // The child has its own copy of memory but works on the same files, so the parent can inspect
    // what the kill left on disk.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int lines = 0;
      Util::setDebugHook([&](const std::string&, const std::function<void()>&) {
        // SIGKILL can't be caught, so no destructor or handler tidies up. With stopAt 3, two trace
        // lines pass and the process dies at the third.
        if (++lines == stopAt) ::raise(SIGKILL);
      });
      // The child has to leave by _exit on both ways out, or it would carry on with the parent's
      // checks and the fixture's cleanup. Code 3 stands for an exception.
      try {
        copyUpdate("f", uiTo);
      } catch (...) {
        ::_exit(3);
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // False for a child ended by the signal, which sends the loop on to the next step.
    finished = WIFEXITED(status);
    if (finished) { EXPECT_EQ(WEXITSTATUS(status), 0); }
    std::string now = b.read("f");
    // A failure prints the size, not a text of some 200000 characters.
    EXPECT_TRUE(now == oldText || now == newText) << now.size();
    if (finished) { EXPECT_EQ(now, newText); }
    struct stat st;
    EXPECT_NE(::lstat(Files::commitLogFile().c_str(), &st), 0);
    // What a killed run leaves is only ever a temporary name.
    for (const std::string& n : b.tree())
      if (n != "f") {
        // The suffix is built from the tag of b's root, so a leftover can be told by its name as
        // this replica's temporary for "f".
        EXPECT_TRUE(Util::startsWith(n, ".#f") && Util::endsWith(n, Os::tempFileSuffix(Update::tempNameTag(b.fspath()))))
            << n;
      }
    // Leftovers are removed so that the next round's names come from that round alone.
    for (const std::string& n : b.tree())
      if (n != "f") Os::deleteRecursively(b.fspath(), P(n));
  }
  // Fails if 199 steps weren't enough to reach a run that completes.
  EXPECT_TRUE(finished);
}

// ---------------------------------------------------------------- one file

TEST(CopyLocal, MakesANewFileWithTheAskedPropertiesAndNeverTakesAnExistingName) {
  Replica r;
  r.file("src", "contents");
  r.chmod("src", 0604);
  Props::Props props = Fileinfo::query(false, r.fspath(), P("src")).props;
  // The result stays under the temporary name; "dst" is merely named as the final path and isn't
  // created here. The last argument is the progress item, absent in this call.
  Copy::copyLocal(r.fspath(), P("src"), r.fspath(), P(".#dst.duplia.tmp"), P("dst"), Copy::Copy{}, props, 0,
                  std::nullopt);
  EXPECT_EQ(r.read(".#dst.duplia.tmp"), "contents");
  EXPECT_EQ(r.mode(".#dst.duplia.tmp"), 0604u);

  // The temporary name is already taken. The copy must fail without truncating the file, and its
  // cleanup must not remove a file it didn't create.
  r.file(".#other.duplia.tmp", "someone else's");
  std::string e = errorText<Util::Transient>([&] {
    Copy::copyLocal(r.fspath(), P("src"), r.fspath(), P(".#other.duplia.tmp"), P("other"), Copy::Copy{}, props, 0,
                    std::nullopt);
  });
  EXPECT_TRUE(Util::startsWith(e, "Error in copying locally:\n")) << e;
  EXPECT_EQ(r.read(".#other.duplia.tmp"), "someone else's");
}

TEST(CopyLocal, AnUpdateStartsFromThePropertiesOfTheReplacedVersion) {
  Replica r;
  r.file("src", "new");
  r.chmod("src", 0644);
  r.file("dst", "old");
  r.chmod("dst", 0600);
  Props::perms.set(0);  // permissions not synchronized
  // Has to follow the change of the preference, which decides what is stripped. The source's 0644
  // is then not imposed, and the copy keeps the 0600 of "dst".
  Props::Props props = Props::stripUnsynced(Fileinfo::query(false, r.fspath(), P("src")).props);
  // Catching the error here lets the shared preference be set back below even when the copy fails.
  // Update's 3 is the length of "old".
  std::string e = errorText<Util::Transient>([&] {
    Copy::copyLocal(r.fspath(), P("src"), r.fspath(), P(".#dst.duplia.tmp"), P("dst"), Copy::Update{3, 0}, props, 0,
                    std::nullopt);
  });
  Props::perms.set(01777);
  EXPECT_EQ(e, "(no error)");
  EXPECT_EQ(r.read(".#dst.duplia.tmp"), "new");
  EXPECT_EQ(r.mode(".#dst.duplia.tmp"), 0600u);
}

TEST(CopyLocal, ReportsProgressForTheItemAndStopsWhenItIsAborted) {
  Abort::reset();
  Replica r;
  r.file("src", std::string(250000, 'x'));
  Props::Props props = Fileinfo::query(false, r.fspath(), P("src")).props;
  std::vector<std::pair<Uutil::FileSize, std::string>> reports;
  {
    ProgressSpy spy([&](Uutil::ItemId id, Uutil::FileSize n, const std::string& kind) {
      EXPECT_EQ(id, 21);
      reports.emplace_back(n, kind);
    });
    Copy::copyLocal(r.fspath(), P("src"), r.fspath(), P(".#a.duplia.tmp"), P("a"), Copy::Copy{}, props, 0, 21);
  }
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), (std::pair<Uutil::FileSize, std::string>(0, "l")));
  Uutil::FileSize total = 0;
  for (const auto& [n, kind] : reports) {
    // Reports are increments, not running totals: together they add up to the 250000 bytes of the
    // source, beginning with a report of 0.
    total += n;
    EXPECT_EQ(kind, "l");
  }
  EXPECT_EQ(total, 250000);

  // Item 22 is aborted before its copy begins, while the copy above ran under 21.
  Abort::file(22);
  EXPECT_EQ(errorText<Util::Transient>([&] {
              Copy::copyLocal(r.fspath(), P("src"), r.fspath(), P(".#b.duplia.tmp"), P("b"), Copy::Copy{}, props, 0,
                              22);
            }),
            "Aborted");
  Abort::reset();
}

TEST(CopyLocal, RefusesASourceThatIsNoLongerARegularFile) {
  Replica r;
  // Opening a FIFO for reading normally blocks until a writer appears, so a copy that opened it
  // without care would hang here instead of failing.
  ASSERT_EQ(::mkfifo(r.at("pipe").c_str(), 0600), 0);
  Props::Props props = Props::defaultFile();
  std::string e = errorText<Util::Transient>([&] {
    Copy::copyLocal(r.fspath(), P("pipe"), r.fspath(), P(".#p.duplia.tmp"), P("p"), Copy::Copy{}, props, 0,
                    std::nullopt);
  });
  EXPECT_EQ(e, "The file " + r.at("pipe") + " is not a regular file");
  EXPECT_FALSE(r.exists(".#p.duplia.tmp"));
}

TEST(CopyFile, BetweenHostsTheBytesTravelOverTheConnection) {
  // The other host is this process behind an in-memory connection.
  auto [client, server] = Remote::MemoryConnection::makePair();
  Remote::addHostConnection("elsewhere", client);
  Replica r;
  std::string big(200000, '\0');
  // The i / 300 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, but byte 512
  // is 3584 + 1, which is 1 modulo 256. Blocks that are swapped or sent twice therefore show up.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 300);
  r.file("f", big);
  r.file("empty", "");
  Remote::registerServedRoot(r.fspath().str());
  Common::Root remote{Common::Remote{"elsewhere"}, r.fspath()};
  Common::Root local{Common::Local{}, r.fspath()};
  TestSupport::PrefGuard noHints(Xferhint::xferbycopying, false);
  for (const std::string name : {"f", "empty"}) {
    Props::Props props = Fileinfo::query(false, r.fspath(), P(name)).props;
    // Both roots are the same directory; what makes this a transfer is that the source root names
    // the other host.
    run(Copy::copyFile(remote, P(name), local, r.fspath(), P(".#g.duplia.tmp"), P("g"), Copy::Copy{}, props, {},
                       Osx::NoRess{}, 1));
    EXPECT_EQ(TestSupport::readFile(r.at(".#g.duplia.tmp")), name == "f" ? big : "") << name;
    ::unlink(r.at(".#g.duplia.tmp").c_str());
  }
  EXPECT_EQ(client->sent().size() >= 4u, true);  // transmitFile, then compress asked of the source
  // The table of hosts outlives the test, so the name is taken out again.
  Remote::removeHostConnection("elsewhere");
}

TEST(CopyWeight, GrowsWithTheLargerForkUpToItsCap) {
  EXPECT_EQ(Copy::transferWeight(0, 0), 8);
  // The values fit a base of 8 plus one for each KiB begun: 1025 bytes begin a second one, giving
  // 8 + 2. For 1 << 30 the addition stops at 64, giving 72, and the size counts just as well when
  // it is in the second fork.
  EXPECT_EQ(Copy::transferWeight(1025, 0), 10);
  EXPECT_EQ(Copy::transferWeight(0, 1 << 30), 72);
}

TEST(CopyTargetState, TravelsAsItsFixedCodes) {
  using Lengths = std::pair<Uutil::FileSize, Uutil::FileSize>;
  // Copy has no fields and is encoded as the bare code; Update is its code followed by the pair of
  // lengths.
  EXPECT_EQ(Marshal::encode(Copy::TargetState(Copy::Copy{})), Marshal::encode(std::int32_t{748546005}));
  EXPECT_EQ(Marshal::encode(Copy::TargetState(Copy::Update{5, 7})),
            Marshal::encode(std::pair<std::int32_t, Lengths>(999946793, Lengths(5, 7))));
  // 1 << 40 doesn't fit in 32 bits, so this also shows that the lengths keep their full width.
  for (const Copy::TargetState& t : {Copy::TargetState(Copy::Copy{}), Copy::TargetState(Copy::Update{1LL << 40, 3})})
    EXPECT_EQ(Marshal::decode<Copy::TargetState>(Marshal::encode(t)), t);
  // 0 is neither of the two codes: decoding must end in a fatal error, not in some default state.
  EXPECT_TRUE(Util::startsWith(
      errorText<Util::Fatal>([] { Marshal::decode<Copy::TargetState>(Marshal::encode(std::int32_t{0})); }),
      "input_value"));
  EXPECT_EQ(Marshal::encode(Copy::ForkKind::RESS), Marshal::encode(std::int32_t{912794387}));
  EXPECT_EQ(Marshal::decode<Copy::ForkKind>(Marshal::encode(std::int32_t{757341738})), Copy::ForkKind::DATA);
}

}  // namespace
