// The propagation driver on real temporary replicas: which operation each item gets,
// the log lines around it, failures, skips and the item gate.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/Abort.h"
#include "archive/Common.h"
#include "archive/Update.h"
#include "archive/UpdateMaintenance.h"
#include "fs/Dirfd.h"
#include "fs/Fileinfo.h"
#include "propagation/Files.h"
#include "propagation/Transport.h"
#include "recon/Recon.h"
#include "remote/Lwt_unix.h"
#include "remote/Remote.h"
#include "startup/Globals.h"
#include "startup/Trace.h"
#include "support/TestSupport.h"

namespace {

using Common::Archive;
using Common::Direction;
using Common::NoArchive;
using Common::ReconItem;
using Common::ReplicaContent;
using Common::UpdateItem;
using TestSupport::errorText;
using TestSupport::readFile;
using TestSupport::writeFile;

Path::Path P(const std::string& s) { return Path::fromString(s); }

// Collects the log lines written while alive.
class LogCapture {
 public:
  // The handler keeps a pointer to this object, so a capture has to stay where it was built while
  // it is alive. Messages of other kinds than LogKind are dropped, which lets the tests compare
  // the exact list of lines.
  LogCapture() {
    Trace::messageForwarder = [this](const Trace::TraceMessage& m) {
      if (m.kind == Trace::MessageKind::LogKind) lines_.push_back(m.text);
    };
  }
  // The forwarder is cleared, not put back to an earlier one, so captures must not overlap.
  ~LogCapture() { Trace::messageForwarder = nullptr; }
  const std::vector<std::string>& lines() const { return lines_; }
  // No separator is added, since the captured lines bring their own newlines.
  std::string text() const {
    std::string all;
    for (const auto& l : lines_) all += l;
    return all;
  }

 private:
  std::vector<std::string> lines_;
};

// Sets the times of everything at and below path to some hours ago (links not
// followed): files changed within the current second make fingerprinting wait.
void age(const std::string& path, int hours) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = time(nullptr) - hours * 3600;
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  // The assertion sits inside the lambda, so a failure leaves only that call and the remaining
  // entries are still processed.
  auto one = [&](const std::filesystem::path& p) { ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p; };
  // The status is that of the link itself, so a link with a missing target still gets its times
  // set, while a path that does not exist is passed over quietly.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path))) return;
  // Testing the link itself here keeps a link to a directory from being walked, which would change
  // times outside the replica.
  if (std::filesystem::is_directory(std::filesystem::symlink_status(path)))
    for (const auto& e : std::filesystem::recursive_directory_iterator(path)) one(e.path());
  one(path);
}

// One replica: a temporary directory, its root and its in-memory archive.
struct Replica {
  // Members are initialized in declaration order: fspath reads dir and root reads fspath, so this
  // order has to stay.
  TestSupport::TempDir dir;
  Fspath::Fspath fspath = Fspath::localString2fspath(dir.path());
  Common::Root root{Common::Local{}, fspath};

  std::string operator/(const std::string& p) const { return dir / p; }
  std::string thisRoot() const { return Update::thisRootName(fspath); }
  // The archive is fetched anew on each call, so a test that wants to compare before and after
  // must keep its own copy.
  Archive archive() const { return Update::getArchive(thisRoot()); }
  Archive entry(const std::string& p) const { return Update::translatePathInArchive(archive(), P(p)).second; }
  // Records what is on disk now as the last synchronized state.
  void recordDisk() const {
    // Scanning against NoArchive makes everything on disk look newly created. Applying that update
    // to NoArchive again yields an archive that describes exactly the present contents. The
    // archive of the whole replica is replaced, not just one path.
    Update::setArchive(thisRoot(),
                       Common::apply(Update::buildUpdate(NoArchive{}, fspath, Path::empty(), false).item, NoArchive{}));
  }
  // Compares the disk with the archive entry at the same path and changes neither. NoChange means
  // that the two agree.
  UpdateItem scan(const std::string& p) const { return Update::buildUpdate(entry(p), fspath, P(p), false).item; }
};

// Builds one side of a reconciliation item from a scan. A Change converts directly. Any other
// update is presented as Unchanged, with kind and properties taken from the archive; if nothing
// was archived there, those two keep their defaults.
ReplicaContent sideOf(const UpdateItem& u, const Archive& archived) {
  if (const auto* c = std::get_if<Common::Change>(&u)) return Common::replicaContentOf(*c);
  ReplicaContent rc;
  rc.update = u;
  rc.status = Common::Status::Unchanged;
  Common::PreviousState previous = Common::previousState(archived);
  if (const auto* was = std::get_if<Common::WasPresent>(&previous)) {
    rc.kind = was->kind;
    rc.props = was->props;
  }
  return rc;
}

// Fixture with two local replicas. A typical test calls synced, changes files on disk, ages them,
// builds an item with itemFor and hands it to propagate, then checks the log, the disk and the
// archives. A fresh fixture, and so fresh directories, is made for each test.
class TransportRun : public ::testing::Test {
 protected:
  void SetUp() override {
    Update::initMaintenanceCommands();
    // The order matters: r1 is the first replica and r2 the second in the directions that itemFor
    // chooses.
    Globals::setInstalledRoots({r1.root, r2.root});
    Files::setTransactionRunner(Update::transaction);
    // The limit is global and outlives the test, so it is remembered here and put back in
    // TearDown, which also runs after a failed assertion.
    savedThreads = Transport::maxthreads.get();
  }
  void TearDown() override { Transport::maxthreads.set(savedThreads); }

  // Both replicas hold the same files, recorded in both archives.
  void synced(const std::vector<std::pair<std::string, std::string>>& files) {
    for (auto& [p, contents] : files) {
      std::filesystem::create_directories(std::filesystem::path(r1 / p).parent_path());
      std::filesystem::create_directories(std::filesystem::path(r2 / p).parent_path());
      writeFile(r1 / p, contents);
      writeFile(r2 / p, contents);
    }
    // Ageing comes before recording, so that the archives hold the aged times. The other way
    // round, the next scan would meet times that differ from the recorded ones.
    age(r1.dir.path(), 3);
    age(r2.dir.path(), 3);
    r1.recordDisk();
    r2.recordDisk();
  }

  // The item reconciliation makes of the two scans of a path.
  ReconItem itemFor(const std::string& p) {
    // Scans must be taken after the test's changes and before propagation: the item is a snapshot,
    // and later edits on disk do not reach it.
    UpdateItem u1 = r1.scan(p), u2 = r2.scan(p);
    Common::Differ d;
    d.left = sideOf(u1, r1.entry(p));
    d.right = sideOf(u2, r2.entry(p));
    bool c1 = !std::holds_alternative<Common::NoChange>(u1), c2 = !std::holds_alternative<Common::NoChange>(u2);
    // Two changes make a conflict; one change flows towards the other replica. If only r2 was
    // edited, c1 is false and c2 true, giving Replica2ToReplica1. That is also the result when
    // neither side changed, so callers should change something first.
    Direction dir = c1 && c2 ? Direction::Conflict : c1 ? Direction::Replica1ToReplica2 : Direction::Replica2ToReplica1;
    d.direction = Common::Cell<Direction>(dir);
    d.defaultDirection = dir;
    return ReconItem{P(p), d};
  }

  // Runs the event loop until the item is finished. A failure of the item comes out of this call
  // as an exception, which the failure tests catch.
  void propagate(const ReconItem& item, int id = 1) {
    Lwt_unix::run_until_resolved(Transport::propagateItemOfRun(std::make_shared<const ReconItem>(item), id, nullptr));
  }

  // Both replicas agree with their archives at p.
  void expectSynchronized(const std::string& p) {
    // Each replica is compared with its own archive, not with the other replica. A target left
    // untouched would pass as well, so tests also check its contents.
    EXPECT_EQ(r1.scan(p), UpdateItem(Common::NoChange{})) << p;
    EXPECT_EQ(r2.scan(p), UpdateItem(Common::NoChange{})) << p;
  }

  Replica r1, r2;
  // The value is only a placeholder until SetUp stores the real setting.
  int savedThreads = 20;
};

// ---------------------------------------------------------------- choosing the operation

TEST_F(TransportRun, EachKindOfChangeGetsItsOperationAndLogLines) {
  // Each case works in its own directory k of the same two replicas.
  struct Case {
    // Names the case's directory in both replicas and labels its failures. The functions below
    // receive that directory's full path in the replica concerned.
    const char* k;
    std::function<void(const std::string& dir)> change;  // in replica 1
    // Must end in the item's path after a space, because the loop below cuts the path out of it.
    std::string shortText;
    bool withRoots;  // the long text names both roots
    std::function<void(const std::string& dir)> check;  // of replica 2
  } cases[] = {
      {"new", [](const std::string& d) { writeFile(d + "/p", "fresh"); }, "Copying new/p", true,
       [](const std::string& d) { EXPECT_EQ(readFile(d + "/p"), "fresh"); }},
      {"changed", [](const std::string& d) { writeFile(d + "/f", "edited contents"); }, "Updating file changed/f",
       true, [](const std::string& d) { EXPECT_EQ(readFile(d + "/f"), "edited contents"); }},
      {"deleted", [](const std::string& d) { unlink((d + "/f").c_str()); }, "Deleting deleted/f", false,
       [](const std::string& d) { EXPECT_FALSE(std::filesystem::exists(d + "/f")); }},
      {"kind",
       [](const std::string& d) {
         // The old file has to go first, as a directory cannot be created over it.
         unlink((d + "/f").c_str());
         std::filesystem::create_directory(d + "/f");
         writeFile(d + "/f/inside", "in");
       },
       "Copying kind/f", true, [](const std::string& d) { EXPECT_EQ(readFile(d + "/f/inside"), "in"); }},
      {"link",
       [](const std::string& d) {
         unlink((d + "/f").c_str());
         ASSERT_EQ(symlink("elsewhere", (d + "/f").c_str()), 0);
       },
       "Copying link/f", true,
       [](const std::string& d) { EXPECT_EQ(std::filesystem::read_symlink(d + "/f").string(), "elsewhere"); }},
  };
  // All directories are prepared before the first change, because every call to synced records
  // both replicas as a whole and would absorb a change still waiting to be propagated.
  for (const auto& c : cases) synced({{std::string(c.k) + "/f", "original"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.k);
    c.change(r1 / c.k);
    // Two hours differs from the three used by synced, so an edited file also differs from its
    // archive entry in time.
    age(r1 / c.k, 2);
    // Takes what follows the last space: "Updating file changed/f" gives "changed/f".
    std::string path = c.shortText.substr(c.shortText.rfind(' ') + 1);
    ReconItem item = itemFor(path);
    // Capturing starts only after the scans, so that the list holds nothing but the lines of
    // propagation.
    LogCapture log;
    propagate(item);
    // A copy or update names source and target. A deletion names only the root where the file is
    // removed, here r2, after "from".
    std::string longText = c.withRoots ? c.shortText + "\n  from " + Common::rootToString(r1.root) + "\n  to " +
                                             Common::rootToString(r2.root)
                                       : c.shortText + "\n  from " + Common::rootToString(r2.root);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[BGN] " + longText + "\n", "[END] " + c.shortText + "\n"}));
    c.check(r2 / c.k);
    expectSynchronized(path);
  }
}

TEST_F(TransportRun, PermissionChangeCopiesPropertiesWithoutData) {
  synced({{"f", "same data"}});
  struct stat before;
  ASSERT_EQ(stat((r1 / "f").c_str(), &before), 0);
  // Kept for its inode number, which is compared after the propagation.
  struct stat target;
  ASSERT_EQ(stat((r2 / "f").c_str(), &target), 0);
  // Changing the mode leaves contents and modification time as they were, so only the properties
  // differ and no new ageing is needed.
  ASSERT_EQ(chmod((r1 / "f").c_str(), 0600), 0);
  LogCapture log;
  propagate(itemFor("f"));
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[1], "[END] Copying properties for f\n");
  struct stat after;
  ASSERT_EQ(stat((r2 / "f").c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  // Writing a new file and renaming it over the old one would have given another inode.
  EXPECT_EQ(after.st_ino, target.st_ino) << "the target file was not replaced";
  expectSynchronized("f");
}

// Propagating in the other direction swaps source and target.
TEST_F(TransportRun, SecondReplicaToFirst) {
  synced({{"f", "original"}});
  writeFile(r2 / "f", "from the right");
  age(r2 / "f", 2);
  ReconItem item = itemFor("f");
  ASSERT_EQ(std::get<Common::Differ>(item.replicas).direction.get(), Direction::Replica2ToReplica1);
  LogCapture log;
  propagate(item);
  EXPECT_EQ(log.lines()[0], "[BGN] Updating file f\n  from " + Common::rootToString(r2.root) + "\n  to " +
                                Common::rootToString(r1.root) + "\n");
  EXPECT_EQ(readFile(r1 / "f"), "from the right");
  expectSynchronized("f");
}

// ---------------------------------------------------------------- skipping and failing

TEST_F(TransportRun, ConflictsAndUnsynchronizableItemsAreSkippedWithOneLine) {
  synced({{"f", "original"}});
  writeFile(r1 / "f", "left version");
  writeFile(r2 / "f", "right version");
  age(r1 / "f", 2);
  age(r2 / "f", 2);
  ReconItem conflict = itemFor("f");
  ASSERT_EQ(std::get<Common::Differ>(conflict.replicas).direction.get(), Direction::Conflict);
  // Copies taken before the skips; comparing them at the end shows that neither skipped item
  // touched an archive.
  Archive a1 = r1.archive(), a2 = r2.archive();
  LogCapture log;
  propagate(conflict);
  // Nothing named g exists in either replica: the item carries only its reason, which appears as
  // the second line of the log text.
  propagate(ReconItem{P("g"), Common::CannotSync{"something is wrong"}});
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[CONFLICT] Skipping f\n", "[ERROR] Skipping g\n  something is wrong\n"}));
  EXPECT_EQ(readFile(r1 / "f"), "left version");
  EXPECT_EQ(readFile(r2 / "f"), "right version");
  EXPECT_EQ(r1.archive(), a1);
  EXPECT_EQ(r2.archive(), a2);
}

TEST_F(TransportRun, DestinationChangedAfterTheScanIsNotOverwritten) {
  synced({{"f", "original"}});
  writeFile(r1 / "f", "source edit");
  age(r1 / "f", 2);
  // The item is fixed here, while r2 still matches its archive. The write to r2 that follows must
  // stay after this line, or the item would become a conflict and be skipped instead of failing.
  ReconItem item = itemFor("f");
  writeFile(r2 / "f", "a late edit on the target");  // after the scan
  age(r2 / "f", 1);
  Archive a1 = r1.archive(), a2 = r2.archive();
  LogCapture log;
  EXPECT_EQ(errorText<Util::Transient>([&] { propagate(item); }), "Destination updated during synchronization");
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[1], "Failed: Destination updated during synchronization\n");
  EXPECT_EQ(readFile(r2 / "f"), "a late edit on the target");
  // With both archives unchanged, a later scan still sees the edit on each side.
  EXPECT_EQ(r1.archive(), a1);
  EXPECT_EQ(r2.archive(), a2);
  // Checks every entry at the top of the replica, where f itself lives.
  for (const auto& e : std::filesystem::directory_iterator(r2.dir.path()))
    EXPECT_EQ(e.path().filename(), "f") << "no temporary copy is left behind";
}

// The race of a deletion with the user: replica 1 deleted d; while d is deleted in
// replica 2, d/sub is replaced by a link to a directory outside, between the moment
// the deletion sees a directory there and the moment it opens it.
TEST_F(TransportRun, ADirectoryReplacedByALinkDuringADeletionLeavesTheOutsideAlone) {
  synced({{"d/f", "f"}, {"d/sub/x", "x"}, {"d/sub/y", "y"}});
  TestSupport::TempDir outside;
  writeFile(outside / "o1", "outside 1");
  writeFile(outside / "o2", "outside 2");
  ::chmod(outside.path().c_str(), 0755);
  std::filesystem::remove_all(r1 / "d");
  ReconItem item = itemFor("d");
  // Registered for this test only; forgetReplicaRoots at the end undoes it.
  Dirfd::addReplicaRoot(r2.fspath);
  bool swapped = false;
  // The hook acts once, on the first opening of d/sub. It moves the real directory aside and puts
  // the link in its place. Without the flag, a later call would try to move the link as well.
  Dirfd::setBeforeOpenHook([&](const std::string& dir) {
    if (dir != r2 / "d/sub" || swapped) return;
    std::filesystem::rename(r2 / "d/sub", r2 / "moved");
    std::filesystem::create_directory_symlink(outside.path(), r2 / "d/sub");
    swapped = true;
  });
  LogCapture log;
  std::string error = errorText<Util::Transient>([&] { propagate(item); });
  // The hook refers to local variables, so it is removed before they go out of scope and before
  // the second propagation.
  Dirfd::setBeforeOpenHook(nullptr);
  // Without this check the test could pass although the exchange never took place.
  ASSERT_TRUE(swapped);
  EXPECT_NE(error.find(r2 / "d/sub"), std::string::npos) << error;
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_TRUE(Util::startsWith(log.lines()[1], "Failed: ")) << log.lines()[1];
  EXPECT_EQ(readFile(outside / "o1"), "outside 1");
  EXPECT_EQ(readFile(outside / "o2"), "outside 2");
  struct stat st;
  ASSERT_EQ(::stat(outside.path().c_str(), &st), 0);
  // The mode is compared too, since a deletion could alter the permissions of a directory it means
  // to empty.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The real directory was moved before it was opened, so its files are still there under the new
  // name.
  EXPECT_EQ(readFile(r2 / "moved/x"), "x");
  EXPECT_FALSE(std::holds_alternative<NoArchive>(r2.entry("d"))) << "the failed item is not recorded";

  // The next run deletes what is left, the link itself but nothing behind it (the
  // user settles the conflict the change in replica 2 makes).
  ReconItem again = itemFor("d");
  // Both sides now differ from their archives, so itemFor yields a conflict, which would be
  // skipped. Setting the direction stands in for the user's choice.
  std::get<Common::Differ>(again.replicas).direction.set(Direction::Replica1ToReplica2);
  propagate(again, 2);
  // The status of the entry itself is read, so a remaining link would be noticed whatever it
  // points to.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(r2 / "d")));
  EXPECT_EQ(readFile(outside / "o1"), "outside 1");
  EXPECT_EQ(readFile(outside / "o2"), "outside 2");
  EXPECT_TRUE(std::holds_alternative<NoArchive>(r2.entry("d")));
  Dirfd::forgetReplicaRoots();
}

TEST_F(TransportRun, ProgrammingErrorsPassWithoutTheFailedLine) {
  synced({{"f", "original"}});
  // A merge of a file and a directory cannot be given by reconciliation.
  std::filesystem::create_directory(r1 / "d");
  ReconItem item = itemFor("d");
  // The item starts as an ordinary copy from replica 1, as d exists only there; the direction is
  // then forced to one that does not fit it.
  std::get<Common::Differ>(item.replicas).direction.set(Direction::Merge);
  LogCapture log;
  EXPECT_THROW(propagate(item), std::logic_error);
  // The error arises before any start line, so the log stays empty.
  EXPECT_TRUE(log.lines().empty());
}

// ---------------------------------------------------------------- the item gate

// A connection whose every request waits for the event loop first, so that items on
// a remote root are really in progress at the same time.
class SlowConnection : public Remote::Connection {
 public:
  explicit SlowConnection(std::shared_ptr<Remote::Connection> inner) : inner_(std::move(inner)) {}
  Lwt::Promise<Remote::Bytes> sendRequest(const std::string& command, Remote::Encoded arguments) override {
    // The work is done in a static coroutine taking its arguments by value. Its frame then owns
    // the connection and the command text, which must outlive the pause, while the reference
    // passed in here may not.
    return forward(inner_, command, std::move(arguments));
  }

 private:
  static Lwt::Promise<Remote::Bytes> forward(std::shared_ptr<Remote::Connection> inner, std::string command,
                                             Remote::Encoded arguments) {
    // Even a sleep of zero gives control back to the event loop. Without it, an in-memory reply
    // might arrive at once and each item could finish before the next one starts.
    Lwt::Promise<void> pause = Lwt_unix::sleep_for(0);
    co_await pause;
    Lwt::Promise<Remote::Bytes> reply = inner->sendRequest(command, std::move(arguments));
    co_return co_await reply;
  }
  std::shared_ptr<Remote::Connection> inner_;
};

TEST_F(TransportRun, GateLimitsItemsInProgress) {
  auto [client, server] = Remote::MemoryConnection::makePair();
  Remote::addHostConnection("peer", std::make_shared<SlowConnection>(client));
  // The same directory as r2, now reached through the connection. The test can therefore still
  // prepare and inspect it locally through r2.
  Common::Root remote{Common::Remote{"peer"}, r2.fspath};
  Remote::registerServedRoot(r2.fspath.str());
  Globals::setInstalledRoots({r1.root, remote});

  struct Case {
    int threads;
    // The expected order of start and end lines. With two places, f1 and f2 begin and f3 waits;
    // the end of f1 frees a place, so f3 begins before f2 ends.
    std::vector<std::string> order;
  } cases[] = {
      {1, {"[BGN] f1", "[END] f1", "[BGN] f2", "[END] f2", "[BGN] f3", "[END] f3"}},
      {2, {"[BGN] f1", "[BGN] f2", "[END] f1", "[BGN] f3", "[END] f2", "[END] f3"}},
      {20, {"[BGN] f1", "[BGN] f2", "[BGN] f3", "[END] f1", "[END] f2", "[END] f3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threads);
    // The previous round deleted the files on both sides, so each round creates and records them
    // again.
    synced({{"f1", "1"}, {"f2", "2"}, {"f3", "3"}});
    std::vector<Common::ReconItemRef> items;
    for (const char* p : {"f1", "f2", "f3"}) {
      unlink((r1 / p).c_str());
      items.push_back(std::make_shared<const ReconItem>(itemFor(p)));
    }
    // Set before any item is started, since the limit is consulted when an item asks for
    // admission.
    Transport::maxthreads.set(c.threads);
    LogCapture log;
    std::vector<Lwt::Promise<void>> all;
    for (size_t i = 0; i < items.size(); ++i)
      all.push_back(Transport::propagateItem(r1.root, remote, items[i], static_cast<int>(i) + 1, nullptr));
    Lwt_unix::run_until_resolved(Lwt_util::join_all(std::move(all)));
    std::vector<std::string> got;
    // Reduces a line to its tag and file name. In "[BGN] Deleting f1" the first space is at 5 and
    // the next at 14, so the two characters from 15 on are "f1". This relies on one-word
    // operations and two-letter names.
    for (const auto& l : log.lines()) got.push_back(l.substr(0, l.find(' ')) + " " + l.substr(l.find(' ', 6) + 1, 2));
    EXPECT_EQ(got, c.order);
    for (const char* p : {"f1", "f2", "f3"}) { EXPECT_FALSE(std::filesystem::exists(r2 / p)) << p; }
  }

  // A new limit applies from the next item that asks for admission.
  synced({{"f1", "1"}, {"f2", "2"}, {"f3", "3"}});
  std::vector<Common::ReconItemRef> items;
  for (const char* p : {"f1", "f2", "f3"}) {
    unlink((r1 / p).c_str());
    items.push_back(std::make_shared<const ReconItem>(itemFor(p)));
  }
  LogCapture log;
  std::vector<Lwt::Promise<void>> all;
  // With one place, f1 is admitted and f2 has to wait.
  Transport::maxthreads.set(1);
  all.push_back(Transport::propagateItem(r1.root, remote, items[0], 1, nullptr));
  all.push_back(Transport::propagateItem(r1.root, remote, items[1], 2, nullptr));
  // Raising the limit does not by itself wake f2. When f3 asks, one item is in progress under a
  // limit of two, so f3 goes in ahead of f2.
  Transport::maxthreads.set(2);
  all.push_back(Transport::propagateItem(r1.root, remote, items[2], 3, nullptr));
  Lwt_unix::run_until_resolved(Lwt_util::join_all(std::move(all)));
  // A start and an end line for each of the three items: f2 is admitted in the end too.
  ASSERT_EQ(log.lines().size(), 6u);
  EXPECT_EQ(log.lines()[0].substr(0, 14), "[BGN] Deleting");
  EXPECT_NE(log.lines()[0].find("f1"), std::string::npos);
  EXPECT_NE(log.lines()[1].find("f3"), std::string::npos) << "admitted at once under the raised limit";
  EXPECT_EQ(log.lines()[1].substr(0, 5), "[BGN]");
  // The connection table is global, so the entry is removed for the tests that follow.
  Remote::removeHostConnection("peer");
}

// ---------------------------------------------------------------- the whole road

std::vector<std::string> treeOf(const std::string& root) {
  // Describes a tree as sorted text, so that two replicas can be compared with one equality.
  // Entries look like "/docs/", "/top = top" and "/docs/link -> a.txt".
  std::vector<std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    std::string rel = it->path().string().substr(root.size());
    // Links are tested first, because the other tests follow them and would describe the target
    // instead.
    if (it->is_symlink())
      out.push_back(rel + " -> " + std::filesystem::read_symlink(it->path()).string());
    else if (it->is_directory())
      out.push_back(rel + "/");
    else
      out.push_back(rel + " = " + readFile(it->path().string()));
  }
  // Directory iteration has no fixed order, so two equal trees could otherwise give different
  // lists.
  std::sort(out.begin(), out.end());
  return out;
}

// Update detection, reconciliation, propagation and the commit, as a run does them; a
// second run then finds nothing to do.
TEST_F(TransportRun, UpdatesReconciledPropagatedAndCommitted) {
  Update::setRootsName();
  // The empty path stands for the replica's root, so the whole tree is examined.
  std::vector<Path::Path> paths{Path::empty()};
  // One complete run, returning the number of items reconciled. The commit comes last, after every
  // promise has resolved and the finish line is written.
  auto syncOnce = [&] {
    auto updates = Update::findUpdates(paths);
    Recon::Result result = Recon::reconcileAll(paths, updates);
    Transport::startPropagation();
    std::vector<Lwt::Promise<void>> all;
    int id = 0;
    for (const ReconItem& item : result.items)
      all.push_back(Transport::propagateItemOfRun(std::make_shared<const ReconItem>(item), ++id, nullptr));
    Lwt_unix::run_until_resolved(Lwt_util::join_all(std::move(all)));
    Transport::finishPropagation();
    Update::commitUpdates();
    return result.items.size();
  };
  // First run: replica 1 holds everything, replica 2 nothing yet.
  std::filesystem::create_directories(r1 / "docs/deep/er");
  writeFile(r1 / "docs/a.txt", "alpha");
  writeFile(r1 / "docs/deep/er/b.txt", "beta");
  writeFile(r1 / "top", "top");
  age(r1.dir.path(), 3);
  // Created identically on both sides: no item, but both archives record it.
  writeFile(r1 / "same.txt", "twins");
  writeFile(r2 / "same.txt", "twins");
  // Both copies get the same age, so that they agree in time as well as in contents.
  age(r1 / "same.txt", 3);
  age(r2 / "same.txt", 3);
  LogCapture log;
  // The exact count is left open, because it depends on how new directories are grouped into
  // items.
  EXPECT_GT(syncOnce(), 0u);
  EXPECT_EQ(treeOf(r2.dir.path()), treeOf(r1.dir.path()));
  EXPECT_TRUE(std::holds_alternative<Common::ArchiveFile>(r1.entry("same.txt")));
  EXPECT_TRUE(std::holds_alternative<Common::ArchiveFile>(r2.entry("same.txt")));
  EXPECT_EQ(log.text().find("Failed"), std::string::npos) << log.text();

  // Changes on both sides, none conflicting.
  writeFile(r1 / "docs/a.txt", "alpha, edited");
  unlink((r2 / "top").c_str());
  writeFile(r2 / "docs/deep/new.txt", "from the right");
  age(r2 / "docs/deep/new.txt", 2);
  age(r1 / "docs/a.txt", 2);
  ASSERT_EQ(symlink("a.txt", (r1 / "docs/link").c_str()), 0);
  // One item per change: the edited a.txt and the new link from replica 1, the deleted top and the
  // new file from replica 2.
  EXPECT_EQ(syncOnce(), 4u);
  EXPECT_EQ(treeOf(r2.dir.path()), treeOf(r1.dir.path()));
  EXPECT_FALSE(std::filesystem::exists(r1 / "top"));

  EXPECT_EQ(syncOnce(), 0u) << "the archives record what the replicas now hold";
}

// ---------------------------------------------------------------- lengths and time lines

TEST(TransportLengths, TargetLengthsComeFromTheTargetOrTheArchive) {
  // Two different lengths, so that each result tells which record it was read from.
  Props::Props p7 = Props::withLength(Props::dummy, 7);
  Props::Props p9 = Props::withLength(Props::dummy, 9);
  Common::FullFingerprint fp{std::string(16, 'x'), ""};
  UpdateItem targetChanged = Common::Change{Common::ContentFile{p7, Common::DataUpdated{fp, Fileinfo::ByInode{1}, Osx::NoRess{}}},
                                            Common::WasAbsent{}};
  UpdateItem sourceChanged = Common::Change{Common::ContentFile{p7, Common::DataUpdated{fp, Fileinfo::ByInode{1}, Osx::NoRess{}}},
                                            Common::WasPresent{Fileinfo::FileKind::FILE, p9, fp, Osx::NoRess{}}};
  UpdateItem wasDir = Common::Change{Common::ContentFile{p7, Common::DataSame{}},
                                     Common::WasPresent{Fileinfo::FileKind::DIRECTORY, p9, fp, Osx::NoRess{}}};
  using L = std::pair<Uutil::FileSize, Uutil::FileSize>;
  // The target has a change of its own, so its new length 7 is used. The second number is 0, all
  // cases here carrying NoRess.
  EXPECT_EQ(Transport::targetLengths(sourceChanged, targetChanged), (L{7, 0}));
  // An unchanged target still has the archived contents, so the length is the 9 of the source's
  // previous state and not its new 7.
  EXPECT_EQ(Transport::targetLengths(sourceChanged, Common::NoChange{}), (L{9, 0}));
  // The source was absent before and the target reports no change, so there is no length to take
  // from either.
  EXPECT_THROW(Transport::targetLengths(targetChanged, Common::NoChange{}), std::logic_error);
  // The archived entry was a directory, which has no file length to offer, although its properties
  // hold a 9.
  EXPECT_THROW(Transport::targetLengths(wasDir, Common::NoChange{}), std::logic_error);
}

TEST(TransportLines, StartAndFinishLines) {
  struct tm t {};
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 3;
  t.tm_mday = 7;
  // Months count from 0 and years from 1900, so 2 is March and 126 is 2026. The single-digit hour,
  // minute, second and day check the padding with zeros.
  t.tm_mon = 2;
  t.tm_year = 126;
  EXPECT_EQ(Transport::startLine(t), "\n\nDuplia started propagating changes at 09:05:03 on 07 Mar 2026\n");
  // Minute, second and year are kept from above, hence 23:05:03 in 2026.
  t.tm_mon = 11;
  t.tm_mday = 31;
  t.tm_hour = 23;
  EXPECT_EQ(Transport::finishLine(t), "Duplia finished propagating changes at 23:05:03 on 31 Dec 2026\n\n\n");

  // Marks everything as aborted, so the check after startPropagation passes only if the start has
  // cleared that state.
  Abort::all();
  LogCapture log;
  Transport::startPropagation();
  Abort::check(3);  // the registry was cleared
  Transport::finishPropagation();
  ASSERT_EQ(log.lines().size(), 2u);
  // Only the fixed beginning is compared, as the rest is the current time.
  EXPECT_EQ(log.lines()[0].substr(0, 40), "\n\nDuplia started propagating changes at ");
  EXPECT_EQ(log.lines()[1].substr(0, 38), "Duplia finished propagating changes at");
}

}  // namespace
