// The start-up of a run, driven in this process: anonymous words, the choice and
// creation of the profile, root installation and what start-up decides once the roots
// are known, and every way it ends early.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "propagation/Stasher.h"
#include "fs/Osx.h"
#include "paths/Fspath.h"
#include "paths/Path.h"
#include "paths/Pred.h"
#include "propagation/Xferhint.h"
#include "recon/Recon.h"
#include "paths/Case.h"
#include "remote/Lwt_unix.h"
#include "remote/Remote.h"
#include "startup/Clroot.h"
#include "startup/Globals.h"
#include "startup/Prefs.h"
#include "startup/Trace.h"
#include "startup/Uarg.h"
#include "startup/Util.h"
#include "archive/Update.h"
#include "support/MemoryConnection.h"
#include "support/TestSupport.h"
#include "ui/Uicommon.h"

namespace {

namespace fs = std::filesystem;

// The process end the start-up asked for.
struct Exited {
  // Holds the code handed to the exit callback, or 1 when reportError threw. The type has no base
  // class, so the std::exception handler in start cannot catch it by mistake.
  int code;
};

// One start sets at most one of exitCode, fatal, transient and other, because each is written in
// its own handler of a single try block. The vector and the counters are filled by the callbacks
// while the run proceeds, so they keep what happened before an early end.
struct Outcome {
  std::optional<int> exitCode;              // none: initializeRun returned
  std::vector<std::string> reportedErrors;  // texts given to reportError
  std::string fatal;                        // text of a Util::Fatal that escaped
  std::string transient;                    // text of a Util::Transient that escaped
  std::string other;                        // what() of any other escaping error
  int profileQuestions = 0, rootQuestions = 0, waitMessages = 0;
};

// The start-up leaves its results in process-wide state: preferences, profile name, installed
// roots and the first-run mark. The fixture resets these on both sides of a test, and a test that
// needs a second fresh start calls SetUp again halfway. Such a call keeps profileAnswer,
// rootAnswers and whatever lies in the two replicas.
class UicommonStartup : public ::testing::Test {
 protected:
  TestSupport::TempDir dirs;
  std::string a, b;
  // Answers of the interface's questions.
  std::optional<std::string> profileAnswer;
  // Answers are used up by position. A question beyond the end of the list gets no answer, so an
  // empty list stands for a user who declines at once.
  std::vector<std::optional<std::string>> rootAnswers;

  // May be called again within a test: create_directories accepts directories that exist, and a
  // and b get the same paths because dirs does not change. Profiles are deleted here, so a test
  // must write them after this call.
  void SetUp() override {
    a = dirs / "a";
    b = dirs / "b";
    fs::create_directories(a);
    fs::create_directories(b);
    clearProgramDir();
    Prefs::resetToDefaults();
    Prefs::profileName.reset();
    Globals::setInstalledRoots({});
    // A later start-up in the same process skips the command line, so without this the arguments
    // of the next start would go unread.
    Uicommon::resetFirstRun();
  }
  void TearDown() override {
    clearProgramDir();
    // With the error_code overload a failed removal does not throw, so the resets below still run.
    std::error_code ec;
    fs::remove(TestSupport::testHome() + "/DANGER.README", ec);
    Prefs::resetToDefaults();
    Prefs::profileName.reset();
    Globals::setInstalledRoots({});
    Uicommon::resetFirstRun();
  }

  // Takes away regular files of whatever name, profiles or not, and leaves subdirectories alone.
  static void clearProgramDir() {
    for (const auto& e : fs::directory_iterator(TestSupport::testProgramDir()))
      if (e.is_regular_file()) fs::remove(e.path());
  }
  static std::string prf(const std::string& name) { return TestSupport::testProgramDir() + "/" + name + ".prf"; }

  // Runs initializeRun as if the program had been called with args, and turns the way it ended
  // into an Outcome. The arguments are taken by value because the program name is put in front and
  // argv points into the strings themselves. For {a, b} the count passed is 3, while argv has 4
  // entries with the closing null.
  Outcome start(std::vector<std::string> args) {
    args.insert(args.begin(), "duplia");
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    Uarg::setProcessArguments(static_cast<int>(args.size()), argv.data());

    Outcome out;
    Uicommon::StartupCallbacks cb;
    // Throwing keeps the start-up from going on after a reported error. The text is stored first,
    // so a reported error shows up as exit code 1 together with its message.
    cb.reportError = [&out](const std::string& text) {
      out.reportedErrors.push_back(text);
      throw Exited{1};
    };
    cb.displayWaitMessage = [&out] { ++out.waitMessages; };
    cb.getProfile = [this, &out] {
      ++out.profileQuestions;
      return profileAnswer;
    };
    // Both root questions share this function and one counter: the first call reads
    // rootAnswers[0], the second rootAnswers[1]. The counter goes up before the answer is looked
    // up, so unanswered questions are counted too.
    auto nextRoot = [this, &out]() -> std::optional<std::string> {
      size_t i = static_cast<size_t>(out.rootQuestions++);
      return i < rootAnswers.size() ? rootAnswers[i] : std::nullopt;
    };
    cb.getFirstRoot = nextRoot;
    cb.getSecondRoot = nextRoot;
    // Unwinds back to the try block below instead of ending the test process.
    cb.exit = [](int code) { throw Exited{code}; };
    // Fatal and Transient are caught ahead of std::exception so that each text lands in its own
    // field and other stays empty for them.
    try {
      Uicommon::initializeRun(cb);
    } catch (const Exited& e) {
      out.exitCode = e.code;
    } catch (const Util::Fatal& e) {
      out.fatal = e.text();
    } catch (const Util::Transient& e) {
      out.transient = e.text();
    } catch (const std::exception& e) {
      out.other = e.what();
    }
    return out;
  }

  // The expected root goes through Fspath::canonicalize, so tests compare canonical paths and not
  // the text typed for the root.
  Common::Root local(const std::string& p) const {
    return Common::Root{Common::Local{}, Fspath::canonicalize(p)};
  }
};

// ---------------------------------------------------------------- ending early

TEST_F(UicommonStartup, ErrorsOfTheCommandLineAndProfilesEndTheRunBeforeAnyRootIsInstalled) {
  // A row without an exit code expects an exception to escape, described by fatalPrefix or
  // transient. The texts in reported and transient are compared whole, the fatal one by its
  // beginning.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> profiles;  // name, contents
    std::optional<int> exitCode;
    std::string reported;      // reportError text, if any
    std::string fatalPrefix;   // start of the escaping Fatal text, if any
    std::string transient;     // escaping Transient text, if any
  };
  const std::string dir = TestSupport::testProgramDir();
  // The counts in the messages add up the sources of roots: two in the profile and two words make
  // 4, two words and one -root make 3. The rows copy a and b when the table is built, which stays
  // valid because the SetUp calls in the loop assign the same paths again.
  const Case cases[] = {
      {"four anonymous words", {"p", "x", "y", "z"}, {}, 1, "duplia was invoked incorrectly (too many roots)", "", ""},
      {"five anonymous words", {"p", "x", "y", "z", "w"}, {}, 1, "duplia was invoked incorrectly (too many roots)", "",
       ""},
      {"named profile missing", {"nosuch"}, {}, 1, "Profile " + dir + "/nosuch.prf does not exist", "", ""},
      {"named profile missing with roots", {"nosuch", a, b}, {}, 1, "Profile " + dir + "/nosuch.prf does not exist",
       "", ""},
      {"roots in the profile and on the command line",
       {"both", a, b},
       {{"both", "root = " + a + "\nroot = " + b + "\n"}},
       std::nullopt,
       "",
       "Wrong number of roots: 2 expected, but 4 provided (",
       ""},
      {"one root only", {"one"}, {{"one", "root = " + a + "\n"}}, std::nullopt, "",
       "Wrong number of roots: 2 expected, but 1 provided (" + a + ")", ""},
      {"prefer names no root",
       {a, b, "-prefer", "/nowhere"},
       {},
       std::nullopt,
       "",
       "/nowhere (given as argument to 'prefer' or 'force' preference)\nis not one of the current roots:\n  " + a +
           "\n  " + b,
       ""},
      {"force names no root (profile)",
       {"forcing"},
       {{"forcing", "root = " + a + "\nroot = " + b + "\nforce = " + a + "/x\n"}},
       std::nullopt,
       "",
       a + "/x (given as argument to 'prefer' or 'force' preference)",
       ""},
      {"force newer without times", {a, b, "-force", "newer"}, {}, std::nullopt, "", "",
       "The 'force=newer' preference can only be used with 'times=true'"},
      {"remote shell that cannot start", {a, "ssh://host//x", "-sshcmd", "/nonexistent/ssh"}, {}, std::nullopt, "",
       "Cannot start the remote shell /nonexistent/ssh: ", ""},
      // A profile name cannot lead out of the program's directory: a lone word that is
      // no name there is taken for what it most likely is, a root given alone.
      {"one root on the command line", {"../elsewhere"}, {}, 1,
       "Only one root was given (../elsewhere), but a run synchronizes two.\nTo synchronize it, give the other "
       "root too: duplia ../elsewhere ROOT2\n(or name a profile that holds both roots: duplia PROFILENAME)",
       "", ""},
      {"profile name with a directory, and roots", {"../elsewhere", a, b}, {}, 1,
       "../elsewhere is not the name of a profile: profiles are files in " + dir, "", ""},
      {"more than two roots via -root", {a, b, "-root", a}, {}, std::nullopt, "",
       "Wrong number of roots: 2 expected, but 3 provided (", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each row an empty program directory and a fresh first run. It has to come before the
    // row's profiles are written, since it would delete them.
    SetUp();
    for (const auto& [name, contents] : c.profiles) TestSupport::writeFile(prf(name), contents);
    Outcome out = start(c.args);
    EXPECT_EQ(out.exitCode, c.exitCode);
    // An empty text means that reportError must not have been called at all, which is stricter
    // than comparing with an empty message.
    if (c.reported.empty())
      EXPECT_TRUE(out.reportedErrors.empty());
    else
      EXPECT_EQ(out.reportedErrors, std::vector<std::string>{c.reported});
    // A prefix is enough because some messages go on with details the row leaves out, such as the
    // list of roots after "4 provided (".
    if (c.fatalPrefix.empty())
      EXPECT_EQ(out.fatal, "");
    else
      EXPECT_TRUE(Util::startsWith(out.fatal, c.fatalPrefix)) << "[" << out.fatal << "]";
    EXPECT_EQ(out.transient, c.transient);
    EXPECT_EQ(out.other, "");
    // Still the first run: a failed start-up does not count.
    EXPECT_TRUE(Uicommon::firstRun());
  }
}

TEST_F(UicommonStartup, ALoneWordNamingADirectoryIsAnsweredWithHowToSynchronizeIt) {
  // The word is looked up in the working directory, as the root it would be.
  struct WorkingDirectory {
    // This initializer runs before the constructor body, so it still sees the old directory. The
    // object is local to the test and is destroyed before the fixture, so the process has left the
    // temporary directory by the time dirs goes away.
    std::string saved = fs::current_path();
    explicit WorkingDirectory(const std::string& dir) { fs::current_path(dir); }
    ~WorkingDirectory() { fs::current_path(saved); }
  } inDirs(dirs.path());
  // SetUp made the directory a inside dirs, so the bare word resolves to it from the new working
  // directory.
  Outcome out = start({"a"});
  EXPECT_EQ(out.exitCode, 1);
  EXPECT_EQ(out.reportedErrors,
            std::vector<std::string>{"Profile " + prf("a") +
                                     " does not exist\na is a directory, not a profile.\nTo synchronize it, give "
                                     "the other root too: duplia a ROOT2"});
  // A missing default profile is created by the start-up, but a missing profile named by the user
  // must not be.
  EXPECT_FALSE(fs::exists(prf("a")));
}

TEST_F(UicommonStartup, AMalformedProfileLineIsReportedWithItsFileAndLine) {
  TestSupport::writeFile(prf("bad"), "root = " + a + "\nthis is not a preference\n");
  Outcome out = start({"bad"});
  // This tests that the optional is empty, meaning that no exit was requested. A run that ended
  // with code 0 would fail it as well.
  EXPECT_FALSE(out.exitCode);
  EXPECT_TRUE(Util::endsWith(out.fatal, "line 2:\nGarbled line (no '='):\nthis is not a preference")) << out.fatal;
  // The first line of the profile is a valid root, yet it must not be installed once a later line
  // is refused.
  EXPECT_EQ(Globals::allRoots().size(), 0u);
}

TEST_F(UicommonStartup, ACommitLogLeftBehindStopsTheRunAfterConnecting) {
  // SetUp does not remove this file, only TearDown does; left in place, it would stop the
  // start-ups of the tests that follow.
  TestSupport::writeFile(TestSupport::testHome() + "/DANGER.README", "interrupted\n");
  Outcome out = start({a, b});
  EXPECT_FALSE(out.exitCode);
  EXPECT_NE(out.fatal.find("terminated in a dangerous state"), std::string::npos) << out.fatal;
}

TEST_F(UicommonStartup, NoArgumentsAndNoProfilesCreatesTheDefaultProfileAndAsksForRoots) {
  Outcome out = start({});
  EXPECT_EQ(out.exitCode, 0);  // the test's interface answers no root
  // With no profile on disk there is nothing to choose from, so the default one is created without
  // asking. The first root question then goes unanswered and ends the run before the second is
  // put, hence the count of 1.
  EXPECT_EQ(out.profileQuestions, 0);
  EXPECT_EQ(out.rootQuestions, 1);
  EXPECT_EQ(TestSupport::readFile(prf("default")), "# Duplia preferences file\n");
}

TEST_F(UicommonStartup, ExistingProfilesMakeTheInterfaceChooseOne) {
  TestSupport::writeFile(prf("work"), "root = " + a + "\nroot = " + b + "\n");
  {
    Outcome out = start({});
    EXPECT_EQ(out.exitCode, 0);  // no choice: end quietly
    EXPECT_EQ(out.profileQuestions, 1);
    EXPECT_FALSE(fs::exists(prf("default")));
  }
  // Resets the first run and deletes the profile, which is why the same file is written a second
  // time below.
  SetUp();
  TestSupport::writeFile(prf("work"), "root = " + a + "\nroot = " + b + "\n");
  profileAnswer = "work";
  Outcome out = start({});
  EXPECT_FALSE(out.exitCode);
  EXPECT_EQ(out.fatal, "");
  EXPECT_EQ(out.profileQuestions, 1);
  EXPECT_EQ(Prefs::profileName, std::optional<std::string>("work"));
  EXPECT_EQ(Globals::roots(), std::make_pair(local(a), local(b)));
}

TEST_F(UicommonStartup, HiddenFilesEndingInPrfAreNotProfiles) {
  TestSupport::writeFile(TestSupport::testProgramDir() + "/.prf", "");
  TestSupport::writeFile(TestSupport::testProgramDir() + "/.old.prf", "");
  TestSupport::writeFile(TestSupport::testProgramDir() + "/notes.prf.txt", "");
  // The first two names begin with a dot and the third does not end in .prf. If one of them
  // counted as a profile, the interface would be asked to choose and no default profile would be
  // created.
  Outcome out = start({});
  EXPECT_EQ(out.profileQuestions, 0);
  EXPECT_TRUE(fs::exists(prf("default")));
}

TEST_F(UicommonStartup, RootsAnsweredByTheInterfaceAreAddedToTheProfile) {
  rootAnswers = {a, b};
  Outcome out = start({});
  EXPECT_FALSE(out.exitCode);
  EXPECT_EQ(out.fatal, "");
  EXPECT_EQ(out.rootQuestions, 2);
  // The answers are appended below the heading line in the order given, so the next run finds the
  // roots in the profile and need not ask.
  EXPECT_EQ(TestSupport::readFile(prf("default")),
            "# Duplia preferences file\nroot = " + a + "\nroot = " + b + "\n");
  EXPECT_EQ(Globals::roots(), std::make_pair(local(a), local(b)));

  // A second question left unanswered ends the run.
  SetUp();
  // SetUp leaves rootAnswers alone, so the list is replaced here. The second call then finds index
  // 1 past the end and returns no answer. The -batch option does not keep the questions from being
  // asked.
  rootAnswers = {a};
  Outcome half = start({"-batch"});
  EXPECT_EQ(half.exitCode, 0);
  EXPECT_EQ(half.rootQuestions, 2);
}

// ---------------------------------------------------------------- a successful start-up

TEST_F(UicommonStartup, TwoLocalRootsOnTheCommandLine) {
  // Makes sure that the file read further down was created by this start and is not a leftover.
  ASSERT_FALSE(fs::exists(prf("default")));
  Outcome out = start({b, a, "-debug", "none"});
  ASSERT_FALSE(out.exitCode);
  ASSERT_EQ(out.fatal, "");
  ASSERT_EQ(out.other, "");

  EXPECT_EQ(Prefs::profileName, std::optional<std::string>("default"));
  EXPECT_EQ(TestSupport::readFile(prf("default")), "# Duplia preferences file\n");
  // The user's order, whatever the canonical order is.
  EXPECT_EQ(Globals::roots(), std::make_pair(local(b), local(a)));
  // The preference holds the roots in the reverse of the order typed: b then a on the command line
  // is stored as {a, b}. Globals::roots() gives back the typed order, so the two must not be mixed
  // up.
  EXPECT_EQ(Globals::root.get(), (Prefs::StringList{a, b}));
  EXPECT_EQ(out.waitMessages, 1);
  EXPECT_FALSE(Uicommon::firstRun());

  // Two local roots copy directly; no path restriction means the whole replicas.
  EXPECT_FALSE(Xferhint::xferbycopying.get());
  EXPECT_EQ(Globals::path.get(), std::vector<Path::Path>{Path::empty()});
  EXPECT_EQ(Update::rootsName.get(), Update::rootsNameOf(Globals::allRoots()));
  // Two empty strings would satisfy the comparison above, so the name must also be non-empty.
  EXPECT_FALSE(Update::rootsName.get().empty());

  // Leftover merge working files are ignored, exactly once.
  const auto& ignore = Pred::preference(Globals::ignore).get();
  EXPECT_EQ(std::count(ignore.begin(), ignore.end(), "Name .dupliamerge*"), 1);
  EXPECT_TRUE(Globals::shouldIgnore(Path::fromString("d/.dupliamerge1-x")));
  EXPECT_FALSE(Globals::shouldIgnore(Path::fromString("d/x")));

  // Both hosts are this one: not Windows.
  EXPECT_FALSE(Update::someHostIsRunningWindows.get());
  EXPECT_FALSE(Update::allHostsAreRunningWindows.get());
}

TEST_F(UicommonStartup, ProfileAndRootsAsThreeWordsAndCommandLineAfterProfile) {
  TestSupport::writeFile(prf("mirror"), "ignore = Name *.tmp\nbatch = false\npath = x\n");
  fs::create_directories(a + "/x");
  // The value of -prefer has to be one of the two roots, as b is here; another path ends the
  // start-up with a fatal error.
  Outcome out = start({"mirror", a, b, "-batch", "-ignore", "Name *.o", "-prefer", b, "-contactquietly"});
  ASSERT_FALSE(out.exitCode);
  ASSERT_EQ(out.fatal, "");
  EXPECT_EQ(Prefs::profileName, std::optional<std::string>("mirror"));
  EXPECT_TRUE(Globals::batch.get());  // the command line wins over the profile
  // Command-line values of lists come first, after the backup and merge patterns
  // start-up adds.
  EXPECT_EQ(Pred::preference(Globals::ignore).get(),
            (Prefs::StringList{Stasher::backupIgnorePattern(), "Name *.duplia.bak", "Name .dupliamerge*", "Name *.o",
                               "Name *.tmp"}));
  EXPECT_EQ(Globals::path.get(), std::vector<Path::Path>{Path::fromString("x")});
  // The -contactquietly option holds back the message that a plain start shows once.
  EXPECT_EQ(out.waitMessages, 0);
}

TEST_F(UicommonStartup, MergePatternAlreadyPresentIsNotAddedAgain) {
  Outcome out = start({a, b, "-ignore", "Name .dupliamerge*"});
  ASSERT_EQ(out.fatal, "");
  // The user's own entry takes the place of the one the start-up would add, so the list has three
  // patterns and not four.
  EXPECT_EQ(Pred::preference(Globals::ignore).get(),
            (Prefs::StringList{Stasher::backupIgnorePattern(), "Name *.duplia.bak", "Name .dupliamerge*"}));
}

TEST_F(UicommonStartup, WildcardPathsAreExpandedInTheFirstRoot) {
  fs::create_directories(a + "/d/one");
  fs::create_directories(a + "/d/two");
  // Only the first value has a wildcard and is looked up on disk. The plain path e is kept as
  // typed, although no such file was created.
  Outcome out = start({a, b, "-path", "d/*", "-path", "e"});
  ASSERT_EQ(out.fatal, "");
  // The children come in the order the directory listing gives them.
  std::vector<std::string> expanded;
  for (const Path::Path& p : Globals::path.get()) expanded.push_back(Path::toString(p));
  // An assertion that stops the test, because the index 2 and the range of two elements sorted
  // below need at least that many entries.
  ASSERT_EQ(expanded.size(), 3u);
  EXPECT_EQ(expanded[2], "e");
  std::sort(expanded.begin(), expanded.begin() + 2);
  EXPECT_EQ(expanded, (std::vector<std::string>{"d/one", "d/two", "e"}));
}

TEST_F(UicommonStartup, TestserverEndsWithZeroOnceConnected) {
  Outcome out = start({a, b, "-testServer"});
  EXPECT_EQ(out.exitCode, 0);
  // The roots are in place, which shows that the exit came after they were installed and not while
  // the arguments were read.
  EXPECT_EQ(Globals::roots(), std::make_pair(local(a), local(b)));
}

TEST_F(UicommonStartup, ASecondStartUpResetsPreferencesAndSkipsTheCommandLine) {
  Outcome first = start({a, b, "-batch"});
  ASSERT_EQ(first.fatal, "");
  ASSERT_TRUE(Globals::batch.get());
  TestSupport::writeFile(prf("other"), "root = " + b + "\nroot = " + a + "\n");

  Uicommon::StartupCallbacks cb;
  int waits = 0;
  cb.displayWaitMessage = [&] { ++waits; };
  cb.exit = [](int code) { throw Exited{code}; };
  // Called directly and not through start, so an exception escaping here fails the test. The
  // profile is named in the call, which is why no callback for questions is supplied.
  Uicommon::loadProfileAndConnect("other", cb);
  // Shows two things at once: the value from the first start was reset, and -batch was not applied
  // a second time.
  EXPECT_FALSE(Globals::batch.get());
  EXPECT_EQ(Globals::roots(), std::make_pair(local(b), local(a)));
  EXPECT_EQ(waits, 0);
}

TEST_F(UicommonStartup, HostKindsDecideCaseModeAndTravelToTheServer) {
  // A remote root reached through an in-memory connection: the requests are served by
  // this process's own handlers, as a server on the other host would.
  auto [client, server] = TestSupport::MemoryConnection::makePair();
  // The connection is registered under the host name that the root below uses; it must be in place
  // before the start-up looks for that host.
  Remote::addHostConnection("far", client);
  Globals::setRemoteCanonizer([](std::string, Clroot::CommandLineRoot r, Globals::TermInteraction) {
    const auto& shell = std::get<Clroot::ShellRoot>(r);
    Remote::registerServedRoot(Fspath::localString2fspath(*shell.path));
    return Lwt::return_(Common::Root{Common::RemoteHost{shell.host}, Fspath::localString2fspath(*shell.path)});
  });
  Outcome out = start({a, "ssh://far//srv/r", "-ignorecase", "true"});
  // The canonizer and the connection are process-wide, so they are removed before the first
  // ASSERT, which could leave the test early and hand them on to the next one.
  Globals::setRemoteCanonizer(nullptr);
  Remote::removeHostConnection("far");
  ASSERT_FALSE(out.exitCode);
  ASSERT_EQ(out.fatal, "");

  EXPECT_EQ(Globals::roots().second, (Common::Root{Common::RemoteHost{"far"}, Fspath::localString2fspath("/srv/r")}));
  // With a remote root a file may be found already on its host: copying stays on.
  EXPECT_TRUE(Xferhint::xferbycopying.get());
  EXPECT_TRUE(Case::insensitive());

  // The host was asked what it runs before it received the preferences decided from
  // the answer, set up its backups, and the commit logs were checked on it last.
  std::vector<std::string> commands;
  // The client's side also sends messages that may not be requests, so those with another header
  // are passed over and the names are kept in sending order.
  for (const std::string& m : client->sent()) {
    Remote::Message parsed = Remote::parseMessage(m);
    if (const auto* r = std::get_if<Remote::Request>(&parsed.header)) commands.push_back(r->name);
  }
  EXPECT_EQ(commands, (std::vector<std::string>{"architecture", "installPrefs", "initBackups", "processCommitLog"}));
}

TEST_F(UicommonStartup, TwoRemoteRootsAreRefused) {
  auto [c1, s1] = TestSupport::MemoryConnection::makePair();
  auto [c2, s2] = TestSupport::MemoryConnection::makePair();
  Remote::addHostConnection("one", c1);
  Remote::addHostConnection("two", c2);
  // Both hosts have a connection and a canonical root, so the refusal can come from nothing but
  // their number. No served root is registered, because no request may be sent: both lists of sent
  // messages must stay empty.
  Globals::setRemoteCanonizer([](std::string, Clroot::CommandLineRoot r, Globals::TermInteraction) {
    const auto& shell = std::get<Clroot::ShellRoot>(r);
    return Lwt::return_(Common::Root{Common::RemoteHost{shell.host}, Fspath::localString2fspath("/x")});
  });
  Outcome out = start({"ssh://one//x", "ssh://two//x"});
  Globals::setRemoteCanonizer(nullptr);
  Remote::removeHostConnection("one");
  Remote::removeHostConnection("two");
  EXPECT_EQ(out.fatal, "cannot synchronize more than one remote root");
  EXPECT_TRUE(c1->sent().empty());
  EXPECT_TRUE(c2->sent().empty());
}

TEST_F(UicommonStartup, CaseModeFollowsIgnorecaseOnTheseHosts) {
  Outcome out = start({a, b});
  ASSERT_EQ(out.fatal, "");
  EXPECT_FALSE(Case::insensitive());  // no host ignores case here
  // Without a new first run the second start would not read -ignorecase.
  SetUp();
  out = start({a, b, "-ignorecase", "true"});
  ASSERT_EQ(out.fatal, "");
  EXPECT_TRUE(Case::insensitive());
}

TEST_F(UicommonStartup, DebugOutputNamesProfileAndRoots) {
  TestSupport::writeFile(prf("dbg"), "");
  // The first lines come before the command line is parsed: they show when debugging
  // was already on (a later start-up in the same process).
  Trace::debugPref.set({"startup"});
  TestSupport::CaptureFd err(2);
  Outcome out = start({"dbg", a, b});
  std::string text = err.finish();
  ASSERT_EQ(out.fatal, "");
  // Each text is searched for on its own, so their order in the output is not checked. The roots
  // appear as b and a because the preference stores them in reverse. The literals are wrapped in
  // std::string since a braced list in a range-for needs elements of one type.
  for (const std::string& line :
       {std::string("[startup] duplia, version "), std::string("Profile 'dbg' given on command line\n"),
        "Roots '" + b + "' and '" + a + "' given on command line\n", std::string("about to load prefs\n"),
        std::string("about to parse command line\n"), "Roots: \n        " + b + "\n        " + a + "\n  i.e. \n",
        std::string("  i.e. (in canonical order)\n"), "       " + Fspath::canonicalize(a).str() + "\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
}

TEST_F(UicommonStartup, AddedIgnorePatternsHoldAtOnceAndReachTheProfile) {
  Outcome out = start({"-batch", a, b});
  ASSERT_EQ(out.fatal, "");
  std::string pattern = Uicommon::ignorePathPattern(Path::fromString("build/out*"));
  TestSupport::CaptureFd err(2);
  Uicommon::addIgnorePattern(pattern);
  std::string status = err.finish();
  // A new pattern goes to the front of the list. The star in the file's name is escaped, so it
  // stands for itself.
  EXPECT_EQ(Pred::preference(Globals::ignore).get().front(), "Path {build/out\\*}");
  EXPECT_TRUE(Globals::shouldIgnore(Path::fromString("build/out*")));
  // An unescaped star would match this path too.
  EXPECT_FALSE(Globals::shouldIgnore(Path::fromString("build/outside")));
  EXPECT_EQ(TestSupport::readFile(prf("default")), "# Duplia preferences file\nignore = Path {build/out\\*}\n");
  EXPECT_NE(status.find("'ignore = Path {build/out\\*}' added to profile " + prf("default")), std::string::npos)
      << status;

  // A pattern no later run could read is refused before the profile is touched.
  EXPECT_THROW(Uicommon::addIgnorePattern("Regex ("), Prefs::IllegalValue);
  EXPECT_THROW(Uicommon::addIgnorePattern("Nonsense x"), Prefs::IllegalValue);
  // A name with a line break would write a profile line of its own choosing.
  for (const char* name : {"x\nroot = etc", "x\rbatch = true"})
    EXPECT_EQ(TestSupport::errorText<Util::Transient>(
                  [&] { Uicommon::addIgnorePattern(Uicommon::ignoreNamePattern(Path::fromString(name))); }),
              "Can't add an ignore pattern that contains a line break");
  // None of the four refused additions may have changed the list in memory or the profile on disk.
  EXPECT_EQ(Pred::preference(Globals::ignore).get().front(), "Path {build/out\\*}");
  EXPECT_EQ(TestSupport::readFile(prf("default")), "# Duplia preferences file\nignore = Path {build/out\\*}\n");
}

// ---------------------------------------------------------------- pieces

TEST(UicommonStartupPieces, AnonymousWordsInTheOrderTyped) {
  using A = Uicommon::AnonymousArguments;
  // The number of words decides their meaning: one is a profile, two are roots, three are a
  // profile followed by its roots. Four give no value at all, which the start-up reports as too
  // many roots.
  auto split = [](std::vector<std::string> w) { return Uicommon::splitAnonymousArguments(w); };
  EXPECT_EQ(split({})->profile, std::nullopt);
  EXPECT_TRUE(split({})->roots.empty());
  EXPECT_EQ(split({"p"})->profile, std::optional<std::string>("p"));
  EXPECT_TRUE(split({"p"})->roots.empty());
  std::optional<A> two = split({"x", "y"});
  EXPECT_EQ(two->profile, std::nullopt);
  EXPECT_EQ(two->roots, (std::vector<std::string>{"x", "y"}));
  std::optional<A> three = split({"p", "x", "y"});
  EXPECT_EQ(three->profile, std::optional<std::string>("p"));
  EXPECT_EQ(three->roots, (std::vector<std::string>{"x", "y"}));
  EXPECT_FALSE(split({"p", "x", "y", "z"}));
}

TEST(UicommonStartupPieces, ArchitectureAnswersForThisHost) {
  TestSupport::TempDir d;
  Common::Root r{Common::Local{}, Fspath::canonicalize(d.path())};
  // The system type is process-wide. Both parts of it are saved, since the call that switches to
  // Win32 changes it for the tests that follow as well.
  Util::OsType saved = Util::osType();
  bool savedCygwin = Util::isCygwin();
  auto ask = [&] { return Lwt_unix::run_until_resolved(Uicommon::architecture(r)); };
  std::pair<bool, bool> unix = ask();
  Util::setOsType(Util::OsType::Win32);
  std::pair<bool, bool> windows = ask();
  // Restored before the comparisons, which work on the two stored answers.
  Util::setOsType(saved, savedCygwin);
  // The first member follows the simulated system type, the second the real platform, so changing
  // the type moves only the first.
  EXPECT_EQ(unix, std::make_pair(false, Osx::isMacOSX()));
  EXPECT_EQ(windows, std::make_pair(true, Osx::isMacOSX()));
}

TEST(UicommonStartupPieces, PreferencesAndTheirAliases) {
  Prefs::resetToDefaults();
  EXPECT_FALSE(Uicommon::autoPref.get());
  EXPECT_EQ(Uicommon::height.get(), 20);
  EXPECT_TRUE(Uicommon::confirmmerge.get());
  EXPECT_EQ(Uicommon::retry.get(), 0);
  // Covers the ways a value can be written: a bare switch, a value in the next word, and the form
  // with an equals sign, which is needed to turn off confirmmerge because it is on by default. The
  // words -rw and -testServer are aliases that set reusewindows and testserver.
  Prefs::parseArgumentVector({"duplia", "-rw", "-testServer", "-auto", "-retry", "3", "-repeat", "watch", "-label",
                              "work", "-key", "1", "-height", "30", "-expert", "-confirmmerge=false"},
                             Uicommon::usageText);
  EXPECT_TRUE(Uicommon::reusewindows.get());
  EXPECT_TRUE(Uicommon::testserver.get());
  EXPECT_TRUE(Uicommon::autoPref.get());
  EXPECT_EQ(Uicommon::retry.get(), 3);
  EXPECT_EQ(Uicommon::repeat.get(), "watch");
  EXPECT_EQ(Uicommon::label.get(), "work");
  EXPECT_EQ(Uicommon::key.get(), "1");
  EXPECT_EQ(Uicommon::height.get(), 30);
  EXPECT_TRUE(Uicommon::expert.get());
  EXPECT_FALSE(Uicommon::confirmmerge.get());
  Prefs::resetToDefaults();
  // The option list shows the interface's preferences, except the hidden ones.
  TestSupport::CaptureFd out(1);
  Prefs::printUsage(Uicommon::usageText);
  std::string usage = out.finish();
  // The line break and indent before the name and the space after it make this a match of the
  // whole option name. Without the space, a longer option that merely begins with the same letters
  // would count.
  auto isListed = [&](const std::string& n) { return usage.find("\n  " + n + " ") != std::string::npos; };
  for (const char* shown : {"-auto", "-height", "-label", "-key", "-repeat", "-retry", "-confirmmerge",
                            "-testserver", "-contactquietly"})
    EXPECT_TRUE(isListed(shown)) << shown;
  // An alias is hidden even where its preference is listed: -testserver appears above, -testServer
  // must not. The comparison is therefore sensitive to case.
  for (const char* hidden : {"-rest", "-expert", "-reusewindows", "-rw", "-testServer"})
    EXPECT_FALSE(isListed(hidden)) << hidden;
}

}  // namespace
