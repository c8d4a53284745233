/*
 * Feeds the reconciler hand-built pairs of updates, one for each replica, and compares the
 * resulting items with one-line texts. The pairs go through Recon::reconcileAll, usually by way of
 * the fixture's run(), and come back as items for the paths that still need a decision or a
 * transfer. Paths changed alike on both sides go to the archive hooks instead, which here belong
 * to a fake that logs the calls. The hooks, the roots, the preferences and the case mode are
 * shared by the whole process, so the fixture restores or clears them after each test.
 */
#include "recon/Recon.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/Props.h"
#include "paths/Case.h"
#include "paths/Pred.h"
#include "recon/ReconFixtures.h"
#include "recon/Sortri.h"
#include "startup/Globals.h"
#include "startup/Trace.h"
#include "support/TestSupport.h"

namespace {

using namespace ReconFixtures;
using Common::Direction;
using Common::FileKind;
using Common::Status;
using Recon::UpdatePair;

// There is no default case, so a compiler that checks switches can point out a kind added later.
// The last return serves only a value that is none of the enumerators.
std::string kindText(FileKind k) {
  switch (k) {
    case FileKind::ABSENT: return "absent";
    case FileKind::FILE: return "file";
    case FileKind::DIRECTORY: return "dir";
    case FileKind::SYMLINK: return "link";
  }
  return "?";
}
std::string statusText(Status s) {
  switch (s) {
    case Status::Deleted: return "Deleted";
    case Status::Modified: return "Modified";
    case Status::PropsChanged: return "PropsChanged";
    case Status::Created: return "Created";
    case Status::Unchanged: return "Unchanged";
  }
  return "?";
}
// Replica 1 is on the left, as in describe(), so the arrow points the way the contents will
// travel.
std::string directionText(Direction d) {
  switch (d) {
    case Direction::Conflict: return "conflict";
    case Direction::Merge: return "merge";
    case Direction::Replica1ToReplica2: return "-->";
    case Direction::Replica2ToReplica1: return "<--";
  }
  return "?";
}

// "path: left-kind/status right-kind/status direction (default)" or "path: CannotSync(m)".
std::string describe(const ReconItem& item) {
  std::string out = Path::toString(item.path) + ": ";
  if (const auto* c = std::get_if<Common::CannotSync>(&item.replicas)) return out + "CannotSync(" + c->message + ")";
  const auto& d = std::get<Common::Differ>(item.replicas);
  out += kindText(d.left.kind) + "/" + statusText(d.left.status) + " " + kindText(d.right.kind) + "/" +
         statusText(d.right.status) + " " + directionText(d.direction.get());
  // The default is added only when the current direction differs from it. "<-- (conflict)" is a
  // conflict that a preference has turned towards replica 1, while a plain "conflict" states that
  // both directions are conflict.
  if (d.defaultDirection != d.direction.get()) out += " (" + directionText(d.defaultDirection) + ")";
  return out;
}
std::vector<std::string> describeAll(const std::vector<ReconItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(describe(i));
  return out;
}

// Records what the reconciler hands to the archives: the paths of each markEqual call
// and the commits, in one log so that their order shows.
struct FakeArchives {
  // One entry for each markEqual call, also when the tree passed is empty, so the outer size
  // counts calls and the inner sizes count paths.
  std::vector<std::vector<std::string>> marked;
  std::vector<std::string> log;
  void install() {
    // Both hooks capture this, so the fake must live as long as they are installed. The fixture
    // takes them out in TearDown, before its members are destroyed.
    Recon::setArchiveMaintenance(Recon::ArchiveMaintenance{
        [this](const Recon::EqualTree& t) {
          std::vector<std::string> paths;
          // Flattens the tree into full paths by extending the path at each step down. Only nodes
          // that hold a value reach the second callback, so a parent directory that is merely on
          // the way is not listed.
          Tree::iterWithPath(
              t, Path::empty(), [](const Path::Path& p, const Name::Name& n) { return Path::child(p, n); },
              [&](const Path::Path& p, const Recon::EqualContents&) { paths.push_back(Path::toString(p)); });
          // The count has to be taken before the next line moves the paths away.
          log.push_back("markEqual " + std::to_string(paths.size()));
          marked.push_back(std::move(paths));
        },
        [this] { log.push_back("commit"); }});
  }
};

class ReconTest : public ::testing::Test {
 protected:
  FakeArchives archives;
  // Read while the fixture is constructed, which is before SetUp installs the fake. If it were
  // read after that, TearDown would put back hooks that point into a destroyed fixture.
  Recon::ArchiveMaintenance saved = Recon::archiveMaintenance();
  void SetUp() override { archives.install(); }
  void TearDown() override {
    Recon::setArchiveMaintenance(saved);
    Recon::force.set("");
    Recon::prefer.set("");
    Props::times.set(false);
    Pred::preference(Globals::merge).set({});
    Globals::root.set({});
    Case::someHostIsInsensitive.set(false);
    Trace::debugPref.set({});
  }
  // Reconciles one pair under a single restriction path. Tests that need several paths, or a path
  // list and an update list that do not match, call reconcileAll themselves.
  static Recon::Result run(UpdateItem u1, UpdateItem u2, const std::string& p = "f") {
    return Recon::reconcileAll({path(p)}, {UpdatePair{std::move(u1), std::move(u2)}});
  }
  static std::vector<std::string> items(UpdateItem u1, UpdateItem u2, const std::string& p = "f") {
    return describeAll(run(std::move(u1), std::move(u2), p).items);
  }
  // Roots as the user gave them: first a, then b (the preference keeps the latest first).
  static void setRoots(const std::string& a, const std::string& b) { Globals::root.set({b, a}); }
};

// ---------------------------------------------------------------- one path, every combination

struct PairCase {
  const char* name;
  UpdateItem u1, u2;
  // An empty list has two possible meanings, which the next field tells apart: nothing changed
  // that needs an item, or both sides changed in the same way.
  std::vector<std::string> expected;
  bool equal;  // recorded as changed identically
};

TEST_F(ReconTest, EachCombinationOfTwoUpdatesGivesItsItem) {
  // p and d equal the defaults of files and directories in the builders, while q and e differ from
  // them. A row that uses q or e therefore carries a real difference in permissions.
  Props::Props p = props(0644), q = props(0600), d = props(0755), e = props(0700);
  // A side without a change takes its kind from the state recorded in the other side's change,
  // which is why "modified on 1" shows file/Unchanged on the right. Created means that the
  // recorded state was of another kind or absent: the directory that replaces a file is
  // dir/Created although the path existed before. Equal contents with different permissions give
  // PropsChanged on both sides, not Modified.
  const std::vector<PairCase> cases = {
      {"nothing changed", noChange(), noChange(), {}, false},
      {"scan error on 1 wins over anything", scanError("m1"), change(absent(), wasFile()), {"f: CannotSync(m1)"}, false},
      {"scan error on 2", noChange(), scanError("m2"), {"f: CannotSync(m2)"}, false},
      {"scan errors on both: replica 1's", scanError("m1"), scanError("m2"), {"f: CannotSync(m1)"}, false},
      {"modified on 1", change(newData("x", p), wasFile(q)), noChange(), {"f: file/Modified file/Unchanged -->"}, false},
      {"created on 2", noChange(), change(newData("x"), wasAbsent()), {"f: absent/Unchanged file/Created <--"}, false},
      {"deleted on 2", noChange(), change(absent(), wasFile()), {"f: file/Unchanged absent/Deleted <--"}, false},
      {"props on 1", change(sameData(q), wasFile(p)), noChange(), {"f: file/PropsChanged file/Unchanged -->"}, false},
      {"deleted on both", change(absent(), wasFile()), change(absent(), wasFile()), {}, true},
      {"same props change on both", change(sameData(q), wasFile()), change(sameData(q), wasFile()), {}, true},
      {"different props changes",
       change(sameData(q), wasFile()),
       change(sameData(e), wasFile()),
       {"f: file/PropsChanged file/PropsChanged conflict"},
       false},
      {"props on 1, contents on 2",
       change(sameData(q), wasFile()),
       change(newData("y"), wasFile()),
       {"f: file/PropsChanged file/Modified conflict"},
       false},
      {"same new file on both", change(newData("x"), wasAbsent()), change(newData("x"), wasAbsent()), {}, true},
      {"same contents, different permissions",
       change(newData("x", p), wasFile()),
       change(newData("x", q), wasFile()),
       {"f: file/PropsChanged file/PropsChanged conflict"},
       false},
      {"different contents",
       change(newData("x"), wasFile()),
       change(newData("y"), wasFile()),
       {"f: file/Modified file/Modified conflict"},
       false},
      {"different new files",
       change(newData("x"), wasAbsent()),
       change(newData("y"), wasAbsent()),
       {"f: file/Created file/Created conflict"},
       false},
      {"deleted on 1, modified on 2",
       change(absent(), wasFile()),
       change(newData("y"), wasFile()),
       {"f: absent/Deleted file/Modified conflict"},
       false},
      {"same link on both", change(link("t"), wasLink()), change(link("t"), wasLink()), {}, true},
      {"different links",
       change(link("t"), wasLink()),
       change(link("u"), wasLink()),
       {"f: link/Modified link/Modified conflict"},
       false},
      {"file on 1, link on 2",
       change(newData("x"), wasAbsent()),
       change(link("t"), wasAbsent()),
       {"f: file/Created link/Created conflict"},
       false},
      {"file replaced by a directory on 2",
       change(newData("x"), wasFile()),
       change(dir({}, Common::PropsChange::PropsAltered, d), wasFile()),
       {"f: file/Modified dir/Created conflict"},
       false},
      {"directories, properties kept", change(dir({}), wasDir()), change(dir({}), wasDir()), {}, false},
      {"directories, same new properties",
       change(dir({}, Common::PropsChange::PropsAltered, e), wasDir()),
       change(dir({}, Common::PropsChange::PropsAltered, e), wasDir()),
       {},
       true},
      {"directory properties on both, different",
       change(dir({}, Common::PropsChange::PropsAltered, e), wasDir()),
       change(dir({}, Common::PropsChange::PropsAltered, props(0750)), wasDir()),
       {"f: dir/PropsChanged dir/PropsChanged conflict"},
       false},
      {"directory properties on 1 only, differing",
       change(dir({}, Common::PropsChange::PropsAltered, e), wasDir()),
       change(dir({}, Common::PropsChange::PropsKept, d), wasDir()),
       {"f: dir/PropsChanged dir/Unchanged -->"},
       false},
  };
  for (const PairCase& c : cases) {
    // All rows share one fake, so the paths of the row before must go, or the check for exactly
    // one call would fail from the second row on.
    archives.marked.clear();
    Recon::Result r = run(c.u1, c.u2);
    EXPECT_EQ(describeAll(r.items), c.expected) << c.name;
    EXPECT_EQ(r.thereAreEqualUpdates, c.equal) << c.name;
    std::vector<std::string> expectedMarked = c.equal ? std::vector<std::string>{"f"} : std::vector<std::string>{};
    // Even a row without equal paths makes one call, with an empty tree. The assertion also guards
    // the index used on the next line.
    ASSERT_EQ(archives.marked.size(), 1u) << c.name;
    EXPECT_EQ(archives.marked[0], expectedMarked) << c.name;
  }
}

TEST_F(ReconTest, OneSidedItemsCarryTheRecordedStateOnTheOtherSide) {
  // The two records differ in permissions, time and length, so properties taken from the wrong
  // side would show in the comparison.
  Props::Props old = props(0600, 50.0, 7), now = props(0644, 90.0, 8);
  UpdateItem u = change(newData("x", now), wasFile(old));
  Recon::Result r = run(noChange(), u);
  ASSERT_EQ(r.items.size(), 1u);
  const auto& d = std::get<Common::Differ>(r.items[0].replicas);
  // Replica 1 reported nothing, so its kind and properties come from the previous state inside
  // replica 2's change, while its own update stays NoChange.
  EXPECT_EQ(d.left, (Common::ReplicaContent{FileKind::FILE, Status::Unchanged, old, NoChange{}}));
  EXPECT_EQ(d.right, (Common::ReplicaContent{FileKind::FILE, Status::Modified, now, u}));
  EXPECT_EQ(d.defaultDirection, Direction::Replica2ToReplica1);

  // Nothing recorded: the other side is absent with dummy properties.
  r = run(change(link("t"), wasAbsent()), noChange());
  // The assignment above replaced the items that d refers into, so the new result is read through
  // a new reference and d must not be used from here on.
  const auto& n = std::get<Common::Differ>(r.items[0].replicas);
  EXPECT_EQ(n.right, (Common::ReplicaContent{FileKind::ABSENT, Status::Unchanged, Props::dummy, NoChange{}}));
  EXPECT_EQ(n.left.kind, FileKind::SYMLINK);
  EXPECT_EQ(n.left.status, Status::Created);
}

TEST_F(ReconTest, ContentsAgreeingWithDifferentPropsConflictOnPropsOnly) {
  // Both fingerprints are "x" and only the permissions differ, 0644 against 0600. The fields are
  // compared one by one because describe() shows neither properties nor updates.
  UpdateItem u1 = change(newData("x", props(0644)), wasFile()), u2 = change(newData("x", props(0600)), wasFile());
  Recon::Result r = run(u1, u2);
  ASSERT_EQ(r.items.size(), 1u);
  const auto& d = std::get<Common::Differ>(r.items[0].replicas);
  // The sides show a properties change but keep the real updates for propagation.
  EXPECT_EQ(d.left.props, props(0644));
  EXPECT_EQ(d.right.props, props(0600));
  EXPECT_EQ(d.left.update, u1);
  EXPECT_EQ(d.right.update, u2);
}

TEST_F(ReconTest, DifferentContentsUnderTheMergePreferenceBecomeMergeItems) {
  // The part before the arrow selects paths, so a.txt matches and a.bin does not. The same two
  // updates are then run under both names, which leaves the path as the only reason for the
  // different directions.
  Pred::preference(Globals::merge).set({"Name *.txt -> diff3 CURRENT1 CURRENT2"});
  UpdateItem u1 = change(newData("x"), wasFile()), u2 = change(newData("y"), wasFile());
  EXPECT_EQ(items(u1, u2, "a.txt"), (std::vector<std::string>{"a.txt: file/Modified file/Modified merge"}));
  EXPECT_EQ(items(u1, u2, "a.bin"), (std::vector<std::string>{"a.bin: file/Modified file/Modified conflict"}));
  // Same contents with other properties is a properties conflict, never a merge.
  UpdateItem v2 = change(newData("x", props(0600)), wasFile());
  // This path matches the merge pattern too, but both fingerprints are "x", so there are no
  // differing contents to merge.
  EXPECT_EQ(items(u1, v2, "a.txt"), (std::vector<std::string>{"a.txt: file/PropsChanged file/PropsChanged conflict"}));
}

// ---------------------------------------------------------------- directories

TEST_F(ReconTest, DirectoryChildrenAreMergedByName) {
  // Each child covers one way the two lists can meet: a is only on the left, b and e are only on
  // the right, c is equal on both and d differs.
  UpdateItem u1 = change(dir({{nm("a"), change(newData("1"), wasAbsent())},
                              {nm("c"), change(newData("same"), wasFile())},
                              {nm("d"), change(newData("x"), wasFile())}}),
                         wasDir());
  UpdateItem u2 = change(dir({{nm("b"), change(absent(), wasFile())},
                              {nm("c"), change(newData("same"), wasFile())},
                              {nm("d"), change(newData("y"), wasFile())},
                              {nm("e"), scanError("unreadable")}}),
                         wasDir());
  Recon::Result r = run(u1, u2, "top");
  // Conflicts and errors come first, then the changes with a clear direction, each group in path
  // order. That puts d and e ahead of a and b. The directory itself has no item because its
  // properties were kept.
  EXPECT_EQ(describeAll(r.items), (std::vector<std::string>{
                                      "top/d: file/Modified file/Modified conflict",
                                      "top/e: CannotSync(unreadable)",
                                      "top/a: file/Created absent/Unchanged -->",
                                      "top/b: file/Unchanged absent/Deleted <--",
                                  }));
  ASSERT_EQ(archives.marked.size(), 1u);
  // c changed alike on both sides, so it goes to the archives and is absent from the items above.
  EXPECT_EQ(archives.marked[0], (std::vector<std::string>{"top/c"}));
}

TEST_F(ReconTest, NamesEqualByCaseMeetWhenTheCaseModeIsInsensitive) {
  UpdateItem u1 = change(dir({{nm("Read.me"), change(newData("x"), wasFile())}}), wasDir());
  UpdateItem u2 = change(dir({{nm("READ.ME"), change(newData("x"), wasFile())}}), wasDir());
  // The mode is consulted during reconciliation, so the same two updates can be run under both
  // settings. With this one the two spellings are one child with equal contents, and no item is
  // left.
  Case::someHostIsInsensitive.set(true);
  Recon::Result r = run(u1, u2, "d");
  EXPECT_TRUE(r.items.empty());
  ASSERT_EQ(archives.marked.size(), 1u);
  EXPECT_EQ(archives.marked[0], (std::vector<std::string>{"d/Read.me"}));  // replica 1's spelling

  Case::someHostIsInsensitive.set(false);
  archives.marked.clear();
  // Now they are two unrelated names, each changed on one side only. READ.ME comes first because
  // the capital E sorts before the small e.
  EXPECT_EQ(describeAll(run(u1, u2, "d").items), (std::vector<std::string>{
                                                     "d/READ.ME: file/Unchanged file/Modified <--",
                                                     "d/Read.me: file/Modified file/Unchanged -->",
                                                 }));
}

TEST_F(ReconTest, DirectoryPropsOnOneSideWhileChildrenChangedOnBoth) {
  UpdateItem u1 = change(dir({{nm("x"), change(newData("1"), wasFile())}, {nm("y"), change(newData("y1"), wasFile())}}),
                         wasDir());
  UpdateItem u2 =
      change(dir({{nm("y"), change(newData("y2"), wasFile())}}, Common::PropsChange::PropsAltered, props(0700)),
             wasDir());
  // The conflict on y leads. After it the directory's own item precedes d/x, since a path sorts
  // before the paths below it. Only replica 2 altered the properties, so they travel to replica 1,
  // while x travels the other way.
  EXPECT_EQ(items(u1, u2, "d"), (std::vector<std::string>{
                                    "d/y: file/Modified file/Modified conflict",
                                    "d: dir/Unchanged dir/PropsChanged <--",
                                    "d/x: file/Modified file/Unchanged -->",
                                }));
}

TEST_F(ReconTest, DirectoryDeletedOnOneSideWithAChangeBelowOnTheOther) {
  UpdateItem u1 = change(absent(), wasDir());
  // The only change lies two levels down, at d/sub/f, and both directories on the way keep their
  // own properties. It still has to count, or the deletion would look like a one-sided change and
  // be carried over it.
  UpdateItem u2 = change(dir({{nm("sub"), change(dir({{nm("f"), change(newData("2"), wasFile())}}), wasDir())}}), wasDir());
  // One item for the directory; the other side counts as modified because a child changed.
  EXPECT_EQ(items(u1, u2, "d"), (std::vector<std::string>{"d: absent/Deleted dir/Modified conflict"}));
  // The same updates with the sides swapped must give the mirrored item, so the rule does not
  // depend on which replica deleted.
  EXPECT_EQ(items(u2, u1, "d"), (std::vector<std::string>{"d: dir/Modified absent/Deleted conflict"}));
}

TEST_F(ReconTest, ScanErrorsBelowAnItemMakeItCannotSyncWithTheSidePrefix) {
  // A new directory with two errors below it, at sub/bad and at zz. The whole tree would travel as
  // one item, so a single unreadable entry blocks all of it. The message is the first one met in
  // child order: sub comes before zz, hence "Permission denied" and not "second error".
  auto subtreeWithError = [] {
    return change(dir({{nm("ok"), change(newData("1"), wasAbsent())},
                       {nm("sub"), change(dir({{nm("bad"), scanError("Permission denied")}}), wasAbsent())},
                       {nm("zz"), scanError("second error")}},
                      Common::PropsChange::PropsAltered),
                  wasAbsent());
  };
  EXPECT_EQ(items(subtreeWithError(), noChange(), "new"),
            (std::vector<std::string>{"new: CannotSync([root 1]: Permission denied)"}));
  EXPECT_EQ(items(noChange(), subtreeWithError(), "new"),
            (std::vector<std::string>{"new: CannotSync([root 2]: Permission denied)"}));
  // A conflict whose right side hides the error.
  EXPECT_EQ(items(change(absent(), wasDir()), change(dir({{nm("f"), scanError("gone")}}), wasDir()), "d"),
            (std::vector<std::string>{"d: CannotSync([root 2]: gone)"}));
  // A directory against a file: the side that holds the error names it.
  UpdateItem withError = change(dir({{nm("a"), scanError("inner")}}), wasAbsent());
  // A file against a directory is a conflict of two whole items, so the error inside the directory
  // has to surface at d. Running the pair both ways shows that the prefix follows the side that
  // holds the error and not a fixed position.
  UpdateItem file = change(newData("1"), wasAbsent());
  EXPECT_EQ(items(withError, file, "d"), (std::vector<std::string>{"d: CannotSync([root 1]: inner)"}));
  EXPECT_EQ(items(file, withError, "d"), (std::vector<std::string>{"d: CannotSync([root 2]: inner)"}));
  // Two directories never make one item: their children meet one by one.
  EXPECT_EQ(items(withError, change(dir({{nm("a"), scanError("right")}}), wasFile()), "d"),
            (std::vector<std::string>{"d/a: CannotSync(inner)"}));
}

TEST_F(ReconTest, DirectoryItemsWhoseChildrenAreReconciledAreNotErrorChecked) {
  // One side: the directory's properties item stays; the child's error is its own item.
  UpdateItem u = change(dir({{nm("bad"), scanError("denied")}, {nm("ok"), change(newData("1"), wasFile())}},
                            Common::PropsChange::PropsAltered, props(0700)),
                        wasDir());
  // The item for d concerns only the directory's properties, so an error in one child does not
  // stop it. The error has its own line, ahead of the rest, and the sibling ok still gets its
  // direction.
  EXPECT_EQ(items(u, noChange(), "d"), (std::vector<std::string>{
                                           "d/bad: CannotSync(denied)",
                                           "d: dir/PropsChanged dir/Unchanged -->",
                                           "d/ok: file/Modified file/Unchanged -->",
                                       }));
  // Both sides, properties conflict on the directory.
  UpdateItem v = change(dir({}, Common::PropsChange::PropsAltered, props(0750)), wasDir());
  // Here d is itself a conflict, so it belongs to the same leading group as the error, and within
  // that group d sorts before d/bad. In the one-sided case above, d came after d/bad.
  EXPECT_EQ(items(u, v, "d"), (std::vector<std::string>{
                                  "d: dir/PropsChanged dir/PropsChanged conflict",
                                  "d/bad: CannotSync(denied)",
                                  "d/ok: file/Modified file/Unchanged -->",
                              }));
}

TEST_F(ReconTest, ReplicaContentOfADirectoryCountsChildChanges) {
  UpdateItem u = change(dir({}), wasDir());
  // A copy of the content inside u, since replicaContent takes both the whole update and the
  // content to describe.
  auto content = std::get<Common::Change>(u).content;
  // The last argument tells whether something below the directory changed. With properties kept it
  // alone decides between Modified and Unchanged.
  EXPECT_EQ(Recon::replicaContent(u, content, FileKind::DIRECTORY, true).status, Status::Modified);
  EXPECT_EQ(Recon::replicaContent(u, content, FileKind::DIRECTORY, false).status, Status::Unchanged);
  // The third argument is the kind recorded before. A directory where a file used to be is
  // Created, whatever happened below it.
  EXPECT_EQ(Recon::replicaContent(u, content, FileKind::FILE, false).status, Status::Created);
  auto altered = dir({}, Common::PropsChange::PropsAltered, props(0711));
  // Altered properties take precedence: the status is PropsChanged although the last argument
  // reports changes below. The properties come from the content passed in, here 0711, while the
  // update kept in the result is still u.
  Common::ReplicaContent rc = Recon::replicaContent(u, altered, FileKind::DIRECTORY, true);
  EXPECT_EQ(rc, (Common::ReplicaContent{FileKind::DIRECTORY, Status::PropsChanged, props(0711), u}));
}

// ---------------------------------------------------------------- the restriction

TEST_F(ReconTest, RestrictionPathsAreWalkedInOrderAndItemsSorted) {
  // Deliberately not in path order. The update at each position belongs to the path at the same
  // position, so the item for a must come from the second pair.
  std::vector<Path::Path> paths = {path("b/deep"), path("a"), path("c")};
  std::vector<UpdatePair> updates = {
      {change(newData("1"), wasFile()), noChange()},
      {change(newData("1"), wasFile()), change(newData("2"), wasFile())},
      {noChange(), change(dir({{nm("x"), change(newData("1"), wasAbsent())}}), wasDir())},
  };
  Recon::Result r = Recon::reconcileAll(paths, updates);
  // a leads as the only conflict, and the other two follow by path. Under c the item is for the
  // child x, because the directory kept its properties.
  EXPECT_EQ(describeAll(r.items), (std::vector<std::string>{
                                      "a: file/Modified file/Modified conflict",
                                      "b/deep: file/Modified file/Unchanged -->",
                                      "c/x: absent/Unchanged file/Created <--",
                                  }));
  // Three paths with no updates cannot be paired up, and the mismatch is reported as a programming
  // error instead of being cut to the shorter list.
  EXPECT_THROW(Recon::reconcileAll(paths, {}), std::logic_error);
}

TEST_F(ReconTest, PathsGoneInExactlyOneReplicaAreEmptied) {
  UpdateItem deleted = change(absent(), wasDir());
  // The content is still a directory. What makes it count as gone is the flag in the last
  // argument, not the deleted child.
  UpdateItem emptied = change(dir({{nm("f"), change(absent(), wasFile())}}, Common::PropsChange::PropsKept,
                                  props(0755), true),
                              wasDir());
  UpdateItem touched = change(newData("2"), wasFile());
  // Out of path order on purpose. With entries added at the front, a walk in this order would meet
  // b before a and give a, b. The expected b, a shows that the paths were sorted first.
  std::vector<Path::Path> paths = {path("d"), path("b"), path("a"), path("c"), path("e")};
  std::vector<UpdatePair> updates = {
      {deleted, deleted},      // gone in both: not emptied
      {noChange(), emptied},   // emptied directory
      {deleted, noChange()},   // deleted
      {touched, noChange()},   // merely changed
      {deleted, emptied},      // gone in both, in two ways
  };
  Recon::Result r = Recon::reconcileAll(paths, updates);
  std::vector<std::string> emptiedPaths;
  for (const auto& p : r.emptiedPaths) emptiedPaths.push_back(Path::toString(p));
  // Each is added at the front, walking in path order.
  EXPECT_EQ(emptiedPaths, (std::vector<std::string>{"b", "a"}));
}

// ---------------------------------------------------------------- equal paths

TEST_F(ReconTest, EqualPathsAreFlushedEvery5000AndCommittedOnce) {
  Common::UpdateChildren::Entries children1;
  for (int i = 0; i < 12000; ++i) {
    // Padding to five digits makes the order of the names the order of the numbers, so the first
    // and last path of each batch can be predicted.
    std::string n = Util::format("f%05d", i);
    children1.emplace_back(nm(n), change(newData(n), wasAbsent()));
  }
  // One differing file in the middle must not count.
  children1[6000].second = change(newData("other"), wasAbsent());
  // Copied after entry 6000 was changed and before g is added. The next line gives the copy its
  // own text for f06000, so that "other" meets "mine" there, and g stays on replica 1 only.
  Common::UpdateChildren::Entries children2 = children1;
  children2[6000].second = change(newData("mine"), wasAbsent());
  children1.emplace_back(nm("g"), change(newData("last"), wasAbsent()));
  Common::ContentDir d1{props(0755), std::move(children1), Common::PropsChange::PropsKept, false};
  Common::ContentDir d2{props(0755), std::move(children2), Common::PropsChange::PropsKept, false};
  Recon::Result r = run(change(d1, wasDir()), change(d2, wasDir()), "top");

  // 12000 files less the differing one leave 11999 equal paths: two full batches of 5000 and a
  // rest of 1999. The commit comes once, after the last batch, and not after each.
  EXPECT_EQ(archives.log, (std::vector<std::string>{"markEqual 5000", "markEqual 5000", "markEqual 1999", "commit"}));
  EXPECT_TRUE(r.thereAreEqualUpdates);
  ASSERT_EQ(archives.marked.size(), 3u);
  EXPECT_EQ(archives.marked[0].front(), "top/f00000");
  EXPECT_EQ(archives.marked[0].back(), "top/f04999");
  EXPECT_EQ(archives.marked[1].front(), "top/f05000");
  // f05000 to f10000 are 5001 names. Without f06000 they make exactly 5000, so the batch ends one
  // name later than its start suggests.
  EXPECT_EQ(archives.marked[1].back(), "top/f10000");  // f06000 differs
  EXPECT_EQ(archives.marked[2].front(), "top/f10001");
  EXPECT_EQ(archives.marked[2].back(), "top/f11999");
  EXPECT_EQ(describeAll(r.items), (std::vector<std::string>{"top/f06000: file/Created file/Created conflict",
                                                            "top/g: file/Created absent/Unchanged -->"}));
}

TEST_F(ReconTest, EqualContentsReachTheArchivesAsBothSidesHoldThem) {
  // The hook below writes here through a reference. That is sound because it is called only while
  // run() is working, and TearDown replaces the hook without calling it.
  Recon::EqualTree seen;
  Recon::setArchiveMaintenance({[&](const Recon::EqualTree& t) { seen = t; }, [] {}});
  Common::ContentDir d1{props(0700), {}, Common::PropsChange::PropsAltered, false};
  // Only replica 2 has the child x, so x becomes an item of its own and is not equal. The
  // directories agree on 0700 alone, which is why a single value is expected.
  Common::ContentDir d2{props(0700), {{nm("x"), change(newData("1"), wasFile())}}, Common::PropsChange::PropsAltered,
                        false};
  run(change(d1, wasDir()), change(d2, wasDir()), "a/b");
  std::vector<std::pair<std::string, Recon::EqualContents>> values;
  Tree::iterWithPath(
      seen, Path::empty(), [](const Path::Path& p, const Name::Name& n) { return Path::child(p, n); },
      [&](const Path::Path& p, const Recon::EqualContents& c) { values.emplace_back(Path::toString(p), c); });
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].first, "a/b");
  // Only the directory's own properties: its children are recorded on their own.
  Common::UpdateContent bare = Common::ContentDir{props(0700), {}, Common::PropsChange::PropsKept, false};
  // Both updates said PropsAltered and one had a child, yet each side is handed over without
  // children and marked PropsKept.
  EXPECT_EQ(values[0].second, (Recon::EqualContents{bare, bare}));
}

TEST_F(ReconTest, NothingEqualMeansNoCommit) {
  Recon::Result r = run(change(newData("1"), wasFile()), noChange());
  EXPECT_FALSE(r.thereAreEqualUpdates);
  // The hook is still called once with an empty tree, but no commit follows. Code behind markEqual
  // therefore has to accept having nothing to record.
  EXPECT_EQ(archives.log, (std::vector<std::string>{"markEqual 0"}));
}

TEST_F(ReconTest, EqualPathsWithoutArchiveMaintenanceAreFatal) {
  // Both hooks are left empty, as in a program that never connected the archives.
  Recon::setArchiveMaintenance({});
  // A one-sided change leaves nothing to record, so the missing hooks do not matter. The deletion
  // made on both sides on the next line is an equal change, and it must fail loudly rather than be
  // lost.
  EXPECT_NO_THROW(run(change(newData("1"), wasFile()), noChange()));
  EXPECT_THROW(run(change(absent(), wasFile()), change(absent(), wasFile())), Util::Fatal);
}

// ---------------------------------------------------------------- prefer and force

// One item of each kind, sorted as the reconciler sorts them.
std::vector<UpdatePair> mixedUpdates() {
  return {
      {change(newData("1", props(0644, 200.0)), wasFile()), change(newData("2", props(0644, 100.0)), wasFile())},
      {change(newData("1", props(0644, 100.0)), wasFile()), change(newData("2", props(0644, 300.0)), wasFile())},
      {change(newData("1"), wasFile()), change(newData("2"), wasFile())},
      {change(absent(), wasFile()), change(newData("2", props(0644, 5.0)), wasFile())},
      {change(newData("1", props(0644, 5.0)), wasFile()), change(absent(), wasFile())},
      {change(newData("1", props(0644, 50.0)), wasFile()), noChange()},
      {noChange(), change(newData("2"), wasFile())},
      {scanError("bad"), noChange()},
      {change(newData("1"), wasFile()), change(newData("2"), wasFile())},
  };
}
// err and m.txt stand after "two" here but before "one" in the results, so the rows below also
// depend on the sorting.
std::vector<Path::Path> mixedPaths() {
  return {path("c1new"), path("c2new"), path("c3same"), path("del1"), path("del2"),
          path("one"),   path("two"),   path("err"),    path("m.txt")};
}

TEST_F(ReconTest, PreferAndForceSetTheDirectionAndKeepTheDefault) {
  // A root named in a row must repeat one of these texts exactly. The first is replica 1, so
  // preferring /r/one gives --> and preferring the other gives <--.
  setRoots("/r/one", "ssh://h//r/two");
  Pred::preference(Globals::merge).set({"Name *.txt -> merge"});
  struct Row {
    const char* force;
    const char* prefer;
    // The rows that use newer or older need this set, since those two choices are refused without
    // it.
    bool times;
    std::vector<std::string> expected;
  };
  // The items are sorted before the preferred root applies, so the order never changes.
  const std::vector<Row> rows = {
      {"", "", false,
       {"c1new: file/Modified file/Modified conflict", "c2new: file/Modified file/Modified conflict",
        "c3same: file/Modified file/Modified conflict", "del1: absent/Deleted file/Modified conflict",
        "del2: file/Modified absent/Deleted conflict", "err: CannotSync(bad)",
        "m.txt: file/Modified file/Modified merge", "one: file/Modified file/Unchanged -->",
        "two: file/Unchanged file/Modified <--"}},
      // prefer touches conflicts only.
      {"", "ssh://h//r/two", false,
       {"c1new: file/Modified file/Modified <-- (conflict)", "c2new: file/Modified file/Modified <-- (conflict)",
        "c3same: file/Modified file/Modified <-- (conflict)", "del1: absent/Deleted file/Modified <-- (conflict)",
        "del2: file/Modified absent/Deleted <-- (conflict)", "err: CannotSync(bad)",
        "m.txt: file/Modified file/Modified merge", "one: file/Modified file/Unchanged -->",
        "two: file/Unchanged file/Modified <--"}},
      // force touches every Differ item, merges and one-sided changes too, and wins over prefer.
      {"ssh://h//r/two", "/r/one", false,
       {"c1new: file/Modified file/Modified <-- (conflict)", "c2new: file/Modified file/Modified <-- (conflict)",
        "c3same: file/Modified file/Modified <-- (conflict)", "del1: absent/Deleted file/Modified <-- (conflict)",
        "del2: file/Modified absent/Deleted <-- (conflict)", "err: CannotSync(bad)",
        "m.txt: file/Modified file/Modified <-- (merge)", "one: file/Modified file/Unchanged <-- (-->)",
        "two: file/Unchanged file/Modified <--"}},
      {"/r/one", "", false,
       {"c1new: file/Modified file/Modified --> (conflict)", "c2new: file/Modified file/Modified --> (conflict)",
        "c3same: file/Modified file/Modified --> (conflict)", "del1: absent/Deleted file/Modified --> (conflict)",
        "del2: file/Modified absent/Deleted --> (conflict)", "err: CannotSync(bad)",
        "m.txt: file/Modified file/Modified --> (merge)", "one: file/Modified file/Unchanged -->",
        "two: file/Unchanged file/Modified --> (<--)"}},
      // newer: the later time wins (even against a one-sided change), equal times stay, an
      // existing file beats a deletion.
      {"newer", "", true,
       {"c1new: file/Modified file/Modified --> (conflict)", "c2new: file/Modified file/Modified <-- (conflict)",
        "c3same: file/Modified file/Modified conflict", "del1: absent/Deleted file/Modified <-- (conflict)",
        "del2: file/Modified absent/Deleted --> (conflict)", "err: CannotSync(bad)",
        "m.txt: file/Modified file/Modified merge", "one: file/Modified file/Unchanged <-- (-->)",
        "two: file/Unchanged file/Modified <--"}},
      // older: the earlier time wins, a deletion leaves the direction alone.
      {"older", "", true,
       {"c1new: file/Modified file/Modified <-- (conflict)", "c2new: file/Modified file/Modified --> (conflict)",
        "c3same: file/Modified file/Modified conflict", "del1: absent/Deleted file/Modified conflict",
        "del2: file/Modified absent/Deleted conflict", "err: CannotSync(bad)",
        "m.txt: file/Modified file/Modified merge", "one: file/Modified file/Unchanged -->",
        "two: file/Unchanged file/Modified <--"}},
      // prefer newer: conflicts only.
      {"", "newer", true,
       {"c1new: file/Modified file/Modified --> (conflict)", "c2new: file/Modified file/Modified <-- (conflict)",
        "c3same: file/Modified file/Modified conflict", "del1: absent/Deleted file/Modified <-- (conflict)",
        "del2: file/Modified absent/Deleted --> (conflict)", "err: CannotSync(bad)",
        "m.txt: file/Modified file/Modified merge", "one: file/Modified file/Unchanged -->",
        "two: file/Unchanged file/Modified <--"}},
  };
  for (const Row& row : rows) {
    // All three are set for each row, empty values included, so nothing carries over from the row
    // before.
    Recon::force.set(row.force);
    Recon::prefer.set(row.prefer);
    Props::times.set(row.times);
    // Reconciling afresh for each row starts every item at its own default direction. With
    // force=newer, "one" compares 50 with the recorded 1000 and turns to "<-- (-->)". With
    // prefer=newer it stays "-->", because it is not a conflict.
    Recon::Result r = Recon::reconcileAll(mixedPaths(), mixedUpdates());
    EXPECT_EQ(describeAll(r.items), row.expected) << "force=" << row.force << " prefer=" << row.prefer;
  }
}

TEST_F(ReconTest, NewerAndOlderRequireTimes) {
  setRoots("/a", "/b");
  for (const char* value : {"newer", "older"}) {
    Recon::force.set(value);
    std::string expected = std::string("The 'force=") + value + "' preference can only be used with 'times=true'";
    // The same refusal is expected from the separate check and from a full run. The run on the
    // next line has no changes at all, so the test does not wait for an item that would need the
    // preference.
    EXPECT_EQ(TestSupport::errorText<Util::Transient>([] { Recon::checkPreferredRoot(); }), expected);
    EXPECT_EQ(TestSupport::errorText<Util::Transient>([] { run(noChange(), noChange()); }), expected);
    Props::times.set(true);
    EXPECT_NO_THROW(Recon::checkPreferredRoot());
    // Switched off again so that the second value also starts from the refused state.
    Props::times.set(false);
  }
}

TEST_F(ReconTest, LookupPreferredRootGivesForceBeforePrefer) {
  // With neither preference set the root is empty, and the mode is Prefer, not Force.
  EXPECT_EQ(Recon::lookupPreferredRoot(), (Recon::PreferredRoot{"", Recon::PreferMode::Prefer}));
  Recon::prefer.set("/b");
  EXPECT_EQ(Recon::lookupPreferredRoot(), (Recon::PreferredRoot{"/b", Recon::PreferMode::Prefer}));
  // prefer still holds /b from above, so the result shows that force hides it and does not merely
  // fill in when prefer is empty.
  Recon::force.set("/a");
  EXPECT_EQ(Recon::lookupPreferredRoot(), (Recon::PreferredRoot{"/a", Recon::PreferMode::Force}));
}

TEST_F(ReconTest, Root2DirectionMatchesTheRootTextsInTheUsersOrder) {
  setRoots("/home/u/one", "/home/u/two");
  // setRoots stores the pair with the latest first, yet the first root the user gave must still
  // map to replica 1. The error text below lists the roots in that same user order.
  EXPECT_EQ(Recon::root2direction("/home/u/one"), Recon::DirectionChoice::Replica1ToReplica2);
  EXPECT_EQ(Recon::root2direction("/home/u/two"), Recon::DirectionChoice::Replica2ToReplica1);
  // These two words are choices of their own and are accepted although no root bears such a name.
  EXPECT_EQ(Recon::root2direction("newer"), Recon::DirectionChoice::Newer);
  EXPECT_EQ(Recon::root2direction("older"), Recon::DirectionChoice::Older);
  // Byte for byte: a trailing slash is another text.
  EXPECT_EQ(TestSupport::errorText<Util::Fatal>([] { Recon::root2direction("/home/u/one/"); }),
            "/home/u/one/ (given as argument to 'prefer' or 'force' preference)\n"
            "is not one of the current roots:\n  /home/u/one\n  /home/u/two");
  // The separate check applies the same comparison, so an unknown root can be refused without
  // reconciling anything.
  Recon::prefer.set("/elsewhere");
  EXPECT_THROW(Recon::checkPreferredRoot(), Util::Fatal);
}

TEST_F(ReconTest, ReconciliationIsTraced) {
  setRoots("/a", "/b");
  Recon::prefer.set("/b");
  Trace::debugPref.set({"recon"});
  // Captures descriptor 2 from here on. The capture has to begin before run(), which is the call
  // that produces the trace.
  TestSupport::CaptureFd err(2);
  run(change(newData("1"), wasFile()), change(newData("2"), wasFile()));
  // Ends the capture and returns its text before the checks, each of which prints that text if it
  // fails.
  std::string text = err.finish();
  // Each line is searched for on its own, so other trace output between them, or a different
  // order, does not fail the test.
  EXPECT_NE(text.find("reconcileAll\n"), std::string::npos) << text;
  EXPECT_NE(text.find("reconcile: 1 results\n"), std::string::npos) << text;
  EXPECT_NE(text.find("root2direction called to choose /b from /a and /b\n"), std::string::npos) << text;
}

}  // namespace
