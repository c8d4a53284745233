// The temporaries propagation makes in a replica: named with that replica's own tag,
// and short enough for the file system whatever the length of the target's name.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "archive/Update.h"
#include "fs/Os.h"
#include "propagation/Files.h"
#include "propagation/PropagationTestSupport.h"
#include "startup/Trace.h"
#include "startup/Util.h"
#include "support/TestSupport.h"

namespace {

using namespace PropagationTest;

std::string suffixOf(const Replica& r) { return Os::tempFileSuffix(Update::tempNameTag(r.fspath())); }

// The temporary name of the old version while a two-step rename holds its commit log.
std::string asideNameOf(const std::function<void()>& rename) {
  std::string via;
  Util::setDebugHook([&](const std::string& category, const std::function<void()>& producer) {
    struct stat st;
    if (via.empty() && ::lstat(Files::commitLogFile().c_str(), &st) == 0) {
      std::string log = TestSupport::readFile(Files::commitLogFile());
      size_t at = log.find("via\n   ") + 7;
      via = log.substr(at, log.find('\n', at) - at);
      via = via.substr(via.rfind('/') + 1);
    }
    Trace::debug(category, producer);
  });
  struct Restore {
    ~Restore() {
      Util::setDebugHook(
          [](const std::string& category, const std::function<void()>& producer) { Trace::debug(category, producer); });
    }
  } restore;
  rename();
  return via;
}

class Temporaries : public TwoReplicas {};

TEST_F(Temporaries, EachReplicaNamesItsTemporariesWithItsOwnTagWhicheverWasScannedLast) {
  ASSERT_NE(suffixOf(a), suffixOf(b));
  for (bool aLast : {false, true}) {
    SCOPED_TRACE(aLast ? "a scanned last" : "b scanned last");
    for (const Replica* r : aLast ? std::vector{&b, &a} : std::vector{&a, &b})
      Update::findLocal(r->fspath(), {Path::empty()});
    for (const Replica* r : {&a, &b}) {
      std::string temp = Files::setupTargetPaths(r->fspath(), P("f")).tempPath.str();
      EXPECT_EQ(temp, ".#f" + suffixOf(*r));
      // The old version moved aside by a two-step rename too.
      r->dir("t");
      r->file("new", "new");
      std::string aside = asideNameOf([&] { Files::renameLocal(r->fspath(), r->fspath(), P("new"), P("t")); });
      EXPECT_EQ(aside, ".#t" + suffixOf(*r));
      EXPECT_EQ(r->read("t"), "new");
      ::unlink(r->at("t").c_str());
    }
  }
}

TEST_F(Temporaries, ATargetWithTheLongestNameGetsTemporariesThatFit) {
  const size_t limit = static_cast<size_t>(::pathconf(a.at("").c_str(), _PC_NAME_MAX));
  const std::string name(limit, 'n');
  Files::TargetPaths target = Files::setupTargetPaths(a.fspath(), P(name));
  EXPECT_LE(target.tempPath.str().size(), limit);
  EXPECT_TRUE(Util::endsWith(target.tempPath.str(), suffixOf(a)));
  a.file(target.tempPath.str(), "new");
  // A file replacing a directory: the old version is moved aside under a temporary.
  a.dir(name);
  a.file(name + "/inner", "old");
  std::string aside =
      asideNameOf([&] { Files::renameLocal(a.fspath(), a.fspath(), target.tempPath, target.finalPath); });
  EXPECT_LE(aside.size(), limit);
  EXPECT_TRUE(Util::endsWith(aside, suffixOf(a))) << aside;
  EXPECT_EQ(a.read(name), "new");
  EXPECT_EQ(a.tree(), std::vector<std::string>{name});
}

}  // namespace
