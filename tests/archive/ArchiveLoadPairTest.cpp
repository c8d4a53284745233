// Two roots' archives loaded side by side (loadArchiveLocalPair) give what one load after
// the other gives: the results, the archives in memory, the warnings and the error,
// over every pair of states an archive file can be in.
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/Common.h"
#include "archive/Lock.h"
#include "archive/Update.h"
#include "fs/Os.h"
#include "startup/Util.h"
#include "support/TestSupport.h"
#include "UpdateTestSupport.h"

namespace {

using namespace UpdateTest;
using Common::Archive;
using Update::ArchiveKind;
using Result = std::optional<std::pair<int, std::string>>;

enum class State { Good, Missing, Foreign, Damaged, NewFileBeside, Locked };
const State allStates[] = {State::Good,    State::Missing,       State::Foreign,
                           State::Damaged, State::NewFileBeside, State::Locked};
const char* nameOf(State s) {
  switch (s) {
    case State::Good: return "good";
    case State::Missing: return "missing";
    case State::Foreign: return "foreign";
    case State::Damaged: return "damaged";
    case State::NewFileBeside: return "new file beside";
    case State::Locked: return "locked";
  }
  return "?";
}

struct Outcome {
  std::vector<Result> results;
  std::string error;  // the Fatal error's text, "" when none
  std::vector<std::string> warnings;
  std::vector<std::optional<Archive>> tables;  // each root's archive in memory, none when not loaded
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

std::string describe(const Outcome& o) {
  std::string out = "error '" + o.error + "'";
  for (const Result& r : o.results) out += r ? " (" + std::to_string(r->first) + ", " + r->second + ")" : " none";
  for (const std::string& w : o.warnings) out += " warning '" + w.substr(0, 30) + "'";
  for (const auto& t : o.tables) out += t ? " loaded" : " not loaded";
  return out;
}

class ArchiveLoadPair : public ::testing::Test {
 protected:
  void SetUp() override {
    Os::createProgramDir();
    Update::rootsName.set("//h//one, //h//two");
    Util::setOsType(Util::OsType::Unix);
    Update::resetTables();
  }
  void TearDown() override {
    Update::resetTables();
    for (const Replica* r : {&one, &two})
      for (ArchiveKind k : {ArchiveKind::MainFile, ArchiveKind::NewFile, ArchiveKind::LockFile})
        unlink(Update::archivePath(r->root(), k).str().c_str());
  }

  static std::string file(const Replica& r, ArchiveKind k) { return Update::archivePath(r.root(), k).str(); }
  static std::string rootName(const Replica& r) { return Update::thisRootName(r.root()); }

  // Each root's archive holds a tree of its own, so that a mix-up shows.
  void put(const Replica& r, State s, const std::string& magic) {
    for (ArchiveKind k : {ArchiveKind::MainFile, ArchiveKind::NewFile, ArchiveKind::LockFile})
      unlink(file(r, k).c_str());
    Archive a = Common::ArchiveDir{Props::dummy, Common::ArchiveChildren::fromSorted(
                                                     {{Name::fromString(magic), Common::ArchiveSymlink{magic}}})};
    if (s != State::Missing)
      Update::writeArchiveFile(Update::archivePath(r.root(), ArchiveKind::MainFile), rootName(r),
                               {a, Common::checksum(a), magic});
    if (s == State::Foreign) TestSupport::writeFile(file(r, ArchiveKind::MainFile), "Duplia archive format 1\nx\n");
    if (s == State::Damaged) {
      std::string good = TestSupport::readFile(file(r, ArchiveKind::MainFile));
      TestSupport::writeFile(file(r, ArchiveKind::MainFile), good.substr(0, good.size() - 5));
    }
    if (s == State::NewFileBeside) TestSupport::writeFile(file(r, ArchiveKind::NewFile), "");
    if (s == State::Locked) {
      ASSERT_TRUE(Lock::acquire(Update::archivePath(r.root(), ArchiveKind::LockFile)));
    }
  }

  // Loads twice, as a run and the one after it in the same process do: the second
  // optimistic load finds the archives in memory current.
  template <class Load>
  Outcome loadWith(bool optimistic, Load load) {
    Update::resetTables();
    Outcome out;
    {
      Util::Restorer restore = Util::saveHooks();
      Util::setWarningHook([&](const std::string& w) { out.warnings.push_back(w); });
      out.error = TestSupport::fatalText([&] {
        for (int round = 0; round < 2; ++round)
          for (Result& r : load(optimistic)) out.results.push_back(std::move(r));
      });
      restore();
    }
    if (out.error == "(no error)") out.error.clear();
    for (const Replica* r : {&one, &two})
      out.tables.push_back(Update::hasArchive(rootName(*r)) ? std::optional(Update::getArchive(rootName(*r)))
                                                            : std::nullopt);
    return out;
  }
  std::vector<Result> oneAfterTheOther(bool optimistic) {
    Result first = Update::loadArchiveLocal(one.root(), optimistic);
    return {first, Update::loadArchiveLocal(two.root(), optimistic)};
  }
  std::vector<Result> sideBySide(bool optimistic) {
    auto [first, second] = Update::loadArchiveLocalPair(one.root(), two.root(), optimistic);
    return {first, second};
  }

  Replica one, two;
};

TEST_F(ArchiveLoadPair, SideBySideEqualsOneAfterTheOtherForEveryPairOfStates) {
  for (bool optimistic : {true, false})
    for (State a : allStates)
      for (State b : allStates) {
        SCOPED_TRACE(std::string(optimistic ? "optimistic, " : "full, ") + nameOf(a) + " and " + nameOf(b));
        put(one, a, "first");
        put(two, b, "second");
        Outcome expected = loadWith(optimistic, [&](bool o) { return oneAfterTheOther(o); });
        Outcome got = loadWith(optimistic, [&](bool o) { return sideBySide(o); });
        EXPECT_EQ(got, expected) << "side by side: " << describe(got) << "\none after the other: " << describe(expected);
      }
}

// The pair's answers in the plain cases, so that the comparison above cannot pass by
// both ways doing nothing.
TEST_F(ArchiveLoadPair, BothArchivesAreLoadedAndTheFirstErrorWins) {
  put(one, State::Good, "first");
  put(two, State::Good, "second");
  Outcome both = loadWith(false, [&](bool o) { return sideBySide(o); });
  ASSERT_EQ(both.error, "");
  ASSERT_EQ(both.results.size(), 4u);
  EXPECT_EQ(both.results[0]->second, "first");
  EXPECT_EQ(both.results[1]->second, "second");
  ASSERT_TRUE(both.tables[0] && both.tables[1]);
  EXPECT_NE(*both.tables[0], *both.tables[1]);
  EXPECT_EQ(both.tables[1], Update::readArchiveFile(Update::archivePath(two.root(), ArchiveKind::MainFile),
                                                    rootName(two))->archive);

  // Both damaged: the first root's error, and the second root's archive is not taken.
  put(one, State::Damaged, "first");
  put(two, State::Damaged, "second");
  Outcome damaged = loadWith(false, [&](bool o) { return sideBySide(o); });
  EXPECT_TRUE(Util::startsWith(damaged.error, "Archive file seems damaged (")) << damaged.error;
  EXPECT_TRUE(damaged.results.empty());
  EXPECT_FALSE(damaged.tables[1]);

  // A foreign first archive warns once, and only when its turn comes.
  put(one, State::Foreign, "first");
  put(two, State::Damaged, "second");
  Outcome foreign = loadWith(false, [&](bool o) { return sideBySide(o); });
  EXPECT_EQ(foreign.warnings.size(), 1u);
  EXPECT_TRUE(Util::startsWith(foreign.error, "Archive file seems damaged (")) << foreign.error;
  EXPECT_EQ(foreign.tables[0], std::optional<Archive>(Common::NoArchive{}));
}

}  // namespace
