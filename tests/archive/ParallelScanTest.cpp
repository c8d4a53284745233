// Two replicas scanned at once (findLocalPair) give what one scan after the other gives:
// the items, the refreshed archives and the copy hints, over generated trees.
#include <algorithm>
#include <random>
#include <tuple>
#include <string>
#include <vector>

#include "archive/Common.h"
#include "archive/Update.h"
#include "fs/Fingerprint.h"
#include "paths/Case.h"
#include "paths/Pred.h"
#include "propagation/Xferhint.h"
#include "startup/Globals.h"
#include "startup/Util.h"
#include "support/TestSupport.h"
#include "UpdateTestSupport.h"

namespace {

using namespace UpdateTest;
using Common::Archive;
using Common::UpdateItem;

// Few contents, so that the same file turns up in both replicas and the order in which
// the scans record their copy hints decides which location a hint names.
const std::vector<std::string> contents = {"", "a", "bb", "same in both", "0123456789", std::string(5000, 'z')};

class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  // A tree of directories, files, links, ignored names and an immutable directory.
  void build(Replica& r, const std::string& dir, int depth) {
    int entries = pick(2, 6);
    for (int i = 0; i < entries; ++i) {
      std::string p = (dir.empty() ? "" : dir + "/") + nameFor(i);
      int kind = pick(0, 9);
      if (kind < 5 || depth == 0) {
        r.file(p, content(), oldTime + pick(0, 3));
      } else if (kind < 7) {
        r.dir(p);
        build(r, p, depth - 1);
      } else if (kind == 7) {
        r.link(p, "to " + content().substr(0, 4));
      } else {
        r.file(p + ".tmp", content());
      }
    }
    if (depth == 2) {
      r.dir(join(dir, "imm"));
      for (int i = 0; i < 3; ++i) r.file(join(dir, "imm/m" + std::to_string(i)), content());
    }
  }

  // Edits made in one replica since its archive was taken.
  void change(Replica& r, const std::vector<std::string>& files) {
    for (const std::string& f : files) {
      switch (pick(0, 7)) {
        case 0: r.file(f, content() + "+", oldTime + 7); break;         // new data
        case 1: r.remove(f); break;                                      // deleted
        case 2: r.chmod(f, 0600); break;                                 // permissions only
        case 3: r.file(f + "-new", content()); break;                    // a new neighbour
        case 4: r.remove(f), r.dir(f), r.file(f + "/inside", content()); break;  // a file became a directory
        default: break;                                                  // unchanged
      }
    }
  }

  std::string content() { return contents[pick(0, static_cast<int>(contents.size()) - 1)]; }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  static std::string join(const std::string& dir, const std::string& n) { return dir.empty() ? n : dir + "/" + n; }
  std::string nameFor(int i) { return std::string(1, static_cast<char>('a' + i)) + std::to_string(pick(0, 99)); }

  std::mt19937 rng_;
};

struct Outcome {
  std::vector<UpdateItem> first, second;
  Archive firstArchive, secondArchive;
  std::vector<std::string> hints;  // where the copy hint of each content points
};

std::string rootName(const Replica& r) { return Update::thisRootName(r.root()); }

// Two replicas of this host, and the two ways of scanning them.
struct Pair {
  Replica one, two;

  // Gives each replica the archive a successful run over its present state leaves.
  void synchronize() {
    for (Replica* r : {&one, &two}) {
      Update::setArchive(rootName(*r), Common::NoArchive{});
      UpdateItem item = Update::findLocal(r->root(), {Path::empty()}).at(0);
      Update::setArchive(rootName(*r), afterRun(item, Common::NoArchive{}));
    }
  }

  // The outcome of one way of scanning; the archives are put back as they were.
  template <class Find>
  Outcome scanWith(const std::vector<Path::Path>& paths, Find find) {
    Archive a = Update::getArchive(rootName(one)), b = Update::getArchive(rootName(two));
    Outcome out;
    std::tie(out.first, out.second) = find(paths);
    out.firstArchive = Update::getArchive(rootName(one));
    out.secondArchive = Update::getArchive(rootName(two));
    for (const std::string& c : contents) {
      auto hint = Xferhint::lookup({Fingerprint::ofString(c), Fingerprint::dummy});
      out.hints.push_back(hint ? hint->first.str() + " " + Path::toString(hint->second) : "none");
    }
    Update::setArchive(rootName(one), a);
    Update::setArchive(rootName(two), b);
    return out;
  }
  Outcome oneAfterTheOther(const std::vector<Path::Path>& paths) {
    return scanWith(paths, [&](const std::vector<Path::Path>& p) {
      auto first = Update::findLocal(one.root(), p);
      return std::pair(first, Update::findLocal(two.root(), p));
    });
  }
  Outcome atOnce(const std::vector<Path::Path>& paths) {
    return scanWith(paths,
                    [&](const std::vector<Path::Path>& p) { return Update::findLocalPair(one.root(), two.root(), p); });
  }
  // The text of the Transient error of f, "" when there is none.
  template <class F>
  static std::string failure(F f) {
    try {
      f();
    } catch (const Util::Transient& e) {
      return e.text();
    }
    return "";
  }
};

class ParallelScan : public ::testing::Test {
 protected:
  void SetUp() override {
    Util::setOsType(Util::OsType::Unix);
    Update::fastcheck.set("default");
    Update::resetTables();
    Pred::preference(Globals::ignore).set(Prefs::StringList{"Name *.tmp"});
    Pred::preference(Update::immutable).set(Prefs::StringList{"Path imm", "Name imm"});
  }
  void TearDown() override {
    Pred::preference(Globals::ignore).set(Prefs::StringList{});
    Pred::preference(Update::immutable).set(Prefs::StringList{});
    Case::someHostIsInsensitive.set(false);
    Update::resetTables();
  }
};

TEST_F(ParallelScan, BothAtOnceEqualOneAfterTheOtherOverGeneratedTrees) {
  const std::vector<std::vector<Path::Path>> restrictions = {
      {Path::empty()},
      {path("a0"), path("b1/c2"), path("not/there"), path("imm")},
  };
  for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Pair pair;
    // The same tree on both sides, then edits of its own on each.
    for (Replica* r : {&pair.one, &pair.two}) {
      Generator g(seed);
      g.build(*r, "", 2);
    }
    pair.synchronize();
    Generator edits(seed * 7919);
    edits.change(pair.one, filesOf(Update::getArchive(rootName(pair.one))));
    edits.change(pair.two, filesOf(Update::getArchive(rootName(pair.two))));
    pair.two.dir("fresh");
    edits.build(pair.two, "fresh", 0);
    for (const auto& paths : restrictions) {
      Outcome expected = pair.oneAfterTheOther(paths);
      Outcome got = pair.atOnce(paths);
      EXPECT_EQ(got.first, expected.first);
      EXPECT_EQ(got.second, expected.second);
      EXPECT_EQ(got.firstArchive, expected.firstArchive);
      EXPECT_EQ(got.secondArchive, expected.secondArchive);
      EXPECT_EQ(got.hints, expected.hints);
    }
    // A content found in both replicas is hinted where the second scan found it.
    Outcome whole = pair.atOnce({Path::empty()});
    EXPECT_EQ(whole.hints[3].rfind(pair.two.root().str() + " ", 0), 0u) << whole.hints[3];
  }
}

// A path that the case rule makes ambiguous fails that replica's find: the other
// replica's find still stores its archive, and the pair fails as the sequence does.
TEST_F(ParallelScan, AFailingReplicaFailsThePairAsItFailsTheSequence) {
  Case::someHostIsInsensitive.set(true);
  struct Row {
    bool firstFails, secondFails;
  };
  for (const Row& row : std::vector<Row>{{true, false}, {false, true}, {true, true}}) {
    SCOPED_TRACE(std::string(row.firstFails ? "first fails " : "") + (row.secondFails ? "second fails" : ""));
    Pair pair;
    for (Replica* r : {&pair.one, &pair.two}) {
      r->dir("d");
      r->file("d/f", "x");
      if (r == &pair.one ? row.firstFails : row.secondFails) r->dir("D");
    }
    const std::vector<Path::Path> paths = {path("d/f")};
    for (Replica* r : {&pair.one, &pair.two}) Update::setArchive(rootName(*r), Common::NoArchive{});
    std::string sequential = Pair::failure([&] { Update::findLocal(pair.one.root(), paths); });
    std::string secondAlone = Pair::failure([&] { Update::findLocal(pair.two.root(), paths); });
    if (sequential.empty()) sequential = secondAlone;
    const Archive first = Update::getArchive(rootName(pair.one)), second = Update::getArchive(rootName(pair.two));
    for (Replica* r : {&pair.one, &pair.two}) Update::setArchive(rootName(*r), Common::NoArchive{});

    std::string text = Pair::failure([&] { Update::findLocalPair(pair.one.root(), pair.two.root(), paths); });
    EXPECT_EQ(text, "The path d/f is ambiguous");
    EXPECT_EQ(text, sequential);
    EXPECT_EQ(Update::getArchive(rootName(pair.one)), first);
    EXPECT_EQ(Update::getArchive(rootName(pair.two)), second);
    if (!row.firstFails) {
      EXPECT_NE(first, Archive(Common::NoArchive{}));
    }
    if (!row.secondFails) {
      EXPECT_NE(second, Archive(Common::NoArchive{}));
    }
  }
}

}  // namespace
