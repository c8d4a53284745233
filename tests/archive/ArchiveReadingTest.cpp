// Reading archive files back: what the writer can produce loads, and damaged or
// hostile files are refused as damaged archives without crashing or growing unbounded.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "archive/ArchiveValues.h"
#include "archive/Common.h"
#include "archive/Update.h"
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
    Common::ContentDir d{props(0), {}, Common::PropsChange::PropsKept, false};
    d.children.emplace_back(nm("d"), std::move(u));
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
