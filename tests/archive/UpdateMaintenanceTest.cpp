// Archive maintenance on hand-built archives and on small real replicas.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "archive/ArchiveValues.h"
#include "archive/Update.h"
#include "archive/UpdateMaintenance.h"
#include "fs/Os.h"
#include "paths/Case.h"
#include "paths/Pred.h"
#include "remote/Lwt_unix.h"
#include "remote/Remote.h"
#include "startup/Globals.h"
#include "support/MemoryConnection.h"
#include "support/TestSupport.h"

namespace {

using namespace ArchiveValues;
using Common::Archive;
using Common::ArchiveDir;
using Common::ArchiveFile;
using Common::NoArchive;
using Common::UpdateItem;
using TestSupport::errorText;

Path::Path P(const std::string& s) { return Path::fromString(s); }

// The entry at a path of an archive (NoArchive when missing), following stored keys.
Archive at(const Archive& root, const std::string& path) {
  return Update::translatePathInArchive(root, P(path)).second;
}

// The returned function ignores the old entry and the path it is handed and gives back the
// captured archive, so a test states the result outright. Capturing by value keeps it usable after
// the argument has gone.
Update::EntryUpdate becomes(Archive a) {
  return [a](const Archive&, const Path::Path&) { return a; };
}

// Ties a temporary directory to an entry in the process-wide archive table, keyed by thisRoot().
// The archive and the disk are independent: writing a file does not change the archive, and
// setArchive does not touch the disk, so a test sets up both sides itself.
class Replica {
 public:
  Replica() : fspath_(Fspath::localString2fspath(dir_.path())) {
    // This runs for each Replica, and some tests build several in one process, so it has to
    // tolerate being called again.
    Update::initMaintenanceCommands();
    // Update::getArchive throws std::logic_error for a root whose archive was never set, so a new
    // replica starts out with an empty directory.
    Update::setArchive(thisRoot(), dir({}));
  }
  // Which directories were invented is remembered per root outside the archive values, so it has
  // to be dropped along with the replica.
  ~Replica() { Update::forgetInventedDirectories(thisRoot()); }
  const Fspath::Fspath& fspath() const { return fspath_; }
  std::string thisRoot() const { return Update::thisRootName(fspath_); }
  Common::Root root() const { return Common::Root{Common::Local{}, fspath_}; }
  std::string file(const std::string& p) const { return dir_ / p; }
  Archive archive() const { return Update::getArchive(thisRoot()); }
  void setArchive(Archive a) const { Update::setArchive(thisRoot(), std::move(a)); }
  // The entry update detection would record for what is now on disk at p.
  Archive scanned(const std::string& p) const {
    // Scanning against NoArchive makes whatever is on disk show up as a change, and applying that
    // change to NoArchive turns it into a complete entry with real stamps and fingerprint.
    return Common::apply(Update::buildUpdate(NoArchive{}, fspath_, P(p), false).item, NoArchive{});
  }

 private:
  // Must stay declared before fspath_: members are initialised in declaration order, and the
  // constructor builds fspath_ from dir_.path().
  TestSupport::TempDir dir_;
  Fspath::Fspath fspath_;
};

// Drives a promise to its end on the calling thread. A failed promise comes out as an exception,
// which is what lets errorText and EXPECT_THROW wrap calls to run.
template <class T>
T run(Lwt::Promise<T> p) {
  return Lwt_unix::run_until_resolved(std::move(p));
}

// ---------------------------------------------------------------- replacing one entry

TEST(UpdateMaintenanceSurgery, ReplacesOneEntryAndSharesEverythingElse) {
  Replica r;
  Archive before = dir({{"a", dir({{"b", file(1, 'b')}, {"c", file(2, 'c')}})}, {"z", dir({{"y", file(3, 'y')}})}});
  auto [after, spelled] =
      Update::updatePathInArchive(before, r.fspath(), Path::empty(), P("a/b"), becomes(file(9, 'n')));
  EXPECT_EQ(Path::toString(spelled), "a/b");
  EXPECT_EQ(at(after, "a/b"), file(9, 'n'));
  EXPECT_EQ(at(after, "a/c"), file(2, 'c'));
  EXPECT_EQ(at(before, "a/b"), file(1, 'b')) << "the old archive is untouched";
  // The untouched subtree's children are the very same stored entries, not copies.
  auto childrenOf = [](const Archive& a) -> const Common::ArchiveChildren& { return std::get<ArchiveDir>(a).children; };
  const Archive* oldZ = childrenOf(before).find(nm("z"));
  const Archive* newZ = childrenOf(after).find(nm("z"));
  ASSERT_TRUE(oldZ && newZ);
  // find returns a pointer, so this compares addresses and not values: equal addresses mean that
  // the children of z are shared. oldZ and newZ are themselves entries of two top-level lists that
  // differ in a, so their own addresses need not match.
  EXPECT_EQ(childrenOf(*oldZ).find(nm("y")), childrenOf(*newZ).find(nm("y")));
}

TEST(UpdateMaintenanceSurgery, EntryFunctionSeesOldEntryAndSpelledPath) {
  Replica r;
  Archive before = dir({{"a", file(1, 'b')}});
  std::vector<std::string> seen;
  Update::updatePathInArchive(before, r.fspath(), Path::empty(), P("a"), [&](const Archive& old, const Path::Path& p) {
    EXPECT_EQ(old, file(1, 'b'));
    seen.push_back(Path::toString(p));
    return old;
  });
  // Neither new nor new/x exists here. The function still receives the whole path, together with
  // NoArchive as the old entry.
  Update::updatePathInArchive(before, r.fspath(), Path::empty(), P("new/x"),
                              [&](const Archive& old, const Path::Path& p) {
                                EXPECT_EQ(old, Archive(NoArchive{}));
                                seen.push_back(Path::toString(p));
                                return old;
                              });
  // The checks inside the two functions would pass silently if the functions did not run. This
  // list shows that both ran, once each and in order.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "new/x"}));
}

TEST(UpdateMaintenanceSurgery, InsensitiveModeRecordsUnderTheArchivedSpelling) {
  // Stands outside the inner block, so the replica and the archives built under insensitive
  // comparison are destroyed before the guard is.
  TestSupport::PrefGuard insensitive(Case::someHostIsInsensitive, true);
  {
    Replica r;
    Archive before = dir({{"Docs", dir({{"Read.ME", file(1, 'a')}})}});
    auto [after, spelled] =
        Update::updatePathInArchive(before, r.fspath(), Path::empty(), P("docs/read.me"), becomes(file(5, 'q')));
    EXPECT_EQ(Path::toString(spelled), "Docs/Read.ME");
    // Looking up DOCS finds Docs because names compare without case here. The size check that
    // follows shows that the entry was replaced; a second one spelled read.me would make it 2.
    const auto& docs = std::get<ArchiveDir>(*std::get<ArchiveDir>(after).children.find(nm("DOCS")));
    ASSERT_EQ(docs.children.size(), 1u);
    EXPECT_EQ(Name::toString(docs.children.begin()->first), "Read.ME");
    EXPECT_EQ(docs.children.begin()->second, file(5, 'q'));

    // Through the command as well: the spelling on disk comes back to the caller.
    r.setArchive(before);
    auto [real, entry] = run(Update::updateArchive(r.root(), P("DOCS/READ.ME"), fileChange(5, 'q', wasFile(1, 'a')), 3));
    EXPECT_EQ(Path::toString(real), "Docs/Read.ME");
    // The change registered above under id 3 reaches the archive at this call and not before, so
    // r.archive() has to be read after it.
    Update::softCommitLocal(r.fspath(), 3);
    const auto& docs2 = std::get<ArchiveDir>(*std::get<ArchiveDir>(r.archive()).children.find(nm("docs")));
    EXPECT_EQ(Name::toString(docs2.children.begin()->first), "Read.ME");
  }
}

// Directories made up on the way to a path go away with the last entry below them;
// recorded ones stay, even with Props::dummy and no children.
TEST(UpdateMaintenanceSurgery, InventedDirectoriesVanishWithTheirLastEntry) {
  Replica r;
  Archive root = dir({{"keep", file(1, 'k')}});
  auto [withFile, p1] = Update::updatePathInArchive(root, r.fspath(), Path::empty(), P("a/b/c"), becomes(file(3, 'c')));
  // Dummy properties are what an invented directory carries, but they do not identify one: a
  // directory read from an archive file can carry them too, as the next test shows.
  EXPECT_EQ(std::get<ArchiveDir>(at(withFile, "a")).props, Props::dummy);
  EXPECT_EQ(at(withFile, "a/b/c"), file(3, 'c'));

  // Removing c empties a/b, whose removal in turn empties a, so the cleanup has to climb more than
  // one level to get back to keep alone.
  auto [removed, p2] =
      Update::updatePathInArchive(withFile, r.fspath(), Path::empty(), P("a/b/c"), becomes(NoArchive{}));
  EXPECT_EQ(removed, root) << "a and a/b were invented and hold nothing any more";

  // An invented directory that still holds another entry stays.
  auto [two, p3] = Update::updatePathInArchive(withFile, r.fspath(), Path::empty(), P("a/d"), becomes(file(4, 'd')));
  // Here the climb stops halfway: a/b loses c and goes, while a still holds d and stays.
  auto [one, p4] = Update::updatePathInArchive(two, r.fspath(), Path::empty(), P("a/b/c"), becomes(NoArchive{}));
  EXPECT_EQ(at(one, "a/d"), file(4, 'd'));
  EXPECT_EQ(at(one, "a/b"), Archive(NoArchive{}));

  // Recording nothing where nothing was leaves no trace at all.
  auto [untouched, p5] = Update::updatePathInArchive(root, r.fspath(), Path::empty(), P("x/y"), becomes(NoArchive{}));
  EXPECT_EQ(untouched, root);
}

TEST(UpdateMaintenanceSurgery, RecordedDirectoryWithDummyPropsStays) {
  Replica r;
  // As if read from an archive file: Props::dummy, but not invented by this process.
  Archive recorded = dir({{"a", ArchiveDir{Props::dummy, Common::ArchiveChildren::fromSorted({{nm("c"), file(1, 'c')}})}}});
  // The value of a looks just like an invented directory, yet it must survive losing its last
  // child. The two cases can be told apart only by what the process remembers about its own
  // inventions, not by looking at the archive.
  auto [after, p] = Update::updatePathInArchive(recorded, r.fspath(), Path::empty(), P("a/c"), becomes(NoArchive{}));
  EXPECT_EQ(at(after, "a"), (Archive(ArchiveDir{Props::dummy, Common::ArchiveChildren()})));
}

// ---------------------------------------------------------------- stripping

TEST(UpdateMaintenanceStrip, UnsynchronizedPropertiesLeaveEveryRecordedEntry) {
  Replica r;
  TestSupport::PrefGuard noOwner(Props::owner, false);
  TestSupport::PrefGuard noTimes(Props::times, false);
  Props::Props full = props(10);
  full.owner = Props::ByNumber{1234};
  full.modTime = Props::Synchronized{77.0};
  Archive f = ArchiveFile{full, fp('f'), Fileinfo::ByInode{5}, Osx::NoRess{}};
  // The same properties sit on the top directory, on a child file, on a nested directory and on a
  // grandchild file, so stripping that stopped at the first level would leave sub/g as it was and
  // fail below.
  Archive tree = ArchiveDir{full, Common::ArchiveChildren::fromSorted(
                                      {{nm("f"), f},
                                       {nm("l"), symlink("target")},
                                       {nm("sub"), ArchiveDir{full, Common::ArchiveChildren::fromSorted({{nm("g"), f}})}}})};
  Archive stripped = Update::stripForArchive(P("top"), tree);

  Props::Props expect = full;
  // The two properties are dropped in different ways. The owner is forgotten altogether, while the
  // time keeps its value of 77.0 and is merely marked as not synchronized.
  expect.owner = Props::Unsynced{};
  expect.modTime = Props::Unsynchronized{77.0};
  EXPECT_EQ(std::get<ArchiveDir>(stripped).props, expect);
  EXPECT_EQ(std::get<ArchiveFile>(at(stripped, "f")).props, expect);
  EXPECT_EQ(std::get<ArchiveFile>(at(stripped, "sub/g")).props, expect);
  EXPECT_EQ(std::get<ArchiveFile>(at(stripped, "sub/g")).stamp, (Fileinfo::Stamp(Fileinfo::ByInode{5})));
  EXPECT_EQ(at(stripped, "l"), symlink("target"));
  EXPECT_EQ(Update::stripForArchive(P("x"), NoArchive{}), Archive(NoArchive{}));
}

// ---------------------------------------------------------------- transactions

TEST(UpdateMaintenanceTransactions, ChangesWaitForSoftCommitAndRollBackDropsThem) {
  Replica r;
  Archive start = dir({{"f", file(1, 'a')}});
  r.setArchive(start);
  // The change names its old state as file(1, 'a'), which is what the archive holds at f.
  UpdateItem u = fileChange(2, 'b', wasFile(1, 'a'));

  auto [path, entry] = run(Update::updateArchive(r.root(), P("f"), u, 7));
  EXPECT_EQ(Path::toString(path), "f");
  // The caller gets the resulting entry at registration, although the archive itself does not
  // change until the soft commit.
  EXPECT_EQ(entry, Common::apply(u, file(1, 'a')));
  EXPECT_EQ(r.archive(), start) << "nothing happens before the soft commit";
  EXPECT_TRUE(Update::hasPending(r.thisRoot(), 7));
  Update::rollBackLocal(r.fspath(), 7);
  EXPECT_FALSE(Update::hasPending(r.thisRoot(), 7));
  EXPECT_EQ(r.archive(), start);

  // The same update runs again under a new id. As the rollback left the starting archive in place,
  // the result must equal the entry that the first call returned.
  run(Update::updateArchive(r.root(), P("f"), u, 8));
  Update::softCommitLocal(r.fspath(), 8);
  EXPECT_EQ(at(r.archive(), "f"), entry);
}

TEST(UpdateMaintenanceTransactions, LastRegistrationWinsAndReadsTheArchiveOfItsTime) {
  Replica r;
  r.setArchive(dir({{"f", file(1, 'a')}, {"g", file(1, 'g')}}));
  // Both changes to f are registered under id 11, so the second displaces the first and 'b' is not
  // recorded. Id 12 then removes g and commits first. When 11 commits it must work on the archive
  // of that moment, giving f = 'c' and no g; working on a copy taken at registration would bring g
  // back.
  run(Update::updateArchive(r.root(), P("f"), fileChange(2, 'b', wasFile(1, 'a')), 11));
  run(Update::replaceArchive(r.root(), P("f"), std::nullopt, file(3, 'c'), 11, false));
  // Another item commits in between; the change of item 11 must not undo it.
  run(Update::replaceArchive(r.root(), P("g"), std::nullopt, NoArchive{}, 12, false));
  Update::softCommitLocal(r.fspath(), 12);
  Update::softCommitLocal(r.fspath(), 11);
  EXPECT_EQ(r.archive(), dir({{"f", file(3, 'c')}}));
}

TEST(UpdateMaintenanceTransactions, UpdateArchiveRecordsNeitherIgnoredChildrenNorUnsyncedProperties) {
  Replica r;
  Props::Props p = props(0);
  p.owner = Props::ByNumber{99};
  TestSupport::PrefGuard noOwner(Props::owner, false);
  Pred::preference(Globals::ignore).set({"Name *.tmp"});
  r.setArchive(dir({{"d", ArchiveDir{p, Common::ArchiveChildren::fromSorted(
                                             {{nm("scratch.tmp"), file(1, 't')}, {nm("x"), file(1, 'x')}})}}}));
  auto [path, entry] = run(Update::updateArchive(r.root(), P("d"), Common::NoChange{}, 4));
  // The ignore list is reset by hand, and before the ASSERT below: a failing ASSERT leaves the
  // test at once, and the list would stay set for the tests after it.
  Pred::preference(Globals::ignore).set({});
  // The update was NoChange, so whatever differs from the archived directory comes from filtering
  // alone: the owner 99 is dropped and scratch.tmp is left out, while x keeps its fingerprint.
  EXPECT_EQ(std::get<ArchiveDir>(entry).props.owner, (Props::AccountId(Props::Unsynced{})));
  EXPECT_EQ(at(entry, "scratch.tmp"), Archive(NoArchive{}));
  ASSERT_TRUE(std::holds_alternative<ArchiveFile>(at(entry, "x")));
  EXPECT_EQ(std::get<ArchiveFile>(at(entry, "x")).fingerprint, fp('x'));
  Update::softCommitLocal(r.fspath(), 4);
  EXPECT_EQ(at(r.archive(), "d"), entry);
}

// ---------------------------------------------------------------- replaceArchive

TEST(UpdateMaintenanceReplace, VerifiedFileTakesItsStampsFromTheDisk) {
  Replica r;
  TestSupport::writeFile(r.file("f"), "contents");
  Archive onDisk = r.scanned("f");
  // What the source recorded: same data, other stamps and synchronized properties.
  ArchiveFile source = std::get<ArchiveFile>(onDisk);
  // Stamp 1 and mode 0640 stand for values from the other replica, so the checks below can tell
  // which fields came from the source and which from the disk.
  source.stamp = Fileinfo::ByInode{1};
  source.props.permissions = {0640, 0777};
  run(Update::replaceArchive(r.root(), P("f"), std::nullopt, source, 21, true));
  Update::softCommitLocal(r.fspath(), 21);
  Archive entry = at(r.archive(), "f");
  const auto& recorded = std::get<ArchiveFile>(entry);
  // Stamps describe one particular file on one disk, so the source's stamp would mean nothing
  // here. The fingerprint and the permissions are kept from the source.
  EXPECT_EQ(recorded.stamp, std::get<ArchiveFile>(onDisk).stamp);
  EXPECT_EQ(recorded.fingerprint, source.fingerprint);
  EXPECT_EQ(recorded.props.permissions.bits & 0777, 0640);
  EXPECT_EQ(recorded.props.length, std::get<ArchiveFile>(onDisk).props.length);
}

TEST(UpdateMaintenanceReplace, FingerprintMismatchFailsTheWholeCall) {
  Replica r;
  std::filesystem::create_directories(r.file(".tmp/d"));
  TestSupport::writeFile(r.file(".tmp/d/good"), "good");
  TestSupport::writeFile(r.file(".tmp/d/bad"), "bad");
  Archive good = r.scanned(".tmp/d/good");
  // A valid entry with a foreign fingerprint, listed under the name bad. The entry for good next
  // to it is correct, which shows that one mismatch is enough to refuse the tree.
  Archive claimed = good;
  std::get<ArchiveFile>(claimed).fingerprint = fp('z');
  Archive tree = dir({{"bad", claimed}, {"good", good}});
  // The location says where the data lies for the moment. The entries are still recorded under the
  // path argument, d, so the tree names bad and good relative to both places.
  Update::Location loc = std::make_pair(r.fspath(), P(".tmp/d"));

  // The message names the file at its temporary location, .tmp/d/bad, and not at d/bad where it
  // would be recorded.
  EXPECT_EQ(errorText<Util::Transient>([&] { run(Update::replaceArchive(r.root(), P("d"), loc, tree, 31, true)); }),
            "The file .tmp/d/bad was incorrectly transferred (fingerprint mismatch)");
  // The check comes before the registration, so a failed call leaves nothing under id 31 that
  // would need rolling back.
  EXPECT_FALSE(Update::hasPending(r.thisRoot(), 31));

  // Without verification the entry is recorded as given.
  run(Update::replaceArchive(r.root(), P("d"), loc, tree, 32, false));
  Update::softCommitLocal(r.fspath(), 32);
  EXPECT_EQ(at(r.archive(), "d/bad"), claimed);

  // With a correct tree every file is checked at the temporary location.
  Archive right = dir({{"bad", r.scanned(".tmp/d/bad")}, {"good", good}});
  run(Update::replaceArchive(r.root(), P("d"), loc, right, 33, true));
  Update::softCommitLocal(r.fspath(), 33);
  EXPECT_EQ(std::get<ArchiveFile>(at(r.archive(), "d/bad")).fingerprint,
            std::get<ArchiveFile>(r.scanned(".tmp/d/bad")).fingerprint);
}

// The commands travel over a connection with the same results and errors.
TEST(UpdateMaintenanceReplace, CommandsWorkOverAConnection) {
  Replica r;
  auto [client, server] = TestSupport::MemoryConnection::makePair();
  Remote::addHostConnection("peer", client);
  // Addresses the directory of r as a remote root. Both ends live in this process and share its
  // tables, so the changes sent through the connection can be rolled back locally below.
  Common::Root remote{Common::RemoteHost{"peer"}, r.fspath()};
  Remote::registerServedRoot(r.fspath());
  TestSupport::writeFile(r.file(".tmp"), "x");
  Archive f = r.scanned(".tmp");
  Archive wrong = f;
  std::get<ArchiveFile>(wrong).fingerprint = fp('w');
  Update::Location loc = std::make_pair(r.fspath(), P(".tmp"));

  EXPECT_EQ(Path::toString(run(Update::replaceArchive(remote, P("n"), loc, f, 41, true))), "n");
  // Both the exception type and its text have to survive the trip, because callers tell errors
  // apart by type.
  EXPECT_EQ(errorText<Util::Transient>([&] { run(Update::replaceArchive(remote, P("n"), loc, wrong, 42, true)); }),
            "The file .tmp was incorrectly transferred (fingerprint mismatch)");
  // The entry put at n under id 41 is still pending, so the archive holds nothing there, and
  // NoChange on nothing gives NoArchive.
  auto [p, entry] = run(Update::updateArchive(remote, P("n"), Common::NoChange{}, 41));
  EXPECT_EQ(entry, Archive(NoArchive{}));
  run(Update::updateProps(remote, P("n"), std::nullopt, Common::NoChange{}, 41));
  Update::rollBackLocal(r.fspath(), 41);
  Remote::removeHostConnection("peer");
}

// ---------------------------------------------------------------- properties

TEST(UpdateMaintenanceProps, PropsUpdatedTable) {
  Props::Props q = props(5, 500.0);
  Archive oldFile = file(5, 'o');
  Archive oldDir = dir({{"x", file(1, 'x')}});
  Props::Props np = props(5, 900.0);
  np.permissions = {0600, 0777};
  auto overlaid = [&](Props::Props base) { return Props::overlay(base, np); };
  // DataSame carries no data of its own, so the result has to take fingerprint, stamp and resource
  // information from the recorded file. That is why the expected row shows fp('o') and inode 42
  // next to the properties q of the update.
  UpdateItem dataSame = Common::Change{Common::ContentFile{q, Common::DataSame{}}, wasFile(5, 'o')};
  UpdateItem dirChange =
      Common::Change{Common::ContentDir{q, {}, Common::PropsChange::PropsAltered, false}, Common::WasAbsent{}};
  // One row per combination of recorded entry, update and extra properties. The update is applied
  // first and newProps is laid over its result: in the row "data same" the base is q and not the
  // properties of the old file.
  struct Case {
    const char* name;
    Archive entry;
    std::optional<Props::Props> newProps;
    UpdateItem u;
    Archive expected;
  } cases[] = {
      {"unchanged file, no props", oldFile, std::nullopt, Common::NoChange{}, oldFile},
      {"unchanged file, new props", oldFile, np, Common::NoChange{},
       ArchiveFile{overlaid(std::get<ArchiveFile>(oldFile).props), fp('o'), Fileinfo::ByInode{42}, Osx::NoRess{}}},
      {"data same keeps the recorded data", oldFile, np, dataSame,
       ArchiveFile{overlaid(q), fp('o'), Fileinfo::ByInode{42}, Osx::NoRess{}}},
      {"data updated takes the update's data", oldFile, std::nullopt, fileChange(7, 'n', wasFile(5, 'o')),
       ArchiveFile{props(7), fp('n'), Fileinfo::ByInode{7}, Osx::NoRess{}}},
      {"directory keeps its children", oldDir, np, dirChange,
       ArchiveDir{overlaid(q), std::get<ArchiveDir>(oldDir).children}},
      {"directory over a file starts empty", oldFile, std::nullopt, dirChange, ArchiveDir{q, {}}},
  };
  for (const auto& c : cases) { EXPECT_EQ(Update::propsUpdated(c.entry, c.newProps, c.u), c.expected) << c.name; }

  // Properties can be recorded for a file or a directory only. With NoChange the recorded entry
  // decides, so an absent entry and a symlink are both refused as programming errors.
  EXPECT_THROW(Update::propsUpdated(NoArchive{}, np, Common::NoChange{}), std::logic_error);
  EXPECT_THROW(Update::propsUpdated(symlink("t"), np, Common::NoChange{}), std::logic_error);
  // DataSame refers back to a recorded file, and here there is none to take the data from.
  EXPECT_THROW(Update::propsUpdated(NoArchive{}, std::nullopt, dataSame), std::logic_error);
  EXPECT_THROW(Update::propsUpdated(oldFile, std::nullopt,
                                    Common::Change{Common::ContentSymlink{"t"}, Common::WasAbsent{}}),
               std::logic_error);
}

TEST(UpdateMaintenanceProps, UpdatePropsIsDeferredAndRespelled) {
  Replica r;
  r.setArchive(dir({{"f", file(5, 'o')}}));
  Props::Props np = props(5, 900.0);
  EXPECT_EQ(Path::toString(run(Update::updateProps(r.root(), P("f"), np, Common::NoChange{}, 51))), "f");
  // Until the soft commit, the archive still shows the old properties.
  EXPECT_EQ(at(r.archive(), "f"), file(5, 'o'));
  Update::softCommitLocal(r.fspath(), 51);
  EXPECT_EQ(std::get<ArchiveFile>(at(r.archive(), "f")).props, Props::overlay(props(5), np));
}

// ---------------------------------------------------------------- checkNoUpdates

void setMtime(const std::string& path, double t) {
  // utimes expects the access time first and the modification time second. The cast drops any
  // fraction of a second.
  struct timeval tv[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
  // ASSERT needs a function returning void, and on failure it leaves just this helper; the calling
  // test goes on.
  ASSERT_EQ(utimes(path.c_str(), tv), 0);
}

TEST(UpdateMaintenanceCheckNoUpdates, ChangedDestinationIsRefused) {
  const std::string refused = "Destination updated during synchronization";
  // Each row changes the file after it was archived. The strings "old contents" and "new contents"
  // are both 12 bytes long, so the length cannot give that change away and the contents have to be
  // compared.
  struct Case {
    const char* name;
    bool times;
    std::function<void(const std::string&)> change;
    bool passes;
  } cases[] = {
      {"untouched", false, [](const std::string&) {}, true},
      {"same bytes written again", false,
       [](const std::string& f) {
         TestSupport::writeFile(f, "old contents");
         setMtime(f, 2000000000);
       },
       true},
      {"same bytes, new time, times synchronized", true, [](const std::string& f) { setMtime(f, 2000000000); },
       false},
      {"other bytes of the same length", false, [](const std::string& f) { TestSupport::writeFile(f, "new contents"); },
       false},
      {"removed", false, [](const std::string& f) { unlink(f.c_str()); }, false},
      {"replaced by a directory", false,
       [](const std::string& f) {
         // mkdir fails on a name that exists, so the file has to go first.
         unlink(f.c_str());
         mkdir(f.c_str(), 0700);
       },
       false},
  };
  // Guards the preference with its current value, because the loop then sets it directly, row by
  // row.
  TestSupport::PrefGuard times(Props::times, Props::times.get());
  for (const auto& c : cases) {
    // Set before the file is scanned, so the archive is recorded under the same setting as the
    // check will use.
    Props::times.set(c.times);
    Replica r;
    TestSupport::writeFile(r.file("f"), "old contents");
    // A fixed old time lies well away from the 2000000000 that some rows set, so the two differ
    // whatever the clock says.
    setMtime(r.file("f"), 1500000000);
    r.setArchive(dir({{"f", r.scanned("f")}}));
    Archive before = r.archive();
    c.change(r.file("f"));
    std::string got = errorText<Util::Transient>([&] { run(Update::checkNoUpdates(r.root(), P("f"), Common::NoChange{})); });
    EXPECT_EQ(got, c.passes ? "(no error)" : refused) << c.name;
    EXPECT_EQ(r.archive(), before) << "the archive is not modified";
  }
}

TEST(UpdateMaintenanceCheckNoUpdates, ExpectedStateIsTheArchiveAfterTheUpdate) {
  Replica r;
  // Update detection saw a new file at n (nothing archived); the destination still holds it.
  TestSupport::writeFile(r.file("n"), "new");
  UpdateItem seen = Update::buildUpdate(NoArchive{}, r.fspath(), P("n"), false).item;
  // The expected state is the archive with the update applied. The archive has nothing at n, but
  // the update adds the new file, and that matches the disk.
  run(Update::checkNoUpdates(r.root(), P("n"), seen));
  // With NoChange the expected state is nothing at n, so the same file on disk now counts as a
  // change made meanwhile.
  EXPECT_EQ(errorText<Util::Transient>([&] { run(Update::checkNoUpdates(r.root(), P("n"), Common::NoChange{})); }),
            "Destination updated during synchronization");
  // A deletion that was seen, with nothing there now, passes.
  r.setArchive(dir({{"gone", file(3, 'g')}}));
  UpdateItem deleted = Common::Change{Common::ContentAbsent{}, wasFile(3, 'g')};
  run(Update::checkNoUpdates(r.root(), P("gone"), deleted));
}

// ---------------------------------------------------------------- markEqual

TEST(UpdateMaintenanceMarkEqual, BothArchivesChangeAtOnce) {
  Replica r1, r2;
  r1.setArchive(dir({{"old", file(1, 'o')}}));
  // x appears in this archive alone and the tree below does not mention it, so it has to come
  // through untouched.
  r2.setArchive(dir({{"old", file(1, 'o')}, {"x", file(9, 'x')}}));
  using Pair = std::pair<Common::UpdateContent, Common::UpdateContent>;
  auto content = [](char d) {
    return Common::UpdateContent(Common::ContentFile{props(4), Common::DataUpdated{fp(d), Fileinfo::ByInode{7}, Osx::NoRess{}}});
  };
  // A leaf holds the content for the first root and then the content for the second. Inner nodes
  // carry just names, so the path to a leaf is the path of its entry.
  auto leaf = [](Pair v) { return Update::ContentPairTree(Tree::Leaf<Pair>{std::move(v)}); };
  Tree::Node<Name::Name, Pair> sub;
  sub.children.emplace_back(nm("f"), leaf({content('1'), content('2')}));
  Tree::Node<Name::Name, Pair> top;
  top.children.emplace_back(nm("new"), Update::ContentPairTree(sub));
  top.children.emplace_back(nm("old"), leaf({Common::ContentAbsent{}, Common::ContentAbsent{}}));
  // There is no transaction id here: both archives have changed when the call returns, with no
  // soft commit.
  Update::markEqual(r1.root(), r2.root(), Update::ContentPairTree(top));

  // Each archive takes its own half of the pair, '1' here and '2' in the second. The contents are
  // recorded as given, without comparing them.
  EXPECT_EQ(at(r1.archive(), "new/f"), (Archive(ArchiveFile{props(4), fp('1'), Fileinfo::ByInode{7}, Osx::NoRess{}})));
  EXPECT_EQ(at(r2.archive(), "new/f"), (Archive(ArchiveFile{props(4), fp('2'), Fileinfo::ByInode{7}, Osx::NoRess{}})));
  EXPECT_EQ(at(r1.archive(), "old"), Archive(NoArchive{}));
  EXPECT_EQ(at(r2.archive(), "old"), Archive(NoArchive{}));
  EXPECT_EQ(at(r2.archive(), "x"), file(9, 'x'));
  // new was made up on the way and goes again once its only entry is removed.
  EXPECT_EQ(std::get<ArchiveDir>(at(r1.archive(), "new")).props, Props::dummy);
  Tree::Node<Name::Name, Pair> undo;
  Tree::Node<Name::Name, Pair> undoSub;
  undoSub.children.emplace_back(nm("f"), leaf({Common::ContentAbsent{}, Common::ContentAbsent{}}));
  undo.children.emplace_back(nm("new"), Update::ContentPairTree(undoSub));
  Update::markEqual(r1.root(), r2.root(), Update::ContentPairTree(undo));
  // Old went in the first call. Now new/f goes and takes the invented directory new with it, which
  // leaves the first archive empty.
  EXPECT_EQ(r1.archive(), dir({}));
}

}  // namespace

namespace {

// The directories a restricted scan makes up on its way to a path are the same kind of
// invented directory: recording the path as gone leaves the archive as it was.
TEST(UpdateMaintenanceSurgery, DirectoriesMadeUpByARestrictedScanAreInventedToo) {
  Replica r;
  std::filesystem::create_directories(r.file("a/b"));
  TestSupport::writeFile(r.file("a/b/c"), "c");
  // keep is archived but is not on disk. The scan is restricted to a/b/c, so it must leave this
  // entry alone.
  Archive empty = dir({{"keep", file(1, 'k')}});
  r.setArchive(empty);
  Update::findLocal(r.fspath(), {P("a/b/c")});
  Archive scanned = r.archive();
  // Makes sure that the scan did record the directories; otherwise the comparison at the end would
  // hold without testing anything.
  ASSERT_TRUE(std::holds_alternative<ArchiveDir>(at(scanned, "a/b")));
  auto [after, spelled] =
      Update::updatePathInArchive(scanned, r.fspath(), Path::empty(), P("a/b/c"), becomes(NoArchive{}));
  EXPECT_EQ(after, empty);
}

}  // namespace
