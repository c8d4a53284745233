// A symbolic link planted in a replica where a directory or a new file is expected:
// every operation that works inside a replica (delete, properties, directories,
// temporary files, renames, reading) must stop at the link and leave the directory it
// points to exactly as it was.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "fs/Dirfd.h"
#include "fs/Fileinfo.h"
#include "fs/Fingerprint.h"
#include "fs/Os.h"
#include "fs/Props.h"
#include "paths/Pred.h"
#include "propagation/Copy.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

Path::Path P(const std::string& s) { return Path::fromString(s); }

// Everything below a directory: names, kinds, modes, owners, times and contents.
std::string stateOf(const std::string& root) {
  // Builds one line per entry as text, so that two snapshots can be compared with a plain string
  // equality and a failure prints both states.
  std::string out;
  // By default this iterator lists a symbolic link to a directory but does not descend into it, so
  // the snapshot stays inside root.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st;
    // lstat describes a link itself rather than what it points to. An entry whose status cannot be
    // read is left out.
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    // For the victim set up below, the line starts "victim 100644", then the owner's number, the
    // time 1000000000 and the contents "outside data".
    out += e.path().lexically_relative(root).string() + Util::format(" %o %d %ld", st.st_mode, st.st_uid,
                                                                     static_cast<long>(st.st_mtime));
    // Contents are added for regular files alone; reading a directory or a link here would make no
    // sense or lead elsewhere.
    if (S_ISREG(st.st_mode)) out += " " + TestSupport::readFile(e.path().string());
    out += "\n";
  }
  struct stat st;
  ::lstat(root.c_str(), &st);
  // The directory itself gets a line named ".", because adding or removing an entry changes its
  // modification time even when the entry is gone again by the time of the snapshot.
  return out + Util::format(". %o %d %ld\n", st.st_mode, st.st_uid, static_cast<long>(st.st_mtime));
}

// A replica whose directory d/sub is a link to a directory outside the replica that
// holds "victim" and "vd"; d/plain is an ordinary file, d/tmp a link to the victim
// sitting where a temporary file is about to be created.
class PlantedLink : public ::testing::Test {
 protected:
  // Runs before each test and again for each row of the table test, so it has to cope with an
  // outside directory that is already filled. The order matters: entries first, then modes, then
  // times, then the snapshot.
  void SetUp() override {
    fs::create_directories(replica / "d");
    TestSupport::writeFile(replica / "d/plain", "replica data");
    TestSupport::writeFile(outside / "victim", "outside data");
    fs::create_directory(outside / "vd");
    ::chmod((outside / "victim").c_str(), 0644);
    ::chmod(outside.path().c_str(), 0755);
    // Creating "victim" and "vd" updates the directory's own time, so the old times are set after
    // that. With a date so far back, a later write shows even though the snapshot compares whole
    // seconds.
    struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ::utimensat(AT_FDCWD, (outside / "victim").c_str(), old, 0);
    ::utimensat(AT_FDCWD, outside.path().c_str(), old, 0);
    // Both links are entries of the replica, so making them does not disturb the times just set on
    // the outside directory.
    fs::create_directory_symlink(outside.path(), replica / "d/sub");
    fs::create_symlink(outside / "victim", replica / "d/tmp");
    Dirfd::addReplicaRoot(root);
    // Taken last, as the state that every operation is measured against.
    before = stateOf(outside.path());
  }
  // Undoes the settings made through Dirfd and Pred, so that neither a registered root nor a
  // followed path carries over into the next test or row. The directories belong to the TempDir
  // members.
  void TearDown() override {
    Dirfd::forgetReplicaRoots();
    Pred::preference(Path::followPredicate()).set({});
  }

  // Members are initialised in the order of declaration, and root is computed from replica.path(),
  // so replica has to stay above it.
  TestSupport::TempDir replica, outside;
  Fspath::Fspath root = Fspath::localString2fspath(replica.path());
  std::string before;
};

// Refused means that a Util::Transient has to be thrown, Done that none may be. Whatever the
// outcome, the outside directory has to be unchanged.
enum class Outcome { Refused, Done, Either };  // Either: depends on the privileges of the test
struct Row {
  const char* what;
  std::function<void(const Fspath::Fspath&)> action;
  Outcome outcome;
};

TEST_F(PlantedLink, NoOperationReachesThroughIt) {
  // The rows that need properties hold this by reference. It is read once, before the loop
  // rebuilds the replica, and stays valid until the test ends.
  Props::Props fileProps = Fileinfo::query(false, root, P("d/plain")).props;
  // Operations that would have to pass through the link are refused. Those that treat it as an
  // entry of d, by deleting, replacing or dating it, go through, except that setting its
  // permissions is refused too.
  const Row rows[] = {
      {"delete below the link", [](auto& r) { Os::deleteRecursively(r, P("d/sub/victim")); }, Outcome::Refused},
      {"delete a directory below the link", [](auto& r) { Os::deleteRecursively(r, P("d/sub/vd")); }, Outcome::Refused},
      {"delete the tree that holds the link", [](auto& r) { Os::deleteRecursively(r, P("d")); }, Outcome::Done},
      {"set permissions below the link",
       [](auto& r) { Props::Perm::apply(r, P("d/sub/victim"), Props::ApplyMode::Set, {0600, 07777}); }, Outcome::Refused},
      {"set permissions of the link itself",
       [](auto& r) { Props::Perm::apply(r, P("d/sub"), Props::ApplyMode::Set, {0700, 07777}); }, Outcome::Refused},
      {"set the owner below the link", [](auto& r) { Props::Uid.apply(r, P("d/sub/victim"), Props::ByNumber{4242}); },
       Outcome::Refused},
      {"set the group of the link itself", [](auto& r) { Props::Gid.apply(r, P("d/sub"), Props::ByNumber{4242}); },
       Outcome::Either},
      {"set times below the link",
       [](auto& r) { Props::Time::apply(r, P("d/sub/victim"), Props::Synchronized{2000000000.0}); }, Outcome::Refused},
      {"set times of the link itself",
       [](auto& r) { Props::Time::apply(r, P("d/sub"), Props::Synchronized{2000000000.0}); }, Outcome::Done},
      {"create a directory below the link",
       [&](auto& r) { Os::createDirectory(r, P("d/sub/new"), fileProps); }, Outcome::Refused},
      {"write a temporary file below the link",
       [&](auto& r) {
         // The source is an ordinary file inside the replica, so what is put to the test is the
         // destination: its temporary name lies below the link.
         Copy::copyLocal(r, P("d/plain"), r, P("d/sub/.#victim.duplia.tmp"), P("d/sub/victim"), Copy::Copy{},
                         fileProps, 0, std::nullopt);
       },
       Outcome::Refused},
      {"write a temporary file where a link stands",
       [&](auto& r) {
         // The temporary name is already taken by a link to the victim. An open that followed it
         // would write the replica's data over "outside data".
         Copy::copyLocal(r, P("d/plain"), r, P("d/tmp"), P("d/final"), Copy::Copy{}, fileProps, 0, std::nullopt);
       },
       Outcome::Refused},
      {"rename into place below the link", [](auto& r) { Os::renamePath(r, P("d/plain"), r, P("d/sub/victim")); },
       Outcome::Refused},
      {"rename into the place of the link", [](auto& r) { Os::renamePath(r, P("d/plain"), r, P("d/sub")); }, Outcome::Done},
      {"write a symbolic link below the link", [](auto& r) { Os::writeSymlink(r, P("d/sub/l"), "x"); }, Outcome::Refused},
      {"read for a fingerprint below the link", [](auto& r) { Fingerprint::ofFile(r, P("d/sub/victim")); }, Outcome::Refused},
      {"read the link as the file to fingerprint", [](auto& r) { Fingerprint::ofFile(r, P("d/tmp")); }, Outcome::Refused},
      {"read the link as a file to copy",
       [&](auto& r) {
         // Here both destination names are ordinary ones in d, and the source is the link.
         // Following it would copy outside data into the replica.
         Copy::copyLocal(r, P("d/tmp"), r, P("d/.#new.duplia.tmp"), P("d/new"), Copy::Copy{}, fileProps, 0,
                         std::nullopt);
       },
       Outcome::Refused},
      {"query below the link", [](auto& r) { Fileinfo::query(true, r, P("d/sub/victim")); }, Outcome::Refused},
      {"list the link as a directory", [](auto& r) { Os::listChildren(r, P("d/sub")); }, Outcome::Refused},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The framework calls SetUp and TearDown once around the whole test, so the rows call them by
    // hand. A fresh start is needed because some rows destroy the fixture: one deletes d, another
    // puts a file in place of d/sub.
    TearDown();
    // remove_all deletes symbolic links without following them, so clearing the replica leaves the
    // outside directory alone.
    fs::remove_all(replica.path());
    fs::create_directory(replica.path());
    // The outside directory still exists: the victim is rewritten, creating "vd" again is not an
    // error, and the snapshot is taken anew for this row.
    SetUp();
    std::string error = "(no error)";
    try {
      // A Util::Transient is the one exception taken as a refusal; another type leaves the loop
      // and fails the test.
      row.action(root);
    } catch (const Util::Transient& e) {
      error = e.text();
    }
    if (row.outcome == Outcome::Refused) {
      EXPECT_NE(error, "(no error)");
    } else if (row.outcome == Outcome::Done) {
      EXPECT_EQ(error, "(no error)");
    }
    // Checked for Done and Either as well, since an operation that succeeds could still have
    // reached through the link.
    EXPECT_EQ(stateOf(outside.path()), before);
  }
}

// Looks for fragments instead of the whole message, so the text around them can change without
// breaking the test.
TEST_F(PlantedLink, TheErrorNamesTheLinkAndSaysNothingBehindItIsTouched) {
  std::string error = TestSupport::errorText<Util::Transient>([&] { Os::deleteRecursively(root, P("d/sub/victim")); });
  EXPECT_NE(error.find(replica / "d/sub"), std::string::npos) << error;
  EXPECT_NE(error.find("is a symbolic link where a directory was expected"), std::string::npos) << error;
  EXPECT_NE(error.find("nothing behind it is read or changed"), std::string::npos) << error;
}

TEST_F(PlantedLink, AFollowedLinkIsStillFollowed) {
  // Cleared again by TearDown; otherwise later tests would see d/sub as a followed link.
  Pred::preference(Path::followPredicate()).set({"Path d/sub"});
  Fileinfo::Fileinfo info = Fileinfo::query(true, root, P("d/sub/victim"));
  EXPECT_EQ(info.kind, Fileinfo::FileKind::FILE);
  // The digest equals that of the victim's text, which shows that the reading really went through
  // the link.
  EXPECT_EQ(Fingerprint::ofFile(root, P("d/sub/victim")), Fingerprint::ofString("outside data"));
  // The followed link reports the kind of its target, not that of a link.
  EXPECT_EQ(Fileinfo::query(true, root, P("d/sub")).kind, Fileinfo::FileKind::DIRECTORY);
}

// Links are refused inside a replica, not on the way to its root: a user may name a root that is
// itself a link.
TEST_F(PlantedLink, TheRootItselfMayBeALink) {
  TestSupport::TempDir holder;
  fs::create_directory_symlink(replica.path(), holder / "root");
  Fspath::Fspath viaLink = Fspath::localString2fspath(holder / "root");
  // Registered in addition to the root from SetUp, under the path that goes through the link.
  Dirfd::addReplicaRoot(viaLink);
  EXPECT_EQ(Fingerprint::ofFile(viaLink, P("d/plain")), Fingerprint::ofString("replica data"));
  Os::deleteRecursively(viaLink, P("d/plain"));
  // Checked by the real path, to show that the deletion arrived in the directory behind the root
  // link.
  EXPECT_FALSE(fs::exists(replica / "d/plain"));
  // Accepting the root link does not loosen the rule below it: d/sub is still refused.
  EXPECT_NE(TestSupport::errorText<Util::Transient>([&] { Fingerprint::ofFile(viaLink, P("d/sub/victim")); }),
            "(no error)");
}

}  // namespace
