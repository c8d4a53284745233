#include "recon/Sortri.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recon/ReconFixtures.h"
#include "startup/Trace.h"
#include "support/TestSupport.h"

namespace {

using namespace ReconFixtures;
using Common::Direction;
using Common::Status;

class SortriTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Sortri::sortbysize.set(false);
    Sortri::sortnewfirst.set(false);
    Pred::preference(Sortri::sortfirst()).set({});
    Pred::preference(Sortri::sortlast()).set({});
    Trace::debugPref.set({});
  }
  static std::vector<std::string> sorted(std::vector<ReconItem> items) {
    return pathsOf(Sortri::sortReconItems(std::move(items)));
  }
};

ReconItem copy1(const std::string& p, FileSize len = 10) {
  return differ(p, Direction::Replica1ToReplica2, Status::Modified, Status::Unchanged, len);
}
ReconItem conflict(const std::string& p) { return differ(p, Direction::Conflict, Status::Modified, Status::Modified); }

TEST_F(SortriTest, DefaultsPutProblemsFirstThenRawPathOrder) {
  std::vector<ReconItem> items = {
      copy1("a/b"),      copy1("a.b"),        conflict("z"), copy1("a"),   cannotSync("m"), copy1("B"),
      copy1("\xc3\xa9"), conflict("c/d"),     copy1("ab"),
  };
  // The dot (0x2e) sorts below the slash (0x2f); upper case below lower case whatever
  // the case mode; a byte above 0x7f after every ASCII byte (unsigned comparison).
  EXPECT_EQ(sorted(items), (std::vector<std::string>{"c/d", "m", "z", "B", "a", "a.b", "a/b", "ab", "\xc3\xa9"}));
}

TEST_F(SortriTest, DirectionIsReadFromTheMutableCell) {
  // A Conflict the user has resolved is no longer a problem, and an item the user marked
  // as a conflict becomes one.
  ReconItem resolved = conflict("b");
  std::get<Common::Differ>(resolved.replicas).direction.set(Direction::Replica2ToReplica1);
  ReconItem marked = copy1("c");
  std::get<Common::Differ>(marked.replicas).direction.set(Direction::Conflict);
  EXPECT_EQ(sorted({copy1("a"), resolved, marked}), (std::vector<std::string>{"c", "a", "b"}));
}

TEST_F(SortriTest, SortfirstAndSortlastMovePathsAfterProblems) {
  Pred::preference(Sortri::sortfirst()).set({"Name *.h", "Path both"});
  Pred::preference(Sortri::sortlast()).set({"Path late/*", "Path both"});
  std::vector<ReconItem> items = {copy1("a"),  copy1("late/x"), copy1("x.h"), copy1("both"),
                                  copy1("late/a.h"), conflict("late/y"), copy1("b")};
  // Matching both lists puts an item with the sortfirst ones (that key decides first), but
  // among those, the sortlast key still sends it behind the ones matching sortfirst only.
  // A conflict beats every pattern.
  EXPECT_EQ(sorted(items),
            (std::vector<std::string>{"late/y", "x.h", "both", "late/a.h", "a", "b", "late/x"}));
}

TEST_F(SortriTest, SortnewfirstPutsCreatedItemsBeforeChangedOnes) {
  Sortri::sortnewfirst.set(true);
  std::vector<ReconItem> items = {
      copy1("a"),
      differ("b", Direction::Replica1ToReplica2, Status::Created, Status::Unchanged),
      differ("c", Direction::Replica2ToReplica1, Status::Unchanged, Status::Created),
      differ("d", Direction::Conflict, Status::Created, Status::Created),
      cannotSync("e"),
      copy1("0"),
  };
  EXPECT_EQ(sorted(items), (std::vector<std::string>{"d", "e", "b", "c", "0", "a"}));
  EXPECT_FALSE(Sortri::isNew(cannotSync("x")));
}

TEST_F(SortriTest, SortnewfirstIsFixedWhenTheComparisonIsObtainedButSizeIsNot) {
  ReconItem created = differ("b", Direction::Replica1ToReplica2, Status::Created, Status::Unchanged, 1);
  ReconItem changed = copy1("a", 100);
  Sortri::Comparison cmp = Sortri::comparison();
  Sortri::sortnewfirst.set(true);
  EXPECT_LT(cmp(changed, created), 0);                      // still by path
  EXPECT_GT(Sortri::comparison()(changed, created), 0);     // a fresh one sees the flag
  Sortri::sortnewfirst.set(false);
  Sortri::sortbysize.set(true);
  EXPECT_GT(cmp(changed, created), 0);                      // size is read at each comparison
}

TEST_F(SortriTest, SortbysizeOrdersByTransferLength) {
  Sortri::sortbysize.set(true);
  ReconItem propsOnly = differ("p", Direction::Replica1ToReplica2, Status::PropsChanged, Status::Unchanged, 5000);
  ReconItem deletion = differ("d", Direction::Replica1ToReplica2, Status::Deleted, Status::Unchanged);
  ReconItem fromRight = differ("r", Direction::Replica2ToReplica1, Status::Unchanged, Status::Modified, 9000, 20);
  std::vector<ReconItem> items = {copy1("big", 1000), copy1("small", 3), conflict("zz"), fromRight,
                                  copy1("same1", 3), deletion, propsOnly};
  // The conflict has length zero and still comes first; a deletion copies nothing; a
  // properties change transfers nothing; the right side's length counts for its direction.
  EXPECT_EQ(sorted(items),
            (std::vector<std::string>{"zz", "d", "p", "same1", "small", "r", "big"}));
}

TEST_F(SortriTest, EmptyListSortsToEmpty) { EXPECT_TRUE(Sortri::sortReconItems({}).empty()); }

TEST_F(SortriTest, ItemsNoKeySeparatesKeepTheirOrder) {
  // Equal paths only tie on every key; tag each item by its length to see its origin.
  std::vector<ReconItem> items;
  for (int i = 0; i < 300; ++i) items.push_back(copy1(std::string(1, static_cast<char>('a' + (i * 7) % 5)), i));
  std::vector<ReconItem> out = Sortri::sortReconItems(items);
  ASSERT_EQ(out.size(), items.size());
  for (size_t i = 1; i < out.size(); ++i) {
    const std::string &p = Path::toString(out[i - 1].path), &q = Path::toString(out[i].path);
    ASSERT_LE(p, q);
    if (p == q) {
      EXPECT_LT(Common::itemLength(out[i - 1]), Common::itemLength(out[i])) << "at " << i;
    }
  }
}

TEST_F(SortriTest, EveryComparisonIsTraced) {
  Trace::debugPref.set({"sort"});
  TestSupport::CaptureFd err(2);
  EXPECT_EQ(Sortri::compareReconItems(copy1("x/y"), conflict("a")), 1);
  std::string text = err.finish();
  EXPECT_NE(text.find("x/y <= a --> 1\n"), std::string::npos) << text;
}

}  // namespace
