// A scan opens each directory below the open one it lists and looks at every entry
// relative to it: a link in the place of a directory is not followed unless `follow`
// selects its path, whatever the entry was when its parent was listed.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "fs/Fileinfo.h"
#include "fs/Os.h"
#include "paths/Fspath.h"
#include "paths/Path.h"
#include "paths/Pred.h"
#include "startup/Util.h"
#include "support/TestSupport.h"

namespace {

// Installs a list of patterns as the follow preference. The loop below makes a new guard per case,
// so a pattern such as "Path link" is meant for its own case.
struct FollowGuard : TestSupport::PrefGuard<Pred::PatternList> {
  explicit FollowGuard(Prefs::StringList patterns)
      : PrefGuard(Pred::preference(Path::followPredicate()), std::move(patterns)) {}
};

// Listing order is up to the file system, so names are compared in sorted order.
std::vector<std::string> sorted(const std::vector<Name::Name>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(n.str());
  std::sort(out.begin(), out.end());
  return out;
}

class OsOpenDirectory : public ::testing::Test {
 protected:
  // Builds replica/real/inside and outside/secret, with replica/link pointing at outside. A
  // listing that shows secret has therefore gone through a link, and one that shows inside has
  // not.
  void SetUp() override {
    ASSERT_EQ(::mkdir(replica.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((replica + "/real").c_str(), 0755), 0);
    TestSupport::writeFile(replica + "/real/inside", "in");
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    TestSupport::writeFile(outside + "/secret", "out");
    ASSERT_EQ(::symlink(outside.c_str(), (replica + "/link").c_str()), 0);
  }
  // Declared before replica, outside and root, whose initializers use its path; members are
  // initialized in declaration order.
  TestSupport::TempDir dir;
  std::string replica = dir.path() + "/replica";
  std::string outside = dir.path() + "/outside";
  Fspath::Fspath root = Fspath::localString2fspath(replica);
};

TEST_F(OsOpenDirectory, BelowTheOpenParentALinkIsOpenedOnlyWhereFollowSelectsIt) {
  struct Case {
    const char* what;
    const char* child;
    Prefs::StringList follow;
    bool absent;                      // nothing opened, no error
    std::vector<std::string> names;   // the listing when opened
    Fileinfo::FileKind kind;          // what the scan's look at the entry says
  };
  const std::vector<Case> cases = {
      {"a directory", "real", {}, false, {"inside"}, Fileinfo::FileKind::DIRECTORY},
      {"a link, not followed", "link", {}, false, {}, Fileinfo::FileKind::SYMLINK},
      {"a link that follow selects", "link", {"Path link"}, false, {"secret"}, Fileinfo::FileKind::DIRECTORY},
      {"nothing", "missing", {}, true, {}, Fileinfo::FileKind::ABSENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FollowGuard follow(c.follow);
    // The empty path opens the root itself, which becomes the parent for the lookup by name.
    std::optional<Fd::DirStream> parent = Os::openDirectory(root, Path::empty());
    ASSERT_TRUE(parent);
    Name::Name name = Name::fromString(c.child);
    Path::Path path = Path::fromString(c.child);
    EXPECT_EQ(Fileinfo::queryIn(parent->fd(), name.str(), true, root, path).kind, c.kind);
    // An unselected link is an error, not an absence: the call throws a Transient that gives the
    // full path, so names is not looked at for this case.
    if (c.kind == Fileinfo::FileKind::SYMLINK) {
      try {
        (void)Os::openDirectory(root, path, &*parent, &name);
        ADD_FAILURE() << "a link not selected by follow was opened";
      } catch (const Util::Transient& e) {
        EXPECT_NE(e.text().find(replica + "/link is a symbolic link"), std::string::npos) << e.text();
      }
      continue;
    }
    std::optional<Fd::DirStream> child = Os::openDirectory(root, path, &*parent, &name);
    // A missing entry gives an empty optional without throwing, so the caller can tell it from a
    // refused link.
    ASSERT_EQ(child.has_value(), !c.absent);
    if (child) {
      EXPECT_EQ(sorted(Os::listOpenDirectory(*child, root, path, std::nullopt)), c.names);
    }
  }
  EXPECT_EQ(TestSupport::readFile(outside + "/secret"), "out");
}

TEST_F(OsOpenDirectory, ADirectoryReplacedByALinkAfterItsParentWasListedIsNotEntered) {
  std::optional<Fd::DirStream> parent = Os::openDirectory(root, Path::empty());
  ASSERT_TRUE(parent);
  Name::Name name = Name::fromString("real");
  Path::Path path = Path::fromString("real");
  ASSERT_EQ(Fileinfo::queryIn(parent->fd(), name.str(), true, root, path).kind, Fileinfo::FileKind::DIRECTORY);
  // Swapped between the look at the entry and the opening of it.
  ASSERT_EQ(::rename((replica + "/real").c_str(), (dir.path() + "/moved").c_str()), 0);
  // The open parent still leads to the same directory, but its entry real now names a link to
  // outside. The earlier answer DIRECTORY is out of date, so the refusal has to come from the
  // opening itself.
  ASSERT_EQ(::symlink(outside.c_str(), (replica + "/real").c_str()), 0);
  EXPECT_THROW((void)Os::openDirectory(root, path, &*parent, &name), Util::Transient);
  EXPECT_EQ(TestSupport::readFile(outside + "/secret"), "out");
}

}  // namespace
