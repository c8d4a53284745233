// Patterns that the review's ignore commands write: each must match exactly the item
// it was made for, never the names its special characters would otherwise stand for,
// and must come back unchanged from the profile it is written to.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "paths/Path.h"
#include "paths/Pred.h"
#include "paths/Rx.h"
#include "startup/Globals.h"
#include "startup/Prefs.h"
#include "support/TestSupport.h"
#include "ui/Uicommon.h"

namespace {

struct NastyName {
  std::string name;
  // What the name's special characters, read as glob syntax, would match instead.
  std::vector<std::string> siblings;
};

const std::vector<NastyName> nastyNames = {
    {"report,final.txt", {"report", "final.txt", "{report,final.txt}"}},
    {"notes.x,y", {"notes.x", "y"}},
    {"x}y", {"xy}", "xy"}},
    {"x\\y", {"xy"}},
    {"x\\", {"x"}},
    {"\\*", {"*", "\\a"}},
    {"\\{a,b}", {"{a,b}", "\\a", "\\b"}},
    {"a->b", {"a", "b"}},
    {"->", {"-", ">"}},
    {"x-->y->", {"x-"}},
    {"*", {"a", "abc"}},
    {"?", {"a"}},
    {"[ab]", {"a", "b"}},
    {"[!a]", {"b", "[b]"}},
    {"{a,b}", {"a", "b"}},
    {"a,{b,c}", {"a", "b", "c", "a,b"}},
    {"{}", {"{", "}"}},
    {"a{b", {"a{b}"}},
    {"{", {}},
    {"}", {}},
    {",", {}},
    {" padded ", {"padded"}},
    {".hidden", {"hidden"}},
    {"*.tmp", {"a.tmp"}},
    {"v1.t{a,b}", {"v1.ta", "v1.tb"}},
    {"caf\xc3\xa9,th\xc3\xa9", {"caf\xc3\xa9", "th\xc3\xa9"}},
};

// The siblings of the row, and the names one byte away from it.
std::vector<std::string> othersThan(const NastyName& n) {
  std::vector<std::string> out = n.siblings;
  for (size_t i = 0; i < n.name.size(); ++i) out.push_back(std::string(n.name).erase(i, 1));
  out.push_back(n.name + "x");
  out.push_back("x" + n.name);
  return out;
}

std::vector<std::string> prefixed(const std::string& prefix, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& n : names) out.push_back(prefix + n);
  return out;
}

// The pattern compiles, carries no associated value, matches every subject and none
// of the others.
void expectExactly(const std::string& pattern, const std::vector<std::string>& subjects,
                   const std::vector<std::string>& others) {
  SCOPED_TRACE(pattern);
  std::optional<Pred::Pattern> p;
  try {
    p = Pred::compilePattern(pattern);
  } catch (const Prefs::IllegalValue& e) {
    FAIL() << "refused: " << e.text();
  }
  EXPECT_EQ(p->value, std::nullopt);
  for (const std::string& s : subjects) { EXPECT_TRUE(Rx::matchString(p->regexp, s)) << "[" << s << "]"; }
  for (const std::string& o : others) {
    if (std::find(subjects.begin(), subjects.end(), o) != subjects.end()) continue;
    EXPECT_FALSE(Rx::matchString(p->regexp, o)) << "[" << o << "]";
  }
}

TEST(IgnorePatternQuoting, PathPatternMatchesOnlyThatPath) {
  for (const NastyName& n : nastyNames) {
    SCOPED_TRACE(n.name);
    for (const std::string& dir : {std::string(), std::string("d,e/{x}/")}) {
      std::string path = dir + n.name;
      std::vector<std::string> others = prefixed(dir, othersThan(n));
      others.push_back("x/" + path);
      expectExactly(Uicommon::ignorePathPattern(Path::fromString(path)), {path}, others);
    }
  }
}

TEST(IgnorePatternQuoting, NamePatternMatchesOnlyThatName) {
  for (const NastyName& n : nastyNames) {
    SCOPED_TRACE(n.name);
    std::vector<std::string> others = othersThan(n);
    for (const std::string& o : prefixed("any/where/", othersThan(n))) others.push_back(o);
    expectExactly(Uicommon::ignoreNamePattern(Path::fromString("d/" + n.name)), {n.name, "any/where/" + n.name},
                  others);
  }
}

TEST(IgnorePatternQuoting, ExtensionPatternMatchesOnlyThatExtension) {
  for (const NastyName& n : nastyNames) {
    size_t dot = n.name.rfind('.');
    if (dot == std::string::npos) continue;  // the builder then falls back to the whole name
    SCOPED_TRACE(n.name);
    std::string extension = n.name.substr(dot);
    std::vector<std::string> others;
    for (const std::string& o : othersThan(n)) {
      size_t odot = o.rfind('.');
      if (odot != std::string::npos && o.substr(odot) != extension) others.push_back("other" + o.substr(odot));
    }
    expectExactly(Uicommon::ignoreExtensionPattern(Path::fromString("d/" + n.name)),
                  {n.name, "other" + extension, "d/other" + extension}, others);
  }
}

// A profile of its own, restored with the ignore list whatever the test does.
class IgnorePatternProfile : public ::testing::Test {
 protected:
  const std::string profile = "ignorequoting";
  const std::string file = TestSupport::testProgramDir() + "/" + profile + ".prf";
  std::optional<std::string> savedProfile = Prefs::profileName;
  TestSupport::PrefGuard<Pred::PatternList> ignore{Pred::preference(Globals::ignore), {}};

  void SetUp() override {
    Prefs::profileName = profile;
    TestSupport::writeFile(file, "");
  }
  void TearDown() override {
    std::filesystem::remove(file);
    Prefs::profileName = savedProfile;
  }
};

// The profile line is read back as the very pattern that was added, and ignores the
// path, and none of its would-be siblings, on a later run.
TEST_F(IgnorePatternProfile, LinesReadBackAsWritten) {
  std::vector<std::string> written;
  {
    TestSupport::CaptureFd err(2);  // the status line of every addition
    for (const NastyName& n : nastyNames) {
      written.push_back(Uicommon::ignorePathPattern(Path::fromString("d/" + n.name)));
      Uicommon::addIgnorePattern(written.back());
    }
  }
  std::vector<Prefs::ProfileLine> lines = Prefs::readProfileLines(profile);
  ASSERT_EQ(lines.size(), written.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].name, "ignore");
    EXPECT_EQ(lines[i].value, written[i]);
  }

  Pred::preference(Globals::ignore).set({});
  Prefs::applyProfileLines(lines);
  auto isRow = [](const std::string& s) {
    return std::any_of(nastyNames.begin(), nastyNames.end(), [&](const NastyName& n) { return n.name == s; });
  };
  for (const NastyName& n : nastyNames) {
    SCOPED_TRACE(n.name);
    EXPECT_TRUE(Globals::shouldIgnore(Path::fromString("d/" + n.name)));
    for (const std::string& s : n.siblings) {
      if (isRow(s)) continue;  // ignored by its own row
      EXPECT_FALSE(Globals::shouldIgnore(Path::fromString("d/" + s))) << s;
    }
  }
}

}  // namespace
