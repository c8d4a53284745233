// Reading archive files back: what the writer can produce loads, and damaged or
// hostile files are refused as damaged archives without crashing or growing unbounded.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "archive/ArchiveValues.h"
#include "archive/Common.h"
#include "archive/Update.h"
#include "paths/PathsTestSupport.h"
#include "fs/Os.h"
#include "paths/Case.h"
#include "remote/Marshal.h"
#include "startup/Prefs.h"
#include "startup/Util.h"
#include "support/TestSupport.h"

namespace {

using namespace ArchiveValues;
using Common::Archive;
using Update::ArchiveKind;

const std::string damagedPrefix = "Archive file seems damaged (";
const std::string damagedSuffix = "): throw away archives on both machines and try again";

std::string damaged(const std::string& why) { return damagedPrefix + why + damagedSuffix; }

// A chain of `depth` directories named d with a file at the bottom.
Archive chain(int depth) {
  Archive a = file(1, 'z');
  for (int i = 0; i < depth; ++i) a = dir({{"d", std::move(a)}});
  return a;
}

int chainDepth(const Archive& a) {
  int depth = 0;
  for (const Archive* p = &a; const auto* d = std::get_if<Common::ArchiveDir>(p); ++depth) {
    if (d->children.size() != 1) return -1;
    p = &d->children.begin()->second;
  }
  return depth;
}

// The children of one directory, stored exactly as listed (the writer's own shape is
// balanced; other writers may store any shape, and damaged files any order).
enum class Shape { LeaningRight, LeaningLeft };

void writeChildren(Marshal::Writer& w, const std::vector<std::pair<std::string, Archive>>& entries, Shape shape) {
  size_t n = entries.size();
  if (shape == Shape::LeaningRight) {
    // Each node holds the next entries in its right subtree.
    for (const auto& [name, a] : entries) {
      w.writeBlockHeader(0, 5);
      w.writeInt(0);
      Marshal::writeValue(w, Name::fromString(name));
      Marshal::writeValue(w, a);
    }
    w.writeInt(0);
    for (size_t i = 0; i < n; ++i) w.writeInt(static_cast<int>(i + 1));
  } else {
    // Each node holds the entries before it in its left subtree.
    for (size_t i = 0; i < n; ++i) w.writeBlockHeader(0, 5);
    w.writeInt(0);
    for (size_t i = 0; i < n; ++i) {
      Marshal::writeValue(w, Name::fromString(entries[i].first));
      Marshal::writeValue(w, entries[i].second);
      w.writeInt(0);
      w.writeInt(static_cast<int>(i + 1));
    }
  }
}

// The encoded (archive, checksum, magic) triple of a root directory whose children are
// stored as given.
std::string encodedRoot(const std::vector<std::pair<std::string, Archive>>& entries, Shape shape) {
  Marshal::Writer w(false);
  w.writeBlockHeader(0, 3);
  w.writeBlockHeader(0, 2);  // ArchiveDir: the first alternative with data
  Marshal::writeValue(w, props(0));
  writeChildren(w, entries, shape);
  w.writeInt(0);
  Marshal::writeValue(w, std::string("magic"));
  return w.finish();
}

class ArchiveReading : public ::testing::Test {
 protected:
  void SetUp() override {
    Os::createProgramDir();
    Update::rootsName.set("//h//one, //h//two");
    Update::resetTables();
  }
  void TearDown() override {
    Update::resetTables();
    unlink(mainFile().str().c_str());
  }
  Fspath::Fspath mainFile() { return Update::archivePath(root, ArchiveKind::MainFile); }
  std::string thisRoot() { return Update::thisRootName(root); }
  // An archive file with our three lines and the given encoded value.
  void writeRaw(const std::string& value) {
    TestSupport::writeFile(mainFile().str(), Update::formatHeader() + "\nArchive for root " + thisRoot() +
                                           " synchronizing roots //h//one, //h//two\nWritten at now\n" + value);
  }
  std::optional<Update::ArchiveContents> read() { return Update::readArchiveFile(mainFile(), thisRoot()); }
  std::string readError() {
    try {
      read();
    } catch (const Util::Fatal& e) {
      return e.text();
    }
    return "(no error)";
  }

  TestSupport::TempDir dirOfRoot;
  Fspath::Fspath root = Fspath::localString2fspath(dirOfRoot.path());
};

// ---------------------------------------------------------------- depth

TEST(ArchiveValuesOnTheWire, UpdateItemsOfTheDeepestTreeTravel) {
  Common::UpdateItem u = fileChange(1, 'a', Common::WasAbsent{});
  for (int i = 0; i < Marshal::maxDirectoryDepth; ++i) {
    Common::ContentDir d{props(0), {{nm("d"), std::move(u)}}, Common::PropsChange::PropsKept, false};
    u = Common::Change{std::move(d), Common::WasAbsent{}};
  }
  EXPECT_EQ(Marshal::decode<Common::UpdateItem>(Marshal::encode(u)), u);
}

TEST_F(ArchiveReading, TheDeepestTreeTheWriterWritesLoads) {
  for (int depth : {1400, Marshal::maxDirectoryDepth}) {
    Archive a = chain(depth);
    Update::writeArchiveFile(mainFile(), thisRoot(), {a, Common::checksum(a), "m"});
    auto back = read();
    ASSERT_TRUE(back) << depth;
    EXPECT_EQ(chainDepth(back->archive), depth);
    EXPECT_EQ(Common::checksum(back->archive), Common::checksum(a));
  }
}

// An archive of some megabytes leaves the writer in several pieces; the file holds the
// same bytes as one encoding, header in its place, and loads as the archive written.
TEST_F(ArchiveReading, AnArchiveWrittenInPiecesIsTheOneEncoding) {
  std::vector<std::pair<std::string, Archive>> dirs;
  for (int d = 0; d < 40; ++d) {
    std::vector<std::pair<std::string, Archive>> files;
    for (int f = 0; f < 1000; ++f) files.emplace_back(Util::format("f%04d", f), file(f, static_cast<char>('a' + f % 26)));
    dirs.emplace_back(Util::format("d%02d", d), dir(std::move(files)));
  }
  Archive a = dir(std::move(dirs));
  const std::string magic = "m";
  Update::writeArchiveFile(mainFile(), thisRoot(), {a, Common::checksum(a), magic});

  std::string bytes = TestSupport::readFile(mainFile().str());
  std::string encoded = Marshal::encode(std::tuple<const Archive&, int, const std::string&>(a, Common::checksum(a), magic));
  ASSERT_GT(encoded.size(), size_t{2} << 20);  // more than two pieces
  ASSERT_GT(bytes.size(), encoded.size());
  EXPECT_TRUE(bytes.substr(bytes.size() - encoded.size()) == encoded);
  auto back = read();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->archive, a);
  EXPECT_EQ(back->checksum, Common::checksum(a));
}

TEST_F(ArchiveReading, MapsOfAnyShapeLoadWhateverTheirHeight) {
  std::vector<std::pair<std::string, Archive>> entries;
  for (int i = 0; i < 5000; ++i) entries.emplace_back(Util::format("k%05d", i), file(i, 'a'));
  for (Shape shape : {Shape::LeaningRight, Shape::LeaningLeft}) {
    writeRaw(encodedRoot(entries, shape));
    auto back = read();
    ASSERT_TRUE(back);
    const auto& d = std::get<Common::ArchiveDir>(back->archive);
    ASSERT_EQ(d.children.size(), entries.size());
    size_t i = 0;
    for (const auto& [name, a] : d.children) {
      EXPECT_EQ(name.str(), entries[i].first);
      EXPECT_EQ(a, entries[i].second);
      ++i;
    }
    // Rebuilt balanced in memory, whatever shape it was stored in.
    EXPECT_LE(d.children.height(), 14);
  }
}

}  // namespace

namespace {

// ---------------------------------------------------------------- order of children

std::string decodeError(const std::string& bytes) {
  try {
    Marshal::decode<Archive>(bytes);
  } catch (const Util::Fatal& e) {
    return e.text();
  }
  return "(no error)";
}

// A directory whose children map is stored with the entries in the order given.
Archive storedAs(std::vector<std::pair<std::string, Archive>> entries) {
  std::vector<Common::ArchiveChildren::Entry> e;
  for (auto& [n, a] : entries) e.emplace_back(nm(n), std::move(a));
  return Common::ArchiveDir{props(0), Common::ArchiveChildren::fromSequenceUnchecked(std::move(e))};
}

TEST(ArchiveChildrenReading, DisorderIsDamageNamingTheDirectory) {
  PathsTest::CaseGuard sensitive(false);
  const struct {
    const char* what;
    Archive stored;
    std::string error;
  } cases[] = {
      {"root out of order", storedAs({{"b", file(1)}, {"a", file(2)}}),
       "Corrupted archive: the files are not correctely ordered in directory /"},
      {"repeated name", dir({{"d", storedAs({{"x", file(1)}, {"x", symlink("t")}})}}),
       "Corrupted archive: the file x occurs twice in path /d"},
      {"deep down", dir({{"top", dir({{"sub", storedAs({{"a", file(1)}, {"z", file(1)}, {"y", file(1)}})}})}}),
       "Corrupted archive: the files are not correctely ordered in directory /top/sub"},
      // In order for neither case mode: B, a is byte order; a, B, A is in no order.
      {"no case mode", storedAs({{"a", file(1)}, {"B", file(1)}, {"A", file(1)}}),
       "Corrupted archive: the files are not correctely ordered in directory /"},
  };
  for (const auto& c : cases) { EXPECT_EQ(decodeError(Marshal::encode(c.stored)), c.error) << c.what; }
}

TEST(ArchiveChildrenReading, ChildrenOfTheOtherCaseModeAreSortedAgain) {
  auto names = [](const Archive& a) {
    std::vector<std::string> out;
    for (const auto& [n, child] : std::get<Common::ArchiveDir>(a).children) out.push_back(n.str());
    return out;
  };
  Archive bytewise = storedAs({{"B", file(1)}, {"README", file(2)}, {"a", file(3)}, {"readme", file(4)}});
  Archive caseless = storedAs({{"a", file(3)}, {"B", file(1)}, {"c", dir({{"Y", file(5)}, {"x", file(6)}})}});
  {
    PathsTest::CaseGuard insensitive(true);
    // README and readme become one name: neither entry can stand for it, so both go.
    Archive back = Marshal::decode<Archive>(Marshal::encode(bytewise));
    EXPECT_EQ(names(back), (std::vector<std::string>{"a", "B"}));
    EXPECT_EQ(std::get<Common::ArchiveDir>(back).children.get(nm("b")), file(1));
    EXPECT_NO_THROW(Common::checksum(back));
  }
  {
    PathsTest::CaseGuard sensitive(false);
    Archive back = Marshal::decode<Archive>(Marshal::encode(caseless));
    EXPECT_EQ(names(back), (std::vector<std::string>{"B", "a", "c"}));
    const Archive& c = *std::get<Common::ArchiveDir>(back).children.find(nm("c"));
    EXPECT_EQ(names(c), (std::vector<std::string>{"Y", "x"}));
    EXPECT_NO_THROW(Common::checksum(back));
  }
}

TEST_F(ArchiveReading, ADisorderedArchiveFileIsDamagedWhenRead) {
  PathsTest::CaseGuard sensitive(false);
  Archive a = dir({{"d", storedAs({{"y", file(1)}, {"x", file(2)}})}});
  Update::writeArchiveFile(mainFile(), thisRoot(), {a, 0, "m"});
  EXPECT_EQ(readError(), damaged("Corrupted archive: the files are not correctely ordered in directory /d"));
}

// ---------------------------------------------------------------- bounded input

TEST_F(ArchiveReading, OnlyARegularFileIsRead) {
  std::string name = mainFile().str();
  std::string notRegular = "Error in loading archive:\n" + name + " is not a regular file: move it away and try again";
  // Each of these would block or never end if it were read like a file.
  const struct {
    const char* what;
    std::function<int()> make;
  } cases[] = {
      {"link to an endless device", [&] { return symlink("/dev/zero", name.c_str()); }},
      {"named pipe", [&] { return mkfifo(name.c_str(), 0600); }},
      {"directory", [&] { return mkdir(name.c_str(), 0700); }},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.make(), 0) << c.what;
    EXPECT_EQ(readError(), notRegular) << c.what;
    ASSERT_EQ(remove(name.c_str()), 0) << c.what;
  }
  // A link to a real archive file is an archive file.
  Archive a = chain(2);
  std::string target = dirOfRoot / "elsewhere";
  Update::writeArchiveFile(Fspath::localString2fspath(target), thisRoot(), {a, Common::checksum(a), "m"});
  ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);
  auto back = read();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->archive, a);
}

TEST_F(ArchiveReading, SharedValuesAreRefused) {
  Archive a = chain(3);
  std::tuple<Archive, int, std::string> triple{a, Common::checksum(a), "m"};
  writeRaw(Marshal::encode(triple, true));
  EXPECT_EQ(readError(), damaged("input_value: shared values are not allowed here"));
  // What the writer writes has none.
  writeRaw(Marshal::encode(triple, false));
  EXPECT_TRUE(read());
}

TEST_F(ArchiveReading, TimesThatAreNoSecondsAreDamage) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  for (double t : {nan, inf, -inf, 1e19, -1e19, 0x1p62, -0x1p62}) {
    for (const Archive& a : {dir({{"f", file(1, 'a', t)}}), dir({{"d", dir({}, t)}})}) {
      Update::writeArchiveFile(mainFile(), thisRoot(), {a, 0, "m"});
      EXPECT_EQ(readError(), damaged("input_value: modification time out of range")) << t;
    }
    // The other host's values are read the same way.
    Props::Props p = props(1, t);
    EXPECT_THROW(Marshal::decode<Props::Props>(Marshal::encode(p)), Util::Fatal) << t;
  }
  for (double t : {0.0, -1.5, 1.7e9, 4e18, -4e18}) {
    Archive a = dir({{"f", file(1, 'a', t)}});
    Update::writeArchiveFile(mainFile(), thisRoot(), {a, Common::checksum(a), "m"});
    auto back = read();
    ASSERT_TRUE(back) << t;
    EXPECT_EQ(back->archive, a) << t;
  }
}

}  // namespace
