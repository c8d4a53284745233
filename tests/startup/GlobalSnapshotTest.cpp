// The snapshot every order-sensitive test relies on: what a scope registers, aliases,
// hooks or schedules is gone after it, and what was there before is as it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include "fs/Os.h"
#include "recon/Recon.h"
#include "remote/Lwt_unix.h"
#include "remote/Remote.h"
#include "startup/Prefs.h"
#include "support/MemoryConnection.h"
#include "support/TestSupport.h"

namespace {

using TestSupport::GlobalSnapshot;

TEST(GlobalSnapshot, ForgetsPreferencesAliasesAndValuesOfTheScope) {
  // Confines what the test itself sets up, so that the test can be repeated in one process while
  // the inner snapshot is checked against known earlier values.
  GlobalSnapshot outer;
  Prefs::Pref<int> kept = Prefs::createInt("snapshotkept", 1, "kept", "");
  Prefs::Pref<Prefs::StringList> list = Prefs::createStringList("snapshotlist", "list", "");
  list.set({"a"});
  Prefs::profileName = "before";
  {
    GlobalSnapshot inner;
    kept.set(5);
    list.set({"b", "a"});
    Prefs::addAlias(kept, "snapshotalias");
    Prefs::createBool("snapshotnew", false, "new", "");
    Prefs::profileName.reset();
    // Shows that the alias took hold, so that its absence after the scope is the snapshot's doing.
    ASSERT_TRUE(Prefs::exists("snapshotalias"));
  }
  EXPECT_EQ(kept.get(), 1);
  // The alias must be gone from the preference's own names as well as from the lookup by name,
  // which is checked further down.
  EXPECT_EQ(kept.names(), std::vector<std::string>{"snapshotkept"});
  EXPECT_EQ(list.get(), Prefs::StringList{"a"});
  EXPECT_EQ(Prefs::profileName, "before");
  EXPECT_TRUE(Prefs::exists("snapshotkept"));
  EXPECT_FALSE(Prefs::exists("snapshotalias"));
  EXPECT_FALSE(Prefs::exists("snapshotnew"));
  // The forgotten names can be registered again, as a repeated test does.
  EXPECT_NO_THROW(Prefs::createBool("snapshotnew", true, "new", ""));
  // Only the preferences that exist now travel to a server.
  for (const auto& [name, bytes] : Prefs::dumpValues()) { EXPECT_NE(name, "snapshotalias"); }
}

TEST(GlobalSnapshot, ForgetsRemoteTagsCommandsAndConnections) {
  GlobalSnapshot outer;
  // Gives the last check a known number: the inner scope draws an id, yet the next one drawn after
  // it must again be the first after 40.
  Remote::setMessageIdCounterForTests(40);
  {
    GlobalSnapshot inner;
    Remote::registerTag("snapshotTag");
    Remote::declareServerCmd<int, int>("snapshotCmd", [](Remote::Connection&, int n) { return Lwt::return_(n); });
    Remote::addHostConnection("snapshothost", TestSupport::MemoryConnection::makePair().first);
    Remote::newMessageId();
  }
  EXPECT_FALSE(Remote::tagRegistered("snapshotTag"));
  EXPECT_FALSE(Remote::tagRegistered("snapshotCmd-args"));
  EXPECT_FALSE(Remote::commandRegistered("snapshotCmd"));
  // With the connection forgotten, looking up the host must throw instead of returning the end
  // that the inner scope added.
  EXPECT_THROW(Remote::hostConnection("snapshothost"), Util::Fatal);
  EXPECT_EQ(Remote::newMessageId(), 41);
  EXPECT_NO_THROW(Remote::registerTag("snapshotTag"));
}

TEST(GlobalSnapshot, DropsOnlyTheTimersAndActionsOfTheScope) {
  GlobalSnapshot outer;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The delay is long enough for this timer to be still pending at the end, where isSleeping()
  // shows that it neither fired nor was resolved by the snapshot.
  Lwt::Promise<void> earlierTimer = Lwt_unix::sleep_for(1000);
  Lwt::Promise<void> earlierReader = Lwt_unix::wait_readable(fds[0]);
  // Counted after the earlier timer and reader were added, so the checks compare with a state that
  // has something to lose.
  size_t timers = Lwt_unix::pendingTimers(), readers = Lwt_unix::pendingReaders();
  {
    GlobalSnapshot inner;
    (void)Lwt_unix::sleep_for(1000);
    (void)Lwt_unix::sleep_for(0);
    (void)Lwt_unix::wait_readable(fds[0]);
    // The timer with delay 0 counts too, since the loop has not run since it was added.
    EXPECT_EQ(Lwt_unix::pendingTimers(), timers + 2);
  }
  EXPECT_EQ(Lwt_unix::pendingTimers(), timers);
  // The inner scope waited on the same descriptor as earlierReader, so its wait must go without
  // taking the earlier one along.
  EXPECT_EQ(Lwt_unix::pendingReaders(), readers);
  // What was pending before still works.
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  // The byte just written makes fds[0] readable, which resolves the earlier wait only if the loop
  // still knows of it.
  Lwt_unix::run_until_resolved(earlierReader);
  EXPECT_TRUE(earlierTimer.isSleeping());
  close(fds[0]);
  close(fds[1]);
}

TEST(GlobalSnapshot, PutsBackTheHooks) {
  GlobalSnapshot outer;
  std::vector<std::string> log;
  // Each hook writes its scope's name into the log, so the text tells which one was in place when
  // it was called.
  Util::setWarningHook([&](const std::string& w) { log.push_back("outer warning " + w); });
  Recon::setArchiveMaintenance({[](const Recon::EqualTree&) {}, [&] { log.push_back("outer commit"); }});
  TestSupport::TempDir dir;
  Fspath::Fspath root = Fspath::localString2fspath(dir.path());
  {
    GlobalSnapshot inner;
    Util::setWarningHook([&](const std::string& w) { log.push_back("inner warning " + w); });
    Recon::setArchiveMaintenance({[](const Recon::EqualTree&) {}, [&] { log.push_back("inner commit"); }});
    // Transfer hooks are set in the inner scope only, so the rename and delete after it must leave
    // no line in the log.
    Os::setTransferHooks([&](const Fspath::Fspath&, const Path::Path&) { log.push_back("inner delete"); },
                         [&](const Fspath::Fspath&, const Path::Path&, const Fspath::Fspath&, const Path::Path&) {
                           log.push_back("inner rename");
                         });
  }
  Util::warning("w");
  Recon::archiveMaintenance().commitUpdates();
  TestSupport::writeFile(dir / "f", "x");
  // The file is renamed and then deleted under its new name, which gives both transfer hooks an
  // occasion to run had they stayed.
  Os::renamePath(root, Path::fromString("f"), root, Path::fromString("g"));
  Os::deleteRecursively(root, Path::fromString("g"));
  // Comparing the whole log catches both a leftover inner hook, as an extra or different line, and
  // a lost outer one, as a missing line.
  EXPECT_EQ(log, (std::vector<std::string>{"outer warning w", "outer commit"}));
}

}  // namespace
