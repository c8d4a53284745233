// The texts that describe reconciliation items, roots and paths, and the ignore
// patterns built from an item.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "archive/Common.h"
#include "fs/Props.h"
#include "paths/Case.h"
#include "paths/Fspath.h"
#include "paths/Path.h"
#include "startup/Util.h"
#include "support/TestSupport.h"
#include "ui/Uicommon.h"

namespace {

using namespace Common;

// The defaults matter beyond this helper: the itemDetails test calls fileProps() again to build
// its expected text, so that text and the item from content() must come from the same time and
// length. Owner and group stay unsynced.
Props::Props fileProps(double time = 1000.0, Uutil::FileSize length = 10) {
  return Props::Props{Props::Permissions{0644, 07777}, Props::Unsynced{}, Props::Unsynced{},
                      Props::Synchronized{time}, std::nullopt, length};
}

// Builds one side of an item. Absent objects get the dummy properties and the other kinds get the
// fixed ones from fileProps(), so in these tests a description varies only with kind, status and
// the archives flag.
ReplicaContent content(FileKind kind, Status status) {
  ReplicaContent c;
  c.kind = kind;
  c.status = status;
  c.props = kind == FileKind::ABSENT ? Props::dummy : fileProps();
  return c;
}

// The direction d is stored twice, once in the changeable cell and once as the item's default.
// Both therefore start equal, and a test that needs them to differ must set the cell afterwards.
ReconItem differ(const std::string& path, ReplicaContent left, ReplicaContent right, Direction d) {
  return ReconItem{Path::fromString(path), Differ{std::move(left), std::move(right), Cell<Direction>(d), d}};
}

Root localRoot(const std::string& path) { return Root{Local{}, Fspath::localString2fspath(path)}; }
Root remoteRoot(const std::string& host, const std::string& path) {
  return Root{Common::RemoteHost{host}, Fspath::localString2fspath(path)};
}

// One expected row for both description forms. The texts are written with their trailing blanks
// because the padding is part of what is compared: 8 characters for the short form and 17 for the
// long label.
struct DescriptionCase {
  FileKind kind;
  Status status;
  // In the table this flag changes the wording only of Created rows: a file reads "new file" with
  // archives and plain "file" without them, since on a first run nothing is known to be new.
  bool archivesFound;
  const char* shortText;
  const char* longLabel;  // nullptr: the long form is not a label (absent objects)
};

// Every combination the reconciler produces, with and without archives.
const DescriptionCase descriptionCases[] = {
    {FileKind::FILE, Status::Created, true, "new file", "new file         "},
    {FileKind::FILE, Status::Created, false, "file    ", "file             "},
    {FileKind::FILE, Status::Modified, true, "changed ", "changed file     "},
    {FileKind::FILE, Status::Modified, false, "changed ", "changed file     "},
    {FileKind::FILE, Status::PropsChanged, true, "props   ", "changed props    "},
    {FileKind::FILE, Status::Unchanged, true, "        ", "unchanged file   "},
    {FileKind::SYMLINK, Status::Created, true, "new link", "new symlink      "},
    {FileKind::SYMLINK, Status::Created, false, "link    ", "symlink          "},
    {FileKind::SYMLINK, Status::Modified, true, "chgd lnk", "changed symlink  "},
    {FileKind::SYMLINK, Status::Unchanged, false, "        ", "unchanged symlink"},
    {FileKind::DIRECTORY, Status::Created, true, "new dir ", "new dir          "},
    {FileKind::DIRECTORY, Status::Created, false, "dir     ", "dir              "},
    {FileKind::DIRECTORY, Status::Modified, true, "chgd dir", "changed dir      "},
    {FileKind::DIRECTORY, Status::PropsChanged, true, "props   ", "dir props changed"},
    {FileKind::DIRECTORY, Status::Unchanged, true, "        ", "unchanged dir    "},
    {FileKind::ABSENT, Status::Deleted, true, "deleted ", nullptr},
    {FileKind::ABSENT, Status::Unchanged, true, "        ", nullptr},
};

TEST(UicommonDescriptions, ShortAndLongFormsOfEveryKindAndStatus) {
  for (const auto& c : descriptionCases) {
    // The status appears in the trace as its enum number, so a failure names its row by kind,
    // number and archives flag.
    SCOPED_TRACE(Fileinfo::kindToString(c.kind) + " " + std::to_string(static_cast<int>(c.status)) +
                 (c.archivesFound ? " with archives" : " first run"));
    ReplicaContent rc = content(c.kind, c.status);
    std::string s = Uicommon::shortDescription(rc, c.archivesFound);
    EXPECT_EQ(s, c.shortText);
    // The width is checked apart from the text, so a row typed with the wrong padding fails here
    // even if the code returns the same wrong text. Item lines depend on this fixed width to keep
    // their columns aligned.
    EXPECT_EQ(s.size(), 8u);
    // The separator is three characters long, so label and separator take 17 + 3 = 20 characters.
    // That is where the two substr calls below get their 20.
    std::string l = Uicommon::longDescription(rc, " | ", c.archivesFound);
    if (c.longLabel) {
      // This checks the table, not the code under test: a label of another length would make the
      // cuts at 20 meaningless. Being an ASSERT, it leaves the whole test at once instead of going
      // on to the next row.
      ASSERT_EQ(std::string(c.longLabel).size(), 17u);
      EXPECT_EQ(l.substr(0, 20), std::string(c.longLabel) + " | ");
      // Only the start of the property text is compared, which keeps the rendering of the time
      // itself out of this test.
      EXPECT_TRUE(Util::startsWith(l.substr(20), "modified on ")) << l;
    }
  }
}

TEST(UicommonDescriptions, AbsentObjectsHaveOneWordLongForms) {
  // Neither the separator nor any property text shows up in the result, because an absent object
  // has no properties to describe. This covers the rows whose longLabel is nullptr above.
  EXPECT_EQ(Uicommon::longDescription(content(FileKind::ABSENT, Status::Deleted), "  ", true), "deleted");
  EXPECT_EQ(Uicommon::longDescription(content(FileKind::ABSENT, Status::Unchanged), "  ", false), "absent");
}

// Each pair goes through both description functions, so a change to one that starts accepting such
// a pair is caught even if the other still throws std::logic_error. Extending the set of legal
// pairs means moving a row from here to the table above.
TEST(UicommonDescriptions, CombinationsTheReconcilerNeverProducesAreInternalErrors) {
  const std::pair<FileKind, Status> impossible[] = {
      {FileKind::FILE, Status::Deleted},         {FileKind::SYMLINK, Status::PropsChanged},
      {FileKind::SYMLINK, Status::Deleted},      {FileKind::DIRECTORY, Status::Deleted},
      {FileKind::ABSENT, Status::Created},       {FileKind::ABSENT, Status::Modified},
      {FileKind::ABSENT, Status::PropsChanged},
  };
  for (auto [kind, status] : impossible) {
    SCOPED_TRACE(Fileinfo::kindToString(kind) + " " + std::to_string(static_cast<int>(status)));
    EXPECT_THROW(Uicommon::shortDescription(content(kind, status), true), std::logic_error);
    EXPECT_THROW(Uicommon::longDescription(content(kind, status), " ", true), std::logic_error);
  }
}

TEST(UicommonDescriptions, ArrowsAreFiveCharactersForEveryDirection) {
  // The arrows have equal length because they stand between the two short descriptions; a longer
  // or shorter one would shift the right-hand column, the status and the path.
  const std::pair<Direction, const char*> arrows[] = {{Direction::Conflict, "<-?->"},
                                                      {Direction::Merge, "<-M->"},
                                                      {Direction::Replica1ToReplica2, "---->"},
                                                      {Direction::Replica2ToReplica1, "<----"}};
  for (auto [d, text] : arrows) { EXPECT_EQ(Uicommon::directionArrow(d), text); }
}

// The second argument outranks the first: with both set the code is 2, not 1 and not a sum of the
// two.
TEST(UicommonDescriptions, ExitCodes) {
  EXPECT_EQ(Uicommon::exitCode(false, false), 0);
  EXPECT_EQ(Uicommon::exitCode(true, false), 1);
  EXPECT_EQ(Uicommon::exitCode(false, true), 2);
  EXPECT_EQ(Uicommon::exitCode(true, true), 2);
}

// ---------------------------------------------------------------- paths

TEST(UicommonPathDisplay, IndentsUnderThePreviousPath) {
  // The expected text replaces each leading component shared with the previous path by three
  // blanks. For "a/b/y" followed by "a/b/z" two components are shared, which gives six blanks and
  // then "z".
  struct Case {
    const char* previous;
    const char* path;
    const char* shown;
  };
  // The last component of a path is never blanked, so "a/b" after "a/b/c" loses only "a", and a
  // repeated "a" is still printed in full. The root has no name to print and appears as "/".
  const Case cases[] = {
      {"a/b/y", "a/b/z", "      z"},
      {"x", "a/b/z", "a/b/z"},
      {"", "a/b/z", "a/b/z"},
      {"a/b", "", "/"},
      {"", "", "/"},
      {"a", "a/b", "   b"},
      {"a/c/d", "a/b/z", "   b/z"},
      // Sharing a prefix of a name is not sharing the name.
      {"ab/c", "a/c", "a/c"},
      // A parent listed after its own descendant still shows its name.
      {"a/b/c", "a/b", "   b"},
      {"a", "a", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.previous) + " -> " + c.path);
    EXPECT_EQ(Uicommon::pathDisplay(Path::fromString(c.previous), Path::fromString(c.path)), c.shown);
  }
}

// The same two paths are displayed under both settings. Ignoring case, "Dir" and "dir" are one
// shared component and become three blanks; otherwise nothing is shared and the path is printed
// whole.
TEST(UicommonPathDisplay, SharedComponentsFollowTheCaseMode) {
  bool saved = Case::someHostIsInsensitive.get();
  Case::someHostIsInsensitive.set(true);
  std::string insensitive = Uicommon::pathDisplay(Path::fromString("Dir/a"), Path::fromString("dir/b"));
  Case::someHostIsInsensitive.set(false);
  std::string sensitive = Uicommon::pathDisplay(Path::fromString("Dir/a"), Path::fromString("dir/b"));
  // The setting is global to the process, so it is put back before the results are compared and
  // later tests see the value they started with.
  Case::someHostIsInsensitive.set(saved);
  EXPECT_EQ(insensitive, "   b");
  EXPECT_EQ(sensitive, "dir/b");
}

// ---------------------------------------------------------------- item lines and details

TEST(UicommonItemLine, DifferAndErrorItemsLineUpTheirPathColumn) {
  // The blank run in the expected line is the empty right side: one space after the arrow, 8 for
  // the blank description, 2 before the empty status and 1 after it. The path then follows with
  // six blanks for the shared "a/b".
  ReconItem item = differ("a/b/new", content(FileKind::DIRECTORY, Status::Modified),
                          content(FileKind::ABSENT, Status::Unchanged), Direction::Replica1ToReplica2);
  EXPECT_EQ(Uicommon::itemLine(Path::fromString("a/b/old"), item, ""), 
            "chgd dir ---->" + std::string(1 + 8 + 2 + 1, ' ') + "      new");

  ReconItem conflict = differ("c", content(FileKind::FILE, Status::Modified), content(FileKind::FILE, Status::Modified),
                              Direction::Conflict);
  // With both sides filled, the status starts at 8 + 1 + 5 + 1 + 8 + 2 = 25 characters:
  // description, space, arrow, space, description, two spaces.
  EXPECT_EQ(Uicommon::itemLine(Path::Path(), conflict, "st"), "changed  <-?-> changed   st c");

  ReconItem error{Path::fromString("d/e"), CannotSync{"cannot read"}};
  // An item that cannot be synchronized has no sides or arrow. The word "error" stands in the
  // arrow's place, after nine blanks, and the cause "cannot read" is left to the details text.
  std::string errorLine = Uicommon::itemLine(Path::fromString("d"), error, "st");
  EXPECT_EQ(errorLine, "         error           st    e");
  // The status starts in the same column for both kinds of items.
  EXPECT_EQ(errorLine.find("st"), std::string("changed  <-?-> changed   ").size());
}

TEST(UicommonItemLine, ArrowFollowsTheCurrentDirectionNotTheDefault) {
  ReconItem item = differ("f", content(FileKind::FILE, Status::Modified), content(FileKind::ABSENT, Status::Deleted),
                          Direction::Replica1ToReplica2);
  // Only the cell changes; the default stays Replica1ToReplica2. A line built from the default
  // would show "---->" here. std::get throws if the item holds an error instead of a Differ.
  std::get<Differ>(item.replicas).direction.set(Direction::Replica2ToReplica1);
  EXPECT_EQ(Uicommon::itemLine(Path::Path(), item, ""), "changed  <---- deleted    f");
}

TEST(UicommonItemDetails, NamesBothRootsOrTheError) {
  // Both roots end in "data", so that name alone could not tell them apart. The expected text
  // therefore names them "one/data" and "two/data".
  auto roots = std::make_pair(localRoot("/home/u/one/data"), localRoot("/home/u/two/data"));
  ReconItem item = differ("f", content(FileKind::FILE, Status::Modified), content(FileKind::ABSENT, Status::Deleted),
                          Direction::Replica1ToReplica2);
  std::string details = Uicommon::itemDetails(item, "  ", roots);
  // The label "changed file" is padded to 17 characters and followed by the two-blank separator,
  // hence the seven blanks before the properties. The last line ends without a newline, unlike the
  // error text below.
  std::string expected = "one/data     : changed file       " + Props::describe(fileProps()) + "\n" +
                         "two/data     : deleted";
  EXPECT_EQ(details, expected);

  ReconItem error{Path::fromString("g"), CannotSync{"cannot read g"}};
  EXPECT_EQ(Uicommon::itemDetails(error, "  ", roots), "Error: cannot read g\n");
}

// ---------------------------------------------------------------- roots

TEST(UicommonRootNames, LocalAndRemoteRootsAndTheirWidth) {
  // Both names are fitted to the given width. Shorter ones are padded with blanks, while
  // "averyveryverylonghost" at width 12 keeps 9 characters plus three dots. At width 2 there is no
  // room for dots, so "a/x" is simply cut to "a/".
  struct Case {
    Root r1, r2;
    size_t width;
    const char* first;
    const char* second;
  };
  const Case cases[] = {
      {localRoot("/home/a/x"), localRoot("/home/b/x"), 12, "a/x         ", "b/x         "},
      {localRoot("/tmp/r"), remoteRoot("server", "/srv/r"), 12, "local       ", "server      "},
      {remoteRoot("server", "/srv/r"), localRoot("/tmp/r"), 12, "server      ", "local       "},
      {localRoot("/tmp/r"), remoteRoot("averyveryverylonghost", "/srv/r"), 12, "local       ", "averyvery..."},
      {localRoot("/home/a/x"), localRoot("/home/b/x"), 2, "a/", "b/"},
  };
  for (const auto& c : cases) {
    auto [a, b] = Uicommon::rootNames(c.width, {c.r1, c.r2});
    EXPECT_EQ(a, c.first);
    EXPECT_EQ(b, c.second);
  }
  // At most one of the two roots may be remote; a pair of remote roots is reported as an internal
  // error.
  EXPECT_THROW(Uicommon::rootNames(12, {remoteRoot("h1", "/a"), remoteRoot("h2", "/b")}), std::logic_error);
}

TEST(UicommonRootNames, HeaderSpacesTheNamesOverTheColumns) {
  // The second name starts at character 15, which is where an item line starts its right-hand
  // description: 8 for the left one, a space, 5 for the arrow and another space.
  EXPECT_EQ(Uicommon::rootsHeader({localRoot("/tmp/r"), remoteRoot("server", "/srv/r")}),
            "local          server             ");
}

// ---------------------------------------------------------------- emptied replicas

TEST(UicommonEmptiedWarning, RootAndListedPaths) {
  // The special wording for the root applies only when it is the sole path in the list; with more
  // paths, the general text with one quoted path per line is used.
  EXPECT_EQ(Uicommon::emptiedWarning({Path::Path()}),
            "The root of one of the replicas has been completely emptied.\n"
            "Duplia may delete everything in the other replica.");
  EXPECT_EQ(Uicommon::emptiedWarning({Path::fromString("a"), Path::fromString("b/c")}),
            "The following paths have been completely emptied in one replica:\n"
            "  'a'\n"
            "  'b/c'\n"
            "Duplia may delete everything below these paths in the other replica.");
  // The root among other paths is listed like them.
  EXPECT_EQ(Uicommon::emptiedWarning({Path::Path(), Path::fromString("a")}),
            "The following paths have been completely emptied in one replica:\n"
            "  ''\n"
            "  'a'\n"
            "Duplia may delete everything below these paths in the other replica.");
}

// ---------------------------------------------------------------- differences

TEST(UicommonShowDifferences, RefusesErrorsAndNonFiles) {
  // Each item must be refused with this message. A single side that is not a file is enough,
  // whichever side it is on, and an update error is reported with its own text.
  struct Case {
    ReconItem item;
    const char* message;
  };
  const Case cases[] = {
      {ReconItem{Path::fromString("a"), CannotSync{"x"}},
       "Can't diff files: there was a problem during update detection"},
      {differ("a", content(FileKind::DIRECTORY, Status::Modified), content(FileKind::FILE, Status::Modified),
              Direction::Conflict),
       "Can't diff: path doesn't refer to a file in both replicas"},
      {differ("a", content(FileKind::FILE, Status::Modified), content(FileKind::ABSENT, Status::Deleted),
              Direction::Conflict),
       "Can't diff: path doesn't refer to a file in both replicas"},
      {differ("a", content(FileKind::SYMLINK, Status::Modified), content(FileKind::FILE, Status::Modified),
              Direction::Conflict),
       "Can't diff: path doesn't refer to a file in both replicas"},
  };
  // A refusal must reach the caller through the error callback exactly once and must leave the
  // display callback uncalled. Comparing the whole vector catches a second message as well as a
  // missing one.
  for (const auto& c : cases) {
    std::vector<std::string> errors;
    bool shown = false;
    Uicommon::showDifferences(
        c.item, [&](const std::string&, const std::string&) { shown = true; },
        [&](const std::string& e) { errors.push_back(e); }, Uutil::dummyItemId);
    EXPECT_FALSE(shown);
    EXPECT_EQ(errors, std::vector<std::string>{c.message});
  }
}

// ---------------------------------------------------------------- ignore patterns

TEST(UicommonIgnorePatterns, BuildersQuoteGlobCharacters) {
  // One path with the three patterns built from it. The doubled backslashes are C++ escapes, so
  // "\\*" in a row stands for a single backslash before the star.
  struct Case {
    const char* path;
    const char* byPath;
    const char* byName;
    const char* byExtension;
  };
  const Case cases[] = {
      {"docs/report.txt", "Path {docs/report.txt}", "Name {report.txt}", "Name {,.}*{.txt}"},
      {"README", "Path {README}", "Name {README}", "Name {README}"},
      {"a/b*c", "Path {a/b\\*c}", "Name {b\\*c}", "Name {b\\*c}"},
      {"x/[v1]?{x}.tar.gz", "Path {x/\\[v1]\\?\\{x\\}.tar.gz}", "Name {\\[v1]\\?\\{x\\}.tar.gz}", "Name {,.}*{.gz}"},
      {"r/report,final.txt", "Path {r/report\\,final.txt}", "Name {report\\,final.txt}", "Name {,.}*{.txt}"},
      {"a\\b/x.c,d", "Path {a\\\\b/x.c\\,d}", "Name {x.c\\,d}", "Name {,.}*{.c\\,d}"},
      {"a->b-->c", "Path {a-\\>b--\\>c}", "Name {a-\\>b--\\>c}", "Name {a-\\>b--\\>c}"},
      {"d/.hidden", "Path {d/.hidden}", "Name {.hidden}", "Name {,.}*{.hidden}"},
      {"d/name.", "Path {d/name.}", "Name {name.}", "Name {,.}*{.}"},
      {"v.1/*", "Path {v.1/\\*}", "Name {\\*}", "Name {\\*}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Path::Path p = Path::fromString(c.path);
    EXPECT_EQ(Uicommon::ignorePathPattern(p), c.byPath);
    EXPECT_EQ(Uicommon::ignoreNamePattern(p), c.byName);
    EXPECT_EQ(Uicommon::ignoreExtensionPattern(p), c.byExtension);
  }
  // The path builder accepts the root and returns an empty pattern, but the other two need a last
  // component to work on and throw. Refusing to ignore the root is left to addIgnorePattern,
  // tested next.
  EXPECT_EQ(Uicommon::ignorePathPattern(Path::Path()), "Path {}");
  EXPECT_THROW(Uicommon::ignoreNamePattern(Path::Path()), std::invalid_argument);
  EXPECT_THROW(Uicommon::ignoreExtensionPattern(Path::Path()), std::invalid_argument);
}

TEST(UicommonIgnorePatterns, RefusesTheRoot) {
  EXPECT_EQ(TestSupport::errorText<Util::Transient>(
                [] { Uicommon::addIgnorePattern(Uicommon::ignorePathPattern(Path::Path())); }),
            "Can't ignore the root path!");
}

}  // namespace
