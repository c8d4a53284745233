// Directories held open across the steps of a subtree copy: what a hold serves, that a
// link planted in the held directory's place is never followed, that a hold ends once
// this process moves or removes the directory, and that held descriptors stay bounded.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fs/Dirfd.h"
#include "fs/Fd.h"
#include "fs/Fileinfo.h"
#include "fs/Os.h"
#include "fs/Props.h"
#include "propagation/Copy.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::readFile;
using TestSupport::writeFile;

Path::Path P(const std::string& s) { return Path::fromString(s); }

class HeldDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(replica / "a/b");
    writeFile(replica / "a/b/f", "in the replica");
    writeFile(replica / "src", "copied");
    writeFile(outside / "victim", "outside");
    Dirfd::addReplicaRoot(root);
  }
  void TearDown() override { Dirfd::forgetReplicaRoots(); }

  Fileinfo::FileKind kindOf(const std::string& p) { return Fileinfo::query(false, root, P(p)).kind; }
  // A user's move of a/b out of the way, with a link to the outside put in its place.
  void plantLinkForAB() {
    fs::rename(replica / "a/b", replica / "moved");
    fs::create_directory_symlink(outside.path(), replica / "a/b");
  }
  void copyInto(const std::string& temp) {
    Props::Props props = Fileinfo::query(false, root, P("src")).props;
    Copy::copyLocal(root, P("src"), root, P(temp), P("a/b/x"), Copy::Copy{}, props, 0, std::nullopt);
  }

  TestSupport::TempDir replica, outside;
  Fspath::Fspath root = Fspath::localString2fspath(replica.path());
};

TEST_F(HeldDirectory, ALinkPlantedInItsPlaceIsNeverFollowed) {
  {
    Dirfd::Hold held(root, P("a/b"));
    EXPECT_EQ(kindOf("a/b/f"), Fileinfo::FileKind::FILE);
    plantLinkForAB();
    // The held descriptor is the directory that was opened from the root down: the
    // steps go on in it, wherever it now is, and never through the link.
    EXPECT_EQ(kindOf("a/b/f"), Fileinfo::FileKind::FILE);
    copyInto("a/b/.#x.duplia.tmp");
    EXPECT_EQ(readFile(replica / "moved/.#x.duplia.tmp"), "copied");
  }
  // Without the hold the path is resolved again, and the link stops it.
  EXPECT_NE(TestSupport::errorText<Util::Transient>([&] { copyInto("a/b/.#y.duplia.tmp"); }), "(no error)");
  EXPECT_EQ(std::vector<fs::path>{outside / "victim"},
            std::vector<fs::path>(fs::directory_iterator(outside.path()), fs::directory_iterator()));
  EXPECT_EQ(readFile(outside / "victim"), "outside");
}

// Once this process moves or removes the held directory or one above it, the path is
// resolved from the root again: a new directory made under the old name is the one
// seen, not the old descriptor.
TEST_F(HeldDirectory, EndsWhenThisProcessMovesOrRemovesItOrADirectoryAboveIt) {
  struct Row {
    const char* what;
    std::function<void()> action;
  };
  const Row rows[] = {
      {"rename the directory", [&] { Os::renamePath(root, P("a/b"), root, P("c")); }},
      {"rename its parent", [&] { Os::renamePath(root, P("a"), root, P("c")); }},
      {"delete the directory", [&] { Os::deleteRecursively(root, P("a/b")); }},
      {"delete its parent", [&] { Os::deleteRecursively(root, P("a")); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(replica / "a");
    fs::remove_all(replica / "c");
    fs::create_directories(replica / "a/b");
    writeFile(replica / "a/b/f", "old");
    Dirfd::Hold held(root, P("a/b"));
    ASSERT_EQ(kindOf("a/b/f"), Fileinfo::FileKind::FILE);
    row.action();
    EXPECT_EQ(Dirfd::heldOpen(), 0u);
    fs::remove_all(replica / "a");
    fs::create_directories(replica / "a/b");
    writeFile(replica / "a/b/new", "new");
    EXPECT_EQ(kindOf("a/b/new"), Fileinfo::FileKind::FILE);
    EXPECT_EQ(kindOf("a/b/f"), Fileinfo::FileKind::ABSENT);
  }
}

TEST_F(HeldDirectory, AMoveElsewhereInTheReplicaKeepsItServing) {
  fs::create_directory(replica / "sibling");
  Dirfd::Hold held(root, P("a/b"));
  ASSERT_EQ(kindOf("a/b/f"), Fileinfo::FileKind::FILE);
  Os::renamePath(root, P("sibling"), root, P("a/sibling2"));
  Os::deleteRecursively(root, P("a/sibling2"));
  EXPECT_EQ(Dirfd::heldOpen(), 1u);
  plantLinkForAB();
  EXPECT_EQ(kindOf("a/b/f"), Fileinfo::FileKind::FILE) << "still the held descriptor";
}

TEST_F(HeldDirectory, TheLastOfSeveralHoldsOnOneDirectoryEndsIt) {
  std::optional<Dirfd::Hold> first(std::in_place, root, P("a/b"));
  Dirfd::Hold second(root, P("a/b"));
  ASSERT_EQ(kindOf("a/b/f"), Fileinfo::FileKind::FILE);
  first.reset();
  EXPECT_EQ(Dirfd::heldOpen(), 1u);
  Dirfd::Hold moved = std::move(second);
  EXPECT_EQ(Dirfd::heldOpen(), 1u);
  plantLinkForAB();
  EXPECT_EQ(kindOf("a/b/f"), Fileinfo::FileKind::FILE);
  moved = Dirfd::Hold();
  EXPECT_EQ(Dirfd::heldOpen(), 0u);
  EXPECT_NE(TestSupport::errorText<Util::Transient>([&] { kindOf("a/b/f"); }), "(no error)");
}

// A wide tree holds many directories at once; only the most recently used stay open,
// the others are opened from the root again when next needed.
TEST_F(HeldDirectory, OpenDescriptorsStayBoundedAndEvictedOnesAreOpenedAgain) {
  const size_t count = Dirfd::heldOpenLimit + 10;
  std::vector<Dirfd::Hold> holds;
  for (size_t i = 0; i < count; ++i) {
    std::string d = "many/d" + std::to_string(i);
    fs::create_directories(replica / d);
    writeFile(replica / (d + "/f" + std::to_string(i)), "x");
    holds.emplace_back(root, P(d));
  }
  for (int pass = 0; pass < 2; ++pass)
    for (size_t i = 0; i < count; ++i) {
      std::string d = "many/d" + std::to_string(i) + "/";
      ASSERT_EQ(kindOf(d + "f" + std::to_string(i)), Fileinfo::FileKind::FILE) << d;
      ASSERT_EQ(kindOf(d + "f" + std::to_string((i + 1) % count)), Fileinfo::FileKind::ABSENT) << d;
      ASSERT_LE(Dirfd::heldOpen(), Dirfd::heldOpenLimit);
    }
  holds.clear();
  EXPECT_EQ(Dirfd::heldOpen(), 0u);
}

// ---------------------------------------------------------------- properties on a descriptor

// What a copy sets on the file it has open must be what a later look at the path
// finds: the digest noted for the copy is trusted only while the two agree.
TEST(PropsOnADescriptor, AreSetCheckedAndReadBackAsTheirPathShowsThem) {
  TestSupport::TempDir dir;
  Fspath::Fspath root = Fspath::localString2fspath(dir.path());
  writeFile(dir / "model", "m");
  ::chmod((dir / "model").c_str(), 0604);
  TestSupport::PrefGuard timesOn(Props::times, true);
  Props::Props asked = Fileinfo::query(false, root, P("model")).props;
  asked.modTime = Props::Synchronized{1500000000.5};
  asked.permissions = {0640, 07777};
  struct Row {
    const char* what;
    Fileinfo::PropsAction action;
    mode_t mode;
  };
  const Row rows[] = {
      {"set from the defaults", Fileinfo::Set{Props::defaultFile()}, 0640},
      {"copied from another version", Fileinfo::Copy{P("model")}, 0640},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove(dir / "t");
    Fd::Fd fd = Fd::open(dir / "t", O_WRONLY | O_CREAT | O_EXCL, 0600);
    Fileinfo::Fileinfo written = Fileinfo::applyPropsOpen(fd.fd(), root, P("t"), row.action, asked);
    fd.close();
    struct stat st;
    ASSERT_EQ(::stat((dir / "t").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, row.mode);
    EXPECT_EQ(st.st_mtime, 1500000000);
    EXPECT_TRUE(written == Fileinfo::query(false, root, P("t")));
  }
  // An update changes only what differs from the properties it starts from.
  Fd::Fd fd = Fd::open(dir / "model", O_WRONLY);
  Props::Props before = Fileinfo::query(false, root, P("model")).props;
  Props::Props after = before;
  after.permissions = {0600, 07777};
  Fileinfo::applyPropsOpen(fd.fd(), root, P("model"), Fileinfo::Update{before}, after);
  struct stat st;
  ASSERT_EQ(::stat((dir / "model").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(ChmodAt, ChangesAFileAndRefusesALinkWithoutFollowingIt) {
  TestSupport::TempDir dir;
  writeFile(dir / "f", "f");
  ::chmod((dir / "f").c_str(), 0644);
  fs::create_symlink(dir / "f", dir / "l");
  Fd::Fd d = Fd::open(dir.path(), O_RDONLY | O_DIRECTORY);
  EXPECT_EQ(Dirfd::chmodAt(d.fd(), "f", 0600, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_NE(Dirfd::chmodAt(d.fd(), "l", 0777, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(Dirfd::chmodAt(d.fd(), "missing", 0600, AT_SYMLINK_NOFOLLOW), -1);
  EXPECT_EQ(errno, ENOENT);
  struct stat st;
  ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
