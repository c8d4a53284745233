/*
 * Exercises Trace from outside: which debug categories are on, how prefixes are built, and where
 * messages, status lines and log lines end up. Trace keeps its settings process-wide, so tests
 * change them directly and the fixture's TearDown puts fixed values back afterwards. Results are
 * observed by capturing descriptor 2, by reading log files in a temporary directory, or through a
 * forwarder that collects the messages.
 */
#include "startup/Trace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "support/TestSupport.h"

namespace {

class TraceFixture : public ::testing::Test {
 protected:
  // Sets fixed values instead of those found before the test. messageForwarder is not among them,
  // so a test that installs one has to clear it itself.
  void TearDown() override {
    Trace::debugPref.set({});
    Trace::debugtimes.set(false);
    Trace::terse.set(false);
    Trace::runningAsServer = false;
    Trace::sendLogMsgsToStderr = true;
    Trace::logPref.set(true);
  }
};

TEST_F(TraceFixture, CategorySelection) {
  struct Case {
    Prefs::StringList list;
    std::string category;
    bool enabled;
  };
  // An empty list enables nothing, while a list naming any category also enables the empty one.
  // "all" covers "copy" but not "verbose", which must be named itself; naming "verbose" turns
  // "copy" on as well.
  const Case cases[] = {
      {{}, "", false},           {{}, "update", false},      {{"update"}, "update", true},
      {{"update"}, "copy", false}, {{"update"}, "", true},     {{"all"}, "copy", true},
      {{"all"}, "verbose", false}, {{"-all"}, "copy", true},   {{"verbose"}, "verbose", true},
      {{"verbose"}, "copy", true}, {{"copy", "all"}, "verbose", false},
  };
  for (const auto& c : cases) {
    Trace::debugPref.set(c.list);
    EXPECT_EQ(Trace::debugEnabled(c.category), c.enabled) << c.category;
  }
}

TEST_F(TraceFixture, Prefixes) {
  EXPECT_EQ(Trace::debugPrefix("update"), "[update] ");
  EXPECT_EQ(Trace::debugPrefix(""), "");
  Trace::runningAsServer = true;
  EXPECT_EQ(Trace::debugPrefix("update"), "[server: update] ");
  // On the server even an empty category gets a prefix, where a client prints none.
  EXPECT_EQ(Trace::debugPrefix(""), "[server: ] ");
  Trace::runningAsServer = false;
  Trace::debugtimes.set(true);
  std::string withCategory = Trace::debugPrefix("copy");
  std::string bare = Trace::debugPrefix("");
  // "[hh:mm:ss: copy] " and "[hh:mm:ss] ".
  ASSERT_EQ(withCategory.size(), 17u);
  // The bracket and the eight characters of the time fill positions 0 to 8, so the rest starts at
  // 9: 9 + 8 gives 17 with the category, 9 + 2 gives 11 without.
  EXPECT_EQ(withCategory.substr(9), ": copy] ");
  ASSERT_EQ(bare.size(), 11u);
  EXPECT_EQ(bare[0], '[');
  EXPECT_EQ(bare.substr(9), "] ");
}

TEST_F(TraceFixture, DebugOutputGoesToStandardErrorWithPrefix) {
  Trace::debugPref.set({"update"});
  TestSupport::CaptureFd err(2);
  Util::debug("update", [] { Util::printMessage("seen %d\n", 1); });
  Util::debug("copy", [] { Util::printMessage("hidden\n"); });
  EXPECT_EQ(err.finish(), "[update] seen 1\n");
}

TEST_F(TraceFixture, TerseSuppressesMessagesButNotLog) {
  TestSupport::TempDir dir;
  Trace::logfile.set(dir / "log1");
  Trace::terse.set(true);
  TestSupport::CaptureFd err(2);
  Trace::message("quiet");
  Trace::status("status");
  Trace::log("a log line\n");
  // Only the log line gets through terse, and it arrives twice: on standard error and in the file.
  EXPECT_EQ(err.finish(), "a log line\n");
  EXPECT_EQ(TestSupport::readFile(dir / "log1"), "a log line\n");
}

TEST_F(TraceFixture, StatusLinesUseTheFormatter) {
  TestSupport::CaptureFd err(2);
  Trace::status("Major");
  Trace::statusMinor("minor");
  Trace::status("Next");
  // The last major status is remembered: "minor" is printed behind "Major", and "Next" then starts
  // afresh without the minor part.
  EXPECT_EQ(err.finish(), "Major \nMajor minor\nNext \n");
}

TEST_F(TraceFixture, ServerShowsNothingUnlessDebugging) {
  Trace::runningAsServer = true;
  TestSupport::CaptureFd err(2);
  Trace::message("invisible");
  // Turning on any debugging makes the server print its messages itself, with the prefix of the
  // empty category.
  Trace::debugPref.set({"all"});
  Trace::message("visible");
  EXPECT_EQ(err.finish(), "[server: ] visible\n");
}

TEST_F(TraceFixture, ForwarderTakesMessagesOnTheServer) {
  std::vector<Trace::TraceMessage> seen;
  Trace::messageForwarder = [&](const Trace::TraceMessage& m) { seen.push_back(m); };
  Trace::runningAsServer = true;
  Trace::statusDetail("copying");
  // The forwarder refers to the local vector, so it must be gone before the vector is.
  Trace::messageForwarder = nullptr;
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, Trace::MessageKind::StatusMinorKind);
  EXPECT_EQ(seen[0].text, Util::padRight(30, "copying") + " [server]");
}

TEST_F(TraceFixture, LogFileIsAppendedPrivateAndReopenedWhenRenamed) {
  TestSupport::TempDir dir;
  Trace::sendLogMsgsToStderr = false;
  TestSupport::writeFile(dir / "a", "old\n");
  Trace::logfile.set(dir / "a");
  Trace::log("one\n");
  // Renaming while "a" is in use must send the next line to "b" and leave "a" as it was.
  Trace::logfile.set(dir / "b");
  Trace::log("two\n");
  EXPECT_EQ(TestSupport::readFile(dir / "a"), "old\none\n");
  EXPECT_EQ(TestSupport::readFile(dir / "b"), "two\n");
  struct stat st {};
  ASSERT_EQ(stat((dir / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Trace::logPref.set(false);
  Trace::log("three\n");
  EXPECT_EQ(TestSupport::readFile(dir / "b"), "two\n");
}

TEST_F(TraceFixture, UnopenableLogIsFatalWithTheFileAndTheWayOut) {
  TestSupport::PrefGuard file(Trace::logfile, std::string("/nonexistent-dir/x/log"));
  for (const auto& use : {std::function<void()>([] { Trace::openLog(); }), std::function<void()>([] { Trace::log("x\n"); })}) {
    try {
      use();
      ADD_FAILURE() << "no error";
    } catch (const Util::Fatal& e) {
      EXPECT_EQ(e.text(),
                "Error in opening the log file:\nNo such file or directory [open(/nonexistent-dir/x/log)]\n"
                "Give logfile the name of a file that can be written, or set log to false.");
    }
  }
  // The bad name is still set here; with logging off, openLog does not try it.
  Trace::logPref.set(false);
  EXPECT_NO_THROW(Trace::openLog());
}

TEST_F(TraceFixture, OpeningTheLogCreatesItEmptyOnlyWhenLogging) {
  TestSupport::TempDir dir;
  TestSupport::PrefGuard file(Trace::logfile, std::string(dir / "off"));
  Trace::logPref.set(false);
  Trace::openLog();
  EXPECT_FALSE(std::filesystem::exists(dir / "off"));
  Trace::logPref.set(true);
  Trace::logfile.set(dir / "on");
  Trace::openLog();
  EXPECT_EQ(TestSupport::readFile(dir / "on"), "");
}

}  // namespace
