/*
 * Decides from the command line what one process does: print information, serve another host, or
 * start the interface. init must have run first, because it registers the option names that run's
 * scan recognises. run scans the arguments without changing any preference, takes the first
 * matching branch and leaves through exit. The informational branches come before the program
 * directory is set up, so they do not touch it, while the server branches run guarded, so that an
 * error ends as a message and exit code 1.
 */
#include "startup/Main.h"

#include <cstdio>
#include <cstdlib>

#include "fs/Os.h"
#include "remote/Server.h"
#include "startup/Prefs.h"
#include "startup/ProjectInfo.h"
#include "startup/Strings.h"
#include "startup/Uarg.h"
#include "ui/Uicommon.h"

namespace Main {

namespace {

// These handles hold no cell until init assigns them. run does not read them; it works on the raw
// texts of the scan.
Prefs::Pref<bool> version, prefsdocs, server;
Prefs::Pref<std::optional<int>> socket;
Prefs::Pref<std::string> doc, host;
Prefs::Pref<InterfaceKind> ui;

void out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The words "all" and "topics" are tested before the topic names, so they win over a topic of the
// same name. An unknown topic also exits with 0, after a hint on how to list the topics.
[[noreturn]] void printDocAndExit(const std::string& topic) {
  const auto& topics = Strings::docs();
  const char* n = ProjectInfo::programName;
  if (topic == "all") {
    std::string text = "\n";
    for (const auto& t : topics)
      if (t.title != "Junk") text += t.text + "\n";
    out(text);
  } else if (topic == "topics") {
    std::string text = "Documentation topics:\n";
    for (const auto& t : topics)
      if (!t.name.empty()) text += Util::format("   %12s %s\n", t.name.c_str(), t.title.c_str());
    text += Util::format("\nType \"%s -doc <topic>\" for detailed information about <topic>\n", n);
    text += Util::format("or \"%s -doc all\" for the whole manual\n\n", n);
    out(text);
  } else {
    const Strings::Topic* found = nullptr;
    // The !found test makes the first of several topics with the same name win. Topics without a
    // name cannot be asked for singly; they appear in the "all" output unless titled "Junk".
    for (const auto& t : topics)
      if (!t.name.empty() && t.name == topic && !found) found = &t;
    if (found)
      out("\n" + found->text + "\n");
    else
      out(Util::format("Documentation topic %s not recognized:", topic.c_str()) +
          Util::format("\nType \"%s -doc topics\" for a list\n", n));
  }
  std::exit(0);
}

}  // namespace

void installProgramDirectory() {
  // Util gets the path lookup as a hook, which lets it name such files without calling Os itself.
  Util::setProgramDirectoryHook([](const std::string& name) { return Os::fileInProgramDir(name).str(); });
}

void createProgramDirectory() { Os::createProgramDir(); }

void failGuarded(std::exception_ptr error) {
  Util::printMessageText(Uicommon::describeError(error) + "\n");
  std::exit(1);
}

// The order of the tests is the precedence: with both -version and -server given, the version is
// printed and no server starts.
void run(int argc, char** argv, const InterfaceModule& interface) {
  Uarg::setProcessArguments(argc, argv);
  auto args = Prefs::scanCommandLine(Uicommon::usageText);
  // Scanned lists are most recent first, so front() is the last one given: "-ui text -ui graphic"
  // yields "graphic". The pointer refers into args and is valid as long as args is.
  auto latest = [&](const std::string& name) -> const std::string* {
    auto it = args.find(name);
    return it == args.end() || it->second.empty() ? nullptr : &it->second.front();
  };

  if (latest("version")) {
    out(Util::format("%s version %s\n", ProjectInfo::programName, ProjectInfo::programVersion));
    std::exit(0);
  }
  if (latest("prefsdocs")) {
    Prefs::printFullDocs();
    std::exit(0);
  }
  if (const std::string* topic = latest("doc")) printDocAndExit(*topic);

  installProgramDirectory();

  if (latest("server")) {
    runGuarded([] {
      // Creating the directory inside the guard means a failure here is reported like any server
      // error.
      createProgramDirectory();
      Remote::serveOnStdio();
    });
    std::exit(0);
  }
  // The port goes on as the raw text, because scanning records it without running the parser that
  // init gives to socket. The host matters only in this branch; without it nullopt is passed.
  if (const std::string* port = latest("socket")) {
    const std::string* bindHost = latest("host");
    runGuarded([&] {
      createProgramDirectory();
      Remote::serveOnPort(bindHost ? std::optional<std::string>(*bindHost) : std::nullopt, *port);
    });
    std::exit(0);
  }

  // Without -ui the caller's default applies, not the default of the ui preference.
  InterfaceKind kind = interface.defaultInterface;
  if (const std::string* value = latest("ui")) {
    if (*value == "graphic")
      kind = InterfaceKind::Graphic;
    else if (*value == "text")
      kind = InterfaceKind::Text;
    else {
      // The scan accepts any text for -ui, so a wrong value is first noticed here and ends with
      // the usage and code 1.
      Prefs::printUsage(Uicommon::usageText);
      std::exit(1);
    }
  }
  // The interface is expected to end the process itself; the exit after it keeps run's noreturn
  // promise if it returns.
  interface.startInterface(kind);
  std::exit(0);
}

void init() {
  version = Prefs::createBool("version", false, "print version and exit",
                              "Print the current version number and exit.");
  doc = Prefs::createString("doc", "", "show documentation ('-doc topics' lists topics)",
                            "Prints one topic of the manual on standard output and exits: -doc topics lists "
                            "the topics, -doc all prints the whole manual, and -doc NAME prints the topic NAME.");
  prefsdocs = Prefs::createBool("prefsdocs", false,
                                "*show full documentation for all preferences (and then exit)", "");
  // The leading '*' makes Prefs' helpText return the text as it is, with no marker or padding, and
  // the empty full text keeps the option out of printFullDocs.
  server = Prefs::createBool("server", false, "*normal or server mode", "");
  socket = Prefs::createPreference<std::optional<int>>(
      "socket", std::nullopt, "act as a server on a socket", "",
      [](const std::optional<int>&, const std::string& text) -> std::optional<int> {
        auto n = Util::parseInteger(text);
        // The range is checked before the cast to int: 2147483648 is one above INT32_MAX and is
        // refused instead of being converted to another number.
        if (!n || *n < INT32_MIN || *n > INT32_MAX) throw Prefs::IllegalValue("-socket must be followed by a number");
        return static_cast<int>(*n);
      },
      [](const std::optional<int>& v) {
        // An unset socket prints as an empty list, so printAll shows no line for it.
        return v ? Prefs::StringList{std::to_string(*v)} : Prefs::StringList{};
      });
  host = Prefs::createString("host", "", "bind the socket to this host name in server socket mode",
                             "When duplia is started in server socket mode, it binds to the given host name "
                             "instead of the loopback address.");
  ui = Prefs::createPreference<InterfaceKind>(
      "ui", InterfaceKind::Graphic, "select user interface ('text' or 'graphic'); command-line only",
      "This preference selects either the graphical or the textual user interface. Only the textual "
      "interface exists in this version, so both values run it. It is read from the command line only; "
      "a ui line in a profile has no effect.",
      [](const InterfaceKind&, const std::string& text) {
        if (text == "graphic") return InterfaceKind::Graphic;
        if (text == "text") return InterfaceKind::Text;
        throw Prefs::IllegalValue(
            "option ui :\ntext -> textual user interface\ngraphic -> graphic user interface\n" + text +
            " is not a legal value");
      },
      [](const InterfaceKind& k) { return Prefs::StringList{k == InterfaceKind::Text ? "text" : "graphic"}; });
}

}  // namespace Main
