/*
 * Exercises how Finder information and resource forks are kept in AppleDouble companions, the
 * "._name" files beside the real ones. Small builders assemble companion bytes field by field, so
 * a file written by the module can be compared whole with an independently made one. The fixture
 * gives a test its own temporary root and switches the process-wide rsrc setting on, then puts the
 * settings back. The tests move from pure conversion of 32-byte records, through reading, writing
 * and fork channels, to deciding whether a fork has changed. Error cases compare the text of the
 * transient error that the call raises.
 */
#include "fs/Osx.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "startup/Prefs.h"
#include "startup/Util.h"
#include "support/TestSupport.h"

namespace {

using Fileinfo::FileKind;

// ---------------------------------------------------------------- byte crafting

std::string be32(std::uint32_t v) {
  // The cast keeps the low eight bits of each shifted value, so the bytes come out most
  // significant first: 0x00051607 becomes 00 05 16 07. The braces pick the character-list
  // constructor, which keeps zero bytes.
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// The same for two bytes: 0x4100 becomes 41 00.
std::string be16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }

// These constants are whole header fields in file order. Tests that damage a header rely on their
// positions: magic in bytes 0-3, version in 4-7, filler in 8-23.
const std::string magic = be32(0x00051607);
const std::string version = be32(0x00020000);
// Parentheses matter here: with braces this would be a string of two characters instead of sixteen
// zero bytes.
const std::string filler(16, '\0');

// The header takes 4 + 4 + 16 + 2 = 26 bytes. The count is written as given and not checked
// against the entries that follow, so a test can announce more entries than it supplies.
std::string header(std::uint16_t entries) { return magic + version + filler + be16(entries); }
// An entry takes 12 bytes, so data can begin at 26 + 12 = 38 after one entry, at 50 after two and
// at 62 after three. The offsets written in the tests come from this sum.
std::string entry(std::uint32_t id, std::uint32_t offset, std::uint32_t length) {
  return be32(id) + be32(offset) + be32(length);
}

// A 32-byte Finder record: type, creator, flags (bytes 8-9), extended flags (24-25).
std::string record(const std::string& typeCreator, std::uint16_t flags, std::uint16_t extended) {
  // The type and creator may be short: "TEXT" is padded to eight bytes and so leaves a zero
  // creator. A string longer than eight would be cut.
  std::string r = typeCreator;
  r.resize(8, '\0');
  r += be16(flags);
  // These zeros fill bytes 10-23, which puts the extended flags at 24. The total is 8 + 2 + 14 + 2
  // + 6 = 32.
  r.append(14, '\0');
  r += be16(extended);
  r.append(6, '\0');
  return r;
}

// Input shorter than the record makes at() throw, so a wrongly built string fails the test instead
// of being read out of bounds. Bytes beyond the record's size are ignored.
Osx::FinderRecord toRecord(const std::string& bytes) {
  Osx::FinderRecord r{};
  for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>(bytes.at(i));
  return r;
}
std::string fromRecord(const Osx::FinderRecord& r) { return std::string(r.begin(), r.end()); }

// The two layouts this module writes.
std::string finderOnlyFile(const std::string& rec) { return header(1) + entry(9, 38, 32) + rec; }
// With two entries the record starts at 26 + 24 = 50 and the fork at 50 + 32 = 82. That 82 returns
// as the expected fork offset in many tests. The fork comes last, so it ends where the file ends.
std::string forkFile(const std::string& rec, const std::string& fork) {
  return header(2) + entry(9, 50, 32) + entry(2, 82, static_cast<std::uint32_t>(fork.size())) + rec + fork;
}

// ---------------------------------------------------------------- files

void writeFile(const std::string& path, const std::string& contents) {
  // Truncation lets one test reuse a name with shorter contents. The stream closes when the helper
  // returns, so the bytes can be read back at once. The assertion below leaves just this helper,
  // not the calling test.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  ASSERT_TRUE(f) << path;
  f << contents;
}

// The check is an EXPECT because a fatal assertion needs a function returning void. A file that
// can't be opened records a failure and yields an empty string.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  EXPECT_TRUE(f) << path;
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// A single read may deliver fewer bytes than asked for, so the loop continues until n bytes, end
// of file or an error. The result is cut to what arrived, which lets a caller ask for too much and
// see where the data ends.
std::string readFd(int fd, size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::read(fd, out.data() + done, n - done);
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  out.resize(done);
  return out;
}

using TestSupport::transientText;

// Owns the temporary directory and the process-wide settings for the length of one test. Helpers
// take names relative to that directory.
class OsxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template must be a writable string, and
    // dir is copied from it afterwards. If this fails, the fatal assertion in SetUp keeps the test
    // body from running.
    std::string tmpl = (std::filesystem::temp_directory_path() / "osx-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    root = Fspath::localString2fspath(dir);
    Osx::setRsrcEnabled(true);
  }
  // The rsrc setting and the OS type outlive the fixture object, so they are put back here. This
  // also covers a test that left early while the OS type was still switched to Win32.
  void TearDown() override {
    Osx::setRsrcEnabled(false);
    Util::setOsType(Util::OsType::Unix);
    // With an error code remove_all reports trouble without throwing, so a failed clean-up does
    // not fail the test.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string full(const std::string& name) const { return dir + "/" + name; }
  // Puts the prefix before the whole name, so it fits only names directly inside dir: "a/b/f"
  // would give "._a/b/f". Nested companions are spelled out by hand.
  std::string companion(const std::string& name) const { return dir + "/._" + name; }
  Path::Path path(const std::string& name) const { return Path::fromString(name); }
  // The kind is what the caller claims, not what is on disk. Table rows use this to read one
  // regular file's companion as a directory's.
  Osx::OsxInfo info(const std::string& name, FileKind kind = FileKind::FILE) const {
    return Osx::getFileInfos(root, path(name), kind);
  }
  std::string malformedText(const std::string& name, const std::string& reason) const {
    return "Malformed AppleDouble file '" + companion(name) + "' (" + reason + ")";
  }

  std::string dir;
  // A placeholder until SetUp has made the directory and can assign the real root.
  Fspath::Fspath root = Fspath::localString2fspath("/");
};

// ---------------------------------------------------------------- settings

TEST(OsxSettings, RsrcAuxFollowsRsrcAndTheHosts) {
  // "true" and "yes" turn the setting on and "false" and "no" turn it off whatever the hosts are;
  // "default" follows whether some host is a Mac. Matching is case-sensitive: "TRUE" gives false
  // even with a Mac present.
  struct Case {
    const char* rsrc;
    bool someHostIsMac;
    bool expected;
  } cases[] = {
      {"true", false, true},     {"yes", false, true},   {"false", true, false}, {"no", true, false},
      {"default", true, true},   {"default", false, false}, {"TRUE", true, false}, {"", true, false},
  };
  for (const Case& c : cases) {
    // The preference has to be in place before init, which works out the effective setting from it
    // and the host flag.
    Prefs::applyProfileLines({{"test", 1, "rsrc", c.rsrc}});
    Osx::init(c.someHostIsMac);
    EXPECT_EQ(Osx::rsrcEnabled(), c.expected) << "rsrc=" << c.rsrc << " mac=" << c.someHostIsMac;
  }
  // Leaves the preference at its default and the setting off, so the last table row does not leak
  // into later tests.
  Prefs::applyProfileLines({{"test", 1, "rsrc", "default"}});
  Osx::init(false);
  EXPECT_FALSE(Osx::rsrcEnabled());
}

TEST(OsxSettings, ThisHostIsNotAMac) { EXPECT_FALSE(Osx::isMacOSX()); }

// ---------------------------------------------------------------- Finder information bit rules

TEST(OsxFinderInfo, CompactFormOfRecords) {
  // The compact form is a kind letter plus the fields, with trailing zeros cut. Files have type,
  // creator, flags and extended flags, at most 1 + 8 + 2 + 2 = 13 bytes; directories have just the
  // two flag fields, at most 5. Flags 0x4100 lose the 0x0100 bit and become 0x4000, so a single
  // \x40 is left. Extended flags with the top bit set, such as 0x8012, count as zero. Expected
  // strings with inner zeros need an explicit length, or they would end at the first one.
  struct Case {
    const char* name;
    std::string rec;
    FileKind kind;
    std::string expected;
  } cases[] = {
      {"zero file record", record("", 0, 0), FileKind::FILE, "F"},
      {"zero directory record", record("", 0, 0), FileKind::DIRECTORY, "D"},
      {"type and creator", record("TEXTttxt", 0, 0), FileKind::FILE, "FTEXTttxt"},
      {"type only keeps inner zeros", record("TEXT", 0, 0), FileKind::FILE, "FTEXT"},
      {"creator only", record(std::string("\0\0\0\0ttxt", 8), 0, 0), FileKind::FILE,
       std::string("F\0\0\0\0ttxt", 9)},
      {"inited flag 0x0100 is dropped", record("TEXTttxt", 0x0100, 0), FileKind::FILE, "FTEXTttxt"},
      {"other flags kept", record("TEXTttxt", 0x4100, 0), FileKind::FILE, "FTEXTttxt\x40"},
      {"low flag byte kept", record("", 0x0001, 0), FileKind::FILE, std::string("F\0\0\0\0\0\0\0\0\0\x01", 11)},
      {"valid extended flags", record("", 0, 0x0012), FileKind::FILE, std::string("F\0\0\0\0\0\0\0\0\0\0\0\x12", 13)},
      {"invalid extended flags are zeroed", record("TEXTttxt", 0, 0x8012), FileKind::FILE, "FTEXTttxt"},
      {"bit 14 of extended flags is not the invalid bit", record("", 0, 0x4000), FileKind::FILE,
       std::string("F\0\0\0\0\0\0\0\0\0\0\x40", 12)},
      {"directory ignores type and creator", record("TEXTttxt", 0x4000, 0), FileKind::DIRECTORY, "D\x40"},
      {"directory extended flags", record("", 0x0100, 0x0034), FileKind::DIRECTORY, std::string("D\0\0\0\x34", 5)},
      {"directory invalid extended flags", record("", 0x0200, 0x80FF), FileKind::DIRECTORY, "D\x02"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Osx::finderInfoOfRecord(toRecord(c.rec), c.kind), c.expected) << c.name;
}

TEST(OsxFinderInfo, MergeWritesOnlyTheCompactFields) {
  // The filler value differs from zero, so a byte wrongly cleared shows up as clearly as one
  // wrongly overwritten.
  const std::string base(32, '\xAA');
  // Builds the expected record by replacing (offset, bytes) spans in the base. A span is replaced
  // by its own length, so the result stays 32 bytes long.
  auto expect = [&](std::initializer_list<std::pair<size_t, std::string>> spans) {
    std::string r = base;
    for (const auto& [at, bytes] : spans) r.replace(at, bytes.size(), bytes);
    return r;
  };
  // Missing trailing fields are written as zeros, not left alone: "FTEXT" clears the creator and
  // both flag fields. A directory leaves bytes 0-7 untouched. Merging stores the flags as given,
  // so 0x4102 keeps the 0x0100 bit that reading would drop.
  struct Case {
    const char* name;
    std::string finderInfo;
    std::string expected;
  } cases[] = {
      {"file, full", std::string("FTEXTttxt\x41\x02\x00\x12", 13),
       expect({{0, "TEXTttxt"}, {8, "\x41\x02"}, {24, std::string("\x00\x12", 2)}})},
      {"file, padded with zeros", "FTEXT", expect({{0, std::string("TEXT\0\0\0\0", 8)}, {8, std::string(2, '\0')}, {24, std::string(2, '\0')}})},
      {"file, kind letter only", "F", expect({{0, std::string(10, '\0')}, {24, std::string(2, '\0')}})},
      {"directory", std::string("D\x40\x01\x00\x34", 5), expect({{8, "\x40\x01"}, {24, std::string("\x00\x34", 2)}})},
      {"directory, kind letter only", "D", expect({{8, std::string(2, '\0')}, {24, std::string(2, '\0')}})},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fromRecord(Osx::mergeFinderInfo(toRecord(base), c.finderInfo)), c.expected) << c.name;
}

TEST(OsxFinderInfo, CompactFormSurvivesMergeAndReadBack) {
  // A string survives the round trip only in its shortest form: no trailing zero bytes, no 0x0100
  // flag and no extended flags marked invalid. The 13-byte sample has zeros inside, which must
  // stay because a non-zero byte follows them.
  for (const std::string& compact :
       {std::string("F"), std::string("FTEXTttxt"), std::string("FTEXTttxt\x40\x00\x00\x12", 13),
        std::string("F\0\0\0\0ttxt", 9)}) {
    Osx::FinderRecord r = Osx::mergeFinderInfo(Osx::FinderRecord{}, compact);
    EXPECT_EQ(Osx::finderInfoOfRecord(r, FileKind::FILE), compact);
  }
  Osx::FinderRecord d = Osx::mergeFinderInfo(Osx::FinderRecord{}, std::string("D\x40\x00\x00\x12", 5));
  EXPECT_EQ(Osx::finderInfoOfRecord(d, FileKind::DIRECTORY), std::string("D\x40\x00\x00\x12", 5));
}

// ---------------------------------------------------------------- reading companions

TEST_F(OsxTest, GoodCompanionsInBothLayouts) {
  // In the row with three entries data starts at 62: "abc" takes 62-64, so the record sits at 65.
  // In the duplicate row the second entry 9 has length 7, which would be refused if it were used.
  // An empty fork may name an offset far past the end, because with length 0 there is nothing to
  // read there.
  struct Case {
    const char* name;
    std::string bytes;
    FileKind kind;
    std::string finderInfo;
    Uutil::FileSize forkLength;  // 0: no fork
    Uutil::FileSize forkOffset;
  } cases[] = {
      {"Finder information only", finderOnlyFile(record("TEXTttxt", 0x0100, 0)), FileKind::FILE, "FTEXTttxt", 0, 0},
      {"fork with zero record", forkFile(record("", 0, 0), "hello"), FileKind::FILE, "F", 5, 82},
      {"fork of length 0 is no fork", forkFile(record("APPLaaaa", 0, 0), ""), FileKind::FILE, "FAPPLaaaa", 0, 0},
      {"directory", finderOnlyFile(record("TEXTttxt", 0x4000, 0x8001)), FileKind::DIRECTORY, "D\x40", 0, 0},
      {"entries in any order, unknown ids ignored",
       header(3) + entry(2, 62, 3) + entry(3, 62, 0) + entry(9, 65, 32) + "abc" + record("TEXT", 0, 0),
       FileKind::FILE, "FTEXT", 3, 62},
      {"first entry of an id counts",
       header(2) + entry(9, 50, 32) + entry(9, 0, 7) + record("BINAbbbb", 0, 0), FileKind::FILE, "FBINAbbbb", 0, 0},
      // Read as a zero record: the companion carries no Finder information.
      {"no Finder information entry", header(1) + entry(2, 38, 4) + "fork", FileKind::FILE, "F", 4, 38},
      {"no entries at all", header(0), FileKind::DIRECTORY, "D", 0, 0},
      {"empty fork anywhere is no fork", header(1) + entry(2, 0xFFFFFFF0, 0), FileKind::FILE, "F", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Names are reused from row to row, and truncation removes the previous row's bytes. The file
    // stays a regular one even in directory rows; the kind passed to info decides how the record
    // is read.
    writeFile(full("x"), "data");
    writeFile(companion("x"), c.bytes);
    Osx::OsxInfo got = info("x", c.kind);
    EXPECT_EQ(got.finderInfo, c.finderInfo);
    if (c.forkLength == 0) {
      EXPECT_TRUE(std::holds_alternative<Osx::NoRess>(got.resource)) << Osx::resourceInfoToString(got.resource);
    } else {
      // The expected value needs the inode and time of the companion just written. The time is
      // compared in whole seconds, and the change time is 0.0 because the OS type is Unix here.
      struct stat st;
      ASSERT_EQ(::stat(companion("x").c_str(), &st), 0);
      Osx::ResourceInfo want = Osx::AppleDoubleRess{static_cast<std::int64_t>(st.st_ino), static_cast<double>(st.st_mtime),
                                                    0.0, c.forkLength, {companion("x"), c.forkOffset}};
      EXPECT_EQ(got.resource, want) << Osx::resourceInfoToString(got.resource);
    }
  }
}

TEST_F(OsxTest, MalformedCompanionsNameTheCompanionAndTheFault) {
  const std::string good = forkFile(record("TEXTttxt", 0, 0), "fork");
  std::string badMagic = good, badVersion = good, badFiller = good, badBoth = good;
  // The index picks the damaged field: 3 is in the magic number, 5 in the version and 15 in the
  // filler. badBoth spoils the first two to pin down which one is reported.
  badMagic[3] = 0x08;
  badVersion[5] = 0x01;
  badFiller[15] = 0x01;
  badBoth[0] = 0x01;
  badBoth[5] = 0x01;
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
    // Opening the fork does not look at the Finder entry, so damage there ends in "No resource
    // fork found" for these files without a fork. Damage to the header, the entry table or the
    // fork's bounds stops both calls.
    bool inFinderRecord = false;  // the fork can still be looked for
  } cases[] = {
      {"empty file", "", "truncated"},
      {"short header", good.substr(0, 20), "truncated"},
      {"short header with a bad magic number", std::string("\x00\x05\x16", 3), "truncated"},
      {"bad magic number", badMagic, "bad magic number"},
      {"bad version", badVersion, "bad version"},
      {"bad filler", badFiller, "bad filler"},
      {"magic checked before version", badBoth, "bad magic number"},
      {"entry table cut short", header(2) + entry(9, 50, 32) + std::string("\x00\x00\x00\x02\x00", 5), "truncated"},
      {"entry count far beyond the file", header(0xFFFF), "truncated"},
      {"Finder record of 31 bytes", header(1) + entry(9, 38, 31) + std::string(31, '\0'), "bad finder info", true},
      {"Finder record past the end", header(1) + entry(9, 38, 32) + std::string(20, '\0'), "truncated", true},
      {"Finder record offset far past the end", header(1) + entry(9, 0xFFFFFFF0, 32), "truncated", true},
      {"fork extending past the end", forkFile(record("", 0, 0), "fork").substr(0, 84), "truncated"},
      {"fork whose end wraps around 32 bits", header(1) + entry(2, 0x20, 0xFFFFFFF0), "truncated"},
  };
  // Written once, before the loop, so that reading it after a failure shows that an error on x
  // leaves the reading of other files intact.
  writeFile(full("sibling"), "x");
  writeFile(companion("sibling"), finderOnlyFile(record("TEXTttxt", 0, 0)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(full("x"), "data");
    writeFile(companion("x"), c.bytes);
    EXPECT_EQ(transientText([&] { info("x"); }), malformedText("x", c.reason));
    EXPECT_EQ(transientText([&] { Osx::openResourceIn(root, path("x")); }),
              c.inFinderRecord ? "No resource fork found" : malformedText("x", c.reason));
    // The damage stays with its own file.
    EXPECT_EQ(info("sibling").finderInfo, "FTEXTttxt");
  }
}

TEST_F(OsxTest, NoUsableCompanionMeansNoMetadata) {
  writeFile(full("f"), "data");
  EXPECT_EQ(info("f"), (Osx::OsxInfo{Osx::NoRess{}, "F"}));
  std::filesystem::create_directory(full("d"));
  EXPECT_EQ(info("d", FileKind::DIRECTORY), (Osx::OsxInfo{Osx::NoRess{}, "D"}));

  // A pipe, a directory or a link in the companion's place is not metadata, and the
  // pipe must not be opened in a way that waits for a writer.
  ASSERT_EQ(::mkfifo(companion("f").c_str(), 0600), 0);
  // A blocking open for reading would hang the test at this call, since nothing opens the pipe for
  // writing.
  EXPECT_EQ(info("f"), (Osx::OsxInfo{Osx::NoRess{}, "F"}));
  ::unlink(companion("f").c_str());
  std::filesystem::create_directory(companion("f"));
  EXPECT_EQ(info("f"), (Osx::OsxInfo{Osx::NoRess{}, "F"}));
  std::filesystem::remove(companion("f"));
  // The link's target is a well-formed companion with a type and creator. Following the link would
  // give "FTEXTttxt", so "F" shows that the link itself was turned down.
  writeFile(full("other"), finderOnlyFile(record("TEXTttxt", 0, 0)));
  std::filesystem::create_symlink(full("other"), companion("f"));
  EXPECT_EQ(info("f"), (Osx::OsxInfo{Osx::NoRess{}, "F"}));
}

TEST_F(OsxTest, MetadataOnlyForFilesAndDirectoriesWhenEnabled) {
  writeFile(full("f"), "data");
  writeFile(companion("f"), forkFile(record("TEXTttxt", 0, 0), "fork"));
  // This companion has no main file. The ABSENT kind passed below is enough to get an empty
  // result, although valid metadata lies on disk.
  writeFile(companion("gone"), forkFile(record("TEXTttxt", 0, 0), "fork"));
  EXPECT_EQ(info("f").finderInfo, "FTEXTttxt");
  // Links and absent files get an empty string, not a bare kind letter, so they can be told from
  // files and directories that merely have no metadata.
  EXPECT_EQ(info("f", FileKind::SYMLINK), (Osx::OsxInfo{Osx::NoRess{}, ""}));
  EXPECT_EQ(info("gone", FileKind::ABSENT), (Osx::OsxInfo{Osx::NoRess{}, ""}));
  // With the setting off the companion written above is ignored, and the result is the same as if
  // none existed.
  Osx::setRsrcEnabled(false);
  EXPECT_EQ(info("f"), (Osx::OsxInfo{Osx::NoRess{}, "F"}));
  EXPECT_EQ(info("f", FileKind::DIRECTORY), (Osx::OsxInfo{Osx::NoRess{}, "D"}));
}

TEST_F(OsxTest, WindowsHostsRecordTheChangeTimeInsteadOfTheInode) {
  writeFile(full("f"), "data");
  writeFile(companion("f"), forkFile(record("", 0, 0), "fork"));
  struct stat st;
  // Taken before the OS type is switched; nothing writes to the companion afterwards, so the times
  // still hold when info reads it.
  ASSERT_EQ(::stat(companion("f").c_str(), &st), 0);
  // The OS type is process-wide, so it is changed just around the call under test.
  Util::setOsType(Util::OsType::Win32);
  Osx::OsxInfo got = info("f");
  Util::setOsType(Util::OsType::Unix);
  Osx::ResourceInfo want = Osx::AppleDoubleRess{0, static_cast<double>(st.st_mtime), static_cast<double>(st.st_ctime),
                                                4, {companion("f"), 82}};
  EXPECT_EQ(got.resource, want) << Osx::resourceInfoToString(got.resource);
}

// ---------------------------------------------------------------- writing Finder information

TEST_F(OsxTest, SettingFinderInformationWithoutCompanion) {
  writeFile(full("f"), "data");
  std::filesystem::create_directory(full("d"));
  // A missing companion already reads back as the bare letter, so setting "F" or "D" has nothing
  // to store and creates no file.
  Osx::setFileInfos(root, path("f"), "F");
  Osx::setFileInfos(root, path("d"), "D");
  EXPECT_FALSE(std::filesystem::exists(companion("f")));
  EXPECT_FALSE(std::filesystem::exists(companion("d")));

  // The one flag byte given is the high one: \x40 is padded with a zero low byte to 0x4000, which
  // is what the expected record holds.
  Osx::setFileInfos(root, path("f"), "FTEXTttxt\x40");
  EXPECT_EQ(readFile(companion("f")), finderOnlyFile(record("TEXTttxt", 0x4000, 0)));
  struct stat st;
  ASSERT_EQ(::stat(companion("f").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions. A new companion is open to its
  // owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(info("f").finderInfo, "FTEXTttxt\x40");

  // Bytes 1-2 are the flags 0x4000 and bytes 3-4 the extended flags 0x0012. The type and creator
  // in a directory's new record stay zero.
  Osx::setFileInfos(root, path("d"), std::string("D\x40\x00\x00\x12", 5));
  EXPECT_EQ(readFile(companion("d")), finderOnlyFile(record("", 0x4000, 0x0012)));
  EXPECT_EQ(info("d", FileKind::DIRECTORY).finderInfo, std::string("D\x40\x00\x00\x12", 5));
}

TEST_F(OsxTest, SettingFinderInformationRewritesOnlyTheRecord) {
  writeFile(full("f"), "data");
  // The stored 0x0100 flag is expected to be gone afterwards: "FAPPLaaaa" carries no flag bytes,
  // and absent ones are written as zero.
  std::string rec = record("TEXTttxt", 0x0100, 0);
  rec[12] = '\x77';  // a byte outside the compact form: kept
  writeFile(companion("f"), forkFile(rec, "the fork"));
  Osx::setFileInfos(root, path("f"), "FAPPLaaaa");
  std::string want = record("APPLaaaa", 0, 0);
  want[12] = '\x77';
  EXPECT_EQ(readFile(companion("f")), forkFile(want, "the fork"));
  Osx::OsxInfo got = info("f");
  EXPECT_EQ(got.finderInfo, "FAPPLaaaa");
  EXPECT_EQ(Osx::resourceLength(got.resource), 8);

  // Setting the bare kind letter on an existing companion clears the fields.
  Osx::setFileInfos(root, path("f"), "F");
  EXPECT_EQ(info("f").finderInfo, "F");
  // The fork starts at byte 82 in this layout. Clearing the record must not move or shorten what
  // follows it.
  EXPECT_EQ(readFile(companion("f")).substr(82), "the fork");
}

TEST_F(OsxTest, SettingFinderInformationErrors) {
  writeFile(full("f"), "data");
  // Reading takes a missing Finder entry as a zero record, but writing cannot: the file has no
  // place reserved for the record, so the call must fail.
  writeFile(companion("f"), header(1) + entry(2, 38, 4) + "fork");
  EXPECT_EQ(transientText([&] { Osx::setFileInfos(root, path("f"), "FTEXTttxt"); }),
            "Unable to set the file type and creator: \nThe AppleDouble file '" + companion("f") +
                "' has no fileinfo entry.");
  // The length has to be exactly 32. The reading test covers 31 bytes; this covers one too many,
  // with the bytes really present so that "truncated" does not apply.
  writeFile(companion("f"), header(1) + entry(9, 38, 33) + std::string(33, '\0'));
  EXPECT_EQ(transientText([&] { Osx::setFileInfos(root, path("f"), "FTEXTttxt"); }), malformedText("f", "bad finder info"));
  // The text makes the file longer than the 26-byte header, so the length test passes and the
  // version, here " and", is the first field found wrong. Setting a bare "F" validates the
  // companion too.
  writeFile(companion("f"), magic + " and then garbage that is long enough");
  EXPECT_EQ(transientText([&] { Osx::setFileInfos(root, path("f"), "F"); }), malformedText("f", "bad version"));
  EXPECT_THROW(Osx::setFileInfos(root, path("f"), ""), Util::Fatal);
}

TEST_F(OsxTest, SettingFinderInformationNeverWritesThroughALink) {
  writeFile(full("f"), "data");
  // The target is a valid companion, so its content gives no reason to refuse; only the link can
  // cause the error.
  const std::string victim = finderOnlyFile(record("TEXTttxt", 0, 0));
  writeFile(full("victim"), victim);
  std::filesystem::create_symlink(full("victim"), companion("f"));
  std::string text = transientText([&] { Osx::setFileInfos(root, path("f"), "FAPPLaaaa"); });
  // Only the fixed first part is compared, since the rest of the text depends on the failing call.
  EXPECT_TRUE(Util::startsWith(text, "Error in setting file informations:\n")) << text;
  EXPECT_EQ(readFile(full("victim")), victim);
}

// ---------------------------------------------------------------- fork channels

TEST_F(OsxTest, ForkWrittenThenReadBack) {
  writeFile(full("f"), "data");
  // The explicit length keeps the inner zero byte: 8 + 1 + 5 + 1 = 15. The zero and the 0xff byte
  // show that the fork is treated as raw bytes, not text.
  const std::string fork = std::string("resource\0bytes\xff", 15);
  {
    // The length is passed before the data because it is stored in the entry table, ahead of the
    // fork. The descriptor must already stand at the fork's start, since the test writes the fork
    // and nothing else.
    Osx::Channel out = Osx::openResourceOut(root, path("f"), static_cast<Uutil::FileSize>(fork.size()));
    ASSERT_EQ(::write(out.fd(), fork.data(), fork.size()), static_cast<ssize_t>(fork.size()));
    out.close();
  }
  // Creating a companion for the fork also lays down a zero Finder record, so later Finder
  // information has a place to go.
  EXPECT_EQ(readFile(companion("f")), forkFile(std::string(32, '\0'), fork));
  struct stat st;
  ASSERT_EQ(::stat(companion("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  Osx::OsxInfo got = info("f");
  EXPECT_EQ(got.finderInfo, "F");
  Osx::ResourceInfo want = Osx::AppleDoubleRess{static_cast<std::int64_t>(st.st_ino), static_cast<double>(st.st_mtime), 0.0,
                                                15, {companion("f"), 82}};
  EXPECT_EQ(got.resource, want);

  Osx::Channel in = Osx::openResourceIn(root, path("f"));
  // Asking for ten bytes too many shows both ends: the channel starts at the fork, not at the
  // header, and the data stops with the fork because it is last in the file.
  EXPECT_EQ(readFd(in.fd(), fork.size() + 10), fork);
  // The fingerprint covers the fork's own bytes, so it does not depend on the header or the Finder
  // record around them.
  EXPECT_EQ(Osx::resourceFingerprint(root, path("f"), got), Fingerprint::ofString(fork));

  // Finder information set afterwards lands in the fork file's record.
  Osx::setFileInfos(root, path("f"), "FTEXTttxt");
  EXPECT_EQ(readFile(companion("f")), forkFile(record("TEXTttxt", 0, 0), fork));
}

TEST_F(OsxTest, ForkChannelErrors) {
  writeFile(full("f"), "data");
  EXPECT_EQ(transientText([&] { Osx::openResourceIn(root, path("f")); }), "No resource fork found");
  // A companion without a fork entry gives the same text as no companion at all.
  writeFile(companion("f"), finderOnlyFile(record("TEXTttxt", 0, 0)));
  EXPECT_EQ(transientText([&] { Osx::openResourceIn(root, path("f")); }), "No resource fork found");

  // The companion is created exclusively: an existing one is not overwritten.
  std::string text = transientText([&] { Osx::openResourceOut(root, path("f"), 4); });
  EXPECT_TRUE(Util::startsWith(text, "Error in writing resource fork:\n")) << text;
  EXPECT_EQ(readFile(companion("f")), finderOnlyFile(record("TEXTttxt", 0, 0)));

  writeFile(full("big"), "");
  // The entry has 32 bits for the length, at most 4294967295, and this asks for one more. The
  // check has to come before the file is created, or a useless companion would remain.
  text = transientText([&] { Osx::openResourceOut(root, path("big"), Uutil::FileSize{1} << 32); });
  EXPECT_NE(text.find("too large"), std::string::npos) << text;
  EXPECT_FALSE(std::filesystem::exists(companion("big")));
}

TEST_F(OsxTest, CompanionPaths) {
  // The prefix goes before the last component, with the directories kept. The two string cases
  // below cover a name right under the root and one without a slash.
  EXPECT_EQ(Osx::appleDoublePath(root, path("a/b/file.txt")), dir + "/a/b/._file.txt");
  EXPECT_EQ(Osx::appleDoublePath(root, path("f")), dir + "/._f");
  EXPECT_EQ(Osx::appleDoublePath(std::string("/x")), "/._x");
  EXPECT_EQ(Osx::appleDoublePath(std::string("x")), "._x");

  // Companions of nested paths sit beside their files.
  std::filesystem::create_directories(full("a/b"));
  writeFile(full("a/b/f"), "data");
  // Spelled out because the companion helper would put the prefix before the first directory.
  writeFile(full("a/b/._f"), finderOnlyFile(record("TEXTttxt", 0, 0)));
  EXPECT_EQ(info("a/b/f").finderInfo, "FTEXTttxt");
}

// ---------------------------------------------------------------- change detection and stamps

TEST(OsxResource, UnchangedVerdicts) {
  // Native forks carry just a length here, while companions carry an inode and times. That is why
  // the verdict on native forks leans on dataUnchanged and the verdict on companions does not.
  const Osx::ResourceInfo none = Osx::NoRess{};
  const Osx::ResourceInfo hfs5 = Osx::HfsRess{5}, hfs6 = Osx::HfsRess{6};
  const Osx::AppleDoubleRess ad{12, 1000.0, 0.0, 5, {"/r/._f", 82}};
  // Copies the base value before changing it, so a row differs from ad in exactly the fields its
  // lambda touches.
  auto with = [&](auto change) {
    Osx::AppleDoubleRess a = ad;
    change(a);
    return Osx::ResourceInfo{a};
  };
  struct Case {
    const char* name;
    Osx::ResourceInfo oldInfo, newInfo;
    // Without a start time the same-second check does not come into play. 1001.0 lies after the
    // companion's time of 1000.0, so that row may be answered at once.
    std::optional<double> startTime;
    bool dataUnchanged;
    bool expected;
  } cases[] = {
      {"none and none", none, none, std::nullopt, false, true},
      {"same companion", ad, ad, std::nullopt, false, true},
      {"same companion, later start", ad, ad, 1001.0, true, true},
      {"location and length do not count", ad, with([](auto& a) { a.length = 9; a.location.offset = 0; }), std::nullopt, true, true},
      {"other inode", ad, with([](auto& a) { a.inode = 13; }), std::nullopt, true, false},
      {"other time", ad, with([](auto& a) { a.modTime = 1000.5; }), std::nullopt, true, false},
      {"other change time", ad, with([](auto& a) { a.changeTime = 1.0; }), std::nullopt, true, false},
      {"native, data unchanged", hfs5, hfs5, std::nullopt, true, true},
      {"native, data changed", hfs5, hfs5, std::nullopt, false, false},
      {"native, other length", hfs5, hfs6, std::nullopt, true, false},
      {"fork appeared", none, ad, std::nullopt, true, false},
      {"fork vanished", ad, none, std::nullopt, true, false},
      {"native and companion", hfs5, ad, std::nullopt, true, false},
      {"none and native", none, hfs5, std::nullopt, true, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Osx::resourceUnchanged(c.oldInfo, c.newInfo, c.startTime, c.dataUnchanged), c.expected) << c.name;
}

TEST(OsxResource, CompanionChangedInTheCheckedSecondIsNotTrusted) {
  // Start time and modification time fall in the same second. With whole-second times, a write
  // later in that second would leave equal stamps, so equality proves nothing.
  const Osx::ResourceInfo ad = Osx::AppleDoubleRess{12, 1000.0, 0.0, 5, {"/r/._f", 82}};
  auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(Osx::resourceUnchanged(ad, ad, 1000.0, true));
  // The call is also expected to wait about a second before it answers. The steady clock is not
  // affected by clock adjustments, and 990 ms leaves a little room for rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(990));
}

TEST_F(OsxTest, RewrittenCompanionIsNoticed) {
  writeFile(full("f"), "data");
  writeFile(companion("f"), forkFile(record("", 0, 0), "one"));
  Osx::ResourceInfo before = info("f").resource;
  // Control step: reading the untouched companion twice must give "unchanged", or the verdict
  // after the rename would mean nothing.
  EXPECT_TRUE(Osx::resourceUnchanged(before, info("f").resource, std::nullopt, true));
  // Replaced the way a copy replaces files: a new file renamed into place.
  writeFile(full("tmp"), forkFile(record("", 0, 0), "two"));
  // Both companions have the same size and may share a second. They exist side by side until the
  // rename, so their inodes must differ, and that is what gives the change away.
  ASSERT_EQ(::rename(full("tmp").c_str(), companion("f").c_str()), 0);
  EXPECT_FALSE(Osx::resourceUnchanged(before, info("f").resource, std::nullopt, true));
}

TEST(OsxResource, StampsLengthsAndTexts) {
  // The fractions .5 and .25 are exact in binary, so the comparisons and the printed text below
  // need no tolerance.
  const Osx::AppleDoubleRess ad{12, 1000.5, 2.25, 5, {"/r/._f", 82}};
  EXPECT_EQ(Osx::resourceStamp(Osx::OsxInfo{Osx::NoRess{}, "F"}), Osx::ResourceStamp{Osx::NoRess{}});
  EXPECT_EQ(Osx::resourceStamp(Osx::OsxInfo{Osx::HfsRess{7}, "F"}), Osx::ResourceStamp{Osx::HfsRess{7}});
  // The stamp keeps the inode, both times and the length but drops the location, so it does not
  // tie the fork to a path.
  EXPECT_EQ(Osx::resourceStamp(Osx::OsxInfo{ad, "F"}),
            Osx::ResourceStamp{(Osx::AppleDoubleStamp{12, 1000.5, 2.25, 5, {}})});

  EXPECT_EQ(Osx::resourceLength(Osx::ResourceInfo{Osx::NoRess{}}), 0);
  EXPECT_EQ(Osx::resourceLength(Osx::ResourceInfo{Osx::HfsRess{7}}), 7);
  EXPECT_EQ(Osx::resourceLength(Osx::ResourceInfo{ad}), 5);
  EXPECT_EQ(Osx::resourceLength(Osx::ResourceStamp{Osx::NoRess{}}), 0);
  // A native length is not bound by the 32-bit field of a companion; 2^40 must come through
  // without narrowing.
  EXPECT_EQ(Osx::resourceLength(Osx::ResourceStamp{Osx::HfsRess{Uutil::FileSize{1} << 40}}), Uutil::FileSize{1} << 40);
  EXPECT_EQ(Osx::resourceLength(Osx::resourceStamp(Osx::ResourceInfo{ad})), 5);

  EXPECT_EQ(Osx::resourceInfoToString(Osx::NoRess{}), "NoRess");
  EXPECT_EQ(Osx::resourceInfoToString(Osx::HfsRess{7}), "Hfs(7)");
  // A companion is printed with the same "Hfs" prefix as a native fork; the four values instead of
  // one tell them apart. The location is not part of the text.
  EXPECT_EQ(Osx::resourceInfoToString(ad), "Hfs(12,1000.500000,2.250000,5)");

  // Without a fork the dummy fingerprint is returned whatever the path names, so no file has to be
  // set up for this case.
  EXPECT_EQ(Osx::resourceFingerprint(Fspath::localString2fspath("/"), Path::fromString("nothing"),
                                     Osx::OsxInfo{Osx::NoRess{}, "F"}),
            Fingerprint::dummy);
}

}  // namespace

namespace {

// Native forks do not exist on this host: asking for one is an ordinary transient
// error naming the unimplemented call, never a crash or a read of some other file.
TEST_F(OsxTest, NativeForkOnThisHostReportsAnUnimplementedCall) {
  writeFile(full("f"), "data");
  // The HfsRess value alone sends the digest to the native path, even though this host is not a
  // Mac. The expected text has the context with the path, then the system message, then the
  // failing call.
  std::string text = transientText(
      [&] { Osx::resourceFingerprint(root, path("f"), Osx::OsxInfo{Osx::HfsRess{4}, "F"}); });
  EXPECT_EQ(text, "Error in digesting " + full("f") + "/..namedfork/rsrc:\n" + Util::systemMessage(ENOSYS) +
                      " [open(" + full("f") + "/..namedfork/rsrc)]");
}

}  // namespace
