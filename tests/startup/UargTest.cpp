/*
 * Feeds command lines to Uarg::tryParseArguments and checks which handlers ran, in which order, or
 * which error text came out. A Recorder supplies one option of each value kind, and its handlers
 * append to a shared event list; words that belong to no option are added by the anonymous
 * handler, so the list shows the order across both.
 */
#include "startup/Uarg.h"

#include <gtest/gtest.h>

namespace {

struct Recorder {
  std::vector<std::string> events;
  // The handlers capture this, so the Recorder must outlive the returned options and stay where it
  // is.
  std::vector<Uarg::Option> options() {
    return {
        {"-batch", Uarg::BoolValue{[this](bool b) { events.push_back(std::string("batch=") + (b ? "T" : "F")); }}, "b"},
        {"-root", Uarg::StringValue{[this](const std::string& s) { events.push_back("root=" + s); }}, "r"},
        {"-n", Uarg::IntValue{[this](int n) { events.push_back("n=" + std::to_string(n)); }}, "n"},
        {"-f", Uarg::FloatValue{[this](double d) { events.push_back("f=" + std::to_string(d)); }}, "f"},
        {"-bad", Uarg::StringValue{[](const std::string&) { throw Uarg::Bad("no good"); }}, "x"},
        {"-rest", Uarg::RestOfLine{[this](const std::string& s) { events.push_back("rest:" + s); }}, "*"},
    };
  }
};

struct Case {
  std::vector<std::string> args;
  std::vector<std::string> events;  // what the handlers saw, anonymous words as "anon:"
  std::string error;                // the message, or empty
};

TEST(UargParse, OptionForms) {
  // A boolean takes its value only after "=", so in "-batch false" the second word is anonymous. A
  // second "=" within one word is garbled, yet "a=b" is fine as a word of its own. An empty value,
  // as in "-root=", falls back to the next word. "-rest" calls its handler once for each later
  // word, even one that looks like an option.
  const Case cases[] = {
      {{"-batch"}, {"batch=T"}, ""},
      {{"-batch=false"}, {"batch=F"}, ""},
      {{"-batch", "false"}, {"batch=T", "anon:false"}, ""},
      {{"-batch=yes"}, {}, "duplia: wrong argument `yes'; option `-batch' expects a boolean.\n"},
      {{"-root=a=b"}, {}, "duplia: Garbled argument -root.\n"},
      {{"-root", "a=b"}, {"root=a=b"}, ""},
      {{"-root=", "x"}, {"root=x"}, ""},
      {{"-root"}, {}, "duplia: option `-root' needs an argument.\n"},
      {{"-n", "12"}, {"n=12"}, ""},
      {{"-n=x1"}, {}, "duplia: wrong argument `x1'; option `-n' expects an integer.\n"},
      {{"-f", "zz"}, {}, "duplia: wrong argument `zz'; option `-f' expects a float.\n"},
      {{"-nosuch"}, {}, "duplia: unknown option `-nosuch'.\n"},
      {{"-bad", "v"}, {}, "duplia: no good.\n"},
      {{"w1", "-rest", "-batch", "w2"}, {"anon:w1", "rest:-batch", "rest:w2"}, ""},
      {{"-"}, {}, "duplia: unknown option `-'.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
    Recorder r;
    // The first element is the program name and is not parsed as an argument.
    std::vector<std::string> argv = {"duplia"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto error = Uarg::tryParseArguments(argv, r.options(), [&](const std::string& w) {
      r.events.push_back("anon:" + w);
    });
    EXPECT_EQ(error ? Uarg::errorMessage("duplia", *error) : "", c.error);
    // Events are compared only on success; for a failing line the error text alone counts.
    if (c.error.empty()) { EXPECT_EQ(r.events, c.events); }
  }
}

TEST(UargParse, AnonymousHandlerMayRefuse) {
  Recorder r;
  auto error = Uarg::tryParseArguments({"duplia", "x"}, r.options(),
                                       [](const std::string&) { throw Uarg::Bad("Anonymous no"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(Uarg::errorMessage("duplia", *error), "duplia: Anonymous no.\n");
}

}  // namespace
