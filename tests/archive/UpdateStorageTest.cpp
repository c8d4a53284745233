/*
 * Checks how archives are named, written, read, locked, committed and recovered, first for one
 * root through the host-side functions and then for a pair of roots as a run drives them. A commit
 * takes the archive held in memory through a scratch file and a new file to the main file, and the
 * later tests stop that path at various points to see what recovery makes of it. Archives in
 * memory and pending changes live in process-wide tables, and file names depend on the root names,
 * the alias rules and the OS type. For that reason the fixtures reset this state before and after
 * a test and delete the files.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "archive/Common.h"
#include "archive/Lock.h"
#include "archive/Update.h"
#include "fs/Fingerprint.h"
#include "fs/Os.h"
#include "paths/Case.h"
#include "paths/Fspath.h"
#include "remote/Lwt_unix.h"
#include "remote/Marshal.h"
#include "remote/Remote.h"
#include "startup/Globals.h"
#include "startup/Prefs.h"
#include "startup/Util.h"
#include "support/MemoryConnection.h"
#include "support/TestSupport.h"
#include "UpdateTestSupport.h"

namespace {

using namespace UpdateTest;
using Common::Archive;
using Update::ArchiveKind;

// Gets the digest from the md5sum program, so the expected names do not rest on the hashing code
// under test. Feeding the text through standard input keeps the file name out of the output.
std::string md5sumOf(const std::string& text) {
  TestSupport::TempDir d;
  TestSupport::writeFile(d / "in", text);
  FILE* p = popen(("md5sum < '" + d / "in" + "'").c_str(), "r");
  char buf[64] = {};
  // Reads just the 32 hex digits; the rest of the line that md5sum prints is left unread.
  size_t n = fread(buf, 1, 32, p);
  pclose(p);
  return std::string(buf, n);
}

// Returns the text of an exception of type E, or "(no error)" when f returns normally. Exceptions
// of other types pass through and fail the test, so the type is checked along with the text.
template <class E, class F>
std::string errorText(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.text();
  }
  return "(no error)";
}

// Gives at most count lines, without their newlines. Text after the last newline does not count as
// a line: "a\nb" gives just "a". Stopping at count keeps the encoded part of an archive file from
// being split up as text.
std::vector<std::string> lines(const std::string& s, size_t count) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (out.size() < count) {
    size_t nl = s.find('\n', pos);
    if (nl == std::string::npos) break;
    out.push_back(s.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

class WarningCapture {
 public:
  WarningCapture() {
    // The hook holds a pointer to this object, so the object has to stay in place until the
    // destructor puts the former hooks back.
    Util::setWarningHook([this](const std::string& w) { warnings.push_back(w); });
  }
  ~WarningCapture() { restoreHooks_(); }
  std::vector<std::string> warnings;

 private:
  // Member initialisers run before the constructor body, so this saves the hooks as they were
  // before the capturing one is installed.
  Util::Restorer restoreHooks_ = Util::saveHooks();
};

// A small archive with a file, a link and a subdirectory.
Archive sampleArchive() {
  // The replica is destroyed on return, so the archive describes files that no longer exist. A
  // second call scans newly made files, which is why tests that compare archives keep one result
  // and reuse it.
  Replica r;
  r.file("f", "contents");
  r.link("l", "f");
  r.dir("d");
  r.file("d/g", "more");
  return afterRun(Update::buildUpdate(Common::NoArchive{}, r.root(), Path::empty(), true).item, Common::NoArchive{});
}

// One replica with a fixed pair of root names. //h//one and //h//two need not exist: in these
// tests they are just text that goes into archive names and headers.
class UpdateStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    Os::createProgramDir();
    Update::rootsName.set("//h//one, //h//two");
    Prefs::setPref(Update::rootalias, Prefs::StringList{});
    // The OS type decides the length of archive names, so it is pinned here and not taken from the
    // host.
    Util::setOsType(Util::OsType::Unix);
    Update::resetTables();
  }
  void TearDown() override {
    // Alias rules and the OS type both enter the archive names, so they go back to the defaults
    // before the loop below works out which files to delete.
    Prefs::setPref(Update::rootalias, Prefs::StringList{});
    Util::setOsType(Util::OsType::Unix);
    Update::resetTables();
    for (ArchiveKind k : {ArchiveKind::MainFile, ArchiveKind::NewFile, ArchiveKind::ScratchFile, ArchiveKind::LockFile})
      unlink(Update::archivePath(r.root(), k).str().c_str());
  }
  std::string file(ArchiveKind k) { return Update::archivePath(r.root(), k).str(); }
  std::string thisRoot() { return Update::thisRootName(r.root()); }

  Replica r;
};

// ---------------------------------------------------------------- names

TEST_F(UpdateStorage, ArchiveNamesDigestThisRootAndBothRoots) {
  // The root's own path starts with a slash, so the host name is followed by two.
  std::string expectedRoot = "//" + Os::localHostName() + "/" + r.root().str();
  EXPECT_EQ(thisRoot(), expectedRoot);
  // The digested text is this root, the names of both roots and the archive format number, joined
  // by semicolons. The first part gives the two replicas different files even on one host, and the
  // last part gives a new format new files.
  std::string digest = md5sumOf(expectedRoot + ";//h//one, //h//two;22");
  EXPECT_EQ(Update::archiveHash(r.root()), digest);
  EXPECT_EQ(Update::archiveFileName(r.root(), ArchiveKind::MainFile), "ar" + digest);
  EXPECT_EQ(Update::archiveFileName(r.root(), ArchiveKind::NewFile), "tm" + digest);
  EXPECT_EQ(Update::archiveFileName(r.root(), ArchiveKind::ScratchFile), "sc" + digest);
  EXPECT_EQ(Update::archiveFileName(r.root(), ArchiveKind::LockFile), "lk" + digest);
  EXPECT_EQ(file(ArchiveKind::MainFile), Os::programDir().str() + "/ar" + digest);

  // Windows hosts keep file names short.
  Util::setOsType(Util::OsType::Win32);
  // The name keeps the first 6 of the 32 digits, so a shortened digest is a prefix of the full
  // one.
  EXPECT_EQ(Update::archiveHash(r.root()), digest.substr(0, 6));
  EXPECT_EQ(Update::archiveFileName(r.root(), ArchiveKind::MainFile), "ar" + digest.substr(0, 6));

  // showarchive prints the digested text, for writing rootalias rules.
  Update::showarchive.set(true);
  // The OS type is still Win32 at this point. The printed hashcode is nevertheless the full digest
  // and not the 6 digits used for file names.
  TestSupport::CaptureFd err(2);
  Update::archiveHash(r.root());
  std::string printed = err.finish();
  Update::showarchive.set(false);
  EXPECT_NE(printed.find("Archive name is " + expectedRoot + ";//h//one, //h//two;22; hashcode is " + digest + "\n"),
            std::string::npos)
      << printed;

  // Another pair of roots has other archives.
  Util::setOsType(Util::OsType::Unix);
  Update::rootsName.set("//h//one, //h//three");
  EXPECT_NE(Update::archiveHash(r.root()), digest);
}

TEST_F(UpdateStorage, RootsNameListsBothRootsAsRemoteTextsInByteOrder) {
  const std::string host = Os::localHostName();
  std::vector<Common::Root> roots = {
      {Common::Local{}, Fspath::localString2fspath("/z/local")},
      {Common::RemoteHost{"Alpha"}, Fspath::localString2fspath("/srv/r")},
  };
  // The local root is spelled with its host name, as the other side would see it, and the list is
  // sorted whatever the user's order was. Comparison is by bytes, where the capital A (65) comes
  // before lower-case letters (97 and up), so Alpha leads although it was given second.
  EXPECT_EQ(Update::rootsNameOf(roots), "//Alpha//srv/r, //" + host + "//z/local");
  Prefs::setPref(Update::rootalias, Prefs::StringList{"//Alpha//srv/r -> //zeta//moved"});
  // Renaming happens before sorting: with Alpha turned into zeta, the same root moves from first
  // place to last.
  EXPECT_EQ(Update::rootsNameOf(roots), "//" + host + "//z/local, //zeta//moved");
}

TEST_F(UpdateStorage, RootAliasesRenameRootsBeforeHashingAndInTheArchiveFile) {
  // Taken before the rules are set, since thisRoot() gives the alias afterwards.
  std::string original = thisRoot();
  // Two rules match the same root, and the one listed first wins. Its extra blanks check that both
  // sides are trimmed.
  Prefs::setPref(Update::rootalias,
                 Prefs::StringList{"  " + original + "   ->   //b/x  ", original + " -> //older/rule", "//q -> //r"});
  EXPECT_EQ(Update::aliasRootName(original), "//b/x");  // the most recent rule first, trimmed
  EXPECT_EQ(Update::aliasRootName("//q"), "//r");
  EXPECT_EQ(Update::aliasRootName("//unrelated"), "//unrelated");
  EXPECT_EQ(thisRoot(), "//b/x");
  EXPECT_EQ(Update::archiveHash(r.root()), md5sumOf("//b/x;//h//one, //h//two;22"));
  Update::writeArchiveFile(Update::archivePath(r.root(), ArchiveKind::MainFile), thisRoot(),
                           {Common::NoArchive{}, 135, "m"});
  // The header names the root by its alias as well. Reading compares this line with the expected
  // name, so header and lookup have to agree.
  EXPECT_EQ(lines(TestSupport::readFile(file(ArchiveKind::MainFile)), 2)[1],
            "Archive for root //b/x synchronizing roots //h//one, //h//two");

  // The three bad rules have no arrow, two arrows, and an arrow without blanks around it. They are
  // reported when a name is looked up, not when the preference is set.
  for (std::string bad : {"//a/x", "//a/x -> //b -> //c", "//a/x->//b/x"}) {
    Prefs::setPref(Update::rootalias, Prefs::StringList{bad});
    EXPECT_EQ(errorText<Util::Fatal>([&] { Update::aliasRootName("//a/x"); }),
              "rootalias " + bad + " should be two strings separated by ' -> '");
  }
}

// ---------------------------------------------------------------- files

TEST_F(UpdateStorage, AnArchiveFileIsThreeTextLinesAndTheEncodedTriple) {
  Archive a = sampleArchive();
  int sum = Common::checksum(a);
  Fspath::Fspath main = Update::archivePath(r.root(), ArchiveKind::MainFile);
  Update::writeArchiveFile(main, thisRoot(), {a, sum, "1234.56"});

  std::string bytes = TestSupport::readFile(main.str());
  std::vector<std::string> l = lines(bytes, 3);
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0], "Duplia archive format 22");
  EXPECT_EQ(l[1], "Archive for root " + thisRoot() + " synchronizing roots //h//one, //h//two");
  EXPECT_TRUE(Util::startsWith(l[2], "Written at ")) << l[2];
  // The encoded part begins after the three header lines; the 3 added here stands for their
  // newlines, which lines() removes.
  size_t body = l[0].size() + l[1].size() + l[2].size() + 3;
  auto triple = Marshal::decode<std::tuple<Archive, int, std::string>>(bytes, body);
  EXPECT_EQ(std::get<0>(triple), a);
  EXPECT_EQ(std::get<1>(triple), sum);
  EXPECT_EQ(std::get<2>(triple), "1234.56");
  struct stat st;
  ASSERT_EQ(stat(main.str().c_str(), &st), 0);
  // Archive files list the names in a replica, so the file is readable and writable by its owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto back = Update::readArchiveFile(main, thisRoot());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->archive, a);
  EXPECT_EQ(back->checksum, sum);
  EXPECT_EQ(back->magic, "1234.56");
}

TEST_F(UpdateStorage, ForeignArchivesAreWarnedAboutAndCountAsAbsent) {
  Fspath::Fspath main = Update::archivePath(r.root(), ArchiveKind::MainFile);
  EXPECT_FALSE(Update::readArchiveFile(main, thisRoot()));  // missing: quietly absent

  // The first case fails on the format line and the second on the root line. The first file has no
  // third line at all and still yields the format warning, not the error about damage, so the
  // format is judged before the rest is read.
  const struct {
    std::string contents;
    std::string warning;
  } cases[] = {
      {"Duplia archive format 21\nwhatever\n",
       "Archive format mismatch: found\n 'Duplia archive format 21'\nbut expected\n 'Duplia archive format "
       "22'.\nI will delete the old archive and start from scratch.\n"},
      {"Duplia archive format 22\nArchive for root //x//y synchronizing roots //h//one, //h//two\nWritten at now\n",
       "Archive mismatch: found\n 'Archive for root //x//y synchronizing roots //h//one, //h//two'\nbut expected\n "
       "'Archive for root " +
           thisRoot() + " synchronizing roots //h//one, //h//two'.\nI will delete the old archive and start from "
                        "scratch.\n"},
  };
  for (const auto& c : cases) {
    TestSupport::writeFile(main.str(), c.contents);
    // A new capture for each case starts its count at zero, so one warning means one from this
    // file.
    WarningCapture w;
    EXPECT_FALSE(Update::readArchiveFile(main, thisRoot()));
    ASSERT_EQ(w.warnings.size(), 1u);
    EXPECT_EQ(w.warnings[0], c.warning);
    // The warning announces a deletion, but reading leaves the file alone; it is replaced by a
    // later commit.
    EXPECT_EQ(TestSupport::readFile(main.str()), c.contents);  // left as it was
  }
}

TEST_F(UpdateStorage, ADamagedArchiveIsFatalAndLeftAsItWas) {
  Fspath::Fspath main = Update::archivePath(r.root(), ArchiveKind::MainFile);
  Update::writeArchiveFile(main, thisRoot(), {sampleArchive(), 1, "m"});
  std::string good = TestSupport::readFile(main.str());
  // The cuts take off the last byte, then the last 40 bytes, and then everything from 20 bytes
  // into the third line on. Damage in the encoded part and in the header must give the same kind
  // of error.
  for (size_t cut : {good.size() - 1, good.size() - 40, good.find("Written") + 20}) {
    std::string damaged = good.substr(0, cut);
    TestSupport::writeFile(main.str(), damaged);
    std::string text = errorText<Util::Fatal>([&] { Update::readArchiveFile(main, thisRoot()); });
    EXPECT_TRUE(Util::startsWith(text, "Archive file seems damaged (")) << text;
    EXPECT_TRUE(Util::endsWith(text, "): throw away archives on both machines and try again")) << text;
    EXPECT_EQ(TestSupport::readFile(main.str()), damaged);
  }
  // The file ends right after the second line. Both header lines match, so this is damage and not
  // a foreign archive.
  std::string noThirdLine = good.substr(0, good.find("Written"));
  TestSupport::writeFile(main.str(), noThirdLine);
  EXPECT_TRUE(Util::startsWith(errorText<Util::Fatal>([&] { Update::readArchiveFile(main, thisRoot()); }),
                               "Archive file seems damaged ("));
}

// ---------------------------------------------------------------- loading

TEST_F(UpdateStorage, OptimisticLoadingReadsAnArchiveOnceWhileItStaysTheSameFile) {
  Archive a = sampleArchive();
  Fspath::Fspath main = Update::archivePath(r.root(), ArchiveKind::MainFile);
  Update::writeArchiveFile(main, thisRoot(), {a, Common::checksum(a), "m1"});

  // The result pairs the checksum with the magic string from the file, which is what a run
  // compares between the hosts.
  auto first = Update::loadArchiveLocal(r.root(), true);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, std::make_pair(Common::checksum(a), std::string("m1")));
  EXPECT_EQ(Update::getArchive(thisRoot()), a);

  // Unchanged on disk: the archive in memory is current, and it is what counts, even
  // after it has been refreshed in memory.
  Update::setArchive(thisRoot(), Common::NoArchive{});
  auto second = Update::loadArchiveLocal(r.root(), true);
  ASSERT_TRUE(second);
  // Zero and an empty string mean that nothing was read. Both hosts give the same answer when both
  // trust their memory, so the comparison between them still works.
  EXPECT_EQ(*second, std::make_pair(0, std::string()));
  EXPECT_EQ(Update::getArchive(thisRoot()), Archive(Common::NoArchive{}));

  // Another process committed meanwhile: read again.
  Update::writeArchiveFile(main, thisRoot(), {a, Common::checksum(a), "m2"});
  // m2 is as long as m1 and the file may be rewritten within the same clock tick, so size and time
  // alone might not show the difference. A time set far ahead makes the file look changed for
  // certain.
  struct timeval tv[2] = {{2000000000, 0}, {2000000000, 0}};
  ASSERT_EQ(utimes(main.str().c_str(), tv), 0);
  auto third = Update::loadArchiveLocal(r.root(), true);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->second, "m2");
  EXPECT_EQ(Update::getArchive(thisRoot()), a);
}

TEST_F(UpdateStorage, OptimisticLoadingGivesUpOnNewLockedOrMissingArchives) {
  Archive a = sampleArchive();
  Update::writeArchiveFile(Update::archivePath(r.root(), ArchiveKind::MainFile), thisRoot(), {a, 7, "m"});
  // An empty file will do, because its mere presence points to an unfinished commit and the
  // optimistic load gives up without reading it.
  TestSupport::writeFile(file(ArchiveKind::NewFile), "");
  EXPECT_FALSE(Update::loadArchiveLocal(r.root(), true));
  unlink(file(ArchiveKind::NewFile).c_str());
  ASSERT_TRUE(Lock::acquire(Update::archivePath(r.root(), ArchiveKind::LockFile)));
  EXPECT_FALSE(Update::loadArchiveLocal(r.root(), true));
  // Giving up leaves no half-loaded entry in the table, so the caller can go on to a full load.
  EXPECT_FALSE(Update::hasArchive(thisRoot()));
  unlink(file(ArchiveKind::LockFile).c_str());
  unlink(file(ArchiveKind::MainFile).c_str());
  EXPECT_FALSE(Update::loadArchiveLocal(r.root(), true));

  // A full load of a missing archive starts from nothing.
  auto full = Update::loadArchiveLocal(r.root(), false);
  ASSERT_TRUE(full);
  // This is the same pair as for an archive trusted from memory, but here the call has also put
  // NoArchive into the table.
  EXPECT_EQ(*full, std::make_pair(0, std::string()));
  EXPECT_EQ(Update::getArchive(thisRoot()), Archive(Common::NoArchive{}));
}

TEST_F(UpdateStorage, GettingAnArchiveThatWasNeverLoadedIsAProgrammingError) {
  // No empty archive is made up for an unknown root. An archive has to be loaded or set first, and
  // a missed load shows up as std::logic_error rather than as an error for the user.
  EXPECT_THROW(Update::getArchive("//nowhere//x"), std::logic_error);
}

// ---------------------------------------------------------------- host side of locks and commit

TEST_F(UpdateStorage, LockArchiveAnswersWhoHoldsTheLock) {
  EXPECT_FALSE(Update::lockArchiveLocal(r.root()));
  // An empty answer means that the lock was taken. A second attempt is refused even from the same
  // process, and the answer is the text to show the user, naming the file and the host.
  EXPECT_EQ(Update::lockArchiveLocal(r.root()),
            "The file " + file(ArchiveKind::LockFile) + " on host " + Os::localHostName() + " should be deleted");
  Update::unlockArchiveLocal(r.root());
  EXPECT_FALSE(Lock::isLocked(Update::archivePath(r.root(), ArchiveKind::LockFile)));
}

TEST_F(UpdateStorage, TheCommitStepsMoveScratchToNewToMain) {
  Archive a = sampleArchive();
  Update::setArchive(thisRoot(), a);
  // The first flag stands for the main file and the second for the new one, as the steps below
  // show: (false, true) after the commit step and (true, false) at the end.
  EXPECT_EQ(Update::archivesExistLocal(r.root()), std::make_pair(false, false));
  EXPECT_EQ(Update::archiveNameLocal(r.root()), std::make_tuple(file(ArchiveKind::MainFile), Os::localHostName(), false));

  // Writes the archive from memory to the scratch file and returns its checksum. At this stage the
  // hosts can compare checksums without having touched the new or the main file.
  int sum = Update::prepareCommitLocal(r.root(), "42.7");
  EXPECT_EQ(sum, Common::checksum(a));
  auto scratch = Update::readArchiveFile(Update::archivePath(r.root(), ArchiveKind::ScratchFile), thisRoot());
  ASSERT_TRUE(scratch);
  EXPECT_EQ(scratch->magic, "42.7");

  // The scratch file becomes the new file and disappears under its old name. From here on a crash
  // leaves a complete new archive behind for recovery to find.
  Update::commitArchiveLocal(r.root());
  EXPECT_NE(access(file(ArchiveKind::ScratchFile).c_str(), F_OK), 0);
  EXPECT_EQ(Update::archivesExistLocal(r.root()), std::make_pair(false, true));

  Update::postCommitArchiveLocal(r.root());
  // The main file is a copy and not a rename: the new file stays until it is removed as a separate
  // step, so a crash in between still leaves a complete archive.
  EXPECT_EQ(TestSupport::readFile(file(ArchiveKind::MainFile)), TestSupport::readFile(file(ArchiveKind::NewFile)));
  struct stat st;
  ASSERT_EQ(stat(file(ArchiveKind::MainFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Update::removeArchiveLocal(r.root(), ArchiveKind::NewFile);
  Update::removeArchiveLocal(r.root(), ArchiveKind::NewFile);  // already gone: nothing to do
  EXPECT_EQ(Update::archivesExistLocal(r.root()), std::make_pair(true, false));

  // What was installed is what this process holds: the next optimistic load trusts it.
  EXPECT_EQ(Update::loadArchiveLocal(r.root(), true), std::make_optional(std::make_pair(0, std::string())));
  auto main = Update::readArchiveFile(Update::archivePath(r.root(), ArchiveKind::MainFile), thisRoot());
  ASSERT_TRUE(main);
  EXPECT_EQ(main->archive, a);
  EXPECT_EQ(main->checksum, sum);
}

TEST_F(UpdateStorage, PreparingTheCommitOfAMisorderedArchiveIsFatalAndWritesNothing) {
  // fromSequenceUnchecked skips the order check, which allows an archive with b before a that the
  // other constructors are not meant to produce.
  std::vector<Common::ArchiveChildren::Entry> entries;
  entries.emplace_back(name("b"), Common::ArchiveSymlink{"x"});
  entries.emplace_back(name("a"), Common::ArchiveSymlink{"y"});
  Update::setArchive(thisRoot(), Common::ArchiveDir{Props::dummy, Common::ArchiveChildren::fromSequenceUnchecked(entries)});
  EXPECT_TRUE(Util::startsWith(errorText<Util::Fatal>([&] { Update::prepareCommitLocal(r.root(), "m"); }),
                               "Corrupted archive: the files are not correctely ordered in directory"));
  // The order is checked before the scratch file is opened, so a corrupted archive leaves no file
  // behind.
  EXPECT_NE(access(file(ArchiveKind::ScratchFile).c_str(), F_OK), 0);
}

TEST_F(UpdateStorage, SoftCommitRunsTheLastChangeRegisteredAndRollBackDropsIt) {
  std::vector<std::string> ran;
  // Pending changes are kept by root and id, one for each pair. The second registration under id 1
  // replaces the first, while the one under id 2 is separate.
  Update::addPending(thisRoot(), 1, [&] { ran.push_back("first"); });
  Update::addPending(thisRoot(), 1, [&] { ran.push_back("second"); });
  Update::addPending(thisRoot(), 2, [&] { ran.push_back("other"); });
  Update::softCommitLocal(r.root(), 1);
  EXPECT_EQ(ran, std::vector<std::string>{"second"});
  EXPECT_FALSE(Update::hasPending(thisRoot(), 1));
  // Running a change also removes it, so a second soft commit finds nothing and counts as a
  // programming error. Rolling back twice is allowed, as shown below.
  EXPECT_THROW(Update::softCommitLocal(r.root(), 1), std::logic_error);

  Update::rollBackLocal(r.root(), 2);
  Update::rollBackLocal(r.root(), 2);  // nothing left: harmless
  EXPECT_FALSE(Update::hasPending(thisRoot(), 2));
  EXPECT_EQ(ran, std::vector<std::string>{"second"});
}

// ---------------------------------------------------------------- dump

TEST_F(UpdateStorage, TheDumpShowsTheArchiveTreeReadably) {
  Props::Props p = Props::dummy;
  std::vector<Common::ArchiveChildren::Entry> entries;
  entries.emplace_back(name("f"), Common::ArchiveFile{p, {Fingerprint::ofString("x"), ""}, Fileinfo::ByInode{1}, Osx::NoRess{}});
  entries.emplace_back(name("l"), Common::ArchiveSymlink{"target"});
  Archive a = Common::ArchiveDir{p, Common::ArchiveChildren::fromSorted(entries)};
  std::string d = Props::describe(p);
  // A child is shown as its name and an arrow, with its description on the next line, indented
  // further. The stamp given to f does not appear in the expected text.
  EXPECT_EQ(Update::describeArchive(a), "Directory, " + d + "\n  f -> \n    File, " + d + "   " +
                                            Os::fullFingerprintToString({Fingerprint::ofString("x"), ""}) + "\n  l -> \n    Symbolic link: target\n");
  EXPECT_EQ(Update::describeArchive(Common::NoArchive{}), "No archive\n");

  Update::setArchive(thisRoot(), a);
  Update::dumpArchiveLocal(r.root());
  std::string dump = TestSupport::readFile(Util::fileInHomeDir("duplia.dump"));
  std::vector<std::string> l = lines(dump, 3);
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0], "Contents of archive for " + thisRoot());
  EXPECT_TRUE(Util::startsWith(l[1], "Written at "));
  EXPECT_EQ(l[2], "");
  // The header varies with the time of writing, so it is checked line by line above, and the tree
  // is compared as the tail of the file.
  EXPECT_TRUE(Util::endsWith(dump, Update::describeArchive(a)));
}

}  // namespace

// ---------------------------------------------------------------- both roots, as a run drives them

namespace {

using UpdateTest::Replica;

template <class T>
T run(Lwt::Promise<T> p) {
  return Lwt_unix::run_until_resolved(std::move(p));
}

// Drives both roots through the run-level functions within one process. The two replicas share the
// tables and are kept apart by their root names.
class UpdateStorageRun : public ::testing::Test {
 protected:
  void SetUp() override {
    Os::createProgramDir();
    Util::setOsType(Util::OsType::Unix);
    Prefs::setPref(Update::rootalias, Prefs::StringList{});
    Update::ignorelocks.set(false);
    Update::dumparchives.set(false);
    Update::resetTables();
    // The user's order is not the canonical one, so results must be put back in order.
    Globals::setInstalledRoots({{Common::Local{}, second.root()}, {Common::Local{}, first.root()}});
    // The tests rely on the user's order being the reverse of the sorted one. A failing ASSERT in
    // SetUp keeps the test body from running.
    ASSERT_GT(second.root().str(), first.root().str());
    // Has to follow the installation of the roots, because the combined name is worked out from
    // them and goes into the archive file names used afterwards.
    Update::setRootsName();
  }
  void TearDown() override {
    // Tests may end with or without the locks held, so this has to work when there is nothing to
    // unlock.
    run(Update::unlockArchives());
    for (Replica* r : {&first, &second})
      for (ArchiveKind k : {ArchiveKind::MainFile, ArchiveKind::NewFile, ArchiveKind::ScratchFile, ArchiveKind::LockFile})
        unlink(Update::archivePath(r->root(), k).str().c_str());
    Update::resetTables();
  }
  // Roots in the user's order: `second` was given first.
  std::string file(const Replica& r, ArchiveKind k) { return Update::archivePath(r.root(), k).str(); }
  bool exists(const std::string& f) { return access(f.c_str(), F_OK) == 0; }
  // Stores the true checksum of the archive, so two files written from the same archive and magic
  // agree, and a difference is one the test chose.
  void writeArchive(const Replica& r, ArchiveKind k, const Archive& a, const std::string& magic) {
    Update::writeArchiveFile(Update::archivePath(r.root(), k), Update::thisRootName(r.root()),
                             {a, Common::checksum(a), magic});
  }

  Replica a, b;
  // `first` sorts first; `second` is the root the user gave first.
  Replica& first = a.root().str() < b.root().str() ? a : b;
  // References to a and b, which have to be declared before them. Paths of temporary directories
  // vary from run to run, so the order is decided here by comparison.
  Replica& second = a.root().str() < b.root().str() ? b : a;
};

TEST_F(UpdateStorageRun, AFirstRunWarnsScansEverythingAndCommitsEqualArchives) {
  second.file("only-in-second", "2");
  first.file("only-in-first", "1");
  WarningCapture w;
  auto items = Update::findUpdates({Path::empty()});
  ASSERT_EQ(w.warnings.size(), 1u);
  EXPECT_TRUE(Util::startsWith(w.warnings[0], "No archive files were found for these roots.  This can happen either\n"));
  EXPECT_TRUE(Util::endsWith(w.warnings[0], "If the two replicas are identical, then no changes will be reported.\n"));
  EXPECT_FALSE(Update::archivesFound());
  EXPECT_FALSE(Update::archivesLocked());
  EXPECT_FALSE(exists(file(first, ArchiveKind::LockFile)));
  ASSERT_EQ(items.size(), 1u);
  // Each item lists the roots in the user's order, so the first half belongs to `second`, although
  // it sorts last.
  EXPECT_EQ(childNames(items[0].first), std::vector<std::string>{"only-in-second"});
  EXPECT_EQ(childNames(items[0].second), std::vector<std::string>{"only-in-first"});

  // Nothing was propagated, so both archives still describe the state before the run. They are
  // equal, and the commit goes through although the disks differ.
  Update::commitUpdates();
  for (const Replica* r : {&first, &second}) {
    EXPECT_TRUE(exists(file(*r, ArchiveKind::MainFile)));
    EXPECT_FALSE(exists(file(*r, ArchiveKind::NewFile)));
    EXPECT_FALSE(exists(file(*r, ArchiveKind::ScratchFile)));
    EXPECT_FALSE(exists(file(*r, ArchiveKind::LockFile)));
    EXPECT_EQ(lines(TestSupport::readFile(file(*r, ArchiveKind::MainFile)), 1)[0], "Duplia archive format 22");
  }

  // The next run in this process trusts what it committed: no lock, no reading.
  unlink(Util::fileInHomeDir("duplia.dump").c_str());
  Update::dumparchives.set(true);
  EXPECT_TRUE(run(Update::loadArchives(true)));
  Update::dumparchives.set(false);
  EXPECT_FALSE(Update::archivesLocked());
  EXPECT_TRUE(Util::startsWith(TestSupport::readFile(Util::fileInHomeDir("duplia.dump")), "Contents of archive for "));
}

TEST_F(UpdateStorageRun, ArchivesThatDifferOnDiskStopTheFullLoad) {
  writeArchive(first, ArchiveKind::MainFile, sampleArchive(), "one");
  writeArchive(second, ArchiveKind::MainFile, Common::NoArchive{}, "two");
  // The optimistic load reports the disagreement by returning false, which leads a run to the full
  // load. The full load has nothing further to fall back on and stops with an error.
  EXPECT_FALSE(run(Update::loadArchives(true)));
  std::string text = errorText<Util::Fatal>([&] { run(Update::loadArchives(false)); });
  EXPECT_TRUE(Util::startsWith(text, "Internal error: On-disk archives are not identical.\n\nIf you get this message "
                                     "repeatedly, please:\n  a) Notify "))
      << text;
  EXPECT_NE(text.find("       " + Os::programDir().str() + "\n"), std::string::npos);
  EXPECT_TRUE(Util::endsWith(text, "       arXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX\n     where the X's are a hexidecimal "
                                   "number .\n  c) Run duplia again to synchronize from scratch.\n"));
}

TEST_F(UpdateStorageRun, ALockLeftBehindStopsTheRunUnlessLocksAreIgnored) {
  std::string stale = file(first, ArchiveKind::LockFile);
  TestSupport::writeFile(stale, "");
  // Locking fails because one of the two locks is taken. The other had been acquired or was about
  // to be, and it must not stay behind.
  std::string text = errorText<Util::Fatal>([&] { run(Update::lockArchives()); });
  EXPECT_EQ(text, "Warning: the archives are locked.  \nIf no other instance of Duplia is running, the locks should be "
                  "removed.\nThe file " +
                      stale + " on host " + Os::localHostName() +
                      " should be deleted\nPlease delete lock files as appropriate and try again.");
  EXPECT_FALSE(Update::archivesLocked());
  EXPECT_FALSE(exists(file(second, ArchiveKind::LockFile)));  // the lock this run took is given back
  EXPECT_TRUE(exists(stale));                                // the stale one is the user's to judge

  Update::ignorelocks.set(true);
  run(Update::lockArchives());
  EXPECT_TRUE(Update::archivesLocked());
  // Taking the locks twice is a programming error even while existing lock files are being
  // ignored: this guards the state of the process, not the files.
  EXPECT_THROW(run(Update::lockArchives()), std::logic_error);
  run(Update::unlockArchives());
  // Once locks are ignored the run treats the stale file as its own, so unlocking removes it too.
  EXPECT_FALSE(exists(stale));
  EXPECT_FALSE(exists(file(second, ArchiveKind::LockFile)));
  Update::ignorelocks.set(false);
}

TEST_F(UpdateStorageRun, CrashRecoveryInstallsNewArchivesPresentOnEveryHost) {
  // Both hosts hold a complete new archive next to the old one, which is the state after a crash
  // between the commit step and the final removal.
  Archive oldA = Common::NoArchive{}, newA = sampleArchive();
  for (const Replica* r : {&first, &second}) {
    writeArchive(*r, ArchiveKind::MainFile, oldA, "old");
    writeArchive(*r, ArchiveKind::NewFile, newA, "new");
  }
  WarningCapture w;
  run(Update::archiveCrashRecovery());
  EXPECT_EQ(w.warnings, std::vector<std::string>{"Duplia may have terminated abnormally last time.\nA new "
                                                 "archive exists on all hosts: I'll use them.\n"});
  EXPECT_TRUE(Update::archivesFound());
  for (const Replica* r : {&first, &second}) {
    EXPECT_FALSE(exists(file(*r, ArchiveKind::NewFile)));
    auto main = Update::readArchiveFile(Update::archivePath(r->root(), ArchiveKind::MainFile),
                                        Update::thisRootName(r->root()));
    ASSERT_TRUE(main);
    // The magic string tells the two versions apart: "new" in the main file shows that it was
    // overwritten and not merely kept.
    EXPECT_EQ(main->magic, "new");
    EXPECT_EQ(main->archive, newA);
  }
}

TEST_F(UpdateStorageRun, CrashRecoveryDropsANewArchivePresentOnSomeHostsOnly) {
  for (const Replica* r : {&first, &second}) writeArchive(*r, ArchiveKind::MainFile, Common::NoArchive{}, "old");
  // One host alone reached the commit step, so the two sides share just the old archive.
  // Installing the new one on this side would leave the replicas with different archives.
  writeArchive(second, ArchiveKind::NewFile, sampleArchive(), "new");
  WarningCapture w;
  run(Update::archiveCrashRecovery());
  EXPECT_EQ(w.warnings, std::vector<std::string>{"Duplia may have terminated abnormally last time.\nA new "
                                                 "archive exists on some hosts only; it will be ignored.\n"});
  EXPECT_FALSE(exists(file(second, ArchiveKind::NewFile)));
  for (const Replica* r : {&first, &second})
    EXPECT_EQ(Update::readArchiveFile(Update::archivePath(r->root(), ArchiveKind::MainFile),
                                      Update::thisRootName(r->root()))
                  ->magic,
              "old");
}

TEST_F(UpdateStorageRun, AnArchiveMissingOnOneSideIsAnInconsistentStateThatTouchesNothing) {
  writeArchive(first, ArchiveKind::MainFile, sampleArchive(), "only");
  std::string before = TestSupport::readFile(file(first, ArchiveKind::MainFile));
  std::string text = errorText<Util::Fatal>([&] { run(Update::archiveCrashRecovery()); });
  const std::string host = Os::localHostName();
  // The message lists the hosts in the user's order, so the missing file of `second` comes before
  // the remaining copy of `first`.
  EXPECT_EQ(text, "Warning: inconsistent state.  \nThe archive file is missing on some hosts.\nFor safety, the "
                  "remaining copies should be deleted.\n  Archive " +
                      file(second, ArchiveKind::MainFile) + " on host " + host + " is MISSING\n  Archive " +
                      file(first, ArchiveKind::MainFile) + " on host " + host +
                      " should be DELETED\nPlease delete archive files as appropriate and try again.");
  // The message asks the user to delete the copy; the program itself neither deletes it nor
  // creates the missing one.
  EXPECT_EQ(TestSupport::readFile(file(first, ArchiveKind::MainFile)), before);
  EXPECT_FALSE(exists(file(second, ArchiveKind::MainFile)));

  // Through a scan, the same stop also gives the locks back.
  EXPECT_THROW(Update::findUpdates({Path::empty()}), Util::Fatal);
  EXPECT_FALSE(Update::archivesLocked());
  EXPECT_FALSE(exists(file(first, ArchiveKind::LockFile)));
  EXPECT_FALSE(exists(file(second, ArchiveKind::LockFile)));
}

TEST_F(UpdateStorageRun, DifferentNewArchivesAreDumpedAndTheOldOnesKept) {
  for (const Replica* r : {&first, &second}) writeArchive(*r, ArchiveKind::MainFile, Common::NoArchive{}, "old");
  std::string oldFirst = TestSupport::readFile(file(first, ArchiveKind::MainFile));
  // A commit writes what is in memory, so different archives in the tables lead to different
  // checksums in the prepare step, while the main files on disk still agree.
  Update::setArchive(Update::thisRootName(first.root()), sampleArchive());
  Update::setArchive(Update::thisRootName(second.root()), Common::NoArchive{});
  unlink(Util::fileInHomeDir("duplia.dump").c_str());
  TestSupport::CaptureFd err(2);
  std::string text = errorText<Util::Fatal>([&] { Update::commitUpdates(); });
  std::string printed = err.finish();
  EXPECT_EQ(text, "Internal error: New archives are not identical.\nRetaining original archives.  Please run Duplia "
                  "again to bring them up to date.\n");
  EXPECT_NE(printed.find("Dumping archives to ~/duplia.dump on both hosts\n"), std::string::npos);
  EXPECT_NE(printed.find("Finished dumping archives\n"), std::string::npos);
  EXPECT_TRUE(Util::startsWith(TestSupport::readFile(Util::fileInHomeDir("duplia.dump")), "Contents of archive for "));
  // The comparison comes before the new files are put in place, so the old archive is unchanged
  // byte for byte and the next run can start from it.
  EXPECT_EQ(TestSupport::readFile(file(first, ArchiveKind::MainFile)), oldFirst);
  EXPECT_FALSE(exists(file(first, ArchiveKind::NewFile)));
  EXPECT_FALSE(Update::archivesLocked());
  EXPECT_FALSE(exists(file(first, ArchiveKind::LockFile)));
}

TEST_F(UpdateStorageRun, ATransactionAppliesItsChangesOnlyWhenTheItemSucceeds) {
  std::vector<std::string> applied;
  auto registerOnBoth = [&](int id) {
    for (const Replica* r : {&first, &second}) {
      std::string name = Update::thisRootName(r->root());
      // The name and the id are captured by value, because the change runs after this lambda has
      // returned. The vector is captured by reference and lives until the end of the test.
      Update::addPending(name, id, [&applied, name, id] { applied.push_back(name + "#" + std::to_string(id)); });
    }
  };
  // The transaction picks the id and passes it to the body. When the body succeeds, it
  // soft-commits that id on both roots, which gives the two entries checked below.
  run(Update::transaction([&](int id) {
    registerOnBoth(id);
    return Lwt::return_();
  }));
  ASSERT_EQ(applied.size(), 2u);

  int failedId = 0;
  // A transient error concerns this item alone: its changes are rolled back on both roots, and the
  // error still reaches the caller.
  std::string text = errorText<Util::Transient>([&] {
    run(Update::transaction([&](int id) -> Lwt::Promise<void> {
      failedId = id;
      registerOnBoth(id);
      return Lwt::fail(Util::Transient("copy failed"));
    }));
  });
  EXPECT_EQ(text, "copy failed");
  EXPECT_EQ(applied.size(), 2u);
  EXPECT_FALSE(Update::hasPending(Update::thisRootName(first.root()), failedId));
  EXPECT_FALSE(Update::hasPending(Update::thisRootName(second.root()), failedId));

  // Fatal errors are not the item's: nothing is rolled back for them.
  EXPECT_THROW(run(Update::transaction([&](int id) -> Lwt::Promise<void> {
                 registerOnBoth(id);
                 failedId = id;
                 return Lwt::fail(Util::Fatal("stop"));
               })),
               Util::Fatal);
  // The change is still pending, in contrast to the transient case above; TearDown clears it
  // together with the tables.
  EXPECT_TRUE(Update::hasPending(Update::thisRootName(first.root()), failedId));
}

TEST_F(UpdateStorageRun, ScanningFollowsThePathRestrictionAndTheIgnoreList) {
  for (Replica* r : {&first, &second}) {
    r->dir("a");
    r->file("a/keep", "k");
    r->file("a/skip.tmp", "t");
    r->file("plain", "p");
  }
  Pred::preference(Globals::ignore).set(Prefs::StringList{"Name *.tmp", "Path ignored"});
  auto items = Update::findUpdates({path("a"), path("ignored"), path("plain/x"), path("absent"), path("absent/deeper")});
  // Reset before the ASSERT below, which would otherwise leave the list set for later tests if it
  // failed.
  Pred::preference(Globals::ignore).set(Prefs::StringList{});
  // One item comes back for each path given, in the same order, including paths that are ignored,
  // missing or invalid. The indices below rely on that.
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(childNames(items[0].first), std::vector<std::string>{"keep"});
  EXPECT_EQ(childNames(items[0].second), std::vector<std::string>{"keep"});
  // An ignored path is reported as unchanged and not as an error.
  EXPECT_TRUE(isNoChange(items[1].first));
  EXPECT_EQ(scanError(items[2].first),
            "path plain/x is not valid because plain is not a directory in one of the replicas");
  // A last component that is missing on both sides is no error, as there is simply nothing to
  // synchronize. A missing component in the middle is one, as absent/deeper shows.
  EXPECT_TRUE(isNoChange(items[3].first));
  EXPECT_TRUE(isNoChange(items[3].second));
  EXPECT_EQ(scanError(items[4].second),
            "path absent/deeper is not valid because absent is not a directory in one of the replicas");
  // The walked path is recorded in the archive, down to the missing entry itself.
  Archive a = Update::getArchive(Update::thisRootName(first.root()));
  const auto& top = std::get<Common::ArchiveDir>(a);
  ASSERT_TRUE(top.children.contains(name("absent")));
  // The entry exists and holds NoArchive, so a walked path can be told from one that was never
  // visited, such as the ignored one.
  EXPECT_EQ(top.children.get(name("absent")), Archive(Common::NoArchive{}));
  EXPECT_FALSE(top.children.contains(name("ignored")));

  // A root that is not a directory cannot hold any restriction path.
  Replica notDir;
  notDir.file("f", "x");
  Globals::setInstalledRoots({{Common::Local{}, Fspath::localString2fspath(notDir.at("f"))}, {Common::Local{}, first.root()}});
  Update::setRootsName();
  EXPECT_EQ(scanError(Update::findUpdates({path("a")})[0].first),
            "path a is not valid because the root of one of the replicas is not a directory");
  run(Update::unlockArchives());
  // TearDown deletes files for `first` and `second` only, so those of this third root have to go
  // here.
  for (ArchiveKind k : {ArchiveKind::MainFile, ArchiveKind::LockFile})
    unlink(Update::archivePath(Fspath::localString2fspath(notDir.at("f")), k).str().c_str());
}

}  // namespace

namespace {

// One root reached through a connection: every command of a run crosses the encoding.
TEST_F(UpdateStorageRun, ARunWithARemoteRootSendsEveryStepThroughTheConnection) {
  auto [client, server] = TestSupport::MemoryConnection::makePair();
  Remote::addHostConnection("peer", client);
  Remote::registerServedRoot(second.root());
  // The second root now goes through the connection although it lies on the same disk, so its
  // results can still be checked and cleaned up directly.
  Globals::setInstalledRoots({{Common::RemoteHost{"peer"}, second.root()}, {Common::Local{}, first.root()}});
  // The root is now spelled with the host peer, so the combined name has to be worked out again
  // before any archive file is named.
  Update::setRootsName();
  second.dir("d");
  second.file("d/x", "remote side");
  first.link("l", "local side");

  auto items = Update::findUpdates({Path::empty()});
  ASSERT_EQ(items.size(), 1u);
  // The full fingerprint pairs the data with the resource part, and the latter is the dummy value
  // for a file without one.
  EXPECT_EQ(std::get<Common::DataUpdated>(asFile(child(child(items[0].first, "d"), "x")).data).fingerprint,
            (Fingerprint::FullFingerprint{Fingerprint::ofString("remote side"), Fingerprint::dummy}));
  EXPECT_EQ(std::get<Common::ContentSymlink>(asChange(child(items[0].second, "l")).content).target, "local side");
  Update::commitUpdates();
  // The optimistic load succeeds on both sides, so the remote end also remembers which file it
  // installed.
  EXPECT_TRUE(run(Update::loadArchives(true)));
  EXPECT_EQ(run(Update::translatePath(Globals::roots().first, path("d/x"))), path("d/x"));

  std::vector<std::string> commands;
  // Matches the text "<command>-args" in the recorded messages. The equal results above would also
  // come from calls that bypassed the connection, so the traffic itself has to be looked at.
  for (const std::string& m : client->sent())
    for (const char* c : {"loadArchive", "lockArchive", "archivesExist", "find", "prepareCommit", "commitArchive",
                          "postCommitArchive", "removeArchive", "unlockArchive", "translatePath"})
      if (m.find(std::string(c) + "-args") != std::string::npos) commands.push_back(c);
  for (const char* c : {"loadArchive", "lockArchive", "archivesExist", "find", "prepareCommit", "commitArchive",
                        "postCommitArchive", "removeArchive", "unlockArchive", "translatePath"})
    EXPECT_NE(std::find(commands.begin(), commands.end(), c), commands.end()) << c;
  Remote::removeHostConnection("peer");
  for (ArchiveKind k : {ArchiveKind::MainFile, ArchiveKind::LockFile})
    unlink(Update::archivePath(second.root(), k).str().c_str());
}

}  // namespace
