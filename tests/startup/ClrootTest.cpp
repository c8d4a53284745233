#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include "startup/Clroot.h"
#include "support/TestSupport.h"

using namespace Clroot;

namespace {

using std::nullopt;

struct Parsed {
  const char* text;
  CommandLineRoot root;
  const char* printed;  // commandLineRootToString of the result
};

TEST(ClrootParse, AcceptedTexts) {
  const Parsed cases[] = {
      {"dir", LocalRoot{"dir"}, "dir"},
      {"/abs/dir", LocalRoot{"/abs/dir"}, "/abs/dir"},
      {".", LocalRoot{"."}, "."},
      {"c:/windows", LocalRoot{"c:/windows"}, "c:/windows"},  // a drive letter is no protocol
      {"", LocalRoot{""}, ""},
      {"file:///abs", LocalRoot{"abs"}, "abs"},
      {"file://", LocalRoot{nullopt}, "."},
      {"//server/share/dir", LocalRoot{"//server/share/dir"}, "//server/share/dir"},
      {"file://server/share/dir", LocalRoot{"//server/share/dir"}, "//server/share/dir"},
      {"file://u@server/share", LocalRoot{"//server/share"}, "//server/share"},  // the user is ignored
      {"//server", LocalRoot{"//server/"}, "//server/"},
      {"ssh://u@h:22/dir", ShellRoot{"ssh", "h", "u", "22", "dir"}, "ssh://u@h:22/dir"},
      {"ssh://h", ShellRoot{"ssh", "h", nullopt, nullopt, nullopt}, "ssh://h/"},
      {"ssh://h/", ShellRoot{"ssh", "h", nullopt, nullopt, nullopt}, "ssh://h/"},
      {"ssh://h//abs", ShellRoot{"ssh", "h", nullopt, nullopt, "/abs"}, "ssh://h//abs"},
      {"ssh://my-host.example_1/a/b c", ShellRoot{"ssh", "my-host.example_1", nullopt, nullopt, "a/b c"},
       "ssh://my-host.example_1/a/b c"},
      {"ssh://h:port/x", ShellRoot{"ssh", "h", nullopt, "port", "x"}, "ssh://h:port/x"},
      {"rsh://u.v@h/d", ShellRoot{"rsh", "h", "u.v", nullopt, "d"}, "rsh://u.v@h/d"},
      {"socket://h:8000/d", SocketRoot{"h", "8000", "d"}, "socket://h:8000/d"},
      {"socket://h:8000", SocketRoot{"h", "8000", nullopt}, "socket://h:8000/"},
  };
  for (const auto& c : cases) {
    CommandLineRoot r = parseRoot(c.text);
    EXPECT_EQ(r, c.root) << c.text;
    EXPECT_EQ(commandLineRootToString(r), c.printed) << c.text;
    // What is printed reads back as the same root ("." standing for no path).
    const auto* local = std::get_if<LocalRoot>(&r);
    CommandLineRoot expected = local && !local->path ? CommandLineRoot(LocalRoot{"."}) : r;
    EXPECT_EQ(parseRoot(commandLineRootToString(r)), expected) << c.text;
  }
}

struct Refused {
  const char* text;
  bool illegalValue;  // Prefs::IllegalValue, else std::invalid_argument
  std::string message;
};

// On success wasIllegal is left as it was, so the caller sets it first. An exception of another
// type is not caught here and fails the test.
std::string failure(const std::string& text, bool& wasIllegal) {
  try {
    parseRoot(text);
  } catch (const Prefs::IllegalValue& e) {
    wasIllegal = true;
    return e.text();
  } catch (const std::invalid_argument& e) {
    wasIllegal = false;
    return e.what();
  }
  return "(no error)";
}

TEST(ClrootParse, RefusedTexts) {
  const Refused cases[] = {
      {"duplia://h/d", false, "protocol duplia has been deprecated, use file, ssh, rsh, or socket instead"},
      {"SSH://h/d", false, "unrecognized protocol SSH"},
      {"ftp://h/d", false, "unrecognized protocol ftp"},
      {"rsh:/d", false, "ill-formed replica rsh:/d (rsh: must be followed by //)"},
      {"ssh:h", false, "ill-formed replica ssh:h (ssh: must be followed by //)"},
      {"file:d", false, "ill-formed replica file:d (file: must be followed by //)"},
      {"socket:", false, "ill-formed replica socket: (socket: must be followed by //)"},
      {"ssh://h:/d", false, "ill-formed replica ssh://h:/d"},
      {"ssh://h!x", false, "ill-formed replica ssh://h!x"},
      {"ssh://u@", true, "ssh://u@: missing host"},
      {"ssh:///d", true, "ssh:///d: missing host"},
      {"rsh:///d", true, "rsh:///d: missing host"},
      {"rsh://h:22/d", true, "rsh://h:22/d: ill-formed (cannot use a port number with rsh)"},
      {"socket://h/d", true, "socket://h/d: ill-formed (must give a port number with socket)"},
      {"socket://u@h:1/d", true, "socket://u@h:1/d: ill-formed (cannot use a user with socket)"},
      {"socket:///d", true, "socket:///d: ill-formed (must give a port number with socket)"},
      {"socket://u@/d", true, "socket://u@/d: missing host"},
      {"file://h:8/d", true, "file://h:8/d: ill-formed (cannot use a port number with file)"},
      {"file://u@/d", true, "file://u@/d: missing host"},
  };
  for (const auto& c : cases) {
    bool illegal = false;
    EXPECT_EQ(failure(c.text, illegal), c.message) << c.text;
    EXPECT_EQ(illegal, c.illegalValue) << c.text;
  }
}

TEST(ClrootParse, SshVersionNamesTheShell) {
  TestSupport::PrefGuard ssh2(sshversion, std::string("2"));
  CommandLineRoot r = parseRoot("ssh://u@h:22/dir");
  EXPECT_EQ(r, CommandLineRoot(ShellRoot{"ssh2", "h", "u", "22", "dir"}));
  EXPECT_EQ(commandLineRootToString(r), "ssh2://u@h:22/dir");
}

TEST(ClrootPrint, LocalPathsThatLookLikeProtocols) {
  // Printed bare, "ssh:x" would be refused by parseRoot as an ill-formed replica. The colon is
  // what matters: "sshfs" needs no prefix.
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {nullopt, "."},
      {"ssh:x", "file:///ssh:x"},
      {"file:y", "file:///file:y"},
      {"socket:", "file:///socket:"},
      {"rsh:/z", "file:///rsh:/z"},
      {"sshfs", "sshfs"},
  };
  for (const auto& [path, printed] : cases) {
    EXPECT_EQ(commandLineRootToString(LocalRoot{path}), printed);
    EXPECT_EQ(parseRoot(printed), CommandLineRoot(LocalRoot{path.value_or(".")})) << printed;
  }
}

}  // namespace
