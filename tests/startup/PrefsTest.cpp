/*
 * Checks preference registration, profile reading and command-line parsing by registering a few
 * preferences and feeding them text. A profile goes through two steps: readProfileLines flattens
 * the file and its includes into lines that remember their origin, and applyProfileLines then sets
 * the values in order. On the command line, scanArguments just records raw values while
 * parseArgumentVector sets them. String lists keep the newest value first on both routes. The
 * registry is process-wide, so the fixture takes a snapshot before it registers anything.
 */
#include "startup/Prefs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "support/TestSupport.h"

namespace {

using TestSupport::testProgramDir;
using TestSupport::writeFile;

// Preferences of a test; the fixture's snapshot unregisters them afterwards.
struct TestPrefs {
  Prefs::Pref<bool> flag = Prefs::createBool("tflag", false, "a test flag", "");
  Prefs::Pref<int> count = Prefs::createInt("tcount", 3, "a test count", "");
  Prefs::Pref<std::string> text = Prefs::createString("ttext", "dflt", "a test text", "");
  Prefs::Pref<Prefs::StringList> list = Prefs::createStringList("tlist", "a test list", "");
  // A preference with its own parser and printer. The parser ignores its first argument, so a new
  // value replaces the old one instead of adding to it.
  Prefs::Pref<int> even = Prefs::createPreference<int>(
      "teven", 0, "an even number", "",
      [](const int&, const std::string& s) {
        auto n = Util::parseInteger(s);
        // The empty result is tested first, since reading *n without a number would be undefined.
        // Text that is no number gets the same message as an odd number.
        if (!n || *n % 2) throw Prefs::IllegalValue(s + " is not even");
        return static_cast<int>(*n);
      },
      [](const int& n) { return Prefs::StringList{std::to_string(n)}; });
  // An alias is a second name for the same cell, not a second preference.
  TestPrefs() { Prefs::addAlias(flag, "tFlag"); }
};

using TestSupport::fatalText;

class PrefsTest : public ::testing::Test {
 protected:
  // Must be declared before prefs: members are built in this order, so the snapshot is taken while
  // the test preferences are still unregistered, and it is destroyed after them.
  TestSupport::GlobalSnapshot snapshot;
  TestPrefs prefs;
};
using PrefsRegistry = PrefsTest;
using PrefsCommandLine = PrefsTest;

class PrefsProfile : public PrefsTest {
 protected:
  // Writes into the directory where profile names are looked up. Tests that loop over cases rely
  // on a second call with the same name replacing the contents.
  void profile(const std::string& name, const std::string& text) { writeFile(testProgramDir() + "/" + name, text); }
  void load(const std::string& name) { Prefs::applyProfileLines(Prefs::readProfileLines(name)); }
};

TEST_F(PrefsProfile, LinesAreTrimmedAndApplied) {
  // The carriage return is trimmed like other white space, and only the first "=" splits a line,
  // so ttext keeps "a b = c".
  profile("p1.prf",
          "# comment\n\n   tflag   =   true  \r\ntcount = 12\nttext = a b = c\ntlist = one\ntlist=two\n");
  load("p1");
  EXPECT_TRUE(prefs.flag.get());
  EXPECT_EQ(prefs.count.get(), 12);
  EXPECT_EQ(prefs.text.get(), "a b = c");
  EXPECT_EQ(prefs.list.get(), (Prefs::StringList{"two", "one"}));
}

TEST_F(PrefsProfile, AnAliasSetsTheSameCell) {
  profile("alias.prf", "tFlag = true\n");
  load("alias");
  EXPECT_TRUE(prefs.flag.get());
  EXPECT_EQ(prefs.flag.names(), (std::vector<std::string>{"tFlag", "tflag"}));
}

TEST_F(PrefsProfile, PlainFileNameIsPreferredOverPrf) {
  profile("both", "tcount = 1\n");
  profile("both.prf", "tcount = 2\n");
  load("both");
  EXPECT_EQ(prefs.count.get(), 1);
}

TEST_F(PrefsProfile, IncludeInsertsLinesInPlace) {
  profile("outer.prf", "tlist = a\ninclude   inner\ntlist = c\n");
  profile("inner", "tlist = b\n");
  auto lines = Prefs::readProfileLines("outer");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].file, "inner");
  EXPECT_EQ(lines[1].line, 1);
  EXPECT_EQ(lines[2].line, 3);
  Prefs::applyProfileLines(lines);
  EXPECT_EQ(prefs.list.get(), (Prefs::StringList{"c", "b", "a"}));
}

struct ErrorCase {
  const char* contents;
  const char* expected;
};

TEST_F(PrefsProfile, ErrorsNameTheFileAsWrittenAndTheLine) {
  // Messages use the names as written: "bad" and not "bad.prf", "tFlag" and not "tflag". Comments
  // and blank lines count as lines. An include is recognized only with a space after the word;
  // with a tab the line is taken as a setting without "=". 2147483648 is one more than a 32-bit
  // int can hold. A missing include is reported without a file and line.
  const ErrorCase cases[] = {
      {"# c\n\nbatchy\n", "File \"bad\", line 3:\nGarbled line (no '='):\nbatchy"},
      {"include\ttwo\n", "File \"bad\", line 1:\nGarbled line (no '='):\ninclude\ttwo"},
      {"include a b\n", "File \"bad\", line 1:\nGarbled 'include' directive: include a b"},
      {"include \n", "File \"bad\", line 1:\nGarbled 'include' directive: include "},
      {"nosuch = 1\n", "File \"bad\", line 1: `nosuch' is not a valid option"},
      {"tflag = yes\n", "File \"bad\", line 1: tflag expects a boolean value, but \nyes is not a boolean value : "},
      {"# c\ntflag = True\n",
       "File \"bad\", line 2: tflag expects a boolean value, but \nTrue is not a boolean value : "},
      {"\ntcount = 1x\n", "File \"bad\", line 2: tcount expects an integer value, but\n1x is not an integer"},
      {"tcount = 2147483648\n",
       "File \"bad\", line 1: tcount expects an integer value, but\n2147483648 is not an integer"},
      {"tFlag = 1\n", "File \"bad\", line 1: tFlag expects a boolean value, but \n1 is not a boolean value : "},
      {"\nteven = 3\n", "File \"bad\", line 2: 3 is not even"},
      {"include missing\n", "Preference file missing not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contents);
    profile("bad.prf", c.contents);
    EXPECT_EQ(fatalText([&] { load("bad"); }), c.expected);
  }
}

TEST_F(PrefsProfile, ValueErrorsInAnIncludedProfileNameThatProfile) {
  profile("outer.prf", "tcount = 1\ninclude inner\n");
  profile("inner", "# c\ntcount = many\n");
  EXPECT_EQ(fatalText([&] { load("outer"); }),
            "File \"inner\", line 2: tcount expects an integer value, but\nmany is not an integer");
}

TEST_F(PrefsProfile, FirstErrorStopsButEarlierLinesStay) {
  profile("half.prf", "tcount = 9\ntflag = maybe\nttext = never\n");
  // "(no error)" is the text fatalText gives when nothing was thrown.
  EXPECT_NE(fatalText([&] { load("half"); }), "(no error)");
  EXPECT_EQ(prefs.count.get(), 9);
  EXPECT_EQ(prefs.text.get(), "dflt");
}

TEST_F(PrefsProfile, IncludeCycleIsFatalAndNamesTheProfile) {
  profile("loop1.prf", "include loop2\n");
  profile("loop2.prf", "tcount = 1\ninclude loop1\n");
  // The chain runs loop1, loop2, loop1, and the message names the profile met again. The cycle is
  // found while reading, before any line could be applied.
  EXPECT_EQ(fatalText([&] { Prefs::readProfileLines("loop1"); }),
            "Profile loop1 includes itself (directly or through other profiles)");
}

TEST_F(PrefsProfile, MissingProfileAndIllFormedName) {
  EXPECT_EQ(fatalText([&] { Prefs::readProfileLines("nowhere"); }), "Preference file nowhere not found");
  // A name with a slash or an empty name is a Transient error, whereas a well-formed name without
  // a file, as above, is fatal.
  EXPECT_THROW(Prefs::profilePath("a/b"), Util::Transient);
  EXPECT_THROW(Prefs::profilePath(""), Util::Transient);
}

TEST_F(PrefsProfile, AppendCreatesAPrivateFileAndReportsIt) {
  Prefs::profileName = "appended";
  std::string file = testProgramDir() + "/appended.prf";
  // A file left from an earlier run would keep its old mode and contents, and the checks below
  // need a newly created one.
  std::filesystem::remove(file);
  EXPECT_EQ(Prefs::addPreferenceLine("tcount", "5"), "'tcount = 5' added to profile " + file);
  EXPECT_EQ(Prefs::addCommentLine("note"), "'# note' added to profile " + file);
  EXPECT_EQ(TestSupport::readFile(file), "tcount = 5\n# note\n");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Prefs::profileName.reset();
  // Without a current profile there is no file to append to.
  EXPECT_THROW(Prefs::addCommentLine("x"), Util::Transient);
  std::filesystem::remove(file);
}

TEST_F(PrefsRegistry, RegisteringTwiceIsFatal) {
  // The fixture has already registered tflag, so one more call is enough.
  EXPECT_EQ(fatalText([] { Prefs::createBool("tflag", true, "", ""); }), "Preference tflag registered twice");
}

TEST_F(PrefsRegistry, OptionListColumnsAndHiddenEntries) {
  auto options = Prefs::optionList();
  auto help = [&](const std::string& key) -> std::string {
    for (const auto& o : options)
      if (o.key == key) return o.help;
    return "(absent)";
  };
  // Marker, then max(2, 18 - length(name + marker)) spaces.
  EXPECT_EQ(help("-tflag"), "   " + std::string(10, ' ') + "a test flag");
  // The marker is always three characters wide, here "n" and two blanks. With the six letters of
  // tcount that makes 18 - (6 + 3) = 9 further spaces.
  EXPECT_EQ(help("-tcount"), "n  " + std::string(9, ' ') + "a test count");
  EXPECT_EQ(help("-ttext"), "xxx" + std::string(10, ' ') + "a test text");
  // An alias has a star in place of a help text.
  EXPECT_EQ(help("-tFlag"), "*");
  // Decreasing order of names.
  for (size_t i = 1; i < options.size(); ++i) { EXPECT_GT(options[i - 1].key, options[i].key); }
}

TEST_F(PrefsRegistry, LongNamesGetTwoSpaces) {
  Prefs::createBool("averyveryverylongname", false, "long", "");
  auto options = Prefs::optionList();
  auto it = std::find_if(options.begin(), options.end(),
                         [](const Uarg::Option& o) { return o.key == "-averyveryverylongname"; });
  ASSERT_NE(it, options.end());
  // The name has 21 characters, so 18 - 24 is negative and the minimum of two applies: three
  // blanks of marker plus two spaces.
  EXPECT_EQ(it->help, "     long");
}

TEST_F(PrefsRegistry, ResetAndPrintAll) {
  auto& p = prefs;
  p.list.set({"x", "y"});
  p.count.set(8);
  // printAll writes to standard error, which is descriptor 2.
  TestSupport::CaptureFd err(2);
  Prefs::printAll();
  std::string text = err.finish();
  EXPECT_NE(text.find("Preferences:\n"), std::string::npos);
  // A list prints one line per element, in stored order.
  EXPECT_NE(text.find("tlist = x\ntlist = y\n"), std::string::npos);
  EXPECT_NE(text.find("tcount = 8\n"), std::string::npos);
  Prefs::addAlias(p.count, "tCount");
  Prefs::resetToDefaults();
  EXPECT_EQ(p.count.get(), 3);
  // The reset removes aliases as well as values, so the name added just above is gone.
  EXPECT_EQ(p.count.names(), std::vector<std::string>{"tcount"});
  EXPECT_TRUE(p.list.get().empty());
}

TEST_F(PrefsRegistry, LoadValuesOfUnknownNameIsFatal) {
  EXPECT_EQ(fatalText([] { Prefs::loadValues({{"nosuchpref", ""}}); }),
            "Preference nosuchpref not found: inconsistent Duplia versions??");
}

// ---------------------------------------------------------------- command line

std::vector<std::string> argv(std::initializer_list<const char*> words) {
  // Parsing skips the first word as the program name; without it the first real argument would be
  // lost.
  std::vector<std::string> v = {"duplia"};
  v.insert(v.end(), words.begin(), words.end());
  return v;
}

TEST_F(PrefsCommandLine, ScanRecordsRawValuesMostRecentFirst) {
  // Covers both spellings, "-name value" and "-name=value". A flag without a value is recorded as
  // "true", and words belonging to no option are collected under "rest".
  auto seen = Prefs::scanArguments(argv({"-tflag", "-tcount", "7", "-ttext=a", "-ttext", "b", "r1", "r2"}), "U");
  EXPECT_EQ(seen["tflag"], Prefs::StringList{"true"});
  EXPECT_EQ(seen["tcount"], Prefs::StringList{"7"});
  EXPECT_EQ(seen["ttext"], (Prefs::StringList{"b", "a"}));
  EXPECT_EQ(seen["rest"], (Prefs::StringList{"r2", "r1"}));
  EXPECT_EQ(prefs.count.get(), 3);  // nothing set
}

TEST_F(PrefsCommandLine, ParseSetsPreferencesAndListsStackOnProfileValues) {
  prefs.list.set({"p2", "p1"});  // as a profile would leave it
  Prefs::parseArgumentVector(argv({"-tflag=true", "-tcount=-4", "-tlist", "c1", "-tlist=c2"}), "U");
  EXPECT_TRUE(prefs.flag.get());
  EXPECT_EQ(prefs.count.get(), -4);
  // Command-line values are put in front of those already there: c1 and then c2 go onto {p2, p1}.
  EXPECT_EQ(prefs.list.get(), (Prefs::StringList{"c2", "c1", "p2", "p1"}));
}

TEST_F(PrefsCommandLine, IllegalValueBecomesFatalWithTheUsage) {
  // The IllegalValue thrown by the parser of teven arrives as a fatal error behind the usage text.
  EXPECT_EQ(fatalText([] { Prefs::parseArgumentVector(argv({"-teven", "5"}), "Usage"); }),
            "Usage \n5 is not even\n");
}

}  // namespace
