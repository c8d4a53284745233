#include <string>

#include "fs/Fileinfo.h"
#include "fs/Os.h"
#include "propagation/Copy.h"
#include "propagation/PropagationTestSupport.h"
#include "propagation/Xferhint.h"
#include "support/TestSupport.h"

namespace {

using namespace PropagationTest;
using Xferhint::Location;

Fingerprint::FullFingerprint fp(const std::string& text) { return {Fingerprint::ofString(text), ""}; }

class XferhintTable : public ::testing::Test {
 protected:
  Location at(const std::string& p) const { return {root.fspath(), P(p)}; }
  Replica root;
};

TEST_F(XferhintTable, TheMostRecentLocationOfAFingerprintWinsAndForgettingItLeavesTheOthers) {
  Xferhint::insertEntry(at("one"), fp("A"));
  Xferhint::insertEntry(at("two"), fp("A"));
  EXPECT_EQ(Xferhint::lookup(fp("A")), at("two"));
  // The older location no longer answers for A, so forgetting it changes nothing.
  Xferhint::deleteEntry(at("one"));
  EXPECT_EQ(Xferhint::lookup(fp("A")), at("two"));
  Xferhint::deleteEntry(at("two"));
  EXPECT_EQ(Xferhint::lookup(fp("A")), std::nullopt);

  // A path that gets new contents stops answering for its old fingerprint.
  Xferhint::insertEntry(at("p"), fp("B"));
  Xferhint::insertEntry(at("p"), fp("C"));
  EXPECT_EQ(Xferhint::lookup(fp("B")), std::nullopt);
  EXPECT_EQ(Xferhint::lookup(fp("C")), at("p"));

  Xferhint::renameEntry(at("p"), at("q"));
  EXPECT_EQ(Xferhint::lookup(fp("C")), at("q"));
  Xferhint::deleteEntry(at("p"));
  EXPECT_EQ(Xferhint::lookup(fp("C")), at("q"));
  // A move onto a hinted path replaces that path's hint.
  Xferhint::insertEntry(at("r"), fp("D"));
  Xferhint::renameEntry(at("q"), at("r"));
  EXPECT_EQ(Xferhint::lookup(fp("D")), std::nullopt);
  EXPECT_EQ(Xferhint::lookup(fp("C")), at("r"));
}

// Insertions wait, in their order, until a lookup needs them: each keeps its own root
// and path, also when the two replicas' scans take turns and paths extend each other.
TEST_F(XferhintTable, WaitingInsertionsKeepTheirRootAndPathAndTheirOrder) {
  Replica other;
  auto there = [&](const std::string& p) { return Location{other.fspath(), P(p)}; };
  Xferhint::insertEntry(at("a"), fp("A"));
  Xferhint::insertEntry(there("a"), fp("B"));
  Xferhint::insertEntry(at("ab"), fp("C"));
  Xferhint::insertEntry(there("a/b"), fp("D"));
  Xferhint::insertEntry(at("a"), fp("E"));  // a's contents changed: A is no longer here
  Xferhint::insertEntry(there("x"), fp("C"));
  EXPECT_EQ(Xferhint::lookup(fp("A")), std::nullopt);
  EXPECT_EQ(Xferhint::lookup(fp("B")), there("a"));
  EXPECT_EQ(Xferhint::lookup(fp("C")), there("x"));
  EXPECT_EQ(Xferhint::lookup(fp("D")), there("a/b"));
  EXPECT_EQ(Xferhint::lookup(fp("E")), at("a"));
  // What the lookups settled and what waits after them make one table.
  Xferhint::insertEntry(at("ab"), fp("F"));
  Xferhint::deleteEntry(there("x"));
  EXPECT_EQ(Xferhint::lookup(fp("C")), std::nullopt);
  EXPECT_EQ(Xferhint::lookup(fp("F")), at("ab"));
  for (const char* p : {"a", "ab"}) Xferhint::deleteEntry(at(p));
  for (const char* p : {"a", "a/b"}) Xferhint::deleteEntry(there(p));
}

TEST_F(XferhintTable, FollowsTheMovesAndRemovalsMadeThroughOs) {
  root.file("a", "a");
  root.file("b", "b");
  Xferhint::insertEntry(at("a"), fp("a"));
  Xferhint::insertEntry(at("b"), fp("b"));
  Os::renamePath(root.fspath(), P("a"), root.fspath(), P("moved"));
  Os::deleteRecursively(root.fspath(), P("b"));
  EXPECT_EQ(Xferhint::lookup(fp("a")), at("moved"));
  EXPECT_EQ(Xferhint::lookup(fp("b")), std::nullopt);
}

TEST_F(XferhintTable, RecordsNothingWhenCopyingFromLocalFilesIsOff) {
  Xferhint::insertEntry(at("kept"), fp("K"));
  Xferhint::xferbycopying.set(false);
  Xferhint::insertEntry(at("x"), fp("X"));
  Xferhint::deleteEntry(at("kept"));
  bool refused = false;
  try {
    (void)Xferhint::lookup(fp("X"));
  } catch (const std::logic_error&) {
    refused = true;
  }
  Xferhint::xferbycopying.set(true);
  EXPECT_TRUE(refused);
  EXPECT_EQ(Xferhint::lookup(fp("X")), std::nullopt);
  EXPECT_EQ(Xferhint::lookup(fp("K")), at("kept"));
}

class XferhintMoved : public ::testing::Test {
 protected:
  // Update detection's record of a file it fingerprinted.
  Fingerprint::FullFingerprint hint(const std::string& p) {
    Fileinfo::Fileinfo info = Fileinfo::query(false, r.fspath(), P(p));
    Fingerprint::FullFingerprint f = Os::fingerprintFile(r.fspath(), P(p), info);
    Xferhint::insertEntry({r.fspath(), P(p)}, f);
    return f;
  }
  bool tryCopy(const Fingerprint::FullFingerprint& f) {
    return Copy::tryCopyMovedFile(r.fspath(), P(".#moved.duplia.tmp"), P("moved"), Copy::Copy{}, Props::defaultFile(),
                                  f, 0, 31);
  }
  Replica r;
};

TEST_F(XferhintMoved, AFileKnownUnderAnotherNameIsCopiedLocallyAndVerified) {
  r.file("old name", std::string(100000, 'm'));
  Fingerprint::FullFingerprint f = hint("old name");
  ASSERT_TRUE(tryCopy(f));
  EXPECT_EQ(r.read(".#moved.duplia.tmp"), std::string(100000, 'm'));
  EXPECT_EQ(r.read("old name"), std::string(100000, 'm'));
  // The copy is itself a source for the fingerprint from now on.
  EXPECT_EQ(Xferhint::lookup(f), Location(r.fspath(), P(".#moved.duplia.tmp")));
}

TEST_F(XferhintMoved, ACandidateThatChangedOrVanishedIsForgottenAndLeavesNoPartialCopy) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  const Case cases[] = {
      {"changed", [&] { r.file("candidate", "other contents"); }},
      {"vanished", [&] { ::unlink(r.at("candidate").c_str()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r.file("candidate", "expected contents");
    Fingerprint::FullFingerprint f = hint("candidate");
    c.spoil();
    EXPECT_FALSE(tryCopy(f));
    EXPECT_EQ(Xferhint::lookup(f), std::nullopt);
    EXPECT_FALSE(r.exists(".#moved.duplia.tmp"));
  }
  EXPECT_FALSE(tryCopy(fp("never seen")));
}

}  // namespace
