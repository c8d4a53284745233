/*
 * Tests absolute file-system names from string handling up to real system calls. The first tests
 * feed tables to the normaliser and to the functions that build, compare and split names, with an
 * OsGuard choosing Unix or Windows rules. The later ones build a temporary directory with files
 * and symbolic links and check canonical names, link following, stat and directory listing against
 * it. The host kind, the follow patterns and the current directory are state shared by the whole
 * process, so each is changed through a guard object whose scope limits the change.
 */
#include "paths/Fspath.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>

#include "paths/PathsTestSupport.h"
#include "startup/Trace.h"
#include "support/TestSupport.h"

namespace {

using PathsTest::OsGuard;
using TestSupport::TempDir;
using Util::OsType;

// The host kind in force at the moment of the call decides how the string is normalised, so call
// this after the OsGuard of the case is in place.
Fspath::Fspath F(const std::string& s) { return Fspath::localString2fspath(s); }
Path::Path P(const std::string& s) { return Path::fromString(s); }

// Expected canonical names must start from this form, because the temporary directory may itself
// be reached through a link. Throws when the name does not exist.
std::string realPath(const std::string& s) {
  char buffer[PATH_MAX];
  if (!realpath(s.c_str(), buffer)) throw std::runtime_error("realpath " + s);
  return buffer;
}

std::string currentDir() {
  char buffer[PATH_MAX];
  if (!getcwd(buffer, sizeof buffer)) throw std::runtime_error("getcwd");
  return buffer;
}

// ASSERT_EQ leaves just this helper, which is why it returns void; the calling test goes on with
// the failure recorded.
void makeDir(const std::string& s) { ASSERT_EQ(mkdir(s.c_str(), 0700), 0) << s; }
void makeLink(const std::string& target, const std::string& link) {
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
}

// Puts the process back into the directory it was in at construction. A destructor cannot report
// failure by throwing, and running on in the wrong directory would upset later relative names, so
// it aborts.
class CwdGuard {
 public:
  CwdGuard() : saved_(currentDir()) {}
  ~CwdGuard() {
    if (chdir(saved_.c_str()) != 0) std::abort();
  }

 private:
  std::string saved_;
};

// Unix strips trailing slashes and leaves '\' and ':' alone. Windows first turns '\' into '/',
// then keeps or adds the final slash that marks a root: "\\\\host\\share" becomes "//host/share/",
// while "//host/share/dir/" loses its slash. "d:" without a slash stays as it is.
TEST(FspathLocalString2fspath, NormalisesOnBothHostKinds) {
  struct Row {
    OsType os;
    std::string input, expected;
  } rows[] = {
      {OsType::Unix, "/", "/"},
      {OsType::Unix, "///", "/"},
      {OsType::Unix, "/a/b/", "/a/b"},
      {OsType::Unix, "/a//", "/a"},
      {OsType::Unix, "rel/", "rel"},
      {OsType::Unix, "c:\\x", "c:\\x"},
      {OsType::Unix, "//host/share", "//host/share"},
      {OsType::Win32, "//host/share", "//host/share/"},
      {OsType::Win32, "\\\\host\\share", "//host/share/"},
      {OsType::Win32, "//host/share/", "//host/share/"},
      {OsType::Win32, "//host/share/dir/", "//host/share/dir"},
      {OsType::Win32, "D:/dir/", "D:/dir"},
      {OsType::Win32, "D:\\dir\\", "D:/dir"},
      {OsType::Win32, "D:/", "D:/"},
      {OsType::Win32, "d:\\", "d:/"},
      {OsType::Win32, "d:", "d:"},
      {OsType::Win32, "/", "/"},
      {OsType::Win32, "///", "/"},
      {OsType::Win32, "//host", "//host"},
      {OsType::Win32, "C:\\\x95\\", "C:/\x95\\"},
  };
  for (const auto& r : rows) {
    OsGuard os(r.os);
    EXPECT_EQ(Fspath::toString(F(r.input)), r.expected) << (r.os == OsType::Win32 ? "windows " : "unix ") << r.input;
  }
  // An empty name is refused under both kinds of host, with the same text.
  for (OsType os : {OsType::Unix, OsType::Win32}) {
    OsGuard guard(os);
    try {
      F("");
      ADD_FAILURE() << "empty string accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Os.localString2fspath");
    }
  }
}

// On Windows a root is "/", one letter with ":/", or "//host/share/" with both parts non-empty and
// exactly one final slash. The strings go in as they stand, without normalising, so "//h/s" is not
// a root here.
TEST(FspathIsRootDirectory, DriveAndShareRootsOnlyOnWindows) {
  struct Row {
    std::string s;
    bool unix, windows;
  } rows[] = {
      {"/", true, true},          {"D:/", false, true},      {"z:/", false, true},
      {"D:", false, false},       {"D:/x", false, false},    {"1:/", false, false},
      {"//h/s/", false, true},    {"//h/s", false, false},   {"//h/s/x", false, false},
      {"///s/", false, false},    {"//h//", false, false},   {"//h/s//", false, false},
      {"", false, false},         {"//", false, false},
  };
  for (const auto& r : rows) {
    {
      OsGuard os(OsType::Unix);
      EXPECT_EQ(Fspath::isRootDirectory(r.s), r.unix) << "unix " << r.s;
    }
    OsGuard os(OsType::Win32);
    EXPECT_EQ(Fspath::isRootDirectory(r.s), r.windows) << "windows " << r.s;
  }
}

TEST(FspathConcat, AddsASeparatorUnlessTheRootHasOne) {
  struct Row {
    OsType os;
    // The two results differ for an empty path: concat gives back "/x" itself, while child, which
    // takes a plain string, still adds the separator and gives "/x/".
    std::string fspath, path, concat, child;
  } rows[] = {
      {OsType::Unix, "/x", "", "/x", "/x/"},
      {OsType::Unix, "/", "a/b", "/a/b", "/a/b"},
      {OsType::Unix, "/r", "a/b", "/r/a/b", "/r/a/b"},
      {OsType::Win32, "D:/", "a/b", "D:/a/b", "D:/a/b"},
      {OsType::Win32, "//h/s/", "a", "//h/s/a", "//h/s/a"},
      {OsType::Win32, "D:/r", "a", "D:/r/a", "D:/r/a"},
  };
  for (const auto& r : rows) {
    OsGuard os(r.os);
    Fspath::Fspath f = F(r.fspath);
    EXPECT_EQ(Fspath::toString(Fspath::concat(f, P(r.path))), r.concat) << r.fspath << " + " << r.path;
    EXPECT_EQ(Fspath::concatToString(f, P(r.path)), r.concat) << r.fspath << " + " << r.path;
    EXPECT_EQ(Fspath::toString(Fspath::child(f, r.path)), r.child) << r.fspath << " child " << r.path;
  }
}

// The rows fit a comparison that runs from the right and then widens to a whole component. "/a/bc"
// and "/bc" agree in their last three bytes; the shorter is then used up and shown whole, the
// longer starts at the component holding the next byte, "a/bc". Equal names are shown whole, and
// so are both names when one is a root.
TEST(FspathDifferingParts, ShowsTheTailsFromTheFirstDifference) {
  struct Row {
    std::string a, b, partA, partB;
  } rows[] = {
      {"/home/a/x", "/home/b/x", "a/x", "b/x"},
      {"/r1", "/r2", "r1", "r2"},
      {"/data/abc", "/data/xbc", "abc", "xbc"},
      {"/a/b", "/a/b", "/a/b", "/a/b"},
      {"/x", "/home/x", "/x", "home/x"},
      {"/a/bc", "/bc", "a/bc", "/bc"},
      {"/", "/a", "/", "/a"},
      {"/a", "/", "/a", "/"},
      {"rel", "/abs/rel2", "rel", "rel2"},
  };
  for (const auto& r : rows) {
    auto [partA, partB] = Fspath::differingParts(F(r.a), F(r.b));
    EXPECT_EQ(partA, r.partA) << r.a << " vs " << r.b;
    EXPECT_EQ(partB, r.partB) << r.a << " vs " << r.b;
  }
  // Needed for "D:/" to count as a root; both names are then shown whole, not cut to a last
  // component such as "x".
  OsGuard os(OsType::Win32);
  auto [partA, partB] = Fspath::differingParts(F("D:/"), F("E:/x"));
  EXPECT_EQ(partA, "D:/");
  EXPECT_EQ(partB, "E:/x");
}

TEST(FspathCompanions, AppleDoubleAndResourceFork) {
  EXPECT_EQ(Fspath::toString(Fspath::appleDouble(F("/a/b"))), "/a/._b");
  EXPECT_EQ(Fspath::toString(Fspath::appleDouble(F("/a"))), "/._a");
  EXPECT_EQ(Fspath::toString(Fspath::resourceFork(F("/a/b"))), "/a/b/..namedfork/rsrc");
  // Other exception types pass through and fail the test, so "(no error)" means that the call
  // returned normally.
  auto invalidText = [](auto&& f) -> std::string {
    try {
      f();
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "(no error)";
  };
  EXPECT_EQ(invalidText([] { Fspath::appleDouble(F("/")); }), "Fspath.appleDouble");
  // resourceFork refuses a root with the same text as appleDouble, so the text does not tell which
  // of the two was called.
  EXPECT_EQ(invalidText([] { Fspath::resourceFork(F("/")); }), "Fspath.appleDouble");
  OsGuard os(OsType::Win32);
  // The lambda calls F when it runs, which is under the Windows guard, so "D:/" keeps its slash
  // and is a root.
  EXPECT_EQ(invalidText([] { Fspath::appleDouble(F("D:/")); }), "Fspath.appleDouble");
  EXPECT_EQ(Fspath::toString(Fspath::appleDouble(F("D:/x"))), "D:/._x");
}

std::string fatalText(const std::optional<std::string>& s) {
  try {
    Fspath::canonicalize(s);
  } catch (const Util::Fatal& e) {
    return e.text();
  }
  return "(no error)";
}

// A temporary tree: real/ (with a file and a subdirectory), link -> real (absolute).
struct Tree {
  TempDir dir;
  // Must stay below dir: members are initialised in the order of declaration, and this one reads
  // dir.path().
  std::string canonical = realPath(dir.path());
  Tree() {
    makeDir(dir / "real");
    makeDir(dir / "real/sub");
    TestSupport::writeFile(dir / "real/file", "x");
    makeLink(dir / "real", dir / "link");
  }
};

TEST(FspathCanonicalize, ResolvesLinksAndRelativeNames) {
  Tree t;
  // Compared again after the loop: canonicalize must leave the process in the directory where it
  // found it, whichever way it gets its answer.
  std::string before = currentDir();
  struct Row {
    std::string input, expected;
  } rows[] = {
      {t.dir / "real", t.canonical + "/real"},
      {t.dir / "real/", t.canonical + "/real"},
      {t.dir / "link", t.canonical + "/real"},
      {t.dir / "link/sub/..", t.canonical + "/real"},
      // Not there yet: named through the (resolved) parent.
      {t.dir / "link/new", t.canonical + "/real/new"},
      // Not a directory: also named through its parent.
      {t.dir / "link/file", t.canonical + "/real/file"},
  };
  for (const auto& r : rows) { EXPECT_EQ(Fspath::toString(Fspath::canonicalize(r.input)), r.expected) << r.input; }
  EXPECT_EQ(currentDir(), before);

  // Declared after the Tree, so it is destroyed first and the process has left the temporary
  // directory before the Tree goes away.
  CwdGuard cwd;
  // Entered through the link, yet the expected names use real, because the current directory is
  // reported with links resolved.
  ASSERT_EQ(chdir((t.dir / "link").c_str()), 0);
  std::string here = t.canonical + "/real";
  // No name and an empty name both mean the current directory, unlike localString2fspath, which
  // refuses an empty string.
  EXPECT_EQ(Fspath::toString(Fspath::canonicalize(std::nullopt)), here);
  EXPECT_EQ(Fspath::toString(Fspath::canonicalize(std::string())), here);
  EXPECT_EQ(Fspath::toString(Fspath::canonicalize(std::string("sub"))), here + "/sub");
  EXPECT_EQ(Fspath::toString(Fspath::canonicalize(std::string("new"))), here + "/new");
  // ".." is taken from real, the directory actually entered, so this climbs to the temporary
  // directory and comes back through link to real/sub.
  EXPECT_EQ(Fspath::toString(Fspath::canonicalize(std::string("../link/sub"))), here + "/sub");
  EXPECT_EQ(currentDir(), here);
}

TEST(FspathCanonicalize, FailsFatallyWhenNeitherItNorItsParentCanBeEntered) {
  Tree t;
  std::string missing = t.dir / "missing/new";
  EXPECT_EQ(fatalText(missing), "Cannot find canonical name of " + missing +
                                    ": unable to cd either to it\n\n(No such file or directory)\nor to its parent " +
                                    (t.dir / "missing") + "\n(No such file or directory)");
  // The parent exists this time but is a plain file, so both attempts fail with "Not a directory"
  // and not with "No such file or directory".
  std::string underFile = t.dir / "real/file/x";
  EXPECT_EQ(fatalText(underFile), "Cannot find canonical name of " + underFile +
                                      ": unable to cd either to it\n\n(Not a directory)\nor to its parent " +
                                      (t.dir / "real/file") + "\n(Not a directory)");
  // On a Windows host a drive root and the parent of a drive's child are recognised.
  OsGuard os(OsType::Win32);
  // A root has no parent to fall back on, so its message is shorter and reports one failure. The
  // name is shown normalised, "Q:/" for "Q:\".
  EXPECT_EQ(fatalText(std::string("Q:\\")), "Cannot find canonical name of root directory Q:/\n(No such file or directory)");
  EXPECT_EQ(fatalText(std::string("Q:\\new")),
            "Cannot find canonical name of Q:/new: unable to cd either to it\n\n(No such file or directory)\n"
            "or to its parent Q:/\n(No such file or directory)");
}

// The follow patterns of one test.
struct FollowGuard : TestSupport::PrefGuard<Pred::PatternList> {
  // The patterns stand in for the follow preference while the guard lives. An empty list matches
  // no path, so no link is followed.
  explicit FollowGuard(Prefs::StringList patterns)
      : PrefGuard(Pred::preference(Path::followPredicate()), std::move(patterns)) {}
};

// Puts both halves into one string, so a single comparison also shows where the split fell.
std::string workingDir(const Fspath::Fspath& f, const Path::Path& p) {
  auto [dir, name] = Fspath::findWorkingDir(f, p);
  return Fspath::toString(dir) + " | " + Path::toString(name);
}

// The prefix on the normal return keeps a successful split from being mistaken for an error text.
std::string transientText(const Fspath::Fspath& f, const Path::Path& p) {
  try {
    return "(no error) " + workingDir(f, p);
  } catch (const Util::Transient& e) {
    return e.text();
  }
}

// With an empty path the root itself is split: "/r" and "" give "/ | r". A directory part that is
// a root keeps its final slash, as in "D:/ | x". Under Unix rules ':' and '\' stay inside the
// name, so "d/a:b" ends in "a:b".
TEST(FspathFindWorkingDir, SplitsOffTheFinalName) {
  struct Row {
    OsType os;
    std::string fspath, path, expected;
  } rows[] = {
      {OsType::Unix, "/r", "a/b", "/r/a | b"},
      {OsType::Unix, "/r", "x", "/r | x"},
      {OsType::Unix, "/", "x", "/ | x"},
      {OsType::Unix, "/r", "", "/ | r"},
      {OsType::Unix, "/r", "d/a:b", "/r/d | a:b"},
      {OsType::Unix, "/r", "d/a\\b", "/r/d | a\\b"},
      {OsType::Win32, "D:/", "x", "D:/ | x"},
      {OsType::Win32, "D:/r", "a/b", "D:/r/a | b"},
      {OsType::Win32, "//h/s/", "x", "//h/s/ | x"},
      {OsType::Win32, "//h/s/", "d/x", "//h/s/d | x"},
  };
  for (const auto& r : rows) {
    OsGuard os(r.os);
    EXPECT_EQ(workingDir(F(r.fspath), P(r.path)), r.expected) << r.fspath << " + " << r.path;
  }
  // A root with an empty path leaves no final name to split off, which is reported as a transient
  // error.
  EXPECT_EQ(transientText(F("/"), P("")), "The path / is a root directory");
  OsGuard os(OsType::Win32);
  EXPECT_EQ(transientText(F("D:/"), P("")), "The path D:/ is a root directory");
}

TEST(FspathFindWorkingDir, FollowsLinksOnlyAtFollowedPaths) {
  Tree t;
  Fspath::Fspath root = F(t.dir.path());
  // A relative target is read from the directory of the link. The target is joined on as text,
  // without being tidied: real/up leads to real/sub/../file, so the directory part keeps its "..".
  makeLink("real/sub", t.dir / "rel");
  makeLink("sub/../file", t.dir / "real/up");
  makeLink("/", t.dir / "toroot");
  // Following this one ends in a name of ".", which cannot serve as a final name and is reported
  // as an error.
  makeLink(".", t.dir / "dot");
  {
    // The braces end this guard before the next one sets its own patterns.
    FollowGuard follow({});
    EXPECT_EQ(workingDir(root, P("link")), t.dir.path() + " | link");
  }
  FollowGuard follow({"Name *"});
  EXPECT_EQ(workingDir(root, P("link")), t.dir.path() + " | real");
  EXPECT_EQ(workingDir(root, P("link/sub")), t.dir / "link | sub");  // no link at the end
  EXPECT_EQ(workingDir(root, P("rel")), t.dir / "real | sub");
  EXPECT_EQ(workingDir(root, P("real/up")), t.dir / "real/sub/.. | file");
  EXPECT_EQ(transientText(root, P("toroot")), "The path " + (t.dir / "toroot") + " is a root directory");
  EXPECT_EQ(transientText(root, P("dot")), "The path " + (t.dir / "dot") + " leads to " + (t.dir / ".") +
                                               ", which has no file name");
  // Nothing is followed on a Windows host (outside Cygwin).
  OsGuard os(OsType::Win32);
  EXPECT_EQ(workingDir(root, P("link")), t.dir.path() + " | link");
}

TEST(FspathFindWorkingDir, FollowsAtMostOneHundredLinks) {
  TempDir dir;
  Fspath::Fspath root = F(dir.path());
  FollowGuard follow({"Regex .*"});
  // chainN/0 -> 1 -> ... -> N-1 -> end: following from 0 crosses N links.
  for (int n : {100, 101}) {
    std::string chain = dir / ("chain" + std::to_string(n));
    makeDir(chain);
    // Link 99 of chain100 points to "end", which is not created: a target that does not exist ends
    // the chain like any other non-link. One hundred steps are accepted, and the one more in
    // chain101 is refused.
    for (int i = 0; i < n; ++i)
      makeLink(i + 1 < n ? std::to_string(i + 1) : std::string("end"), chain + "/" + std::to_string(i));
  }
  EXPECT_EQ(workingDir(root, P("chain100/0")), (dir / "chain100") + " | end");
  EXPECT_EQ(transientText(root, P("chain101/0")), "Too many symbolic links from " + (dir / "chain101/0"));
  // A link to itself has no end, so the same limit is what stops it.
  makeLink("loop", dir / "loop");
  EXPECT_EQ(transientText(root, P("loop")), "Too many symbolic links from " + (dir / "loop"));
}

TEST(FspathFindWorkingDir, WritesADebugLine) {
  TestSupport::PrefGuard debugFspath(Trace::debugPref, Prefs::StringList{"fspath"});
  // Capturing must begin before the call and finish before the text is read. The directories named
  // need not exist, since the split is made from the strings.
  TestSupport::CaptureFd capture(2);
  Fspath::findWorkingDir(F("/r"), P("a/b"));
  std::string err = capture.finish();
  EXPECT_NE(err.find("[fspath] Os.findWorkingDir(/r,a/b) = (/r/a,b)\n"), std::string::npos) << err;
}

TEST(FspathStat, StatFollowsLinksAndLstatDoesNot) {
  Tree t;
  Fspath::Fspath link = F(t.dir / "link");
  EXPECT_TRUE(S_ISDIR(Fspath::stat(link).st_mode));
  EXPECT_TRUE(S_ISLNK(Fspath::lstat(link).st_mode));
  try {
    Fspath::lstat(F(t.dir / "missing"));
    ADD_FAILURE() << "no error";
  } catch (const Util::SystemError& e) {
    EXPECT_EQ(e.code(), ENOENT);
    EXPECT_EQ(e.function(), "lstat");
  }
  // Under Windows rules lstat follows the link too, so the same name now shows up as a directory.
  OsGuard os(OsType::Win32);
  EXPECT_TRUE(S_ISDIR(Fspath::lstat(link).st_mode));
}

TEST(FspathOpenDirectory, ListsEntriesAndReportsFailures) {
  Tree t;
  Fspath::DirHandle d = Fspath::openDirectory(F(t.dir / "real"));
  // readdir promises no order, hence a set. Each name is copied into it at once, because the next
  // readdir call may overwrite the entry.
  std::set<std::string> names;
  while (dirent* e = readdir(d.get())) names.insert(e->d_name);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "file", "sub"}));
  try {
    Fspath::openDirectory(F(t.dir / "missing"));
    ADD_FAILURE() << "no error";
  } catch (const Util::SystemError& e) {
    EXPECT_EQ(e.function(), "opendir");
    EXPECT_EQ(e.argument(), t.dir / "missing");
  }
  // A Windows root that does not open is retried with "*" appended.
  OsGuard os(OsType::Win32);
  try {
    Fspath::openDirectory(F("Q:/"));
    ADD_FAILURE() << "no error";
  } catch (const Util::SystemError& e) {
    EXPECT_EQ(e.argument(), "Q:/*");
  }
}

}  // namespace
