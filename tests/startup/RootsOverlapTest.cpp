// Two roots of which one holds the other: refused unless the outer replica never
// reaches the inner one.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "archive/Common.h"
#include "paths/Case.h"
#include "paths/Fspath.h"
#include "paths/Path.h"
#include "paths/Pred.h"
#include "startup/Globals.h"
#include "support/TestSupport.h"

namespace {

using Common::Root;

Root local(const std::string& p) { return Root{Common::Local{}, Fspath::localString2fspath(p)}; }
Root remote(const std::string& host, const std::string& p) {
  return Root{Common::RemoteHost{host}, Fspath::localString2fspath(p)};
}

// One row of the table: the two roots in the user's order, then the settings that decide whether
// the outer replica reaches the inner one. An empty paths list stands for the whole replica.
struct OverlapCase {
  const char* name;
  Root first, second;
  std::vector<std::string> ignore, ignorenot, paths;
  bool insensitive;
  std::string refusal;  // empty: accepted
};

// The text is the same whichever root was given first: it names the inner root, then the outer
// one, and suggests ignoring the inner root's path relative to the outer.
const std::string inside =
    "The roots overlap: /x/r1/sub lies inside the other root, /x/r1.\nEach run would copy that replica into itself "
    "once more.\nGive two separate directories, or keep sub out of /x/r1 with an ignore pattern.";
const std::string insideDeeper =
    "The roots overlap: /x/r1/a/b lies inside the other root, /x/r1.\nEach run would copy that replica into itself "
    "once more.\nGive two separate directories, or keep a/b out of /x/r1 with an ignore pattern.";
// No ignore pattern is suggested here, because equal roots are refused even when "Path *" ignores
// everything.
const std::string same = "The roots overlap: both are the directory /x/r1.\nGive two different directories to synchronize.";

TEST(RootsOverlap, OneRootInsideOrEqualToTheOtherIsRefused) {
  // What counts is whether the run can get from the outer root to the inner one. Ignoring a is
  // enough to keep out a/b, and the paths f and d/g never lead to sub. The path a does lead to
  // a/b, and sub/f is refused too, since /x/r1/sub/f lies in both replicas.
  const OverlapCase cases[] = {
      {"separate", local("/x/r1"), local("/x/r2"), {}, {}, {}, false, ""},
      {"a common name prefix is no overlap", local("/x/r1"), local("/x/r1sub"), {}, {}, {}, false, ""},
      {"the same directory", local("/x/r1"), local("/x/r1"), {}, {}, {}, false, same},
      {"the same directory, even when ignored", local("/x/r1"), local("/x/r1"), {"Path *"}, {}, {}, false, same},
      {"second inside first", local("/x/r1"), local("/x/r1/sub"), {}, {}, {}, false, inside},
      {"first inside second", local("/x/r1/sub"), local("/x/r1"), {}, {}, {}, false, inside},
      {"inside the root directory", local("/"), local("/x"), {}, {}, {}, false,
       "The roots overlap: /x lies inside the other root, /.\nEach run would copy that replica into itself once "
       "more.\nGive two separate directories, or keep x out of / with an ignore pattern."},
      {"deeper inside", local("/x/r1"), local("/x/r1/a/b"), {}, {}, {}, false, insideDeeper},
      // Kept out of the outer replica: the run cannot reach it.
      {"inner root ignored", local("/x/r1"), local("/x/r1/sub"), {"Path sub"}, {}, {}, false, ""},
      {"a directory on the way ignored", local("/x/r1"), local("/x/r1/a/b"), {"Name a"}, {}, {}, false, ""},
      {"ignored but un-ignored again", local("/x/r1"), local("/x/r1/sub"), {"Path sub"}, {"Name sub"}, {}, false,
       inside},
      {"an ignored sibling does not help", local("/x/r1"), local("/x/r1/sub"), {"Path other"}, {}, {}, false, inside},
      {"paths that lead elsewhere", local("/x/r1"), local("/x/r1/sub"), {}, {}, {"f", "d/g"}, false, ""},
      {"a path above the inner root", local("/x/r1"), local("/x/r1/a/b"), {}, {}, {"other", "a"}, false, insideDeeper},
      {"a path inside the inner root", local("/x/r1"), local("/x/r1/sub"), {}, {}, {"sub/f"}, false, inside},
      {"a path to the inner root, ignored", local("/x/r1"), local("/x/r1/a/b"), {"Path a/b"}, {}, {"a"}, false, ""},
      // Case only matters when the run ignores it.
      {"other case, case-sensitive run", local("/x/R1"), local("/x/r1/sub"), {}, {}, {}, false, ""},
      {"other case, case-insensitive run", local("/x/R1"), local("/x/r1/sub"), {}, {}, {}, true,
       "The roots overlap: /x/r1/sub lies inside the other root, /x/R1.\nEach run would copy that replica into "
       "itself once more.\nGive two separate directories, or keep sub out of /x/R1 with an ignore pattern."},
      // Paths on another host say nothing about this one.
      {"a remote root", local("/x/r1"), remote("h", "/x/r1/sub"), {}, {}, {}, false, ""},
  };
  for (const OverlapCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The guards are made anew for each row and end with it, so the settings of one case do not
    // reach the next.
    TestSupport::PrefGuard mode(Case::someHostIsInsensitive, c.insensitive);
    TestSupport::PrefGuard ignore(Pred::preference(Globals::ignore), Pred::PatternList(c.ignore));
    TestSupport::PrefGuard ignorenot(Pred::preference(Globals::ignorenot), Pred::PatternList(c.ignorenot));
    std::vector<Path::Path> paths;
    for (const std::string& p : c.paths) paths.push_back(Path::fromString(p));
    // The empty path names the root itself, so the check is given the whole replica explicitly and
    // not an empty list.
    if (paths.empty()) paths.push_back(Path::empty());
    TestSupport::PrefGuard restricted(Globals::path, paths);
    // The roots go in directly, without canonizing, so directories such as /x/r1 need not exist.
    Globals::setInstalledRoots({c.first, c.second});
    std::string refusal = TestSupport::errorText<Util::Fatal>([] { Globals::checkRootsDoNotOverlap(); });
    // No fixture clears the installed roots here, so they are removed before the result is
    // compared.
    Globals::setInstalledRoots({});
    // errorText gives "(no error)" when nothing was thrown, so an accepted row must yield exactly
    // that; a refusal is compared in full.
    EXPECT_EQ(refusal, c.refusal.empty() ? "(no error)" : c.refusal);
  }
}

}  // namespace
