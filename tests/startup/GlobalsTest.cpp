/*
 * Exercises the root, path, preference and pattern functions of Globals through the process-wide
 * state they share: installed roots, the remote canonizer and the preference cells. Since that
 * state outlives a test, the fixture clears it before and after each one. Tests about installation
 * give root texts and run installRoots; the others put finished roots in directly with
 * setInstalledRoots and then call the function under test. Two orders run through everything: the
 * order in which the user gave the roots and the canonical order in which actions start.
 */
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "archive/Common.h"
#include "paths/Case.h"
#include "paths/Fspath.h"
#include "remote/Lwt.h"
#include "remote/Lwt_unix.h"
#include "remote/Remote.h"
#include "startup/Globals.h"

#include "remote/Connect.h"
#include "support/MemoryConnection.h"
#include "support/TestSupport.h"

namespace {

using Common::Root;

Root local(const std::string& p) { return Root{Common::Local{}, Fspath::localString2fspath(p)}; }
// The host becomes part of the text form, so remote("h", "/r") prints as //h//r while a local root
// prints as its plain path.
Root remote(const std::string& host, const std::string& p) {
  return Root{Common::RemoteHost{host}, Fspath::localString2fspath(p)};
}
std::string text(const Root& r) { return Common::rootToString(r); }

// Turns the event loop until the promise settles and returns its value. A failed promise comes out
// as an exception, which is how errorText can catch the errors of asynchronous functions.
template <class T>
T run(Lwt::Promise<T> p) {
  return Lwt_unix::run_until_resolved(std::move(p));
}

class GlobalsTest : public ::testing::Test {
 protected:
  // Clearing on the way in as well means a test does not depend on what earlier code in the same
  // process left behind.
  void SetUp() override { saveAndClear(); }
  void TearDown() override {
    Globals::setInstalledRoots({});
    // Canonizers installed by the tests capture locals of the test body by reference, so none may
    // stay installed once that body has returned.
    Globals::setRemoteCanonizer(nullptr);
    Globals::root.set({});
    Globals::path.set({});
    Globals::batch.set(false);
    // These four are predicates; their pattern lists live in ordinary preference cells that
    // Pred::preference gives access to.
    for (auto* p : {&Globals::ignore, &Globals::ignorenot, &Globals::merge, &Globals::mergebatch})
      Pred::preference(*p).set({});
  }
  // Only clears: values set before the test are dropped and not put back afterwards.
  void saveAndClear() { TearDown(); }
  // The roots as the user gives them, first to last.
  void giveRoots(std::vector<std::string> texts) {
    std::reverse(texts.begin(), texts.end());  // the preference keeps the latest first
    Globals::root.set(texts);
  }
  TestSupport::TempDir dir;
};

// ---------------------------------------------------------------- installation

TEST_F(GlobalsTest, WrongNumberOfRoots) {
  // The message prints the preference as stored, latest first, so roots given as a, b, c appear as
  // (c, b, a).
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "Wrong number of roots: 2 expected, but 0 provided ()"},
      {{"a"}, "Wrong number of roots: 2 expected, but 1 provided (a)"},
      {{"a", "b", "c"}, "Wrong number of roots: 2 expected, but 3 provided (c, b, a)"},
  };
  for (const auto& [roots, first] : cases) {
    giveRoots(roots);
    EXPECT_EQ(TestSupport::errorText<Util::Fatal>([&] { run(Globals::installRoots(nullptr)); }),
              first + "\n(Maybe you gave roots both on the command line and in the profile?)");
    // A refused installation must leave no roots behind, not even the ones that were given.
    EXPECT_TRUE(Globals::allRoots().empty());
  }
}

TEST_F(GlobalsTest, LocalRootsKeepTheUsersOrder) {
  mkdir((dir / "b").c_str(), 0700);
  mkdir((dir / "a").c_str(), 0700);
  // The slash at the end of "a/" is there to check that canonizing drops it: the installed root
  // equals the one built from "a".
  giveRoots({dir / "b", dir / "a/"});
  // Before an installation there is no pair to hand out, so roots() throws instead of returning
  // something empty.
  EXPECT_THROW(Globals::roots(), std::logic_error);
  run(Globals::installRoots(nullptr));
  auto [r1, r2] = Globals::roots();
  EXPECT_EQ(r1, Root(local(dir / "b")));
  EXPECT_EQ(r2, Root(local(dir / "a")));
  ASSERT_EQ(Globals::rootsInCanonicalOrder().size(), 2u);
  // The user gave b first and a second, while canonical order sorts a before b, so the first
  // canonical root is r2. Values listed in canonical order, {1, 2}, are therefore swapped to {2,
  // 1} to match the user's order.
  EXPECT_EQ(Globals::rootsInCanonicalOrder()[0], r2);
  EXPECT_EQ(Globals::reverseRootsIfNeeded(std::vector<int>{1, 2}), (std::vector<int>{2, 1}));
}

TEST_F(GlobalsTest, RemoteRootsGoThroughTheCanonizer) {
  mkdir((dir / "here").c_str(), 0700);
  // In the remote text the path starts after the slash that ends the host part, so "far//srv/x"
  // means the absolute path /srv/x on far.
  giveRoots({"ssh://u@far//srv/x", dir / "here"});
  {
    // Without a canonizer of its own the root is reached through its remote shell.
    TestSupport::PrefGuard shell(Remote::sshcmd, std::string("/nonexistent/ssh"));
    // The shell program does not exist, so starting it fails with the system's error text and no
    // network is needed. The guard covers just this block, and the canonizer below then takes over
    // the same root.
    EXPECT_EQ(TestSupport::errorText<Util::Fatal>([&] { run(Globals::installRoots(nullptr)); }),
              "Cannot start the remote shell /nonexistent/ssh: No such file or directory");
    EXPECT_TRUE(Globals::allRoots().empty());
  }

  std::vector<std::string> asked;
  // It answers with the host FAR although the user wrote far, so the checks below can tell that
  // the installed root comes from this answer and not from the user's text.
  Globals::setRemoteCanonizer([&](std::string t, Clroot::CommandLineRoot cl, Globals::TermInteraction) {
    asked.push_back(t);
    // std::get throws std::bad_variant_access if the ssh text was parsed into another kind of
    // root, so this line checks the parse too.
    const auto& shell = std::get<Clroot::ShellRoot>(cl);
    return Lwt::return_(remote("FAR", shell.path.value_or("")));
  });
  run(Globals::installRoots(nullptr));
  // One entry only: the local root never reaches the canonizer. The root preference also survived
  // the failed installation above, since it is not given again.
  EXPECT_EQ(asked, (std::vector<std::string>{"ssh://u@far//srv/x"}));
  EXPECT_EQ(text(Globals::roots().first), "//FAR//srv/x");
  EXPECT_EQ(Globals::roots().second, Root(local(dir / "here")));
  // Canonical order puts the local root first; values come back to the user's order.
  EXPECT_EQ(Globals::rootsInCanonicalOrder()[0], Globals::roots().second);
  EXPECT_EQ(Globals::reverseRootsIfNeeded(std::vector<std::string>{"local", "remote"}),
            (std::vector<std::string>{"remote", "local"}));
  // Host names come in the user's order, and a local root has the empty name.
  EXPECT_EQ(Globals::hostNames(), (std::vector<std::string>{"FAR", ""}));
}

// A root that cannot be canonized fails the installation through its promise, at once:
// the other root's connection (here never answering, as while ssh asks for a password)
// is not waited for, and nothing escapes the call itself.
TEST_F(GlobalsTest, ALocalRootThatCannotBeCanonizedFailsAtOnceWhileTheOtherConnects) {
  std::vector<std::string> asked;
  Globals::setRemoteCanonizer([&](std::string t, Clroot::CommandLineRoot, Globals::TermInteraction) {
    asked.push_back(t);
    // Nobody ever resolves this promise. If the installation waited for both roots, it would still
    // be pending when isFailed() is asked.
    return Lwt::wait<Root>();
  });
  // The parent directory is missing too, so the path cannot be resolved.
  const std::string missing = dir / "missing/deeper";
  giveRoots({"ssh://far//srv/x", missing});
  std::optional<Lwt::Promise<void>> installed;
  EXPECT_NO_THROW(installed = Globals::installRoots(nullptr));
  ASSERT_TRUE(installed);
  // Shows that the remote connection was really under way when the local root failed.
  EXPECT_EQ(asked, (std::vector<std::string>{"ssh://far//srv/x"}));
  // Checked before run() on purpose: the loop has not turned yet, so the failure must already be
  // in the promise. With a pending promise, run() would not return.
  ASSERT_TRUE(installed->isFailed());
  std::string error = TestSupport::errorText<Util::Fatal>([&] { run(*installed); });
  // Searching backwards from position 0 can match only at the very start, so this compares a
  // prefix and leaves the rest of the message open.
  EXPECT_EQ(error.rfind("Cannot find canonical name of " + missing, 0), 0u) << error;
  EXPECT_TRUE(Globals::allRoots().empty());
}

// ---------------------------------------------------------------- per-root helpers

TEST_F(GlobalsTest, MapStartsInCanonicalOrderAndAnswersInTheUsersOrder) {
  // The user's order is the reverse of canonical order here; with sorted roots the two could not
  // be told apart.
  Globals::setInstalledRoots({local("/zz"), local("/aa")});
  std::vector<std::string> calls;
  auto results = run(Globals::allRootsMap([&](const Root& r) {
    calls.push_back(text(r));
    return Lwt::return_(text(r) + "!");
  }));
  EXPECT_EQ(calls, (std::vector<std::string>{"/aa", "/zz"}));
  EXPECT_EQ(results, (std::vector<std::string>{"/zz!", "/aa!"}));
  // The result type may be named.
  auto sizes = run(Globals::allRootsMap<size_t>([](const Root& r) { return Lwt::return_(text(r).size()); }));
  EXPECT_EQ(sizes, (std::vector<size_t>{3, 3}));

  std::vector<std::string> hooked;
  auto withHook = run(Globals::allRootsMapWithWaitingAction(
      [](const Root& r) { return Lwt::return_(text(r)); }, [&](const Root& r) { hooked.push_back(text(r)); }));
  EXPECT_EQ(withHook, (std::vector<std::string>{"/zz", "/aa"}));
  // The waiting action sees the roots in canonical order, although the results above come back in
  // the user's order.
  EXPECT_EQ(hooked, (std::vector<std::string>{"/aa", "/zz"}));

  std::vector<std::string> pairs;
  // The values are in the user's order, 1 for /zz and 2 for /aa. Each stays with its root when the
  // visits are reordered, so /aa comes first and still gets 2.
  run(Globals::allRootsIter2(
      [&](const Root& r, int v) {
        pairs.push_back(text(r) + "=" + std::to_string(v));
        return Lwt::return_();
      },
      std::vector<int>{1, 2}));
  EXPECT_EQ(pairs, (std::vector<std::string>{"/aa=2", "/zz=1"}));

  // The function receives the host name, not the root. Two roots on the same host give two
  // entries; they are not merged.
  EXPECT_EQ(Globals::allHostsMap([](const std::string& h) { return "[" + h + "]"; }),
            (std::vector<std::string>{"[]", "[]"}));
}

// A local action waits five loop turns when the other root is remote, so the remote
// request leaves first; with two local roots nobody waits.
TEST_F(GlobalsTest, LocalActionWaitsFiveTurnsBesideARemoteRoot) {
  auto ticks = std::make_shared<int>(0);
  auto stop = std::make_shared<bool>(false);
  // Counts loop turns: each round sleeps, adds one and starts the next round. The closure refers
  // to itself by reference, so this variable must outlive every ticker started from it.
  std::function<Lwt::Promise<void>()> tick = [ticks, stop, &tick]() -> Lwt::Promise<void> {
    if (*stop) return Lwt::return_();
    // A sleep of zero seconds still goes through the loop, so the count grows by one per turn and
    // not in one burst.
    return Lwt::bind(Lwt_unix::sleep_for(0.0), [ticks, &tick] {
      ++*ticks;
      return tick();
    });
  };

  for (bool withRemote : {true, false}) {
    Globals::setInstalledRoots({withRemote ? remote("h", "/r") : local("/r"), local("/l")});
    *ticks = 0;
    *stop = false;
    Lwt::Promise<void> ticker = tick();
    std::vector<std::pair<std::string, int>> started;
    run(Globals::allRootsIter([&](const Root& r) {
      // Notes how many turns had passed when the action for this root began.
      started.emplace_back(text(r), *ticks);
      return Lwt::return_();
    }));
    *stop = true;
    // The stop flag is read only at the start of a round. Running the ticker to its end lets the
    // pending sleep finish, so that no old ticker adds to the count of the next pass.
    run(ticker);
    // Canonical order alone would start /l first in both passes. Beside the remote root it is held
    // back until turn 5, while //h//r starts at turn 0; with two local roots both start at turn 0,
    // in canonical order.
    if (withRemote)
      EXPECT_EQ(started, (std::vector<std::pair<std::string, int>>{{"//h//r", 0}, {"/l", 5}}));
    else
      EXPECT_EQ(started, (std::vector<std::pair<std::string, int>>{{"/l", 0}, {"/r", 0}}));
  }
}

// ---------------------------------------------------------------- paths

TEST_F(GlobalsTest, PathValuesStayInTheOrderGiven) {
  // The first word is the program name. Unlike the root preference, which keeps the latest value
  // first, this one keeps b/c before a.
  Prefs::parseArgumentVector({"duplia", "-path", "b/c", "-path", "a"}, "usage");
  ASSERT_EQ(Globals::path.get().size(), 2u);
  EXPECT_EQ(Path::toString(Globals::path.get()[0]), "b/c");
  EXPECT_EQ(Path::toString(Globals::path.get()[1]), "a");
}

// A value that names nothing inside the replicas is refused with the option, the value
// and the reason.
TEST_F(GlobalsTest, PathValuesOutsideTheReplicasAreRefusedSayingWhy) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {".", "-path .: \".\" is the root itself: without any -path option the whole replicas are synchronized"},
      {"./", "-path ./: \".\" is the root itself: without any -path option the whole replicas are synchronized"},
      {"a/./b", "-path a/./b: \".\" components are not allowed: write the path without them"},
      {"../x", "-path ../x: \"..\" would lead outside the replicas; give a path relative to the roots, such as "
               "dir/file"},
      {"a/../../etc", "-path a/../../etc: \"..\" would lead outside the replicas; give a path relative to the "
                      "roots, such as dir/file"},
      {"/x", "-path /x: it is an absolute path; give a path relative to the roots, such as dir/file"},
  };
  for (const auto& [value, why] : cases) {
    std::string text = TestSupport::fatalText([&] { Prefs::parseArgumentVector({"duplia", "-path", value}, "usage"); });
    // Errors from parsing come wrapped: the usage text, a space and a line break, then the message
    // and a final line break.
    EXPECT_EQ(text, "usage \nCannot synchronize " + why + "\n");
  }
  // The refused values were parsed one after another without clearing, so this shows that none of
  // them was stored.
  EXPECT_TRUE(Globals::path.get().empty());
  // Nearby spellings that do name a path inside stay accepted.
  Prefs::parseArgumentVector({"duplia", "-path", "..a/.b./", "-path", "a//b"}, "usage");
  // Only a component that is exactly "." or ".." is special; "..a" and ".b." are ordinary names.
  // The slash at the end is dropped and the double slash counts as one.
  ASSERT_EQ(Globals::path.get().size(), 2u);
  EXPECT_EQ(Path::toString(Globals::path.get()[0]), "..a/.b.");
  EXPECT_EQ(Path::toString(Globals::path.get()[1]), "a/b");
}

TEST_F(GlobalsTest, PathListIsMergedInTheOrderGiven) {
  auto merged = [](const std::vector<std::string>& in) {
    std::vector<Path::Path> ps;
    for (const std::string& t : in) ps.push_back(Path::fromString(t));
    std::vector<std::string> out;
    for (const Path::Path& p : Globals::mergePaths(ps)) out.push_back(Path::toString(p));
    return out;
  };
  using L = std::vector<std::string>;
  EXPECT_EQ(merged({"f", "f"}), L({"f"}));
  EXPECT_EQ(merged({"d", "d/g"}), L({"d"}));
  // d arrives after d/g/h and covers it, so the earlier entry is removed and the others keep their
  // order.
  EXPECT_EQ(merged({"d/g/h", "x", "d"}), L({"x", "d"}));
  // a/b/c lies inside a/b and the second b is a repeat, so both go; a/bc merely shares letters
  // with a/b and stays.
  EXPECT_EQ(merged({"b", "a/c", "a/b", "a/b/c", "b", "a/bc"}), L({"b", "a/c", "a/b", "a/bc"}));
  // A name that merely starts like another is no path inside it.
  EXPECT_EQ(merged({"d", "dd", "d.x/y", "d/y"}), L({"d", "dd", "d.x/y"}));
  // The whole replica covers everything.
  EXPECT_EQ(merged({"a", "", "b/c"}), L({""}));
  // No paths stay no paths; the list is not turned into the whole replica.
  EXPECT_EQ(merged({}), L({}));

  // Names compare by the case mode in force.
  EXPECT_EQ(merged({"D", "d/g"}), L({"D", "d/g"}));
  TestSupport::PrefGuard insensitive(Case::someHostIsInsensitive, true);
  // With case ignored, D covers d/g and equals d. The spelling given first is the one kept.
  EXPECT_EQ(merged({"D", "d/g", "d"}), L({"D"}));
}

TEST_F(GlobalsTest, WildcardPathsExpandInTheFirstRoot) {
  mkdir((dir / "a").c_str(), 0700);
  for (const char* n : {"x", "y", "z"}) TestSupport::writeFile(dir / "a/" + n, "");
  mkdir((dir / "a/sub").c_str(), 0700);
  // "First" means first in canonical order: the user's first root is remote here, yet the wildcard
  // is expanded in the local one.
  Globals::setInstalledRoots({remote("h", "/elsewhere"), local(dir.path())});
  Globals::path.set({Path::fromString("a/*"), Path::fromString("b")});
  Globals::expandWildcardPaths();
  std::vector<std::string> got;
  for (const auto& p : Globals::path.get()) got.push_back(Path::toString(p));
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got.back(), "b");
  // The order of a directory listing is not fixed, so the children are sorted before comparing.
  // Their place before b was checked above.
  std::vector<std::string> children(got.begin(), got.end() - 1);
  std::sort(children.begin(), children.end());
  EXPECT_EQ(children, (std::vector<std::string>{"a/sub", "a/x", "a/y", "a/z"}));

  // Without wildcards nothing changes, even with a remote first root.
  Globals::setInstalledRoots({remote("h", "/p"), remote("i", "/q")});
  Globals::path.set({Path::fromString("a/b")});
  Globals::expandWildcardPaths();
  ASSERT_EQ(Globals::path.get().size(), 1u);
  // One wildcard anywhere in the list is enough to need a local first root, even after a path
  // without one.
  Globals::path.set({Path::fromString("a/b"), Path::fromString("*")});
  EXPECT_EQ(TestSupport::errorText<Util::Fatal>([] { Globals::expandWildcardPaths(); }),
            "Path * ends with *, but first root (after canonizing) is non-local");
}

TEST_F(GlobalsTest, PreferencesGoToRemoteHostsOnly) {
  auto [client, server] = TestSupport::MemoryConnection::makePair();
  Remote::addHostConnection("far", client);
  Globals::setInstalledRoots({remote("far", "/x"), local("/y")});
  Globals::batch.set(true);
  run(Globals::propagatePrefs());
  // Two roots but one message: the local root gets none.
  ASSERT_EQ(client->sent().size(), 1u);
  EXPECT_NE(client->sent()[0].find("installPrefs"), std::string::npos);

  Globals::setInstalledRoots({local("/x"), local("/y")});
  run(Globals::propagatePrefs());
  // The count stays at one although the connection to far is still registered, so the installed
  // roots decide who is sent the preferences.
  EXPECT_EQ(client->sent().size(), 1u);
  // The fixture does not clear host connections, so the test takes its own entry out again.
  Remote::removeHostConnection("far");
}

// ---------------------------------------------------------------- patterns

TEST_F(GlobalsTest, IgnoreAndMergeDecisions) {
  Pred::preference(Globals::ignore).set({"Name *.o", "Path build"});
  Pred::preference(Globals::ignorenot).set({"Name keep.o"});
  Pred::preference(Globals::merge).set({"Name *.txt -> txtmerge", "Name *.both -> interactive"});
  Pred::preference(Globals::mergebatch).set({"Name *.cfg -> cfgmerge", "Name *.both -> automatic"});

  // Name patterns match the last component at any depth, Path patterns the whole path from the
  // root: build is ignored, src/build is not. An ignorenot match wins, so dir/keep.o stays
  // although it ends in .o.
  const std::pair<const char*, bool> ignored[] = {
      {"a.o", true}, {"dir/b.o", true}, {"dir/keep.o", false}, {"build", true}, {"src/build", false}, {"a.c", false}};
  for (const auto& [p, expected] : ignored) { EXPECT_EQ(Globals::shouldIgnore(Path::fromString(p)), expected) << p; }

  struct Case {
    const char* path;
    bool batch;
    bool merge;
    const char* command;  // nullptr: no command
  } cases[] = {
      {"a.txt", false, true, "txtmerge"},
      {"a.txt", true, false, nullptr},  // merge is not for batch mode
      {"a.cfg", false, true, "cfgmerge"},  // merge has none, mergebatch does
      {"a.cfg", true, true, "cfgmerge"},
      {"a.both", false, true, "interactive"},
      {"a.both", true, true, "automatic"},
      {"a.c", false, false, nullptr},
  };
  // In batch mode only mergebatch counts. Otherwise merge is asked first and mergebatch fills in
  // when merge has no match, so a.both gives interactive outside batch mode and automatic in it.
  for (const auto& c : cases) {
    Globals::batch.set(c.batch);
    EXPECT_EQ(Globals::shouldMerge(Path::fromString(c.path)), c.merge) << c.path << " batch " << c.batch;
    if (c.command)
      EXPECT_EQ(Globals::mergeCommand(Path::fromString(c.path)), c.command) << c.path << " batch " << c.batch;
    else
      EXPECT_THROW(Globals::mergeCommand(Path::fromString(c.path)), Util::NotFound) << c.path;
  }
}

// "Ignore everything but ..." patterns also match the empty text of the root; the root
// stays in, or the run would synchronize nothing and report that nothing changed.
TEST_F(GlobalsTest, PatternsMatchingEverythingLeaveTheRootIn) {
  // This pattern does not match the root's empty text, so the root staying in below cannot be the
  // work of ignorenot.
  Pred::preference(Globals::ignorenot).set({"Path keep"});
  for (const char* everything : {"Path *", "Name *", "Regex .*", "Path {,x}", "Regex (.*/)?"}) {
    SCOPED_TRACE(everything);
    Pred::preference(Globals::ignore).set({everything});
    ASSERT_TRUE(Pred::test(Globals::ignore, ""));  // the pattern itself does match the root's text
    EXPECT_FALSE(Globals::shouldIgnore(Path::empty()));
    EXPECT_FALSE(Globals::shouldIgnore(Path::fromString("keep")));
  }
  for (const char* everything : {"Path *", "Name *", "Regex .*"}) {
    Pred::preference(Globals::ignore).set({everything});
    EXPECT_TRUE(Globals::shouldIgnore(Path::fromString("other"))) << everything;
  }
}

}  // namespace
