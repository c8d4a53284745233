/*
 * Checks how Common::apply turns a recorded archive and an update item into the next archive. The
 * helpers build update items, which are applied to leaves, to a directory with recorded children
 * and to archives of another kind. The results are compared as whole values, so a wrong stamp,
 * time or leftover child fails the test.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/ArchiveValues.h"
#include "archive/Common.h"
#include "support/TestSupport.h"

using namespace Common;
using namespace ArchiveValues;

namespace {

UpdateItem absent() { return Change{ContentAbsent{}, WasAbsent{}}; }
// DataSame carries no fingerprint or stamp, so apply has to take both from the recorded file.
UpdateItem propsOnly(double time) { return Change{ContentFile{props(1, time), DataSame{}}, WasAbsent{}}; }
// The children go in as listed, without sorting, so callers list them in name order.
UpdateItem dirChange(std::vector<std::pair<std::string, UpdateItem>> children, double time = 1000.0) {
  Common::UpdateChildren::Entries entries;
  for (auto& [n, u] : children) entries.emplace_back(nm(n), std::move(u));
  return Change{ContentDir{props(0, time), std::move(entries), PropsChange::PropsKept, false}, WasAbsent{}};
}

TEST(CommonApply, LeavesAndErrors) {
  Archive f = file(1, 'a');
  // Neither an unchanged item nor one whose scan failed may alter what is recorded.
  EXPECT_EQ(Common::apply(NoChange{}, f), f);
  EXPECT_EQ(Common::apply(ScanError{"x"}, f), f);
  EXPECT_EQ(Common::apply(absent(), f), Archive(NoArchive{}));
  EXPECT_EQ(Common::apply(fileChange(9, 'z', WasAbsent{}), NoArchive{}),
            Archive(ArchiveFile{props(9), fp('z'), Fileinfo::ByInode{7}, Osx::NoRess{}}));
  EXPECT_EQ(Common::apply(Change{ContentSymlink{"t"}, WasAbsent{}}, f), symlink("t"));

  // Properties only: new props, recorded contents and stamps.
  Archive recorded = ArchiveFile{props(1), fp('q'), Fileinfo::ByCtime{3.0}, Osx::HfsRess{4}};
  EXPECT_EQ(Common::apply(propsOnly(2000.0), recorded),
            Archive(ArchiveFile{props(1, 2000.0), fp('q'), Fileinfo::ByCtime{3.0}, Osx::HfsRess{4}}));
  // With no recorded file there are no contents to keep, so a properties-only change over nothing,
  // a directory or a symlink is a logic error.
  EXPECT_THROW(Common::apply(propsOnly(2000.0), NoArchive{}), std::logic_error);
  EXPECT_THROW(Common::apply(propsOnly(2000.0), dir({})), std::logic_error);
  EXPECT_THROW(Common::apply(propsOnly(2000.0), symlink("t")), std::logic_error);
}

TEST(CommonApply, DirectoryMergesIntoRecordedChildren) {
  Archive before = dir({{"gone", file(1)},
                        {"keep", file(2, 'k')},
                        {"props", file(3, 'p')},
                        {"sub", dir({{"x", file(4)}})}});
  Archive snapshot = before;
  // Children the update doesn't name stay as recorded: "keep" here, and "x" inside "sub", where
  // the nested change adds "y" beside it.
  UpdateItem u = dirChange({{"gone", absent()},
                            {"new", fileChange(5, 'n', WasAbsent{})},
                            {"nothing", absent()},  // absent before and after: no entry
                            {"props", propsOnly(3000.0)},
                            {"sub", dirChange({{"y", Change{ContentSymlink{"l"}, WasAbsent{}}}})}},
                           2000.0);
  Archive after = Common::apply(u, before);
  // "props" was file(3, 'p') and becomes props(1, 3000.0): the properties are replaced whole,
  // while fingerprint 'p' and inode stamp 42 stay. The directory takes the update's time 2000.0
  // although the change says PropsKept.
  Archive expected = dir({{"keep", file(2, 'k')},
                          {"new", ArchiveFile{props(5), fp('n'), Fileinfo::ByInode{7}, Osx::NoRess{}}},
                          {"props", ArchiveFile{props(1, 3000.0), fp('p'), Fileinfo::ByInode{42}, Osx::NoRess{}}},
                          {"sub", dir({{"x", file(4)}, {"y", symlink("l")}})}},
                         2000.0);
  EXPECT_EQ(after, expected);
  // The archive the update was applied over is a value of its own.
  EXPECT_EQ(before, snapshot);
  // Counted directly as well: if the snapshot shared its children with before, a change made in
  // place would show in both and they would still compare equal.
  EXPECT_EQ(std::get<ArchiveDir>(before).children.size(), 4u);
}

TEST(CommonApply, DirectoryOverOtherKindsStartsEmpty) {
  UpdateItem u = dirChange({{"a", fileChange(1, 'a', WasAbsent{})}});
  // A file, a symlink or no archive has no children to merge with, so the result holds just those
  // of the update.
  for (const Archive& old : {Archive(NoArchive{}), file(3), symlink("t")})
    EXPECT_EQ(Common::apply(u, old), dir({{"a", ArchiveFile{props(1), fp('a'), Fileinfo::ByInode{7}, Osx::NoRess{}}}}));
  // An emptied directory keeps its entry, with no children.
  EXPECT_EQ(Common::apply(dirChange({{"a", absent()}}), dir({{"a", file(1)}})), dir({}));
}

}  // namespace
