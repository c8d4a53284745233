/*
 * Runs update detection on real temporary files and checks the items, refreshed archives and
 * fingerprint counts it gives. The usual path is to fill a replica, scan it against no archive,
 * turn the result into the archive a successful run would leave, change the disk, and scan again.
 * Detection reads process-wide preferences, so the fixture sets them to known values around each
 * of its tests. How many files were read is measured as the difference of a running counter, which
 * shows whether the fast check trusted a file or opened it. The last test goes through the scan of
 * chosen paths, which also stores its archive in memory.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "archive/Common.h"
#include "archive/Update.h"
#include "fs/Fileinfo.h"
#include "fs/Fingerprint.h"
#include "fs/Props.h"
#include "paths/Case.h"
#include "paths/Fspath.h"
#include "propagation/Xferhint.h"
#include "startup/Prefs.h"
#include "startup/Trace.h"
#include "startup/Util.h"
#include "support/TestSupport.h"
#include "UpdateTestSupport.h"

namespace {

using namespace UpdateTest;
using Common::Archive;
using Common::UpdateItem;

// The second part is the dummy, so a comparison with a scanned file also requires that the scan
// left that part at its dummy.
Fingerprint::FullFingerprint fpOf(const std::string& contents) {
  return {Fingerprint::ofString(contents), Fingerprint::dummy};
}

// The preferences set here belong to the process, not to the fixture object, so a value left
// behind by one test would change the result of the next.
class UpdateDetection : public ::testing::Test {
 protected:
  void SetUp() override {
    Update::fastcheck.set("default");
    Update::someHostIsRunningWindows.set(false);
    Pred::preference(Update::immutable).set(Prefs::StringList{});
    Pred::preference(Update::immutablenot).set(Prefs::StringList{});
    Util::setOsType(Util::OsType::Unix);
  }
  // Runs even when an assertion ended the test early, so tests may switch these preferences on
  // without restoring them on each way out.
  void TearDown() override {
    Case::someHostIsInsensitive.set(false);
    Update::someHostIsRunningWindows.set(false);
    Pred::preference(Update::immutable).set(Prefs::StringList{});
    Pred::preference(Update::immutablenot).set(Prefs::StringList{});
  }

  // An empty path scans the whole replica. The fast flag goes straight to the scan, so a test can
  // compare both modes on one archive without touching the preference.
  Update::BuildResult scan(const Archive& a, const std::string& p = "", bool fast = true) {
    return Update::buildUpdate(a, r.root(), path(p), fast);
  }
  // Scans from nothing and gives the archive a successful run would leave.
  Archive synced() {
    Update::BuildResult first = scan(Common::NoArchive{});
    return afterRun(first.item, Common::NoArchive{});
  }

  // The test framework makes a new fixture object for each test, so each starts with a replica of
  // its own.
  Replica r;
};

// ---------------------------------------------------------------- new contents

TEST_F(UpdateDetection, ANewTreeIsReportedWholeWithItsFingerprintsAndLength) {
  r.dir("d");
  r.file("d/a", "alpha");
  r.file("d/b", "bee!");
  r.dir("d/sub");
  r.file("d/sub/c", "0123456789");
  r.link("d/l", "a");
  long before = Update::fingerprintCount();
  Update::BuildResult res = scan(Common::NoArchive{}, "d");
  // Only a, b and sub/c are fingerprinted; the link and the two directories add nothing to the
  // count.
  EXPECT_EQ(Update::fingerprintCount() - before, 3);
  EXPECT_FALSE(res.refreshed);

  const Common::Change& c = asChange(res.item);
  EXPECT_EQ(c.previous, Common::PreviousState(Common::WasAbsent{}));
  const Common::ContentDir& d = asDir(res.item);
  // A directory with no archived counterpart has no properties to keep, so it counts as altered.
  EXPECT_EQ(d.propsChange, Common::PropsChange::PropsAltered);
  EXPECT_FALSE(d.emptied);
  EXPECT_EQ(childNames(res.item), (std::vector<std::string>{"a", "b", "l", "sub"}));
  // The length of a new directory is that of everything new inside it, recursively.
  EXPECT_EQ(Props::length(d.props), 5 + 4 + 10);

  auto kids = children(res.item);
  const auto& a = asFile(kids.at("a"));
  const auto& upd = std::get<Common::DataUpdated>(a.data);
  EXPECT_EQ(upd.fingerprint, fpOf("alpha"));
  EXPECT_EQ(Props::length(a.props), 5);
  struct stat st;
  ASSERT_EQ(stat(r.at("d/a").c_str(), &st), 0);
  // On this host the stamp is the inode number, which the fast check can later compare along with
  // time and length.
  EXPECT_EQ(upd.stamp, Fileinfo::Stamp(Fileinfo::ByInode{static_cast<std::int64_t>(st.st_ino)}));
  EXPECT_EQ(std::get<Common::ContentSymlink>(asChange(kids.at("l")).content).target, "a");
  EXPECT_EQ(Props::length(asDir(kids.at("sub")).props), 10);
  EXPECT_EQ(Props::length(asDir(res.item).props), Common::updateLength(res.item));

  // Every fingerprinted file is a hint for later copies.
  auto hint = Xferhint::lookup(fpOf("0123456789"));
  ASSERT_TRUE(hint);
  EXPECT_EQ(hint->first, r.root());
  // The hint's path starts at the replica root, not at the scanned directory d.
  EXPECT_EQ(Path::toString(hint->second), "d/sub/c");
}

TEST_F(UpdateDetection, NothingAtAPathWithoutArchiveIsNoChange) {
  // Disk and archive agree that nothing is there, so a missing path is neither an error nor a
  // deletion.
  EXPECT_TRUE(isNoChange(scan(Common::NoArchive{}, "nowhere").item));
}

// ---------------------------------------------------------------- changes against an archive

struct ChangeCase {
  const char* what;
  // A plain function pointer, so the lambdas in the table capture nothing and get the replica as
  // an argument.
  void (*change)(Replica&);
  // Receives the item of the replica root, so a check first steps down to the child it is about.
  void (*check)(const UpdateItem& rootItem);
};

const ChangeCase changeCases[] = {
    {"nothing changed", [](Replica&) {}, [](const UpdateItem& u) { EXPECT_TRUE(isNoChange(u)); }},
    {"contents changed, same length",
     [](Replica& r) { r.file("f", "FILE", oldTime + 10); },
     [](const UpdateItem& u) {
       // Both contents are four bytes long and the file is rewritten under the same name, so the
       // new time is what makes the fast check read it.
       const auto& f = asFile(child(u, "f"));
       EXPECT_EQ(std::get<Common::DataUpdated>(f.data).fingerprint, fpOf("FILE"));
       const auto& prev = std::get<Common::WasPresent>(asChange(child(u, "f")).previous.get());
       EXPECT_EQ(prev.kind, Fileinfo::FileKind::FILE);
       EXPECT_EQ(prev.fingerprint, fpOf("file"));
       EXPECT_EQ(Props::modTimeValue(f.props), oldTime + 10);
       // The directory itself kept its properties.
       EXPECT_EQ(asDir(u).propsChange, Common::PropsChange::PropsKept);
     }},
    {"file deleted",
     [](Replica& r) { r.remove("f"); },
     [](const UpdateItem& u) {
       // A deletion is a Change like the others: its new content is absent, and the kind of what
       // was there survives only in the previous state.
       const auto& c = asChange(child(u, "f"));
       EXPECT_TRUE(std::holds_alternative<Common::ContentAbsent>(c.content));
       EXPECT_EQ(std::get<Common::WasPresent>(c.previous.get()).kind, Fileinfo::FileKind::FILE);
     }},
    {"permissions only",
     [](Replica& r) { r.chmod("f", 0600); },
     [](const UpdateItem& u) {
       const auto& f = asFile(child(u, "f"));
       // Changing the mode leaves time, length and inode alone, so the contents count as the same
       // and only the properties travel.
       EXPECT_TRUE(std::holds_alternative<Common::DataSame>(f.data));
       EXPECT_EQ(Props::permBits(f.props) & 0777, 0600);
       EXPECT_EQ(childNames(u), std::vector<std::string>{"f"});
     }},
    {"symbolic link retargeted",
     [](Replica& r) {
       r.remove("l");
       r.link("l", "elsewhere");
     },
     [](const UpdateItem& u) {
       const auto& c = asChange(child(u, "l"));
       EXPECT_EQ(std::get<Common::ContentSymlink>(c.content).target, "elsewhere");
       EXPECT_EQ(std::get<Common::WasPresent>(c.previous.get()).kind, Fileinfo::FileKind::SYMLINK);
     }},
    {"file became a directory",
     [](Replica& r) {
       r.remove("f");
       r.dir("f");
       r.file("f/inner", "123");
     },
     [](const UpdateItem& u) {
       const auto& c = asChange(child(u, "f"));
       const auto& d = std::get<Common::ContentDir>(c.content);
       EXPECT_EQ(d.propsChange, Common::PropsChange::PropsAltered);
       // The old entry was a file, so everything below f is new and the length is that of inner
       // alone, 3.
       EXPECT_EQ(Props::length(d.props), 3);
       EXPECT_EQ(std::get<Common::WasPresent>(c.previous.get()).kind, Fileinfo::FileKind::FILE);
     }},
    {"directory became a file",
     [](Replica& r) {
       r.remove("sub/g");
       r.remove("sub");
       r.file("sub", "now a file");
     },
     [](const UpdateItem& u) {
       const auto& c = asChange(child(u, "sub"));
       EXPECT_EQ(std::get<Common::DataUpdated>(std::get<Common::ContentFile>(c.content).data).fingerprint,
                 fpOf("now a file"));
       // The previous state names only the directory itself; the removed g gets no item, since a
       // file has no children to list it under.
       EXPECT_EQ(std::get<Common::WasPresent>(c.previous.get()).kind, Fileinfo::FileKind::DIRECTORY);
     }},
    {"file became a symbolic link",
     [](Replica& r) {
       r.remove("f");
       r.link("f", "target");
     },
     [](const UpdateItem& u) {
       const auto& c = asChange(child(u, "f"));
       EXPECT_EQ(std::get<Common::ContentSymlink>(c.content).target, "target");
       EXPECT_EQ(std::get<Common::WasPresent>(c.previous.get()).kind, Fileinfo::FileKind::FILE);
     }},
    {"directory emptied",
     [](Replica& r) { r.remove("sub/g"); },
     [](const UpdateItem& u) {
       const auto& sub = asDir(child(u, "sub"));
       // The flag says that no archived child is left, although the child list is not empty: it
       // holds the deletion of g.
       EXPECT_TRUE(sub.emptied);
       ASSERT_EQ(sub.children.size(), 1u);
       EXPECT_TRUE(std::holds_alternative<Common::ContentAbsent>(asChange(sub.children[0].second).content));
       // The root still has f and l, so the flag does not spread upwards.
       EXPECT_FALSE(asDir(u).emptied);
     }},
    {"directory properties only",
     [](Replica& r) { r.chmod("sub", 0700); },
     [](const UpdateItem& u) {
       const auto& sub = asDir(child(u, "sub"));
       EXPECT_EQ(sub.propsChange, Common::PropsChange::PropsAltered);
       EXPECT_TRUE(sub.children.empty());
       // The list holds only changed children, so an empty one means that g is unchanged, not that
       // the directory is empty.
       EXPECT_FALSE(sub.emptied);
       EXPECT_EQ(Props::permBits(sub.props) & 0777, 0700);
     }},
    {"new file beside unchanged ones",
     [](Replica& r) { r.file("sub/h", "hh"); },
     [](const UpdateItem& u) {
       // The unchanged f, l and sub/g are left out; sub appears only because something below it
       // changed.
       EXPECT_EQ(childNames(u), std::vector<std::string>{"sub"});
       EXPECT_EQ(childNames(child(u, "sub")), std::vector<std::string>{"h"});
       EXPECT_EQ(std::get<Common::WasAbsent>(asChange(child(child(u, "sub"), "h")).previous.get()),
                 Common::WasAbsent{});
     }},
};

// The tree every case starts from: f, l -> a, sub/g.
void baseTree(Replica& r) {
  r.file("f", "file");
  r.link("l", "a");
  r.dir("sub");
  r.file("sub/g", "g");
}

TEST_F(UpdateDetection, EveryKindOfChangeAgainstASyncedArchive) {
  for (const ChangeCase& c : changeCases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh replica, so the changes of one case cannot reach the next.
    Replica rep;
    baseTree(rep);
    Archive archive = afterRun(Update::buildUpdate(Common::NoArchive{}, rep.root(), Path::empty(), true).item,
                               Common::NoArchive{});
    c.change(rep);
    Update::BuildResult res = Update::buildUpdate(archive, rep.root(), Path::empty(), true);
    c.check(res.item);
    // A second run after propagating the change sees nothing new.
    Archive next = res.refreshed ? *res.refreshed : archive;
    // When the scan refreshed the archive, the item must be applied to that newer one, or the
    // refreshed entries would be lost.
    Archive after = afterRun(res.item, next);
    EXPECT_TRUE(isNoChange(Update::buildUpdate(after, rep.root(), Path::empty(), true).item));
  }
}

// ---------------------------------------------------------------- the fast check

TEST_F(UpdateDetection, ATouchedButUnchangedFileIsFingerprintedOnceThenTrustedAgain) {
  r.file("f", "same");
  r.file("g", "other");
  Archive archive = synced();
  // The new time no longer matches the archive, so the scan has to read f and finds the
  // fingerprint it already had.
  r.setTime("f", oldTime + 100);

  long before = Update::fingerprintCount();
  Update::BuildResult first = scan(archive);
  EXPECT_TRUE(isNoChange(first.item));
  // Only f is read; g still matches its archive entry and is trusted.
  EXPECT_EQ(Update::fingerprintCount() - before, 1);
  ASSERT_TRUE(first.refreshed);
  const auto& dir = std::get<Common::ArchiveDir>(*first.refreshed);
  const auto* f = std::get_if<Common::ArchiveFile>(dir.children.find(name("f")));
  ASSERT_TRUE(f);
  // The entry takes over the new time, which is what lets the next scan trust f without reading
  // it.
  EXPECT_EQ(Props::modTimeValue(f->props), oldTime + 100);
  EXPECT_EQ(f->fingerprint, fpOf("same"));

  before = Update::fingerprintCount();
  Update::BuildResult second = scan(*first.refreshed);
  EXPECT_TRUE(isNoChange(second.item));
  // With nothing to update there is no second archive at all, rather than an equal copy.
  EXPECT_FALSE(second.refreshed);
  EXPECT_EQ(Update::fingerprintCount() - before, 0);
  // The trusted file is still offered as a hint.
  auto hint = Xferhint::lookup(fpOf("other"));
  ASSERT_TRUE(hint);
  EXPECT_EQ(Path::toString(hint->second), "g");
}

TEST_F(UpdateDetection, ATouchedFileWithNewPermissionsIsAPropertiesOnlyChange) {
  r.file("f", "same");
  Archive archive = synced();
  r.setTime("f", oldTime + 100);
  r.chmod("f", 0640);
  Update::BuildResult res = scan(archive);
  const auto& f = asFile(child(res.item, "f"));
  // The new time forces a read, which finds the same contents; the mode 0640 is then the only
  // difference left to report.
  EXPECT_TRUE(std::holds_alternative<Common::DataSame>(f.data));
  EXPECT_EQ(Props::permBits(f.props) & 0777, 0640);
  // One scan can give both an item and a refreshed archive: the time goes into the archive, the
  // permissions into the item.
  EXPECT_TRUE(res.refreshed);
}

TEST_F(UpdateDetection, WithoutTheFastCheckEveryFileIsReadButNothingIsReported) {
  r.file("f", "one");
  r.dir("d");
  r.file("d/g", "two");
  Archive archive = synced();
  long before = Update::fingerprintCount();
  Update::BuildResult res = scan(archive, "", false);
  EXPECT_TRUE(isNoChange(res.item));
  // Both files still match their entries, so a count of 2 shows that the entries were not relied
  // on.
  EXPECT_EQ(Update::fingerprintCount() - before, 2);
}

TEST_F(UpdateDetection, AContentChangeThatKeepsTimeLengthAndInodeIsMissedOnlyByTheFastCheck) {
  r.file("f", "aaaa");
  Archive archive = synced();
  r.file("f", "bbbb");  // same inode, same length, time set back to what it was
  // Both scans start from the same archive, so the different results come from the flag alone.
  EXPECT_TRUE(isNoChange(scan(archive, "", true).item));
  EXPECT_EQ(std::get<Common::DataUpdated>(asFile(child(scan(archive, "", false).item, "f")).data).fingerprint,
            fpOf("bbbb"));
}

TEST_F(UpdateDetection, ChangeTimeStampsDistrustSpreadsheetsByTheirExactExtension) {
  r.file("book.xls", "cells");
  r.file("BOOK.XLS", "CELLS");
  // An archive as a host whose stamps are change times would have written it.
  Archive archive = synced();
  // A reference into the archive, so the entries replaced below are the ones the scans get to see.
  auto& dir = std::get<Common::ArchiveDir>(archive);
  for (const char* n : {"book.xls", "BOOK.XLS"}) {
    Common::ArchiveFile f = std::get<Common::ArchiveFile>(dir.children.get(name(n)));
    Fileinfo::Fileinfo info = Fileinfo::query(false, r.root(), path(n));
    // The stamp is the file's present change time, so it does match; a file read in spite of that
    // is distrusted for its name.
    f.stamp = Fileinfo::ByCtime{info.ctime};
    dir.children.set(name(n), f);
  }
  for (int run = 0; run < 2; ++run) {
    // Both runs use the same archive: reading book.xls once earns it no trust for the second.
    long before = Update::fingerprintCount();
    EXPECT_TRUE(isNoChange(scan(archive).item));
    EXPECT_EQ(Update::fingerprintCount() - before, 1) << "only book.xls is read, on every run";
  }
  long before = Update::fingerprintCount();
  // The file's own entry serves as the archive here, so the rule must also hold when a scan starts
  // at the file and not at its directory.
  EXPECT_TRUE(isNoChange(scan(dir.children.get(name("BOOK.XLS")), "BOOK.XLS").item));
  EXPECT_EQ(Update::fingerprintCount() - before, 0);
  EXPECT_TRUE(isNoChange(scan(dir.children.get(name("book.xls")), "book.xls").item));
  // The counter was not taken again, so the 1 covers both scans: none for BOOK.XLS and one for
  // book.xls.
  EXPECT_EQ(Update::fingerprintCount() - before, 1);
}

// This test does not use the fixture, so it must put back the preference and the host type itself
// at its end.
TEST(UpdateDetectionFastcheck, ThePreferenceByHostKind) {
  const struct {
    const char* value;
    Util::OsType os;
    bool fast;
  } cases[] = {
      {"true", Util::OsType::Win32, true},     {"yes", Util::OsType::Win32, true},
      {"default", Util::OsType::Unix, true},   {"auto", Util::OsType::Unix, true},
      {"default", Util::OsType::Win32, false}, {"auto", Util::OsType::Win32, false},
      {"false", Util::OsType::Unix, false},    {"no", Util::OsType::Unix, false},
      {"maybe", Util::OsType::Unix, false},
  };
  for (const auto& c : cases) {
    Update::fastcheck.set(c.value);
    Util::setOsType(c.os);
    // The values default and auto follow the host type, fast on Unix and not on Win32, while true
    // and yes are fast even on Win32. An unknown word such as maybe gives the slow check. A failed
    // expectation does not leave the loop, so the restoring lines below still run.
    EXPECT_EQ(Update::useFastChecking(), c.fast) << c.value;
  }
  Util::setOsType(Util::OsType::Unix);
  Update::fastcheck.set("default");
}

// ---------------------------------------------------------------- children

TEST_F(UpdateDetection, ImmutableDirectoriesSkipArchivedChildrenButSeeNewAndDeletedOnes) {
  r.dir("mail");
  r.file("mail/1", "first");
  r.file("mail/2", "second");
  r.dir("mail/old");
  r.file("mail/old/x", "x");
  r.file("top", "top");
  Archive archive = synced();
  // Set only after the first scan, so that the archive knows every child of mail; a child it did
  // not know would count as new.
  Pred::preference(Update::immutable).set(Prefs::StringList{"Path mail"});
  r.file("mail/1", "FIRST", oldTime + 5);  // would be a change anywhere else
  r.file("mail/old/x", "XX", oldTime + 5);  // not descended into either
  r.remove("mail/2");
  r.file("mail/3", "third");
  r.file("top", "TOP", oldTime + 5);
  long before = Update::fingerprintCount();
  Update::BuildResult res = scan(archive);
  EXPECT_EQ(childNames(res.item), (std::vector<std::string>{"mail", "top"}));
  auto mail = children(child(res.item, "mail"));
  // The deleted 2 and the new 3 show up from the listing alone, while 1 and old are archived and
  // so are not looked into.
  EXPECT_EQ(childNames(child(res.item, "mail")), (std::vector<std::string>{"2", "3"}));
  EXPECT_TRUE(std::holds_alternative<Common::ContentAbsent>(asChange(mail.at("2")).content));
  EXPECT_EQ(Update::fingerprintCount() - before, 2);  // mail/3 and top
  EXPECT_TRUE(Xferhint::lookup(fpOf("first")).has_value());

  // immutablenot wins over immutable.
  Pred::preference(Update::immutablenot).set(Prefs::StringList{"Name mail"});
  // Still the same archive, so 2 and 3 are reported again, now joined by the changed 1 and old.
  EXPECT_EQ(childNames(child(scan(archive).item, "mail")), (std::vector<std::string>{"1", "2", "3", "old"}));
}

TEST_F(UpdateDetection, NamesNotAllowedOnWindowsAreScanErrorsOnlyWhileAWindowsHostTakesPart) {
  r.dir("d");
  r.file("d/aux", "device name");
  r.file("d/a:b", "colon");
  r.file("d/fine", "ok");
  Update::someHostIsRunningWindows.set(true);
  Update::BuildResult res = scan(Common::NoArchive{}, "d");
  auto kids = children(res.item);
  // The bad name becomes an error on its own child, and the scan goes on with the others.
  EXPECT_EQ(scanError(kids.at("aux")), "The name of this Unix file is not allowed in Windows (d/aux)");
  EXPECT_EQ(scanError(kids.at("a:b")), "The name of this Unix file is not allowed in Windows (d/a:b)");
  EXPECT_TRUE(std::holds_alternative<Common::Change>(kids.at("fine")));
  // The bad names contribute nothing to the directory's length.
  EXPECT_EQ(Props::length(asDir(res.item).props), 2);

  // The files stay as they are; only the preference changes, and both names turn into ordinary new
  // files.
  Update::someHostIsRunningWindows.set(false);
  kids = children(scan(Common::NoArchive{}, "d").item);
  EXPECT_TRUE(std::holds_alternative<Common::Change>(kids.at("aux")));
  EXPECT_TRUE(std::holds_alternative<Common::Change>(kids.at("a:b")));
}

TEST_F(UpdateDetection, NamesEqualExceptForCaseAreOneScanErrorWhenCaseIsIgnored) {
  r.file("a", "lower");
  // This needs a case-sensitive file system, where A is a second file and does not overwrite a.
  r.file("A", "upper");
  r.file("b", "b");
  Case::someHostIsInsensitive.set(true);
  Update::BuildResult res = scan(Common::NoArchive{});
  // The pair a and A gives a single error entry, and b is the other child.
  ASSERT_EQ(asDir(res.item).children.size(), 2u);
  const auto& [dupName, dupItem] = asDir(res.item).children[0];
  EXPECT_EQ(dupName.str(), "A");  // the spelling kept does not depend on the listing order
  EXPECT_EQ(scanError(dupItem),
            "Two or more files on a case-sensitive system have names identical except for case.  They cannot be "
            "synchronized to a case-insensitive file system.  (A)");
  Case::someHostIsInsensitive.set(false);
  // Capitals sort before small letters here, so A comes ahead of a.
  EXPECT_EQ(childNames(scan(Common::NoArchive{}).item), (std::vector<std::string>{"A", "a", "b"}));
}

TEST_F(UpdateDetection, ACaseOnlyRenameKeepsTheArchivedEntryUnderTheNewSpelling) {
  r.file("Readme", "text");
  Case::someHostIsInsensitive.set(true);
  Archive archive = synced();
  ::rename(r.at("Readme").c_str(), r.at("README").c_str());
  r.setTime("README", oldTime + 1);  // forces a double check, which refreshes the entry
  Update::BuildResult res = scan(archive);
  // With case ignored, README finds the entry of Readme, so the rename is neither a deletion nor a
  // new file.
  EXPECT_TRUE(isNoChange(res.item));
  ASSERT_TRUE(res.refreshed);
  const auto& dir = std::get<Common::ArchiveDir>(*res.refreshed);
  // The new spelling replaces the old one; a second entry would mean that the old name had stayed
  // behind.
  ASSERT_EQ(dir.children.size(), 1u);
  EXPECT_EQ(dir.children.begin()->first.str(), "README");
}

TEST_F(UpdateDetection, AnObjectThatCannotBeExaminedIsAScanErrorOfThatPathAlone) {
  r.dir("d");
  r.file("d/before", "1");
  // A named pipe is neither file, directory nor link. The assertion stops the test if it cannot be
  // made, since there would be nothing to examine.
  ASSERT_EQ(mkfifo(r.at("d/pipe").c_str(), 0600), 0);
  r.file("d/z", "2");
  Update::BuildResult res = scan(Common::NoArchive{}, "d");
  auto kids = children(res.item);
  EXPECT_NE(scanError(kids.at("pipe")).find("has unknown file type"), std::string::npos) << scanError(kids.at("pipe"));
  // The names before and z sort on either side of pipe, so the error neither drops what was found
  // nor ends the listing.
  EXPECT_TRUE(std::holds_alternative<Common::Change>(kids.at("before")));
  EXPECT_TRUE(std::holds_alternative<Common::Change>(kids.at("z")));
}

// ---------------------------------------------------------------- archive spelling and progress

TEST_F(UpdateDetection, PathsAreRespelledAsTheArchiveSpellsThem) {
  // These lists must be in name order for fromSorted; with one entry each they are.
  std::vector<Common::ArchiveChildren::Entry> inner, outer;
  inner.emplace_back(name("Bar"), Common::ArchiveSymlink{"t"});
  outer.emplace_back(name("Foo"), Common::ArchiveDir{Props::dummy, Common::ArchiveChildren::fromSorted(inner)});
  Archive root = Common::ArchiveDir{Props::dummy, Common::ArchiveChildren::fromSorted(outer)};

  auto [sensitive, none] = Update::translatePathInArchive(root, path("foo/bar"));
  // With case respected, foo does not match Foo, so the path comes back as given and with no
  // archive.
  EXPECT_EQ(Path::toString(sensitive), "foo/bar");
  EXPECT_EQ(none, Archive(Common::NoArchive{}));

  Case::someHostIsInsensitive.set(true);
  auto [spelled, found] = Update::translatePathInArchive(root, path("foo/BAR"));
  // Each component takes the archive's spelling: foo becomes Foo and BAR becomes Bar.
  EXPECT_EQ(Path::toString(spelled), "Foo/Bar");
  EXPECT_EQ(found, Archive(Common::ArchiveSymlink{"t"}));
  // Below what the archive knows, the rest is kept as given.
  EXPECT_EQ(Path::toString(Update::translatePathInArchive(root, path("FOO/bar/Deeper")).first), "Foo/Bar/Deeper");
  // The first component is already unknown, so there is no spelling to take over for it or for
  // what follows.
  EXPECT_EQ(Path::toString(Update::translatePathInArchive(root, path("other/x")).first), "other/x");
}

TEST_F(UpdateDetection, ProgressShowsThePathAfterALargeFileAtMostEveryTwentiethOfASecond) {
  std::vector<std::string> details;
  // The handler refers to a local list, so it must be taken out again before this test returns.
  Trace::messageForwarder = [&](const Trace::TraceMessage& m) {
    if (m.kind == Trace::MessageKind::StatusMinorKind) details.push_back(m.text);
  };
  r.dir("one");
  r.file("one/big", std::string(20000, 'x'));  // fills the work counter
  r.dir("two");
  r.file("two/next", "n");
  r.file("two/then", "t");
  scan(Common::NoArchive{}, "one");
  // A twentieth of a second is 50 milliseconds, so after 60 the time limit can no longer hold back
  // the next message.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  details.clear();
  scan(Common::NoArchive{}, "two");
  // The large file before it makes two/next show; two/then follows at once and gives no message.
  EXPECT_EQ(details, std::vector<std::string>{"two/next"});

  // A server counts nothing: only the client shows progress.
  scan(Common::NoArchive{}, "one");
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  details.clear();
  // Set only around the second scan, so the large file and the wait are the same as above and the
  // server role alone explains the silence.
  Trace::runningAsServer = true;
  scan(Common::NoArchive{}, "two");
  Trace::runningAsServer = false;
  Trace::messageForwarder = nullptr;
  EXPECT_TRUE(details.empty());
}

// ---------------------------------------------------------------- the path restriction

TEST_F(UpdateDetection, ARestrictionPathThroughABadOrAmbiguousNameStopsTheWholeScan) {
  r.dir("aux");
  r.file("aux/x", "1");
  r.dir("Mixed");
  r.dir("mixed");
  r.file("ok", "2");
  Update::rootsName.set("//h//a, //h//b");
  const std::string name = Update::thisRootName(r.root());
  // The search for local changes takes its archive from memory under this name, so it starts from
  // nothing here.
  Update::setArchive(name, Common::NoArchive{});
  // Turns the outcome into text so that both can be compared; an exception of another type passes
  // through and fails the test.
  auto transient = [&](const std::vector<Path::Path>& paths) {
    try {
      Update::findLocal(r.root(), paths);
    } catch (const Util::Transient& e) {
      return e.text();
    }
    return std::string("(no error)");
  };
  Update::someHostIsRunningWindows.set(true);
  // The path ok is fine and comes first, yet the call as a whole throws, unlike a bad name met
  // inside a directory, which gives an error item.
  EXPECT_EQ(transient({path("ok"), path("aux/x")}), "The path aux/x is not allowed in Windows");
  Update::someHostIsRunningWindows.set(false);
  EXPECT_EQ(transient({path("aux/x")}), "(no error)");

  Case::someHostIsInsensitive.set(true);
  // MIXED matches both Mixed and mixed, and nothing says which is meant; that y exists in neither
  // does not matter.
  EXPECT_EQ(transient({path("MIXED/y")}), "The path MIXED/y is ambiguous");
  // A failed scan leaves the archive in memory as it was before it.
  Update::setArchive(name, Common::NoArchive{});
  (void)transient({path("ok"), path("MIXED/y")});
  // The good path ok was listed first, so an archive stored path by path would already hold it
  // here.
  EXPECT_EQ(Update::getArchive(name), Archive(Common::NoArchive{}));

  // A name found under another spelling is walked, and recorded, as the disk spells it.
  auto items = Update::findLocal(r.root(), {path("AUX/X")});
  // Case is still ignored, and aux has no rival spelling, so AUX/X leads to a single file.
  EXPECT_TRUE(std::holds_alternative<Common::Change>(items[0]));
  Archive a = Update::getArchive(name);
  const auto& top = std::get<Common::ArchiveDir>(a);
  // Only the chosen path is recorded; ok, Mixed and mixed are on the disk but not in this archive.
  ASSERT_EQ(top.children.size(), 1u);
  EXPECT_EQ(top.children.begin()->first.str(), "aux");
  // The archive stored above does not belong to the fixture, and TearDown does not remove it.
  Update::resetTables();
}

}  // namespace
