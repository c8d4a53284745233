/*
 * Checks the helpers of Util: converting and cleaning up after errors, platform names, strings,
 * numbers, times, the home directory and the progress line. Most checks are direct comparisons,
 * but some tests change process-wide state such as the OS type, the environment or the progress
 * line. Those that switch the OS type end with it set to Unix, since later tests in the same
 * process see what is left behind.
 */
#include "startup/Util.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "startup/Prefs.h"
#include "startup/Trace.h"
#include "support/TestSupport.h"

namespace {

using Util::ErrorKind;

struct ConversionCase {
  const char* name;
  std::function<void()> thrower;
  const char* expected;
};

TEST(UtilConvertErrors, EveryConvertibleErrorGetsItsFixedText) {
  // The action's name, "reading", is worked into each text except the transient one, which passes
  // through unchanged.
  const ConversionCase cases[] = {
      {"system error", [] { throw Util::SystemError(ENOENT, "open", "/x/y"); },
       "Error in reading:\nNo such file or directory [open(/x/y)]"},
      {"transient", [] { throw Util::Transient("inner text"); }, "inner text"},
      {"not found", [] { throw Util::NotFound(); }, "Not_found raised in reading (this indicates a bug!)"},
      {"end of file", [] { throw Util::EndOfFile(); },
       "End_of_file exception raised in reading (this indicates a bug!)"},
      {"sys error", [] { throw Util::SysError("disk on fire"); }, "Error in reading:\ndisk on fire"},
      {"blocked io", [] { throw Util::BlockedIO(); }, "Blocked IO error in reading"},
  };
  // Each thrower runs twice, because both converters must give the same text and differ only in
  // the class of the error they throw.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Util::convertErrorsToTransient("reading", c.thrower);
      FAIL() << "no error";
    } catch (const Util::Transient& e) {
      EXPECT_EQ(e.text(), c.expected);
    }
    try {
      Util::convertErrorsToFatal("reading", c.thrower);
      FAIL() << "no error";
    } catch (const Util::Fatal& e) {
      EXPECT_EQ(e.text(), c.expected);
    }
  }
}

TEST(UtilConvertErrors, FatalStaysFatalAndOthersPassThrough) {
  // A fatal error must not be weakened to a transient one, since callers may survive the latter.
  // Exceptions foreign to Util keep their type, and a normal result is handed back.
  EXPECT_THROW(Util::convertErrorsToTransient("x", [] { throw Util::Fatal("f"); }), Util::Fatal);
  EXPECT_THROW(Util::convertErrorsToTransient("x", [] { throw std::runtime_error("r"); }), std::runtime_error);
  EXPECT_EQ(Util::convertErrorsToTransient("x", [] { return 42; }), 42);
}

TEST(UtilConvertErrors, CheckSysThrowsTheCallAndArgument) {
  errno = 0;
  try {
    Util::checkSys(-1, "mkdir", "/no/such");
    FAIL();
  } catch (const Util::SystemError& e) {
    EXPECT_EQ(e.function(), "mkdir");
    EXPECT_EQ(e.argument(), "/no/such");
  }
  // A result that does not signal failure is returned as it is, so a call can be wrapped in place.
  EXPECT_EQ(Util::checkSys(3, "read"), 3);
}

// The counter traces the rule: unwindProtect raises it to 1 for the transient error and leaves it
// there for the fatal one. finalize also cleans up after success, giving 2, and after a transient
// error, giving 3; a fatal error leaves it at 3.
TEST(UtilCleanup, UnwindProtectAndFinalizeRunCleanupOnlyForTransient) {
  int cleaned = 0;
  EXPECT_THROW(Util::unwindProtect([] { throw Util::Transient("t"); }, [&](const Util::Transient&) { ++cleaned; }),
               Util::Transient);
  EXPECT_EQ(cleaned, 1);
  EXPECT_THROW(Util::unwindProtect([] { throw Util::Fatal("f"); }, [&](const Util::Transient&) { ++cleaned; }),
               Util::Fatal);
  EXPECT_EQ(cleaned, 1);

  EXPECT_EQ(Util::finalize([] { return 7; }, [&] { ++cleaned; }), 7);
  EXPECT_EQ(cleaned, 2);
  EXPECT_THROW(Util::finalize([] { throw Util::Transient("t"); }, [&] { ++cleaned; }), Util::Transient);
  EXPECT_EQ(cleaned, 3);
  EXPECT_THROW(Util::finalize([] { throw Util::Fatal("f"); }, [&] { ++cleaned; }), Util::Fatal);
  EXPECT_EQ(cleaned, 3);

  // A cleanup that fails transiently turns into a fatal error: the state is unknown.
  EXPECT_THROW(Util::finalize([] { throw Util::Transient("t"); }, [] { throw Util::Transient("c"); }),
               Util::Fatal);

  EXPECT_NO_THROW(Util::ignoreTransientErrors([] { throw Util::Transient("t"); }));
  EXPECT_THROW(Util::ignoreTransientErrors([] { throw Util::Fatal("f"); }), Util::Fatal);
}

TEST(UtilOsType, PlatformNames) {
  // Cygwin counts as Win32 for the OS type and is told apart only by isCygwin, which a later plain
  // "Win32" must clear again.
  Util::setOsTypeFromPlatformName("Cygwin");
  EXPECT_EQ(Util::osType(), Util::OsType::Win32);
  EXPECT_TRUE(Util::isCygwin());
  Util::setOsTypeFromPlatformName("Win32");
  EXPECT_FALSE(Util::isCygwin());
  try {
    Util::setOsTypeFromPlatformName("Plan9");
    FAIL();
  } catch (const Util::Fatal& e) {
    EXPECT_EQ(e.text(), "Unkown OS: Plan9");
  }
  Util::setOsTypeFromPlatformName("Unix");
  EXPECT_EQ(Util::osType(), Util::OsType::Unix);
}

struct StringCase {
  std::string got, expected;
};

TEST(UtilStrings, Helpers) {
  using V = std::vector<std::string>;
  // Too long a text is cut to leave room for the dots: width 6 keeps three characters and adds
  // three dots. padRight, by contrast, only pads and never shortens.
  EXPECT_EQ(Util::fitToWidth("abcdefgh", 6), "abc...");
  EXPECT_EQ(Util::fitToWidth("ab", 6), "ab    ");
  EXPECT_EQ(Util::padRight(4, "abcdef"), "abcdef");
  EXPECT_EQ(Util::padRight(4, "ab"), "ab  ");
  EXPECT_EQ(Util::trimWhitespace(" \t\r\nx y\n\r\t "), "x y");
  // Splitting at a character drops empty words, whereas splitting at a string, two lines below,
  // keeps them: "b, , c" yields an empty word in the middle.
  EXPECT_EQ(Util::splitIntoWords("  a b   c ", ' '), (V{"a", "b", "c"}));
  EXPECT_EQ(Util::splitIntoWords("", ' '), V{});
  EXPECT_EQ(Util::splitIntoWordsByString("a, b, , c", ", "), (V{"a", "b", "", "c"}));
  EXPECT_EQ(Util::replaceSubstring("aXbXXc", "X", "--"), "a--b----c");
  // Matches are taken from the left and do not overlap: the first two letters become "b" and the
  // third has no partner left.
  EXPECT_EQ(Util::replaceSubstring("aaa", "aa", "b"), "ba");
  // The text to look for comes first, the text to search second; the result is a position counted
  // from 0.
  EXPECT_EQ(Util::findSubstring("lo", "hello"), std::optional<size_t>(3));
  EXPECT_EQ(Util::findSubstring("z", "hello"), std::nullopt);
  EXPECT_TRUE(Util::startsWith("include x", "include "));
  EXPECT_FALSE(Util::startsWith("inc", "include"));
  EXPECT_TRUE(Util::endsWith("a.duplia.tmp", ".duplia.tmp"));
  // The suffix is longer than the text here, which must give false and not read before the start.
  EXPECT_FALSE(Util::endsWith("tmp", ".tmp"));
  EXPECT_EQ(Util::concatMap<int>(", ", [](int i) { return std::to_string(i); }, {1, 2, 3}), "1, 2, 3");
}

TEST(UtilStrings, CaseInsensitiveComparisonFoldsAsciiAndLatin1) {
  EXPECT_TRUE(Util::equalNoCase("ReadMe", "README"));
  EXPECT_TRUE(Util::equalNoCase("\xC0\xDE", "\xE0\xFE"));  // Latin-1 capitals fold
  EXPECT_FALSE(Util::equalNoCase("\xD7", "\xF7"));         // multiplication sign is not a letter
  EXPECT_LT(Util::compareNoCase("abc", "ABCD"), 0);        // a proper prefix orders first
  EXPECT_GT(Util::compareNoCase("b", "A"), 0);
}

TEST(UtilNumbers, PercentAndIntegers) {
  // Percentages are cut, not rounded, as 7.9 giving 7 shows below. percentToString also clamps to
  // the range 0 to 100 and pads the number to three places, so columns line up.
  EXPECT_EQ(Util::percentOf(1, 3), 33);
  EXPECT_EQ(Util::percentToString(150), "100%");
  EXPECT_EQ(Util::percentToString(-3), "  0%");
  EXPECT_EQ(Util::percentToString(7.9), "  7%");
  EXPECT_EQ(Util::parseInteger("-12"), std::optional<long long>(-12));
  EXPECT_EQ(Util::parseInteger("+5"), std::optional<long long>(5));
  // The whole text must be one number with at most one sign and no blanks. The last entry has
  // twenty digits and exceeds the range of long long, which must be reported and not wrap round.
  for (const char* bad : {"", "-", "12a", " 1", "1 ", "++1", "99999999999999999999"})
    EXPECT_EQ(Util::parseInteger(bad), std::nullopt) << bad;
}

TEST(UtilTime, TextsAndInvalidDates) {
  // The expected text depends on the time zone, so it is fixed to UTC; tzset makes the C library
  // take up the changed variable.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(Util::timeToString(0), "1970-01-01 at  0:00:00");
  // The value is far beyond what a calendar date can hold and must give a text instead of an
  // error.
  EXPECT_EQ(Util::timeToString(1e300), "(invalid date)");
  EXPECT_EQ(Util::monthName(0), "Jan");
  EXPECT_EQ(Util::monthName(11), "Dec");
  EXPECT_EQ(Util::optionToString<int>([](int i) { return std::to_string(i); }, std::nullopt), "N.A.");
  EXPECT_THROW(Util::optionValue(std::optional<int>()), Util::Fatal);
}

TEST(UtilTime, ProcessStatusTexts) {
  // These are raw statuses as waitpid delivers them: an exit code sits in the second byte, a
  // killing signal in the low bits, and a low byte of 0x7f marks a stopped process with its signal
  // in the second byte.
  EXPECT_EQ(Util::processStatusText(3 << 8), "Exited with status 3");
  EXPECT_EQ(Util::processStatusText(9), "Killed by signal 9");
  EXPECT_EQ(Util::processStatusText((19 << 8) | 0x7f), "Stopped by signal 19");
}

TEST(UtilEnvironment, HomeDirectoryOnBothHostKinds) {
  std::string home = *Util::getenvOpt("HOME");
  EXPECT_EQ(Util::fileInHomeDir("duplia.log"), home + "/duplia.log");

  // From here the variables are taken away step by step: without HOME the Windows kind uses
  // USERPROFILE, and with DUPLIA gone too it ends at a fixed path on drive c. The Unix kind has no
  // such fallback and fails.
  Util::setOsType(Util::OsType::Win32);
  unsetenv("HOME");
  setenv("USERPROFILE", "C:\\Users\\me", 1);
  EXPECT_EQ(Util::fileInHomeDir("duplia.log"), "C:\\Users\\me\\duplia.log");
  unsetenv("USERPROFILE");
  std::string duplia = *Util::getenvOpt("DUPLIA");
  unsetenv("DUPLIA");
  EXPECT_EQ(Util::fileInHomeDir("duplia.log"), "c:/duplia.log");

  Util::setOsType(Util::OsType::Unix);
  try {
    Util::fileInHomeDir("x");
    FAIL();
  } catch (const Util::Fatal& e) {
    EXPECT_EQ(e.text(), "Environment variable HOME not found");
  }
  // Other tests in this process need both variables, so the saved values go back.
  setenv("HOME", home.c_str(), 1);
  setenv("DUPLIA", duplia.c_str(), 1);
}

TEST(UtilMessages, ProgressLineStaysLastOnTheTerminal) {
  // Two captures are needed because the progress line goes to standard output and the message to
  // standard error. Erasing writes a return, one blank for each character drawn (three for "50%")
  // and another return.
  TestSupport::CaptureFd out(1);
  TestSupport::CaptureFd err(2);
  Util::setProgressLine("50%");
  Util::printMessage("hello %d\n", 5);
  Util::clearProgressLine();
  EXPECT_EQ(err.finish(), "hello 5\n");
  // Drawn, erased around the message, drawn again, then erased for good.
  EXPECT_EQ(out.finish(), "50%\r   \r50%\r   \r");
}

}  // namespace
