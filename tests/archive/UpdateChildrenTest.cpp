// The child items of a directory's update are shared by every copy of the update, and
// that sharing is invisible in comparisons and in the encoding.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "archive/ArchiveValues.h"
#include "archive/Common.h"

using namespace Common;
using namespace ArchiveValues;

namespace {

UpdateItem dirChange(UpdateChildren::Entries children) {
  return Change{ContentDir{props(0), std::move(children), PropsChange::PropsKept, false}, WasAbsent{}};
}

// A directory "top" holding a file and a directory "sub" with two files of its own.
UpdateItem sampleTree() {
  UpdateItem sub = dirChange({{nm("x"), fileChange(1, 'x', WasAbsent{})}, {nm("y"), fileChange(2, 'y', WasAbsent{})}});
  return dirChange({{nm("f"), fileChange(3, 'f', wasFile(1, 'e'))}, {nm("sub"), std::move(sub)}});
}

const ContentDir& dirOf(const UpdateItem& u) { return std::get<ContentDir>(std::get<Change>(u).content); }

TEST(UpdateChildren, CopiesOfAnUpdateShareItsSubtree) {
  const UpdateItem original = sampleTree();
  // The copies propagation makes: of the item, of the side holding it, of the whole
  // reconciliation item.
  UpdateItem copied = original;
  ReplicaContent side = replicaContentOf(std::get<Change>(original));
  ReconItem item{Path::fromString("top"), Differ{side, ReplicaContent{}, Cell<Direction>(Direction::Replica1ToReplica2),
                                                 Direction::Replica1ToReplica2}};
  ReconItem itemCopy = item;
  const UpdateItem& fromItem = std::get<Differ>(itemCopy.replicas).left.update;

  for (const UpdateItem* copy : std::vector<const UpdateItem*>{&copied, &side.update, &fromItem}) {
    ASSERT_EQ(*copy, original);
    const ContentDir& top = dirOf(*copy);
    ASSERT_EQ(top.children.size(), 2u);
    EXPECT_EQ(&top.children[0], &dirOf(original).children[0]);
    EXPECT_EQ(&dirOf(top.children[1].second).children[0], &dirOf(dirOf(original).children[1].second).children[0]);
  }
}

TEST(UpdateChildren, EqualityComparesEntriesWhateverTheStorage) {
  const UpdateChildren built{{nm("a"), fileChange(1, 'a', WasAbsent{})}, {nm("b"), UpdateItem(ScanError{"e"})}};
  const UpdateChildren sameStorage = built;
  const UpdateChildren rebuilt{{nm("a"), fileChange(1, 'a', WasAbsent{})}, {nm("b"), UpdateItem(ScanError{"e"})}};
  const UpdateChildren otherItem{{nm("a"), fileChange(1, 'z', WasAbsent{})}, {nm("b"), UpdateItem(ScanError{"e"})}};
  const UpdateChildren otherName{{nm("a"), fileChange(1, 'a', WasAbsent{})}, {nm("c"), UpdateItem(ScanError{"e"})}};
  const UpdateChildren shorter{{nm("a"), fileChange(1, 'a', WasAbsent{})}};
  const UpdateChildren none;
  const UpdateChildren builtEmpty{UpdateChildren::Entries{}};

  struct Case {
    const char* what;
    const UpdateChildren& a;
    const UpdateChildren& b;
    bool equal;
  };
  const Case cases[] = {
      {"a copy", built, sameStorage, true},
      {"equal entries built apart", built, rebuilt, true},
      {"one item differs", built, otherItem, false},
      {"one name differs", built, otherName, false},
      {"a prefix", built, shorter, false},
      {"empty against entries", none, shorter, false},
      {"two empty ones", none, builtEmpty, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.what;
    EXPECT_EQ(c.b == c.a, c.equal) << c.what;
  }
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.begin(), none.end());
  EXPECT_EQ(built.end() - built.begin(), 2);
}

TEST(UpdateChildren, EncodingIsThePlainListAndIgnoresSharedStorage) {
  const UpdateItem tree = sampleTree();
  const ContentDir& top = dirOf(tree);
  for (bool sharing : {false, true}) {
    EXPECT_EQ(Marshal::encode(top.children, sharing), Marshal::encode(top.children.entries(), sharing)) << sharing;
    // Two copies of one update hold the same storage; two updates built apart do not.
    // Both pairs must travel as the same bytes, or a peer would see how memory is shared.
    EXPECT_EQ(Marshal::encode(std::make_pair(tree, tree), sharing),
              Marshal::encode(std::make_pair(sampleTree(), sampleTree()), sharing))
        << sharing;
    EXPECT_EQ(Marshal::decode<UpdateItem>(Marshal::encode(tree, sharing)), tree) << sharing;
  }
}

}  // namespace

// A scan grows each list as it goes; the items live until propagation, so room the list
// reserved past its end would be held for the whole run.
TEST(UpdateChildren, KeepNoRoomBeyondTheirEntries) {
  for (size_t reserved : {size_t{10}, size_t{64}, size_t{5000}}) {
    UpdateChildren::Entries entries;
    entries.reserve(reserved);
    for (int i = 0; i < 10; ++i) entries.emplace_back(nm("f" + std::to_string(i)), fileChange(i, 'a', WasAbsent{}));
    UpdateChildren children(std::move(entries));
    ASSERT_EQ(children.size(), 10u) << reserved;
    EXPECT_LE(children.entries().capacity(), 11u) << reserved;
    EXPECT_EQ(children[9].first, nm("f9")) << reserved;
  }
}
