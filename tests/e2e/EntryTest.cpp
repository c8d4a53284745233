// The executable's information roles and command-line errors, run as a user would.
#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace {

using TestSupport::runDuplia;

// An empty part is found in every string, so a check with one would pass whatever was printed.
bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Usage errors and -help print this first on stdout; the tests append the "Options:" line to it
// and compare from position 0.
const std::string usageHeader =
    "Usage: duplia [options]\n    or duplia root1 root2 [options]\n    or duplia profilename [options]\n";

// The whole of stdout is compared, so any manual text after the version line would fail the test.
TEST(EntryInformation, VersionWinsOverDoc) {
  auto r = runDuplia({"-version", "-doc", "all"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "duplia version 2.17.1\n");
  EXPECT_EQ(r.err, "");
}

TEST(EntryInformation, DocTopicsListsTheNamedTopicsOnly) {
  auto r = runDuplia({"-doc", "topics"});
  EXPECT_EQ(r.exitCode, 0);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(r.out.rfind("Documentation topics:\n", 0), 0u);
  // Topic names are right-aligned to 15 columns: ten spaces before "about", eleven before "news".
  EXPECT_TRUE(contains(r.out, "          about About Duplia\n"));
  EXPECT_TRUE(contains(r.out, "           news Changes in Version 2.17.1\n"));
  for (const char* unnamed : {"Preface", "Reference Guide", "Junk"}) { EXPECT_FALSE(contains(r.out, unnamed)); }
  EXPECT_TRUE(contains(r.out, "\nType \"duplia -doc <topic>\" for detailed information about <topic>\n"
                              "or \"duplia -doc all\" for the whole manual\n\n"));
  // Counts newlines, not topics, so a topic added to or dropped from the list changes the expected
  // 18.
  int lines = 0;
  for (char c : r.out) lines += c == '\n';
  EXPECT_EQ(lines, 1 + 13 + 4);  // title, thirteen topics, the two closing lines around blank ones
}

// Preface and Reference Guide, which the topic list leaves out, do appear here; Junk appears in
// neither.
TEST(EntryInformation, DocAllPrintsEveryTextButJunk) {
  auto r = runDuplia({"-doc", "all"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out.rfind("\nAbout Duplia\n", 0), 0u);
  EXPECT_TRUE(contains(r.out, "\nPreface\n"));
  EXPECT_TRUE(contains(r.out, "\nReference Guide\n"));
  EXPECT_FALSE(contains(r.out, "\nJunk\n"));
}

TEST(EntryInformation, DocOneTopicAndAnUnknownOne) {
  auto r = runDuplia({"-doc", "tutorial"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out.rfind("\nTutorial\n", 0), 0u);

  // An unknown topic is answered on stdout with exit code 0, not treated as a usage error.
  r = runDuplia({"-doc=nonsense"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "Documentation topic nonsense not recognized:\nType \"duplia -doc topics\" for a list\n");
}

TEST(EntryInformation, PrefsDocsPrintsTheLongDocumentation) {
  auto r = runDuplia({"-prefsdocs"});
  EXPECT_EQ(r.exitCode, 0);
  // This documentation is expected on stderr, unlike the -doc texts.
  EXPECT_EQ(r.err.rfind("\\begin{description}\n", 0), 0u);
  EXPECT_TRUE(contains(r.err, "\\item [{version \\tt    }]\n"));
  EXPECT_TRUE(contains(r.err, "\\end{description}\n"));
}

TEST(EntryErrors, HelpPrintsOnlyTheOptionList) {
  auto r = runDuplia({"-help"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind(usageHeader + "\nOptions: \n", 0), 0u);
  EXPECT_TRUE(contains(r.out, "\n  -version            print version and exit\n"));
  EXPECT_FALSE(contains(r.out, "-prefsdocs"));  // hidden
  // The trailing space matters: without it the listed -servercmd would match too.
  EXPECT_FALSE(contains(r.out, "-server "));
  // The remote-shell options are listed; the hidden rsh ones are not.
  for (const char* listed : {"-sshcmd ", "-sshargs ", "-servercmd ", "-addversionno ", "-killserver "})
    EXPECT_TRUE(contains(r.out, listed)) << listed;
  EXPECT_FALSE(contains(r.out, "-rshcmd"));
  EXPECT_FALSE(contains(r.out, "-rshargs"));
}

struct ErrorCase {
  std::vector<std::string> args;
  // What follows the "binary: " prefix on stderr, newline included.
  std::string err;
  int code;
};

TEST(EntryErrors, SyntaxErrorsGiveOneLineThenTheOptionList) {
  const ErrorCase cases[] = {
      {{"-frobnicate"}, "unknown option `-frobnicate'.\n", 2},
      {{"-version=yes"}, "wrong argument `yes'; option `-version' expects a boolean.\n", 2},
      {{"-logfile"}, "option `-logfile' needs an argument.\n", 2},
      {{"-logfile=a=b"}, "Garbled argument -logfile.\n", 2},
      {{"-root=a=b"}, "Garbled argument -root.\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = runDuplia(c.args);
    EXPECT_EQ(r.exitCode, c.code);
    // Equality, not a search: stderr holds this one line and nothing else, while the option list
    // goes to stdout.
    EXPECT_EQ(r.err, std::string(DUPLIA_BINARY) + ": " + c.err);
    EXPECT_EQ(r.out.rfind(usageHeader + "\nOptions: \n", 0), 0u);
  }
}

// The exit code is 1 here, where the syntax errors above give 2, though stdout starts with the
// same usage text.
TEST(EntryErrors, BadUiValuePrintsUsageAndExitsOne) {
  auto r = runDuplia({"-ui", "fancy"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out.rfind(usageHeader + "\nOptions: \n", 0), 0u);
}

TEST(EntryErrors, MissingHomeIsReportedNotCrashed) {
  auto r = runDuplia({"-version"}, {"HOME="});
  EXPECT_EQ(r.exitCode, 0);  // an empty HOME is still a HOME
}

}  // namespace
