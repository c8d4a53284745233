// Temporary names at the limits: names as long as the file system allows, and
// leftovers of an earlier run that cannot be removed.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fs/Os.h"
#include "paths/Fspath.h"
#include "paths/Path.h"
#include "startup/Util.h"
#include "support/TestSupport.h"

namespace {

const std::string tag = "0123456789abcdef0123456789abcdef";  // as long as a real one

// Uses lstat, so a link counts as present even when its target is missing.
bool lexists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

std::vector<std::string> strings(const std::vector<Name::Name>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(n.str());
  return out;
}

// Checks the UTF-8 structure: the lead byte gives the length, and the bytes after it must have the
// form 10xxxxxx. For 0xC3, c >> 5 is 6, so two bytes are expected; a string cut after 0xC3 fails
// because i + n exceeds the size. Overlong forms are not rejected.
bool isUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

std::string repeat(const std::string& s, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += s;
  return out;
}

// Collects the warnings given while alive.
class Warnings {
 public:
  Warnings() {
    // The hook holds this, so it must not outlive the object. The destructor installs nullptr
    // rather than any hook set before.
    Util::setWarningHook([this](const std::string& w) { texts.push_back(w); });
  }
  ~Warnings() { Util::setWarningHook(nullptr); }
  std::vector<std::string> texts;
};

class OsTempNames : public ::testing::Test {
 protected:
  TestSupport::TempDir dir;
  Fspath::Fspath root = Fspath::localString2fspath(dir.path());
  size_t limit = static_cast<size_t>(::pathconf(dir.path().c_str(), _PC_NAME_MAX));
};

TEST_F(OsTempNames, ANameUpToTheLimitGetsATemporaryThatFitsAndIsStillRecognised) {
  // The fixed parts take 2 bytes for the prefix, 44 for the suffix and 6 for a number, 52 in all,
  // so the limit must leave room for some of the name.
  ASSERT_GT(limit, 60u);
  const std::string suffix = Os::tempFileSuffix(tag);
  struct Case {
    const char* what;
    std::string name;
  };
  // With a limit of 255 and the 44-byte suffix, 209 bytes remain for the name. The c name has
  // exactly 209 and fits whole, the b name has 210 and must be cut, and the numbered candidates
  // leave 6 bytes fewer.
  const Case cases[] = {
      {"longest name", std::string(limit, 'a')},
      {"first name too long for the plain temporary", std::string(limit - 2 - suffix.size() + 1, 'b')},
      {"longest name with a plain temporary", std::string(limit - 2 - suffix.size(), 'c')},
      // Two-byte characters: a cut must not split one.
      {"two-byte characters", repeat("\xc3\xa9", limit / 2)},
      {"three-byte characters", repeat("\xe2\x82\xac", limit / 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_LE(c.name.size(), limit);
    TestSupport::writeFile(dir / c.name, "original");
    std::vector<std::string> made;
    // The plain candidate, then two numbered ones once the earlier ones are taken.
    for (int i = 0; i < 3; ++i) {
      std::string temp = Os::makeTempPath(root, Path::fromString(c.name), tag).str();
      EXPECT_LE(temp.size(), limit) << temp;
      EXPECT_TRUE(Util::startsWith(temp, ".#")) << temp;
      EXPECT_TRUE(Util::endsWith(temp, i == 0 ? suffix : Util::format("..%03d.%s", i, suffix.c_str()))) << temp;
      // Strips the prefix and the suffix to get the part of the name that survived. The 6 is the
      // length of the number as inserted, for example "..001.".
      std::string kept = temp.substr(2, temp.size() - 2 - (i == 0 ? suffix.size() : suffix.size() + 6));
      EXPECT_TRUE(Util::startsWith(c.name, kept)) << temp;
      // Cutting goes by whole characters: of 209 available bytes, a name of two-byte characters
      // uses 208. Up to three bytes can stay unused that way, which the slack of 4 below allows
      // for.
      EXPECT_TRUE(isUtf8(kept)) << temp;
      // Shortened only as much as needed.
      if (kept.size() < c.name.size()) { EXPECT_GT(temp.size() + 4, limit) << temp; }
      TestSupport::writeFile(dir / temp, "partial");  // the file system takes it
      made.push_back(temp);
    }
    // Listing with the tag must remove the three temporaries, shortened or not, and keep the
    // original.
    EXPECT_EQ(strings(Os::listChildren(root, Path::empty(), tag)), std::vector<std::string>{c.name});
    for (const std::string& temp : made) { EXPECT_FALSE(lexists(dir / temp)) << temp; }
    ::unlink((dir / c.name).c_str());
  }
}

TEST_F(OsTempNames, ALeftoverThatCannotBeRemovedIsAWarningAndTheListingGoesOn) {
  const std::string stuck = ".#x" + Os::tempFileSuffix(tag);
  const std::string removable = ".#y" + Os::tempFileSuffix(tag);
  ASSERT_EQ(::mkdir((dir / stuck).c_str(), 0700), 0);
  TestSupport::writeFile(dir / stuck + "/inner", "partial");
  TestSupport::writeFile(dir / removable, "partial");
  TestSupport::writeFile(dir / "kept", "data");
  // Taken after inner is written, since an immutable directory accepts no new entries.
  TestSupport::Immutable locked(dir / stuck);
  if (!locked.ok()) GTEST_SKIP() << "the immutable flag is not available here (needs root)";

  Warnings warnings;
  std::vector<std::string> listed;
  EXPECT_NO_THROW(listed = strings(Os::listChildren(root, Path::empty(), tag)));
  EXPECT_EQ(listed, std::vector<std::string>{"kept"});
  // One warning for stuck and none for removable, which was deleted as usual.
  ASSERT_EQ(warnings.texts.size(), 1u);
  EXPECT_TRUE(Util::startsWith(warnings.texts[0], "Could not delete " + (dir / stuck) +
                                                      ", a temporary file left by an earlier run:\nError in deleting:\n"))
      << warnings.texts[0];
  EXPECT_NE(warnings.texts[0].find("Operation not permitted"), std::string::npos) << warnings.texts[0];
  EXPECT_TRUE(lexists(dir / stuck + "/inner"));
  EXPECT_FALSE(lexists(dir / removable));
}

// Hidden from listings, the temporaries of any tag still go with their directory.
TEST_F(OsTempNames, DeletingADirectoryRemovesTheTemporariesHiddenInIt) {
  ASSERT_EQ(::mkdir((dir / "d").c_str(), 0700), 0);
  for (const std::string& name : {".#x" + Os::tempFileSuffix(tag), ".#y" + Os::tempFileSuffix("another root"),
                                  std::string("plain")})
    TestSupport::writeFile(dir / "d/" + name, "data");
  EXPECT_TRUE(strings(Os::listChildren(root, Path::fromString("d"))) == std::vector<std::string>{"plain"});
  // Deletion has to see the entries that the listing above hides: a directory that still held them
  // could not be removed.
  EXPECT_NO_THROW(Os::deleteRecursively(root, Path::fromString("d")));
  EXPECT_FALSE(lexists(dir / "d"));
}

}  // namespace
