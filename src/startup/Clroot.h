// Clroot: the replica roots as users write them ("dir", "ssh://user@host:22/dir",
// "socket://host:8000/dir", "//server/share/dir") and their parsed form.
//
// Contract:
// - parseRoot never touches the file system or the network. A text that names no
//   known protocol is a local path, taken as written.
// - Syntax errors of the text are std::invalid_argument; inconsistent combinations
//   (a port where none is allowed, no host, ...) are Prefs::IllegalValue with the
//   text followed by ": " and the reason.
// - commandLineRootToString gives a text that parseRoot reads back as the same root.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "startup/Prefs.h"

namespace Clroot {

// A directory on this machine; no path means the current directory.
struct LocalRoot {
  std::optional<std::string> path;
  friend bool operator==(const LocalRoot&, const LocalRoot&) = default;
};
// Reached through a remote shell: "rsh", or "ssh" followed by `sshversion`.
struct ShellRoot {
  std::string shell;
  std::string host;
  std::optional<std::string> user;
  std::optional<std::string> port;
  std::optional<std::string> path;
  friend bool operator==(const ShellRoot&, const ShellRoot&) = default;
};
// Reached over TCP on a server in socket mode.
struct SocketRoot {
  std::string host;
  std::string port;
  std::optional<std::string> path;
  friend bool operator==(const SocketRoot&, const SocketRoot&) = default;
};
using CommandLineRoot = std::variant<LocalRoot, ShellRoot, SocketRoot>;

extern Prefs::Pref<std::string> sshversion;  // hidden

CommandLineRoot parseRoot(const std::string& s);
std::string commandLineRootToString(const CommandLineRoot& r);

void init();

}  // namespace Clroot
